#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The tests that need a private mount root skip, saying why, where none can
# be made. They run here in a chroot whose root is not a mount point, as a
# build in a chroot is: unshare cannot make that root private ("Invalid
# argument"). The status tests and install-default's read-only case must
# skip with their reason, and every other install-default case must pass.
#   without_private_root_test.sh SOURCE_DIR WORK_DIR TOOL STATUS_TEST
# The chroot is built in a mount namespace of this test's own; without one
# (not root) it exits 77: skipped. A cross build's binaries run through
# MORVANE_EMULATOR.
set -euo pipefail
source_dir=$(realpath "$1") work_dir=$2 tool=$3 status_test=$4
# shellcheck source=tests/packaging/target_binaries.sh
source "$source_dir/tests/packaging/target_binaries.sh"

if ! unshare --mount --propagation private true 2>/dev/null; then
    echo "cannot make a mount namespace to build the chroot in (needs root): skipped"
    exit 77
fi
rm -rf "$work_dir"
mkdir -p "$work_dir/root"
work_dir=$(realpath "$work_dir")

# In the chroot: the precondition, then each test with its output kept.
inside='
    set -uo pipefail
    work_dir=$1 source_dir=$2 tool=$3 status_test=$4
    shift 4
    if unshare --mount --propagation private true 2>/dev/null; then
        echo "the chroot'\''s root can be made private: this test would show nothing" >&2
        exit 1
    fi
    "$source_dir/tests/tools/install_default_test.sh" "$tool" "$source_dir" \
        "$work_dir/install_default" >"$work_dir/install_default.log" 2>&1
    echo "install_default $?"
    "$@" "$status_test" >"$work_dir/status.log" 2>&1
    echo "status $?"
'
# The machine's top folders bound into a plain folder, which is no mount
# point.
set +e
results=$(unshare --mount --propagation private -- bash -euo pipefail -c '
    root=$1
    source "$2"
    shift 2
    bind_top_folders "$root"
    exec chroot "$root" "$@"
' bash "$work_dir/root" "$source_dir/tests/support/bind_top_folders.sh" bash -c "$inside" bash "$work_dir" "$source_dir" "$tool" "$status_test" \
    "${target_runner[@]}")
status=$?
set -e
[[ $status -eq 0 ]] || { echo "the chroot could not be used (exit $status)" >&2; exit 1; }

failures=0
fail() {
    echo "FAILED: $*" >&2
    failures=$((failures + 1))
}
install_log=$(cat "$work_dir/install_default.log")
status_log=$(cat "$work_dir/status.log")

[[ $results == *"install_default 77"* ]] ||
    fail "install-default's test did not exit 77 (skipped): $results"$'\n'"$install_log"
[[ $install_log == *"skipped: read_only_folder: cannot make a private mount namespace here"* ]] ||
    fail "the read-only case gave no reason to skip:"$'\n'"$install_log"
others=$(grep -c '^ok: ' <<<"$install_log" || true)
[[ $install_log == *"0 of $((others + 1)) cases failed, 1 skipped"* ]] ||
    fail "another install-default case did not pass:"$'\n'"$install_log"

[[ $results == *"status 0"* ]] || fail "the status tests failed:"$'\n'"$status_log"
skipped=$(sed -n 's/^\[  SKIPPED \] \([0-9]*\) tests\{0,1\}, listed below:$/\1/p' <<<"$status_log")
skipped=${skipped:-0}
reasons=$(grep -c 'cannot make a private mount namespace here' <<<"$status_log" || true)
[[ $skipped -gt 0 && $reasons -gt 0 ]] ||
    fail "the status tests did not skip with the reason:"$'\n'"$status_log"
if grep -q '^\[  FAILED  \] ' <<<"$status_log"; then
    fail "a status test failed without a private root:"$'\n'"$status_log"
fi

echo "install-default: $others cases passed, read_only_folder skipped; status: $skipped skipped"
exit $((failures > 0))
