#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Keeps Android.bp true to the CMake build, through Debian's bpfmt and
# mini-soong (which translates Android.bp into a Makefile).
#
#   check_android_bp.sh format  SOURCE_DIR
#       Android.bp is as bpfmt writes it.
#   check_android_bp.sh sources SOURCE_DIR WORK_DIR MODULE=LIST [...]
#       Each module's srcs, its defaults' and those of the static modules of
#       this file it links included, are exactly the sources CMake lists in
#       LIST (one path a line, absolute or relative to SOURCE_DIR; headers
#       ignored); no source is compiled by two modules; and every file that
#       any module names in srcs, src or init_rc exists.
#   check_android_bp.sh properties SOURCE_DIR
#       Every property that a module sets is one that Soong knows for the
#       module's type (the table below, with where Soong defines each).
#   check_android_bp.sh flags SOURCE_DIR
#       The library's static module compiles with the checks of the clang
#       preset: warnings as errors, the thread-safety analysis as errors and
#       the static-object check (its cflags, its defaults' included).
#   check_android_bp.sh version SOURCE_DIR VERSION
#       The tool's MORVANE_VERSION in Android.bp is the CMake project's.
#   check_android_bp.sh vendor_kit SOURCE_DIR
#       The files for the vendor partition fit together: no two prebuilt_etc
#       modules install the same path; one installs the default that
#       `morvanectl install-default` copies, at the path the tool names; the
#       tool's MORVANE_EXAMPLES_DIR, from /vendor/bin, is where the examples
#       are installed; every module that the tool requires exists; and the
#       tool's init fragment runs /vendor/bin/morvanectl install-default on
#       post-fs-data.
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
# VALUE" line for the module's type, for each value of srcs, cflags, init_rc,
# required, static_libs and whole_static_libs, and for src and
# relative_install_path, with the values of the module's defaults first, as
# Soong merges them; and one "MODULE<tab>property<tab>NAME" line for each
# property the module itself sets (a module without a name, such as package,
# is named by its type). mini-soong runs on Debian's python3, whose path its
# own script names.
blueprint_values() {
    /usr/bin/python3 - "$1" <<'PYTHON'
import sys
from mini_soong.model import Module
from mini_soong.parser import soong

modules = {}
types = {}
for entry in soong.parseString(open(sys.argv[1]).read()):
    if isinstance(entry, Module):
        name = entry.arguments.get("name", entry.name)
        modules[name] = entry.arguments
        types[name] = entry.name

def values(arguments, prop):
    merged = []
    for default in arguments.get("defaults", []):
        merged += values(modules[default], prop)
    return merged + list(arguments.get(prop, []))

for name, arguments in modules.items():
    print(f"{name}\ttype\t{types[name]}")
    for prop in arguments:
        print(f"{name}\tproperty\t{prop}")
    for prop in ("srcs", "cflags", "init_rc", "required", "static_libs", "whole_static_libs"):
        for value in values(arguments, prop):
            print(f"{name}\t{prop}\t{value}")
    for prop in ("src", "relative_install_path"):
        if prop in arguments:
            print(f"{name}\t{prop}\t{arguments[prop]}")
PYTHON
}

sorted_lines() { sed '/^$/d' | sort -u; }

# The sources a module compiles: its srcs (its defaults' included), then those
# of each static module of this file that it links, recursively.
module_sources() {
    local values=$1 module=$2 library
    awk -F '\t' -v m="$module" '$1 == m && $2 == "srcs" { print $3 }' "$values"
    for library in $(awk -F '\t' -v m="$module" \
        '$1 == m && ($2 == "static_libs" || $2 == "whole_static_libs") { print $3 }' "$values"); do
        if grep -q "^$library"$'\t'"type"$'\t' "$values"; then
            module_sources "$values" "$library"
        fi
    done
}

