#include "low.h"
#include "secret.h"
