# Cross-build for 64-bit Windows with mingw-w64 (Debian's posix-thread
# flavour). The GCC runtime, the C++ library and winpthread are linked in
# statically, so the programs and varo.dll run without runtime DLLs beside
# them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VARO_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VARO_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VARO_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${VARO_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${VARO_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# The cross-built GoogleTest is found through CMAKE_PREFIX_PATH, outside the root.
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
