// high layer
#include "low.h"
