#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Sets up the machine, builds a preset and runs every test.
# Usage: scripts/test.sh [preset]
#   default, asan or tsan    on the build machine
#   armhf, arm64 or i386     for a device ABI: cross-built, and run under
#                            qemu-user (ARM) or natively (i386)
#   armhf-neon               armhf with NEON, as Android's armeabi-v7a
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-default}

case $preset in
  armhf | arm64 | i386) scripts/bootstrap.sh "$preset" ;;
  armhf-neon) scripts/bootstrap.sh armhf ;;
  *) scripts/bootstrap.sh ;;
esac
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
ctest --preset "$preset" -j "$(nproc)"
