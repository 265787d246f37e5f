// more of the low layer
#include "pub.h"
