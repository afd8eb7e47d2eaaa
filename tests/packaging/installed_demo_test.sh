#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The installed morvanectl runs its demo with the source and build trees out
# of reach: from a copy of the installed prefix in another folder, in a mount
# namespace where an empty tmpfs covers both trees. Then once more with the
# copy's examples removed, where it must fail: so the first run cannot have
# found them anywhere else.
#   installed_demo_test.sh PREFIX SOURCE_DIR BUILD_DIR WORK_DIR
# Without a mount namespace (neither root nor user namespaces) it exits 77:
# skipped.
# A cross build's tool runs through MORVANE_EMULATOR.
set -euo pipefail
prefix=$1 source_dir=$(realpath "$2") build_dir=$(realpath "$3") work_dir=$4
# shellcheck source=tests/packaging/target_binaries.sh
source "$(dirname "$0")/target_binaries.sh"

if unshare --mount --propagation private true 2>/dev/null; then
    namespace=(unshare --mount --propagation private)
elif unshare --user --map-root-user --mount true 2>/dev/null; then
    namespace=(unshare --user --map-root-user --mount)
else
    echo "cannot make a mount namespace here: skipped"
    exit 77
fi

rm -rf "$work_dir"
mkdir -p "$work_dir"
# The copy must lie outside both trees, or hiding them would hide it too.
copy=$(mktemp -d "${TMPDIR:-/tmp}/morvane-installed-XXXXXX")
trap 'rm -rf "$copy"' EXIT
cp -a "$prefix/." "$copy/"

# Runs COMMAND... with both trees hidden, from /; fails unless they are.
run_hidden() {
    "${namespace[@]}" -- bash -euo pipefail -c '
        source_dir=$1 build_dir=$2
        shift 2
        mount -t tmpfs tmpfs "$source_dir"
        [[ $build_dir == "$source_dir"/* ]] || mount -t tmpfs tmpfs "$build_dir"
        if [[ -e $source_dir/examples || -e $build_dir/tools ]]; then
            echo "the trees are still reachable" >&2
            exit 99
        fi
        cd /
        exec "$@"' bash "$source_dir" "$build_dir" "$@"
}

failures=0
fail() {
    echo "FAILED: $*" >&2
    failures=$((failures + 1))
}

set +e
run_hidden "${target_runner[@]}" "$copy/bin/morvanectl" demo >"$work_dir/stdout" 2>"$work_dir/stderr"
status=$?
set -e
if [[ $status -ne 0 ]]; then
    fail "demo exited with $status: $(cat "$work_dir/stderr")"
else
    grep -qF "kv_dump: key_idx = 5, tag_idx = 5." "$work_dir/stdout" ||
        fail "demo did not dump the example dictionary"
    grep -qF "The monitor saw the modification and reloaded" "$work_dir/stdout" ||
        fail "demo did not see the monitor reload"
    grep -qF "morvanectl mask --config $copy/share/morvane/examples/audio_dynamic_log.xml" \
        "$work_dir/stdout" || fail "demo did not use the copy's examples"
fi

rm -rf "$copy/share/morvane/examples"
set +e
run_hidden "${target_runner[@]}" "$copy/bin/morvanectl" demo >"$work_dir/missing_stdout" 2>"$work_dir/missing_stderr"
status=$?
set -e
[[ $status -eq 1 ]] || fail "demo without its examples exited with $status, expected 1"
expected="morvanectl: the examples are not installed: $copy/share/morvane/examples/audio_dynamic_log.xml: No such file or directory"
[[ "$(cat "$work_dir/missing_stderr")" == "$expected" ]] ||
    fail "demo without its examples said: $(cat "$work_dir/missing_stderr")"

[[ $failures -eq 0 ]] && echo "the installed demo ran from a copy of the prefix with both trees hidden"
exit $((failures > 0))
