#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Sets up the machine, builds a preset and runs every test.
# Usage: scripts/test.sh [preset] [--library]
#   default, asan or tsan    on the build machine
#   clang                    clang with its checks (the lock annotations,
#                            no static constructors or destructors)
#   armhf, arm64 or i386     for a device ABI: cross-built, and run under
#                            qemu-user (ARM) or natively (i386)
#   armhf-neon               armhf with NEON, as Android's armeabi-v7a
#   --library                build and run only the library's tests (the
#                            tests labelled "library", tests/CMakeLists.txt)
set -euo pipefail
cd "$(dirname "$0")/.."
preset=default
library_only=0
for argument in "$@"; do
  case $argument in
    --library) library_only=1 ;;
    -*) echo "usage: scripts/test.sh [preset] [--library]" >&2; exit 2 ;;
    *) preset=$argument ;;
  esac
done

case $preset in
  armhf | arm64 | i386) scripts/bootstrap.sh "$preset" ;;
  armhf-neon) scripts/bootstrap.sh armhf ;;
  *) scripts/bootstrap.sh ;;
esac
cmake --preset "$preset" >/dev/null
# As many compilers as cores: more (ninja's default) is slower, as they
# evict each other's caches.
jobs=$(nproc)
if ((library_only)); then
  cmake --build --preset "$preset" --parallel "$jobs" --target morvane_library_tests
  ctest --preset "$preset" -j "$jobs" -L '^library$'
else
  cmake --build --preset "$preset" --parallel "$jobs"
  ctest --preset "$preset" -j "$jobs"
fi
