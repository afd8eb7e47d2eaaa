#!/usr/bin/env bash
# Keeps Android.bp true to the CMake build, through Debian's mini-soong, which
# translates Android.bp into a Makefile.
#
#   check_android_bp.sh format  SOURCE_DIR
#       Android.bp is as bpfmt writes it.
#   check_android_bp.sh sources SOURCE_DIR WORK_DIR MODULE=LIST [...]
#       Each module's srcs are exactly the sources CMake lists in LIST (one
#       path a line, absolute or relative to SOURCE_DIR; headers ignored).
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

# The value of a variable of the generated Makefile, as make expands it.
make_variable() {
    local work_dir=$1 variable=$2
    make -s -C "$work_dir" -f Makefile -f - "print-$variable" <<'MAKE'
print-%:
	@echo $($*)
MAKE
}

sorted_lines() { tr ' ' '\n' | sed '/^$/d' | sort -u; }

case $command in
format)
    bpfmt -d "$android_bp" >/dev/null || fail "bpfmt cannot parse $android_bp"
    diff=$(bpfmt -d "$android_bp")
    [[ -z "$diff" ]] || fail "Android.bp is not as bpfmt writes it:"$'\n'"$diff"
    echo "Android.bp is formatted"
    ;;

sources)
    work_dir=$3
    shift 3
    translate "$work_dir"
    status=0
    for pair in "$@"; do
        module=${pair%%=*}
        list=${pair#*=}
        blueprint=$(make_variable "$work_dir" "${module}_SRCS" | sorted_lines)
        cmake=$(sed -e "s|^$source_dir/||" "$list" | grep -E '\.(c|cc|cpp)$' | sorted_lines)
        [[ -n "$blueprint" ]] || fail "Android.bp has no srcs for module $module"
        only_cmake=$(comm -23 <(echo "$cmake") <(echo "$blueprint"))
        only_blueprint=$(comm -13 <(echo "$cmake") <(echo "$blueprint"))
        for file in $only_cmake; do
            echo "$module: only in the CMake build: $file" >&2
            status=1
        done
        for file in $only_blueprint; do
            echo "$module: only in Android.bp: $file" >&2
            status=1
        done
        [[ $status -ne 0 ]] || echo "$module: $(echo "$blueprint" | wc -l) sources in both builds"
    done
    exit $status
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
