# The include directories a build-tree caller of the library is given hold
# varo.h and the C++ headers over it, and no other file: contrib/varo, say,
# would show the layers' headers.
# Run as: cmake -DDIRS=<dir;dir...> -P public_dirs.cmake
if(NOT DIRS)
  message(FATAL_ERROR "no include directories given")
endif()
set(found_header FALSE)
foreach(dir ${DIRS})
  file(REAL_PATH "${dir}" real)
  file(GLOB entries RELATIVE "${real}" "${real}/*")
  foreach(entry ${entries})
    if(entry STREQUAL "varo.h")
      set(found_header TRUE)
    elseif(entry STREQUAL "varo.hpp" OR entry STREQUAL "varo_asio.hpp")
    else()
      message(SEND_ERROR "include directory ${dir} also holds ${entry}")
    endif()
  endforeach()
endforeach()
if(NOT found_header)
  message(SEND_ERROR "varo.h is in none of: ${DIRS}")
endif()
message(STATUS "include directories: ${DIRS}")
