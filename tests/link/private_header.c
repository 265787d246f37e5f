/* Must not compile for a caller in the build tree: the library's private
 * headers are not on its include path. This is the top of the layers, the
 * header the tests include, which gives every other one. */
#include "lookups.h"
