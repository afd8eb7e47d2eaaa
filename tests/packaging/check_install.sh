#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs the build into a fresh prefix and checks what a client finds there.
#   check_install.sh BUILD_DIR PREFIX SOURCE_DIR VERSION LIBDIR PROGRAM [TOOL]
# PROGRAM is any executable of the build, whose loader is the target's. TOOL
# names the tool's file when the build has one.
set -euo pipefail
build_dir=$1 prefix=$2 source_dir=$3 version=$4 libdir=$5 program=$6 tool=${7:-}
# shellcheck source=tests/packaging/target_binaries.sh
source "$(dirname "$0")/target_binaries.sh"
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

# FILE's RUNPATH (or RPATH) names absolute folders (or ones relative to
# $ORIGIN) only: an empty entry is the current folder, wherever the process
# runs, and a relative one is relative to it.
runpath_without_empty_entries() {
    local file=$1 runpath entry
    runpath=$(readelf -d "$file" | sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]$/\2/p')
    [[ -n $runpath ]] || return 0
    [[ $runpath != :* && $runpath != *: && $runpath != *::* ]] || { echo "$file: [$runpath]" >&2; return 1; }
    local -a entries
    IFS=: read -r -a entries <<<"$runpath"
    for entry in "${entries[@]}"; do
        [[ $entry == /* || $entry == '$ORIGIN'* ]] || { echo "$file: [$runpath]" >&2; return 1; }
    done
}
build_binaries=("$build_dir/libmorvane.so.$version" "$program")
[[ -z $tool ]] || build_binaries+=("$build_dir/tools/$tool")
for binary in "${build_binaries[@]}"; do
    expect "the build tree's $(basename "$binary") has no empty or relative RUNPATH entry" \
        runpath_without_empty_entries "$binary"
done

rm -rf "$prefix"
cmake --install "$build_dir" --prefix "$prefix" >/dev/null

lib=$prefix/$libdir
expect "libmorvane.so.$version is the library file" test -f "$lib/libmorvane.so.$version" -a ! -L "$lib/libmorvane.so.$version"
expect "libmorvane.so.$major links to it" test "$(readlink "$lib/libmorvane.so.$major")" = "libmorvane.so.$version"
expect "libmorvane.so links to the SONAME" test "$(readlink "$lib/libmorvane.so")" = "libmorvane.so.$major"
soname=$(readelf -d "$lib/libmorvane.so.$version" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
expect "SONAME is libmorvane.so.$major (was '$soname')" test "$soname" = "libmorvane.so.$major"
expect "the installed library has no empty or relative RUNPATH entry" \
    runpath_without_empty_entries "$lib/libmorvane.so.$version"
# The Android libraries are outside the loader's path; the installed library
# must still find them.
libraries=$(target_libraries "$lib/libmorvane.so.$version" "$program" 2>&1 || true)
expect "every library that libmorvane.so needs is found" \
    bash -c "grep -q liblog <<<'$libraries' && ! grep -q 'not found' <<<'$libraries'"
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
expect "morvane.pc names the prefix itself ($prefix)" \
    test "$(pkg-config --variable=prefix morvane || true)" = "$prefix"

# A distribution's staged install into /usr: the .pc names /usr, so that
# pkg-config drops the system's own include and library folders and a client
# gets -lmorvane alone.
staged=$prefix.staged
rm -rf "$staged"
DESTDIR=$staged cmake --install "$build_dir" --prefix /usr >/dev/null
staged_pc=$staged/usr/$libdir/pkgconfig
pc_flags=$(PKG_CONFIG_PATH=$staged_pc pkg-config --cflags --libs morvane 2>&1 || true)
expect "pkg-config --cflags --libs on a /usr install prints -lmorvane only (printed '$pc_flags')" \
    test "$(echo $pc_flags)" = "-lmorvane"
expect "the staged morvane.pc says prefix=/usr" grep -qx 'prefix=/usr' "$staged_pc/morvane.pc"
rm -rf "$staged"

vendor_default=share/morvane/vendor/audio_dynamic_log.xml
expect "the vendor default is the source tree's all-off one" \
    cmp -s "$prefix/$vendor_default" "$source_dir/examples/vendor/audio_dynamic_log.xml"

if [[ -n "$tool" ]]; then
    expect "the tool is installed" test -x "$prefix/bin/$tool"
    help=$(run_target "$prefix/bin/$tool" install-default --help 2>&1 || true)
    expect "install-default --help names the installed vendor default" \
        grep -qF "$vendor_default" <<<"$help"
    expect "the installed tool has no empty or relative RUNPATH entry" \
        runpath_without_empty_entries "$prefix/bin/$tool"
    expect "the man page is installed" \
        cmp -s "$prefix/share/man/man1/morvanectl.1" "$source_dir/tools/morvanectl.1"
    expect "the bash completion is installed" \
        cmp -s "$prefix/share/bash-completion/completions/morvanectl" \
        "$source_dir/tools/morvanectl.bash-completion"
    for example in audio_dynamic_log.xml dravix.xml; do
        expect "the demo's $example is the source tree's" \
            cmp -s "$prefix/share/morvane/examples/$example" "$source_dir/examples/$example"
    done
fi

echo "$failures failed"
exit $((failures > 0))
