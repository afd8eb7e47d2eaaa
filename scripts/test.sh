#!/usr/bin/env bash
# Sets up the machine, builds the default preset and runs every test.
# Usage: scripts/test.sh [preset]     (default, asan or tsan)
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-default}

scripts/bootstrap.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
ctest --preset "$preset" -j "$(nproc)"
