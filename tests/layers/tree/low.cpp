#include "low.h"
#include "low_types.h"
#include <high.h>  // a system header of that name is free
