#!/usr/bin/env bash
# The source check must name a file that only one build lists. Each case
# edits a copy of Android.bp and expects the check to fail with its line.
#   android_bp_mismatch_test.sh SOURCE_DIR WORK_DIR MODULE LIST
set -euo pipefail
source_dir=$1 work_dir=$2 module=$3 list=$4
check=$(dirname "$0")/check_android_bp.sh

# A source of the CMake build that Android.bp lists, to drop from the copy.
dropped=$(sed -e "s|^$source_dir/||" "$list" | grep -E '\.(c|cc|cpp)$' | sort | head -n 1)
[[ -n "$dropped" ]] || { echo "no source in $list" >&2; exit 1; }
grep -q "\"$dropped\"" "$source_dir/Android.bp" || { echo "Android.bp lacks $dropped" >&2; exit 1; }

# The cases, index by index: a label, the sed expression applied to Android.bp,
# and the line the check must print.
labels=(dropped added)
expressions=(
    "/\"${dropped//\//\\/}\",/d"
    "s#\"$dropped\",#\"$dropped\", \"extra/not_in_cmake.cpp\",#"
)
expected_lines=(
    "$module: only in the CMake build: $dropped"
    "$module: only in Android.bp: extra/not_in_cmake.cpp"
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
    output=$(ANDROID_BP=$edited "$check" sources "$source_dir" "$work_dir/$label" \
        "$module=$list" 2>&1)
    status=$?
    set -e
    if [[ $status -eq 0 ]]; then
        echo "$label: the check passed an Android.bp that differs from CMake" >&2
        failures=$((failures + 1))
    elif ! grep -qxF "$expected" <<<"$output"; then
        echo "$label: expected \"$expected\", the check said:"$'\n'"$output" >&2
        failures=$((failures + 1))
    else
        echo "$label: refused with \"$expected\""
    fi
done
exit $((failures > 0))
