// low layer
#include "pub.h"
