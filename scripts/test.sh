#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Sets up the machine, builds a preset and runs every test.
# Usage: scripts/test.sh [preset] [--label LABEL]
#   default or tsan          on the build machine
#   clang                    clang 16 + libc++ 16 with its checks (the lock
#                            annotations, no static constructors or
#                            destructors)
#   asan                     the clang preset under ASan + UBSan
#   armhf, arm64 or i386     for a device ABI: cross-built, and run under
#                            qemu-user (ARM) or natively (i386)
#   armhf-neon               armhf with NEON, as Android's armeabi-v7a
#   --label LABEL            build and run only the tests of one label
#                            (library, alloc-faults, ...: tests/CMakeLists.txt)
set -euo pipefail
cd "$(dirname "$0")/.."
usage() { echo "usage: scripts/test.sh [preset] [--label LABEL]" >&2; exit 2; }
preset=default
label=
while (($#)); do
  case $1 in
    --label) (($# >= 2)) || usage; label=$2; shift ;;
    -*) usage ;;
    *) preset=$1 ;;
  esac
  shift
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
if [[ -n $label ]]; then
  label_target=morvane_${label//[^A-Za-z0-9_]/_}_tests
  cmake --build --preset "$preset" --parallel "$jobs" --target "$label_target"
  ctest --preset "$preset" -j "$jobs" -L "^$label\$"
else
  cmake --build --preset "$preset" --parallel "$jobs"
  ctest --preset "$preset" -j "$jobs"
fi
