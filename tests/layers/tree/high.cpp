#include "high.h"
#include "pub.h"