# The properties Soong knows, by module type, that this project's Android.bp
# may use: "TYPE PROPERTY WHERE", WHERE being the file of AOSP's build/soong
# that defines it (the generated module reference, soong_build.html, is made
# from these definitions). cc_defaults takes every property of the cc module
# types. prebuilt_etc's sub_dir is left out on purpose: Soong asks for
# relative_install_path in its place.
known_properties() {
    local type property
    for type in cc_defaults cc_library_static cc_library_shared cc_binary; do
        for property in name:android/module.go vendor:android/module.go \
            defaults:android/defaults.go required:android/module.go \
            srcs:cc/compiler.go cflags:cc/compiler.go cppflags:cc/compiler.go \
            local_include_dirs:cc/compiler.go cpp_std:cc/compiler.go \
            shared_libs:cc/linker.go static_libs:cc/linker.go \
            whole_static_libs:cc/linker.go version_script:cc/linker.go; do
            echo "$type ${property%%:*} ${property#*:}"
        done
    done
    for type in cc_defaults cc_library_static cc_library_shared; do
        echo "$type export_include_dirs cc/library.go"
    done
    for type in cc_defaults cc_binary; do
        echo "$type init_rc android/module.go"
        echo "$type relative_install_path cc/installer.go"
    done
    echo "cc_library_shared relative_install_path cc/installer.go"
    for property in name:android/module.go vendor:android/module.go \
        src:etc/prebuilt_etc.go relative_install_path:etc/prebuilt_etc.go \
        filename:etc/prebuilt_etc.go; do
        echo "prebuilt_etc ${property%%:*} ${property#*:}"
    done
    for property in name:android/module.go visibility:android/module.go \
        license_kinds:android/license.go license_text:android/license.go \
        copyright_notice:android/license.go package_name:android/license.go; do
        echo "license ${property%%:*} ${property#*:}"
    done
    echo "package default_applicable_licenses android/package.go"
    echo "package default_visibility android/package.go"
}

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
        [[ $property == srcs || $property == src || $property == init_rc ]] || continue
        if [[ ! -f $source_dir/$file ]]; then
            echo "$module: $property names a missing file: $file" >&2
            status=1
        fi
    done <"$work_dir/values"
    # A source in the srcs of two modules is compiled twice.
    while read -r file; do
        echo "compiled by more than one module: $file in $(awk -F '\t' -v f="$file" \
            '$2 == "srcs" && $3 == f { print $1 }' "$work_dir/values" | sort -u | paste -sd ' ')" >&2
        status=1
    done < <(awk -F '\t' '$2 == "type" && $3 != "cc_defaults" { built[$1] = 1 }
        $2 == "srcs" { srcs[NR] = $1 "\t" $3 }
        END { for (i in srcs) { split(srcs[i], f, "\t"); if (f[1] in built) print f[2] "\t" f[1] } }' \
        "$work_dir/values" | sort -u | cut -f 1 | uniq -d)
    for pair in "$@"; do
        module=${pair%%=*}
        list=${pair#*=}
        blueprint=$(module_sources "$work_dir/values" "$module" | sorted_lines)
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

properties)
    work_dir=$(mktemp -d)
    trap 'rm -rf "$work_dir"' EXIT
    blueprint_values "$android_bp" >"$work_dir/values" ||
        fail "mini-soong's parser cannot read $android_bp"
    known_properties >"$work_dir/known"
    status=0
    while IFS=$'\t' read -r module type; do
        if ! grep -q "^$type " "$work_dir/known"; then
            echo "properties: $module: module type $type is not in the table of known types" >&2
            status=1
            continue
        fi
        for property in $(awk -F '\t' -v m="$module" '$1 == m && $2 == "property" { print $3 }' \
            "$work_dir/values"); do
            grep -q "^$type $property " "$work_dir/known" ||
                { echo "properties: $module: $type has no property $property" >&2; status=1; }
        done
    done < <(awk -F '\t' '$2 == "type" { print $1 "\t" $3 }' "$work_dir/values")
    [[ $status -ne 0 ]] ||
        echo "every property is one Soong knows for its module type: $(awk -F '\t' \
            '$2 == "property" { n++ } END { print n }' "$work_dir/values") set"
    exit $status
    ;;

flags)
    work_dir=$(mktemp -d)
    trap 'rm -rf "$work_dir"' EXIT
    blueprint_values "$android_bp" >"$work_dir/values" ||
        fail "mini-soong's parser cannot read $android_bp"
    cflags=" $(awk -F '\t' '$1 == "libmorvane_static" && $2 == "cflags" { print $3 }' \
        "$work_dir/values" | paste -sd ' ') "
    status=0
    for flag in -Wall -Wextra -Werror -Wthread-safety -Werror=thread-safety \
        -Werror=exit-time-destructors -Werror=global-constructors; do
        if [[ $cflags != *" $flag "* ]]; then
            echo "flags: libmorvane_static compiles without $flag" >&2
            status=1
        fi
    done
    [[ $status -ne 0 ]] || echo "libmorvane_static compiles with:$cflags"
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

