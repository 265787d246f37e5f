// Transitional: every layer's header at once, until each file includes its own.
#ifndef VARO_PRIVATE_H
#define VARO_PRIVATE_H
#include "lookups.h"
using namespace varo_internal;
#endif
