#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Line and branch coverage that a fuzz target's corpus reaches in the
# library's own sources: builds the target with clang's source-based
# coverage (no sanitizer), runs every input of build/fuzz/corpus/TARGET and
# fuzz/corpus/TARGET once, and prints llvm-cov's report.
# Usage: scripts/fuzz_coverage.sh TARGET     (config_reader or dictionary_reader)
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ $# -ne 1 ]]; then
  echo "usage: $0 TARGET" >&2
  exit 2
fi
target=${1%_fuzz}
build=build/fuzz-coverage
flags="-fsanitize=fuzzer-no-link -fprofile-instr-generate -fcoverage-mapping"

scripts/bootstrap.sh
cmake --preset fuzz -B "$build" -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" >/dev/null
cmake --build "$build" --target "${target}_fuzz"

binary=$build/fuzz/${target}_fuzz
profiles=$build/profiles/$target
rm -rf "$profiles"
mkdir -p "$profiles" "build/fuzz/corpus/$target"
LLVM_PROFILE_FILE="$profiles/%p.profraw" "$binary" -runs=0 \
  "build/fuzz/corpus/$target" "fuzz/corpus/$target" >/dev/null 2>&1
llvm-profdata merge -sparse "$profiles"/*.profraw -o "$profiles/merged.profdata"
llvm-cov report "$binary" -instr-profile="$profiles/merged.profdata" \
  log_mask/*.cpp kv_dictionary/*.cpp log_control/xml_input.cpp log_control/file_paths.cpp
