#include "../low.h"
