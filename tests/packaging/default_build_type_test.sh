#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# A build configured without a build type, as the README's plain library
# build is, compiles the library optimised and with debug info: each of the
# library's compile commands has -O2 and -g. Configures only (the compile
# commands are written at configure time), with the host's default compiler.
#   default_build_type_test.sh SOURCE_DIR WORK_DIR
set -euo pipefail
source_dir=$1 work_dir=$2
rm -rf "$work_dir"
env -u CMAKE_BUILD_TYPE cmake -S "$source_dir" -B "$work_dir" -G Ninja \
    -DMORVANE_BUILD_TESTS=OFF -DMORVANE_BUILD_TOOLS=OFF -DMORVANE_BUILD_BENCH=OFF >/dev/null
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$work_dir/CMakeCache.txt")
commands=$(grep -E '"command": .*(log_control|log_mask|kv_dictionary)/[a-z_]+\.cpp' \
    "$work_dir/compile_commands.json" || true)
[[ -n $commands ]] || { echo "no compile command of the library in $work_dir" >&2; exit 1; }
failures=0
while IFS= read -r command; do
    for flag in -O2 -g; do
        if ! grep -qE -- "[\" ]$flag( |\")" <<<"$command"; then
            echo "without $flag (build type '$build_type'): $command" >&2
            failures=$((failures + 1))
        fi
    done
done <<<"$commands"
[[ $failures -eq 0 ]] || exit 1
echo "build type '$build_type': $(wc -l <<<"$commands") library sources compiled with -O2 -g"
