#!/usr/bin/env bash
# Installs the build tree into a temporary prefix and builds programs against
# the installed files only: one through pkg-config, two (shared and static)
# through find_package(varo); runs them and, where the tool is built
# (WITH_TOOL 1, the default), the installed varo-host.
#
# A C++ program through both, at C++17 and C++20, with the C++ headers and,
# where Asio is installed, the Asio resolver.
#
#   run.sh BUILD_DIR SOURCE_DIR C_COMPILER [EXTRA_CFLAGS [WITH_TOOL [CXX_COMPILER]]]
set -euo pipefail
build=$1
source=$2
cc=$3
extra=${4:-}
with_tool=${5:-1}
cxx=${6:-c++}

tmp=$(mktemp -d "${TMPDIR:-/tmp}/varo-install.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix

fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" || { cat "$tmp/install.log"; fail "cmake --install"; }

libdir=$(cd "$prefix" && ls -d lib*/pkgconfig | head -1)
libdir=${libdir%/pkgconfig}
files=(include/varo.h include/varo.hpp include/varo_asio.hpp "$libdir/libvaro.a" "$libdir/libvaro.so" "$libdir/pkgconfig/varo.pc"
       "$libdir/cmake/varo/varoConfig.cmake" "$libdir/cmake/varo/varoConfigVersion.cmake")
tool_files=(bin/varo-host share/man/man1/varo-host.1)
for f in "${files[@]}"; do
  [ -e "$prefix/$f" ] || fail "not installed: $f"
done
for f in "${tool_files[@]}"; do
  if [ "$with_tool" = 1 ]; then
    [ -e "$prefix/$f" ] || fail "not installed: $f"
  else
    [ ! -e "$prefix/$f" ] || fail "installed without the tool: $f"
  fi
done
if [ "$with_tool" = 1 ]; then
  echo "installed: header, libraries, varo.pc, CMake package, varo-host, man page"
else
  echo "installed: header, libraries, varo.pc, CMake package (no tool)"
fi

# The installed headers stand alone: the include directory holds varo.h and
# the C++ headers over it, nothing else.
[ "$(ls -A "$prefix/include" | tr '\n' ' ')" = "varo.h varo.hpp varo_asio.hpp " ] ||
  fail "include directory holds: $(ls -A "$prefix/include" | tr '\n' ' ')"

# pkg-config: the file finds its own prefix, so the temporary tree works.
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
pkg-config --exists varo || fail "pkg-config does not find varo"
[ "$(pkg-config --variable=includedir varo)" -ef "$prefix/include" ] || fail "pkg-config includedir"
# shellcheck disable=SC2046,SC2086
"$cc" -std=c99 -Wall -Wextra -Werror $extra $(pkg-config --cflags varo) "$source/tests/install/consumer.c" \
  -o "$tmp/consumer_pkgconfig" $(pkg-config --libs varo) -Wl,-rpath,"$prefix/$libdir"
out=$("$tmp/consumer_pkgconfig") || fail "pkg-config consumer: $out"
echo "pkg-config consumer: $out"
case "$out" in "ok 192.0.2.7 "?*) ;; *) fail "pkg-config consumer printed '$out'" ;; esac

# The C++ headers through pkg-config, at both standards, every warning an
# error; with the Asio resolver where <asio.hpp> is found.
asio_define=""
if echo '#include <asio.hpp>' | "$cxx" -std=c++17 -x c++ -fsyntax-only - 2>/dev/null; then
  asio_define=-DVARO_CONSUMER_ASIO
fi
for std in c++17 c++20; do
  # shellcheck disable=SC2046,SC2086
  "$cxx" -std=$std -Wall -Wextra -pedantic -Werror $asio_define $extra $(pkg-config --cflags varo) \
    "$source/tests/install/consumer.cpp" -o "$tmp/consumer_cpp_$std" $(pkg-config --libs varo) \
    -Wl,-rpath,"$prefix/$libdir" || fail "C++ consumer ($std) does not build"
  out=$("$tmp/consumer_cpp_$std") || fail "C++ consumer ($std): $out"
  echo "C++ consumer ($std${asio_define:+, Asio}): $out"
  case "$out" in "ok 192.0.2.7"*) ;; *) fail "C++ consumer ($std) printed '$out'" ;; esac
  if [ -n "$asio_define" ] && [ "$out" != "ok 192.0.2.7 2001:db8::7" ]; then fail "C++ consumer ($std) via Asio: '$out'"; fi
done

# find_package(varo): varo::varo and varo::varo_static.
cmake -S "$source/tests/install/consumer" -B "$tmp/consumer" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$extra" -DCMAKE_EXE_LINKER_FLAGS="$extra" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$extra" \
  >"$tmp/consumer.log" 2>&1 || { cat "$tmp/consumer.log"; fail "configuring the CMake consumer"; }
cmake --build "$tmp/consumer" >>"$tmp/consumer.log" 2>&1 || { cat "$tmp/consumer.log"; fail "building the CMake consumer"; }
for kind in shared static; do
  out=$("$tmp/consumer/consumer_$kind") || fail "find_package consumer ($kind): $out"
  echo "find_package consumer ($kind): $out"
done
out=$("$tmp/consumer/consumer_cpp") || fail "find_package C++ consumer: $out"
case "$out" in "ok 192.0.2.7"*) ;; *) fail "find_package C++ consumer printed '$out'" ;; esac
echo "find_package C++ consumer: $out"
# The static consumer must not need the shared library at run time.
if command -v ldd >/dev/null && grep -q libvaro <<<"$(ldd "$tmp/consumer/consumer_static" 2>&1)"; then
  fail "static consumer links libvaro.so"
fi

if [ "$with_tool" != 1 ]; then
  echo "install tree: all checks passed"
  exit 0
fi

# The installed tool runs from its own prefix and answers a literal without
# asking the (loopback) server.
out=$("$prefix/bin/varo-host" -4 --server 127.0.0.1 --lookups f 10.1) || fail "installed varo-host: $out"
[ "$out" = "10.0.0.1        10.1" ] || fail "installed varo-host printed '$out'"
echo "installed varo-host: $out"
echo "install tree: all checks passed"
