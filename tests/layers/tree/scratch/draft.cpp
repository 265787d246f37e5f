// not compiled, not checked
#include "high.h"
#include "shim.h"