vendor_kit)
    work_dir=$(mktemp -d)
    trap 'rm -rf "$work_dir"' EXIT
    values=$work_dir/values
    blueprint_values "$android_bp" >"$values" || fail "mini-soong's parser cannot read $android_bp"
    value_of() { awk -F '\t' -v m="$1" -v p="$2" '$1 == m && $2 == p { print $3 }' "$values"; }
    status=0
    problem() {
        echo "vendor_kit: $*" >&2
        status=1
    }

    # Where each prebuilt_etc puts its file: /vendor/etc/RELATIVE_INSTALL_PATH/NAME.
    for module in $(awk -F '\t' '$2 == "type" && $3 == "prebuilt_etc" { print $1 }' "$values"); do
        sub_dir=$(value_of "$module" relative_install_path)
        printf '%s\t%s\n' "/vendor/etc${sub_dir:+/$sub_dir}/$(basename "$(value_of "$module" src)")" \
            "$module"
    done | sort >"$work_dir/installed"
    while read -r path; do
        problem "two modules install $path: $(awk -F '\t' -v p="$path" '$1 == p { print $2 }' \
            "$work_dir/installed" | paste -sd ' ')"
    done < <(cut -f 1 "$work_dir/installed" | uniq -d)
    installed_by() { awk -F '\t' -v p="$1" '$1 == p { print $2 }' "$work_dir/installed"; }

    default=$(sed -n 's/^constexpr const char kDefaultSource\[\] = "\(.*\)";$/\1/p' \
        "$source_dir/tools/commands/install_default_command.cpp")
    [[ -n $default ]] || fail "tools/commands/install_default_command.cpp names no kDefaultSource"
    [[ -n $(installed_by "$default") ]] ||
        problem "no module installs $default, install-default's default"

    examples=$(value_of morvanectl cflags | sed -n 's/^-DMORVANE_EXAMPLES_DIR=\\"\(.*\)\\"$/\1/p')
    examples=$(realpath -m "/vendor/bin/$examples")
    for example in audio_dynamic_log.xml dravix.xml; do
        [[ -n $(installed_by "$examples/$example") ]] ||
            problem "no module installs $examples/$example, where the tool's demo looks"
    done

    for module in $(value_of morvanectl required); do
        [[ -n $(value_of "$module" type) ]] || problem "morvanectl requires $module, which is not defined"
    done

    rc_files=$(value_of morvanectl init_rc)
    [[ -n $rc_files ]] || problem "morvanectl installs no init fragment"
    for rc in $rc_files; do
        # The services that the rc's post-fs-data action starts and waits for,
        # and the command line of each service.
        started=$(awk '/^on / { in_action = ($2 == "post-fs-data") } \
            in_action && $1 == "exec_start" { print $2 }' "$source_dir/$rc")
        found=no
        for service in $started; do
            command=$(awk -v s="$service" '$1 == "service" && $2 == s { $1 = $2 = ""; print }' \
                "$source_dir/$rc" | sed 's/^ *//')
            [[ $command == "/vendor/bin/morvanectl install-default"* ]] && found=yes
        done
        [[ $found == yes ]] ||
            problem "$rc runs no /vendor/bin/morvanectl install-default on post-fs-data"
    done
    [[ $status -ne 0 ]] || echo "the vendor kit fits together: $(cut -f 2 "$work_dir/installed" | paste -sd ' ')"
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
    # The shared library's code comes from its whole static library, which
    # mini-soong's rule for it does not name as a prerequisite. clang, as
    # Soong's: the flags of Android.bp are clang's (-Wthread-safety).
    make -s -C "$work_dir" CC=clang CPPFLAGS="-I/usr/include/android" \
        libmorvane_static.a libmorvane.so ||
        fail "mini-soong's build of Android.bp failed"
    # Without the versions, and without the absolute symbol that names the
    # CMake library's version node (MORVANE_1): mini-soong applies no
    # version script.
    defined_symbols() {
        nm -D --defined-only "$1" | awk '$2 != "A" { sub(/@.*/, "", $3); print $3 }' | sort -u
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
