#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the library, the tool and the tests with clang 14 against libc++ 14,
# the oldest C++ library the code supports: a build-only check, nothing runs.
# The clang preset runs the whole suite with clang 16 + libc++ 16.
#
#   scripts/check_libcxx14.sh [--library]
# --library: the library alone (its objects and libmorvane.so).
#
# Debian lets one libc++-N-dev be installed at a time (the preset's is
# libc++-16-dev), so libc++ 14's headers and libraries are unpacked from
# Debian's packages into build/libcxx14/root, not installed: apt-get download
# (no root needed) and dpkg-deb. clang 14 is the machine's clang.
set -euo pipefail
cd "$(dirname "$0")/.."
what=all
case ${1:-} in
'') ;;
--library) what=library ;;
*) echo "usage: scripts/check_libcxx14.sh [--library]" >&2; exit 2 ;;
esac

work=build/libcxx14
root=$PWD/$work/root
headers=$root/usr/lib/llvm-14/include/c++/v1
libraries=$root/usr/lib/llvm-14/lib
if [[ ! -f $headers/version || ! -e $libraries/libc++.so.1 ]]; then
  rm -rf "$work/debs" "$root"
  mkdir -p "$work/debs"
  packages=(libc++-14-dev libc++abi-14-dev libc++1-14 libc++abi1-14 libunwind-14 libunwind-14-dev)
  if ! (cd "$work/debs" && apt-get download -q "${packages[@]}" >download.log 2>&1); then
    cat "$work/debs/download.log" >&2
    echo "cannot download ${packages[*]} (run apt-get update first?)" >&2
    exit 1
  fi
  for deb in "$work"/debs/*.deb; do dpkg-deb -x "$deb" "$root"; done
fi

# libc++ 14 only: without -nostdinc++ clang 14 would take the installed
# libc++'s headers from /usr/include/c++/v1.
compile_flags="-nostdinc++ -isystem $headers -Wthread-safety -Werror=thread-safety"
# The compile flags reach the link line too, where -nostdinc++ has no use.
link_flags="-stdlib=libc++ -L$libraries -Wl,-rpath,$libraries -Wno-unused-command-line-argument"
version=$(echo '#include <version>' |
  clang++-14 $compile_flags -x c++ -std=c++20 -E -dM - | awk '$2 == "_LIBCPP_VERSION" { print $3 }')
if [[ $version != 14* ]]; then
  echo "expected libc++ 14 in $headers, found _LIBCPP_VERSION '$version'" >&2
  exit 1
fi

build=$work/build
rm -rf "$build"
options=(-DMORVANE_BUILD_BENCH=OFF -DMORVANE_CHECK_STATIC_OBJECTS=ON -DMORVANE_WERROR=ON)
targets=()
if [[ $what == library ]]; then
  options+=(-DMORVANE_BUILD_TESTS=OFF -DMORVANE_BUILD_TOOLS=OFF)
  targets=(--target morvane)
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_CXX_FLAGS="$compile_flags" \
  -DCMAKE_EXE_LINKER_FLAGS="$link_flags" -DCMAKE_SHARED_LINKER_FLAGS="$link_flags" \
  "${options[@]}" >/dev/null
cmake --build "$build" "${targets[@]}" --parallel "${MORVANE_JOBS:-$(nproc)}"

# The shipped library must have linked libc++ 14's runtime, not libstdc++.
if ! readelf -d "$build/libmorvane.so" | grep -q 'NEEDED.*\[libc++\.so\.1\]'; then
  echo "$build/libmorvane.so does not link libc++" >&2
  exit 1
fi
echo "built with clang 14 and libc++ $version: $what"
