#!/usr/bin/env bash
# Builds examples/c_client against the installed tree and runs it.
#   c_client_test.sh find_package|pkg-config SOURCE_DIR PREFIX LIBDIR WORK_DIR CC [CFLAGS]
# CC and CFLAGS are the build's own, so a sanitizer build's client links the
# sanitizer runtime that its libmorvane.so needs.
#
# A build machine has no device files, so the library cannot read its
# configuration or its dictionary: it logs that (errors reach stderr, as
# liblog prints them on a host), every flag stays 0, and the client must still
# run through to its stop.
set -euo pipefail
mode=$1 source_dir=$2 prefix=$3 libdir=$4 work_dir=$5 cc=$6 cflags=${7:-}
client_source=$source_dir/examples/c_client

for device_file in /data/vendor/audio/audio_dynamic_log.xml /vendor/etc/dravix.xml; do
    if [[ -e $device_file ]]; then
        echo "this machine has $device_file: the expected output is for a machine without it"
        exit 77
    fi
done

rm -rf "$work_dir"
mkdir -p "$work_dir"
client=$work_dir/morvane_c_client
case $mode in
find_package)
    cmake -S "$client_source" -B "$work_dir/build" -G Ninja \
        -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$cflags" >/dev/null
    cmake --build "$work_dir/build" >/dev/null
    client=$work_dir/build/morvane_c_client
    ;;
pkg-config)
    export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
    # shellcheck disable=SC2046,SC2086  # the flags are lists of words
    "$cc" $cflags -Wall -Wextra -Werror -o "$client" \
        "$client_source/main.c" "$client_source/audio_hw.c" \
        $(pkg-config --cflags --libs morvane) \
        -Wl,-rpath,"$(pkg-config --variable=libdir morvane)"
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
linked=$(ldd "$client" | sed -n 's/^\s*libmorvane\.so\.[0-9]* => \(\S*\).*/\1/p')
[[ "$(realpath "$linked")" == "$(realpath "$prefix/$libdir")"/* ]] ||
    fail "the client loads libmorvane from '$linked', not from $prefix/$libdir"

set +e
"$client" >"$work_dir/stdout" 2>"$work_dir/stderr"
status=$?
set -e
[[ $status -eq 0 ]] || fail "the client exited with $status"

cat >"$work_dir/expected_stdout" <<'OUT'
started
audio_hw.c logs: no
platform.c (row 4) logs: no
ryn_stream.c (row 36) logs: no
dictionary: not loaded
gkv2str(0xb3000000, 0xb3000001) sent to the system log
stopped
OUT
diff -u "$work_dir/expected_stdout" "$work_dir/stdout" >&2 || fail "the client's output differs"

# liblog's host lines: "TAG P MM-DD HH:MM:SS.mmm PID TID MESSAGE". Exactly the
# three failures to read the device files, in this order, and no other
# warning or error (a failed stop or poll, a sanitizer report).
sed -E 's/^(\S+) ([VDIWEF]) \S+ \S+ +[0-9]+ +[0-9]+ (.*)$/\1 \2 \3/' "$work_dir/stderr" \
    >"$work_dir/log_lines"
cat >"$work_dir/expected_log_lines" <<'LOG'
morvane E read_module: could not parse hal logmask
morvane E read_module: could not parse ryn logmask
morvane E read_dravix: could not parse dravix
LOG
diff -u "$work_dir/expected_log_lines" "$work_dir/log_lines" >&2 ||
    fail "the library's warnings and errors differ (stderr in $work_dir/stderr)"

if [[ $failures -eq 0 ]]; then
    echo "the $mode client ran on $linked and printed what was expected"
fi
exit $((failures > 0))
