// every layer at once: exempt
#include "high.h"
#include "secret.h"
