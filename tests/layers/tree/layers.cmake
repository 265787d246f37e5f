# The table of a three-layer library, in the form of cmake/layers.cmake.
set(VARO_LAYERS public low high)
set(VARO_LAYER_HEADERS public=pub.h low=low.h high=high.h)
set(VARO_LAYER_FILES
  low_types.h=low
  low.cpp=low
  secret.h=low
  owner.cpp=low
  sub/part.cpp=low
  high.cpp=high)
set(VARO_LAYER_ONLY_FOR secret.h=owner.cpp)
