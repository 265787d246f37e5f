// Built instead of the FLTK backend where FLTK is missing: text only.
#include "backend.h"

namespace pocket {

std::unique_ptr<backend> make_fltk_backend() { return nullptr; }

}  // namespace pocket
