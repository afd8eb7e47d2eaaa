#!/usr/bin/env bash
# Keeps Android.bp true to the CMake build, through Debian's bpfmt and
# mini-soong (which translates Android.bp into a Makefile).
#
#   check_android_bp.sh format  SOURCE_DIR
#       Android.bp is as bpfmt writes it.
#   check_android_bp.sh sources SOURCE_DIR WORK_DIR MODULE=LIST [...]
#       Each module's srcs, its defaults' included, are exactly the sources
#       CMake lists in LIST (one path a line, absolute or relative to
#       SOURCE_DIR; headers ignored), and every file that any module names
#       in srcs or src exists.
#   check_android_bp.sh version SOURCE_DIR VERSION
#       The tool's MORVANE_VERSION in Android.bp is the CMake project's.
#   check_android_bp.sh symbols SOURCE_DIR WORK_DIR LIBRARY
#       The libmorvane.so that mini-soong builds exports the same dynamic
#       symbols as LIBRARY, the CMake build's.
#
# ANDROID_BP=FILE checks FILE in place of SOURCE_DIR/Android.bp.
set -euo pipefail

command=$1
source_dir=$(cd "$2" && pwd)
android_bp=${ANDROID_BP:-$source_dir/Android.bp}

fail() {
    echo "check_android_bp: $*" >&2
    exit 1
}

# mini-soong reads Android.bp in the current folder and writes paths relative
# to it, and its Makefile builds in that folder; a folder of links to the
# source tree keeps the build out of the tree.
translate() {
    local work_dir=$1
    rm -rf "$work_dir"
    mkdir -p "$work_dir"
    local entry
    for entry in "$source_dir"/*; do
        case $(basename "$entry") in
            build | Android.bp) ;;
            *) ln -s "$entry" "$work_dir/" ;;
        esac
    done
    cp "$android_bp" "$work_dir/Android.bp"
    (cd "$work_dir" && mini-soong Android.bp Makefile) ||
        fail "mini-soong cannot translate $android_bp"
}

# Android.bp as mini-soong's own parser reads it, one "MODULE<tab>PROPERTY<tab>
# VALUE" line for each value of srcs, cflags and src, with the values of the
# module's defaults first, as Soong merges them. mini-soong runs on Debian's
# python3, whose path its own script names.
blueprint_values() {
    /usr/bin/python3 - "$1" <<'PYTHON'
import sys
from mini_soong.model import Module
from mini_soong.parser import soong

modules = {}
for entry in soong.parseString(open(sys.argv[1]).read()):
    if isinstance(entry, Module) and "name" in entry.arguments:
        modules[entry.arguments["name"]] = entry.arguments

def values(arguments, prop):
    merged = []
    for default in arguments.get("defaults", []):
        merged += values(modules[default], prop)
    return merged + list(arguments.get(prop, []))

for name, arguments in modules.items():
    for prop in ("srcs", "cflags"):
        for value in values(arguments, prop):
            print(f"{name}\t{prop}\t{value}")
    if "src" in arguments:
        print(f"{name}\tsrc\t{arguments['src']}")
PYTHON
}

sorted_lines() { sed '/^$/d' | sort -u; }

case $command in
format)
    diff=$(bpfmt -d "$android_bp") || fail "bpfmt cannot parse $android_bp"
    [[ -z "$diff" ]] || fail "Android.bp is not as bpfmt writes it:"$'\n'"$diff"
    echo "Android.bp is formatted"
    ;;

sources)
    work_dir=$3
    shift 3
    mkdir -p "$work_dir"
    blueprint_values "$android_bp" >"$work_dir/values" ||
        fail "mini-soong's parser cannot read $android_bp"
    status=0
    while IFS=$'\t' read -r module property file; do
        [[ $property == srcs || $property == src ]] || continue
        if [[ ! -f $source_dir/$file ]]; then
            echo "$module: $property names a missing file: $file" >&2
            status=1
        fi
    done <"$work_dir/values"
    for pair in "$@"; do
        module=${pair%%=*}
        list=${pair#*=}
        blueprint=$(awk -F '\t' -v module="$module" '$1 == module && $2 == "srcs" { print $3 }' \
            "$work_dir/values" | sorted_lines)
        cmake=$(sed -e "s|^$source_dir/||" "$list" | grep -E '\.(c|cc|cpp)$' | sorted_lines)
        [[ -n "$blueprint" ]] || fail "Android.bp has no srcs for module $module"
        only_cmake=$(comm -23 <(echo "$cmake") <(echo "$blueprint"))
        only_blueprint=$(comm -13 <(echo "$cmake") <(echo "$blueprint"))
        module_status=0
        for file in $only_cmake; do
            echo "$module: only in the CMake build: $file" >&2
            module_status=1
        done
        for file in $only_blueprint; do
            echo "$module: only in Android.bp: $file" >&2
            module_status=1
        done
        [[ $module_status -ne 0 ]] || echo "$module: $(echo "$blueprint" | wc -l) sources in both builds"
        [[ $module_status -eq 0 ]] || status=1
    done
    exit $status
    ;;

version)
    expected=$3
    work_dir=$(mktemp -d)
    trap 'rm -rf "$work_dir"' EXIT
    blueprint_values "$android_bp" >"$work_dir/values" ||
        fail "mini-soong's parser cannot read $android_bp"
    actual=$(awk -F '\t' '$2 == "cflags" && $3 ~ /^-DMORVANE_VERSION=/ { print $3 }' \
        "$work_dir/values" | sed -e 's/^-DMORVANE_VERSION=\\"\(.*\)\\"$/\1/')
    [[ "$actual" == "$expected" ]] ||
        fail "Android.bp gives the tool version '$actual', the CMake project is $expected"
    echo "Android.bp and CMake agree on version $expected"
    ;;

symbols)
    work_dir=$3
    library=$4
    translate "$work_dir"
    # mini-soong has no cpp_std: put Android.bp's where it writes its own
    # fixed standard. It ignores version_script too, so the symbols it
    # exports are those that the visibility flags of Android.bp leave.
    cpp_std=$(sed -n 's/^ *cpp_std: *"\([^"]*\)".*/\1/p' "$work_dir/Android.bp" | head -n 1)
    [[ -n "$cpp_std" ]] || fail "Android.bp sets no cpp_std"
    sed -i "s/-std=c++11/-std=$cpp_std/" "$work_dir/Makefile"
    make -s -C "$work_dir" CPPFLAGS="-I/usr/include/android" libmorvane.so ||
        fail "mini-soong's build of Android.bp failed"
    defined_symbols() {
        nm -D --defined-only "$1" | awk '{ sub(/@.*/, "", $3); print $3 }' | sort -u
    }
    expected=$(defined_symbols "$library")
    actual=$(defined_symbols "$work_dir/libmorvane.so")
    if [[ "$expected" != "$actual" ]]; then
        echo "exported symbols differ (< CMake build, > Android.bp build):" >&2
        diff <(echo "$expected") <(echo "$actual") >&2 || true
        exit 1
    fi
    echo "both builds export: $(echo $actual)"
    ;;

*)
    fail "unknown command $command"
    ;;
esac
