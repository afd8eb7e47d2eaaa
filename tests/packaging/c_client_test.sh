#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds examples/c_client against the installed tree and runs it.
#   c_client_test.sh MODE SOURCE_DIR PREFIX LIBDIR WORK_DIR CC [CFLAGS]
# CC and CFLAGS are the build's own, so a sanitizer build's client links the
# sanitizer runtime that its libmorvane.so needs. MODE:
#
#   find_package, pkg-config
#       Builds the client that way and runs it without the device files: the
#       library cannot read its configuration or its dictionary, logs that
#       (errors reach stderr, as liblog prints them on a host), every flag
#       stays 0, and the client must still run through to its stop.
#   device_files
#       Builds with pkg-config and runs the client with a configuration and a
#       dictionary at the device paths, so the shipped library reads them
#       where a device keeps them.
#   debug_lines
#       Builds with the recipe of docs/integration.md for seeing debug lines
#       on a host, as the document writes it, and runs without the device
#       files: the library's debug lines reach stderr too.
#
# Both run the client in a private mount namespace with a root of its own,
# whose /data and /vendor hold exactly the files the mode wants, whatever the
# machine has there. Without a namespace (it needs root), a run without the
# device files runs directly on a machine that has none, and otherwise the
# test exits 77: skipped.
#
# A cross build's client runs through MORVANE_EMULATOR, and the find_package
# build uses MORVANE_TOOLCHAIN_FILE, the build's own toolchain file.
set -euo pipefail
mode=$1 source_dir=$2 prefix=$3 libdir=$4 work_dir=$5 cc=$6 cflags=${7:-}
# shellcheck source=tests/packaging/target_binaries.sh
source "$(dirname "$0")/target_binaries.sh"
client_source=$source_dir/examples/c_client
config_path=/data/vendor/audio/audio_dynamic_log.xml
dictionary_path=/vendor/etc/dravix.xml

private_root=yes
if ! unshare --mount --propagation private true 2>/dev/null; then
    private_root=no
    if [[ $mode == device_files ]]; then
        echo "cannot make a mount namespace here (needs root): skipped"
        exit 77
    fi
    for device_file in $config_path $dictionary_path; do
        if [[ -e $device_file ]]; then
            echo "this machine has $device_file and no mount namespace can hide it: skipped"
            exit 77
        fi
    done
fi

rm -rf "$work_dir"
mkdir -p "$work_dir"
client=$work_dir/morvane_c_client
case $mode in
find_package)
    toolchain=()
    [[ -z ${MORVANE_TOOLCHAIN_FILE:-} ]] || toolchain=(-DCMAKE_TOOLCHAIN_FILE="$MORVANE_TOOLCHAIN_FILE")
    cmake -S "$client_source" -B "$work_dir/build" -G Ninja "${toolchain[@]}" \
        -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$cflags" >/dev/null
    cmake --build "$work_dir/build" >/dev/null
    client=$work_dir/build/morvane_c_client
    ;;
pkg-config | device_files)
    export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
    # shellcheck disable=SC2046,SC2086  # the flags are lists of words
    "$cc" $cflags -Wall -Wextra -Werror -o "$client" \
        "$client_source/main.c" "$client_source/audio_hw.c" \
        $(pkg-config --cflags --libs morvane) \
        -Wl,-rpath,"$(pkg-config --variable=libdir morvane)"
    ;;
