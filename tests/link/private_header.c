/* Must not compile for a caller in the build tree: the library's private
 * header is not on its include path. */
#include "varo_private.h"
