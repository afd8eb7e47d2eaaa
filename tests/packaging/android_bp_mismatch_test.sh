#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The checks of Android.bp must refuse a copy that is wrong: the source check
# must name a file that only one build lists or that two modules compile, the
# vendor kit check a file installed where nothing looks for it, the property
# check a property that Soong does not know for the module's type, and the
# flag check a library compiled without the static-object check. Each case edits a copy of
# Android.bp and expects its check to fail with its line.
#   android_bp_mismatch_test.sh SOURCE_DIR WORK_DIR MODULE LIST
set -euo pipefail
source_dir=$1 work_dir=$2 module=$3 list=$4
check=$(dirname "$0")/check_android_bp.sh

# A source of the CMake build that Android.bp lists, to drop from the copy.
dropped=$(sed -e "s|^$source_dir/||" "$list" | grep -E '\.(c|cc|cpp)$' | sort | head -n 1)
[[ -n "$dropped" ]] || { echo "no source in $list" >&2; exit 1; }
grep -q "\"$dropped\"" "$source_dir/Android.bp" || { echo "Android.bp lacks $dropped" >&2; exit 1; }

# The cases, index by index: a label, the check, the sed expression applied
# to Android.bp, and the line the check must print.
labels=(dropped added compiled_twice init_rc_missing default_moved examples_on_default
    rc_without_install required_unknown misspelt_property property_of_another_type
    deprecated_sub_dir static_object_check_dropped)
checks=(sources sources sources sources vendor_kit vendor_kit vendor_kit vendor_kit properties
    properties properties flags)
expressions=(
    "/\"${dropped//\//\\/}\",/d"
    "s#\"$dropped\",#\"$dropped\", \"extra/not_in_cmake.cpp\",#"
    "/^cc_binary {/,/^}/ s#^    srcs: \[#    srcs: [\"$dropped\",#"
    "s#examples/vendor/morvane.rc#examples/vendor/no_such.rc#"
    "s#relative_install_path: \"morvane\",#relative_install_path: \"morvane/default\",#"
    "s#relative_install_path: \"morvane/examples\",#relative_install_path: \"morvane\",#"
    "s#init_rc: \[\"examples/vendor/morvane.rc\"\]#init_rc: [\"examples/c_client/main.c\"]#"
    "s#^        \"morvane_default_config\",#        \"morvane_default_conf\",#"
    "s#version_script:#version_scipt:#"
    "s#src: \"examples/dravix.xml\",#src: \"examples/dravix.xml\", version_script: \"libmorvane.map\",#"
    "0,/relative_install_path: /s##sub_dir: #"
    "/\"-Werror=global-constructors\",/d"
)
expected_lines=(
    "$module: only in the CMake build: $dropped"
    "$module: only in Android.bp: extra/not_in_cmake.cpp"
    "compiled by more than one module: $dropped in libmorvane_static morvanectl"
    "morvanectl: init_rc names a missing file: examples/vendor/no_such.rc"
    "vendor_kit: no module installs /vendor/etc/morvane/audio_dynamic_log.xml, install-default's default"
    "vendor_kit: two modules install /vendor/etc/morvane/audio_dynamic_log.xml: morvane_default_config morvane_example_config"
    "vendor_kit: examples/c_client/main.c runs no /vendor/bin/morvanectl install-default on post-fs-data"
    "vendor_kit: morvanectl requires morvane_default_conf, which is not defined"
    "properties: libmorvane: cc_library_shared has no property version_scipt"
    "properties: morvane_example_dictionary: prebuilt_etc has no property version_script"
    "properties: morvane_default_config: prebuilt_etc has no property sub_dir"
    "flags: libmorvane_static compiles without -Werror=global-constructors"
)

mkdir -p "$work_dir"
failures=0
for i in "${!labels[@]}"; do
    label=${labels[$i]}
    expected=${expected_lines[$i]}
    edited=$work_dir/$label.bp
    sed -e "${expressions[$i]}" "$source_dir/Android.bp" >"$edited"
    if cmp -s "$edited" "$source_dir/Android.bp"; then
        echo "$label: the edit changed nothing" >&2
        failures=$((failures + 1))
        continue
    fi
    set +e
    if [[ ${checks[$i]} == sources ]]; then
        output=$(ANDROID_BP=$edited "$check" sources "$source_dir" "$work_dir/$label" \
            "$module=$list" 2>&1)
    else
        output=$(ANDROID_BP=$edited "$check" "${checks[$i]}" "$source_dir" 2>&1)
    fi
    status=$?
    set -e
    if [[ $status -eq 0 ]]; then
        echo "$label: the ${checks[$i]} check passed a wrong Android.bp" >&2
        failures=$((failures + 1))
    elif ! grep -qxF "$expected" <<<"$output"; then
        echo "$label: expected \"$expected\", the check said:"$'\n'"$output" >&2
        failures=$((failures + 1))
    else
        echo "$label: refused with \"$expected\""
    fi
done
exit $((failures > 0))