debug_lines)
    # The code block after the marker line, run in the work folder (beside a
    # link to the examples) with the build's compiler and flags as cc.
    recipe=$(awk '/debug-lines recipe/ { found = 1; next }
        found && /^```/ { if (inside) exit; inside = 1; next }
        inside { print }' "$source_dir/docs/integration.md")
    [[ -n $recipe ]] || { echo "docs/integration.md has no debug-lines recipe" >&2; exit 1; }
    export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
    ln -s "$source_dir/examples" "$work_dir/examples"
    compiler=$cc
    # shellcheck disable=SC2086  # the flags are a list of words
    (cd "$work_dir" && cc() { command "$compiler" $cflags "$@"; } && eval "$recipe")
    ;;
*)
    echo "unknown mode $mode" >&2
    exit 2
    ;;
esac

failures=0
fail() {
    echo "FAILED: $*" >&2
    failures=$((failures + 1))
}

# The client must run on the installed library, not on the build tree's.
linked=$(target_libraries "$client" | sed -n 's/^\s*libmorvane\.so\.[0-9]* => \(\S*\).*/\1/p')
[[ "$(realpath "$linked")" == "$(realpath "$prefix/$libdir")"/* ]] ||
    fail "the client loads libmorvane from '$linked', not from $prefix/$libdir"

# Runs the client in a root of its own whose /data and /vendor hold the
# device files if the test has written them into the work folder.
run_in_private_root() {
    mkdir -p "$work_dir/root"
    "$source_dir/tests/support/run_in_private_root.sh" "$work_dir/root" "$work_dir" "$@"
}

if [[ $mode == device_files ]]; then
    # "hal" logs audio_hw.c and not platform.c; "ryn" is not configured.
    cat >"$work_dir/config.xml" <<'XML'
<audio_dynamic_log>
    <module name="hal" log_mode="FILE">
        <file name="audio_hw.c" log_enable="true"/>
        <file name="platform.c" log_enable="false"/>
    </module>
</audio_dynamic_log>
XML
    cat >"$work_dir/dictionary.xml" <<'XML'
<dravix>
    <KEY_LIST>
        <KEY name="SINK_DEVICE" id="0xB3000000">
            <VALUE id="0xb3000001" name="LOUDSPEAKER"/>
        </KEY>
        <KEY name="CHANNELS" id="0xB6000000">
            <VALUE id="0x1" name="MONO"/>
        </KEY>
    </KEY_LIST>
    <MODULE_TAGS>
        <TAG id="0x0C000003" name="TAG_DEVICE_EQ"/>
    </MODULE_TAGS>
</dravix>
XML
fi

set +e
if [[ $private_root == yes ]]; then
    run_in_private_root "${target_runner[@]}" "$client" >"$work_dir/stdout" 2>"$work_dir/stderr"
else
    run_target "$client" >"$work_dir/stdout" 2>"$work_dir/stderr"
fi
status=$?
set -e
[[ $status -eq 0 ]] || fail "the client exited with $status"

if [[ $mode == device_files ]]; then
    cat >"$work_dir/expected_stdout" <<'OUT'
started
audio_hw.c logs: yes
audio_hw.c: opening stream 1
platform.c (row 4) logs: no
ryn_stream.c (row 36) logs: no
dictionary: 2 keys, 1 tags
gkv2str(0xb3000000, 0xb3000001) sent to the system log
stopped
OUT
    : >"$work_dir/expected_log_lines"  # both files read: no warning, no error
else
    cat >"$work_dir/expected_stdout" <<'OUT'
started
audio_hw.c logs: no
platform.c (row 4) logs: no
ryn_stream.c (row 36) logs: no
dictionary: not loaded
gkv2str(0xb3000000, 0xb3000001) sent to the system log
stopped
OUT
    if [[ $mode == debug_lines ]]; then
        # The calling thread's lines; the monitor's two come in between at
        # any point and are checked on their own.
        cat >"$work_dir/expected_log_lines" <<'LOG'
morvane D registered, module hal
morvane D registered, module ryn
morvane D read_module: parse hal log mask
log_xml_parser D parse_log_xml: Failed to open file /data/vendor/audio/audio_dynamic_log.xml
morvane E read_module: could not parse hal logmask
log_xml_parser D parse_log_xml: Failed to open file /data/vendor/audio/audio_dynamic_log.xml
morvane E read_module: could not parse ryn logmask
morvane D read_module: exit
morvane D read_dravix: enter
kv_xml_parser D parse_kv_xml:  E
kv_xml_parser D parse_kv_xml: Failed to open file /vendor/etc/dravix.xml
morvane E read_dravix: could not parse dravix
morvane D read_dravix: exit
morvane D morvane_deinit
LOG
    else
        cat >"$work_dir/expected_log_lines" <<'LOG'
morvane E read_module: could not parse hal logmask
morvane E read_module: could not parse ryn logmask
morvane E read_dravix: could not parse dravix
LOG
    fi
fi
diff -u "$work_dir/expected_stdout" "$work_dir/stdout" >&2 || fail "the client's output differs"

# liblog's host lines: "TAG P MM-DD HH:MM:SS PID TID MESSAGE". Exactly the
# expected warnings and errors, in order, and no other (a failed stop or poll,
# a sanitizer report).
sed -E 's/^(\S+) ([VDIWEF]) \S+ \S+ +[0-9]+ +[0-9]+ (.*)$/\1 \2 \3/' "$work_dir/stderr" \
    >"$work_dir/log_lines"
if [[ $mode == debug_lines ]]; then
    for line in "morvane D monitor_mod_file_change" "morvane D monitor_mod_file_change: exit"; do
        [[ $(grep -cxF "$line" "$work_dir/log_lines") -eq 1 ]] || fail "not once on stderr: $line"
    done
    grep -v '^morvane D monitor_mod_file_change' "$work_dir/log_lines" >"$work_dir/caller_lines" || true
    mv "$work_dir/caller_lines" "$work_dir/log_lines"
fi
diff -u "$work_dir/expected_log_lines" "$work_dir/log_lines" >&2 ||
    fail "the library's warnings and errors differ (stderr in $work_dir/stderr)"

if [[ $failures -eq 0 ]]; then
    echo "the $mode client ran on $linked and printed what was expected"
fi
exit $((failures > 0))
