# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=bash
# Sourced by the packaging tests: running and inspecting binaries of the
# build's target, which need not be the build machine's. MORVANE_EMULATOR
# (blank-separated words, empty where the target runs natively) runs them;
# readelf reads any ELF. The host's ldd would run the host's loader on them.

# The words that come before a target program's path on a command line.
read -r -a target_runner <<<"${MORVANE_EMULATOR:-}"

# run_target PROGRAM [ARGUMENTS...]
run_target() {
    "${target_runner[@]}" "$@"
}

# target_libraries FILE [PROGRAM]: the libraries that FILE loads, as ldd
# lists them ("NAME => PATH (ADDRESS)"), from the target's own loader, which
# is PROGRAM's ELF interpreter (FILE's by default; a library has none).
target_libraries() {
    local file=$1 program=${2:-$1} loader
    loader=$(readelf -l "$program" | sed -n 's/.*\[Requesting program interpreter: \(.*\)\]$/\1/p')
    if [[ -z $loader ]]; then
        echo "$program names no loader" >&2
        return 1
    fi
    run_target "$loader" --list "$file"
}
