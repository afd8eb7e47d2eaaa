#!/usr/bin/env bash
# Installs the build into a fresh prefix and checks what a client finds there.
#   check_install.sh BUILD_DIR PREFIX SOURCE_DIR VERSION LIBDIR [TOOL]
# TOOL names the tool's file when the build has one.
set -euo pipefail
build_dir=$1 prefix=$2 source_dir=$3 version=$4 libdir=$5 tool=${6:-}
major=${version%%.*}

failures=0
expect() {
    local what=$1
    shift
    if "$@"; then
        echo "ok: $what"
    else
        echo "FAILED: $what" >&2
        failures=$((failures + 1))
    fi
}

rm -rf "$prefix"
cmake --install "$build_dir" --prefix "$prefix" >/dev/null

lib=$prefix/$libdir
expect "libmorvane.so.$version is the library file" test -f "$lib/libmorvane.so.$version" -a ! -L "$lib/libmorvane.so.$version"
expect "libmorvane.so.$major links to it" test "$(readlink "$lib/libmorvane.so.$major")" = "libmorvane.so.$version"
expect "libmorvane.so links to the SONAME" test "$(readlink "$lib/libmorvane.so")" = "libmorvane.so.$major"
soname=$(readelf -d "$lib/libmorvane.so.$version" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
expect "SONAME is libmorvane.so.$major (was '$soname')" test "$soname" = "libmorvane.so.$major"
# The Android libraries are outside the loader's path; the installed library
# must still find them.
expect "every library that libmorvane.so needs is found" \
    bash -c "! ldd '$lib/libmorvane.so.$version' | grep -q 'not found'"
expect "morvane.h is the source tree's header" cmp -s "$prefix/include/morvane.h" "$source_dir/include/morvane.h"
for file in morvaneConfig.cmake morvaneConfigVersion.cmake morvaneTargets.cmake; do
    expect "CMake package file $file" test -f "$lib/cmake/morvane/$file"
done

export PKG_CONFIG_PATH=$lib/pkgconfig
pc_version=$(pkg-config --modversion morvane || true)
expect "pkg-config knows morvane $version (said '$pc_version')" test "$pc_version" = "$version"
pc_includedir=$(pkg-config --variable=includedir morvane || true)
pc_libdir=$(pkg-config --variable=libdir morvane || true)
expect "morvane.pc's includedir holds morvane.h" test -f "$pc_includedir/morvane.h"
expect "morvane.pc's libdir holds libmorvane.so" test -e "$pc_libdir/libmorvane.so"
expect "morvane.pc links -lmorvane" bash -c "pkg-config --libs morvane | grep -qw -- -lmorvane"

if [[ -n "$tool" ]]; then
    expect "the tool is installed" test -x "$prefix/bin/$tool"
    for example in audio_dynamic_log.xml dravix.xml; do
        expect "the demo's $example is the source tree's" \
            cmp -s "$prefix/share/morvane/examples/$example" "$source_dir/examples/$example"
    done
fi

echo "$failures failed"
exit $((failures > 0))
