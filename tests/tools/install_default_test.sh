#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# morvanectl install-default on host folders, case by case: what it creates,
# what it keeps byte for byte, and what it refuses with one clear line.
#   install_default_test.sh TOOL SOURCE_DIR WORK_DIR
# A case that cannot be made here (a read-only mount without a private mount
# namespace, as in a chroot or a container without the right) is skipped
# with its reason; the test then exits 77 unless another case failed.
# A cross build's tool runs through MORVANE_EMULATOR.
set -euo pipefail
tool=$1 source_dir=$2 work_dir=$3
# shellcheck source=tests/packaging/target_binaries.sh
source "$(dirname "$0")/../packaging/target_binaries.sh"
default=$source_dir/examples/vendor/audio_dynamic_log.xml
[[ -f $default ]] || { echo "no default at $default" >&2; exit 1; }

rm -rf "$work_dir"
mkdir -p "$work_dir"
chmod 0755 "$work_dir"
is_root=no
[[ $(id -u) -eq 0 ]] && is_root=yes
# The owner the cases ask for: as root one that is not root, so the test sees
# that the owner really changes.
if [[ $is_root == yes ]]; then
    owner=nobody:$(id -gn nobody)
else
    owner=$(id -un):$(id -gn)
fi

failures=0
skips=0
case_failures=0
case_skipped=
fail() {
    echo "  FAILED: $*" >&2
    case_failures=$((case_failures + 1))
}
skip() {
    case_skipped=$*
}

# Runs the tool (or, with a leading "as_nobody", the tool as user nobody);
# leaves status, out and err.
run() {
    local prefix=()
    if [[ $1 == as_nobody ]]; then
        prefix=(setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups)
        shift
    fi
    set +e
    "${prefix[@]}" "${target_runner[@]}" "$tool" install-default "$@" >"$case_dir/out" 2>"$case_dir/err"
    status=$?
    set -e
    out=$(cat "$case_dir/out")
    err=$(cat "$case_dir/err")
}

expect_status() {
    [[ $status -eq $1 ]] || fail "exit status $status, expected $1 (stderr: $err)"
}
expect_mode() {  # PATH MODE
    local mode
    mode=$(stat -c %a "$1")
    [[ $mode == "$2" ]] || fail "$1 has mode $mode, expected $2"
}
expect_owner() {  # PATH USER:GROUP
    local actual
    actual=$(stat -c %U:%G "$1")
    [[ $actual == "$2" ]] || fail "$1 belongs to $actual, expected $2"
}
# One line on stderr, naming the path, with the words given.
expect_one_error_line() {  # PATH WORDS
    [[ $(wc -l <"$case_dir/err") -eq 1 ]] || fail "expected one line on stderr, got: $err"
    [[ $err == "morvanectl: $1: "*"$2"* ]] || fail "expected \"morvanectl: $1: ...$2...\", got: $err"
}
# Runs the tool on TARGET and expects it to refuse with one line about PATH.
expect_refused() {  # TARGET PATH WORDS
    run --from "$default" --config "$1" --owner "$owner"
    expect_status 1
    expect_one_error_line "$2" "$3"
}
# Nothing but the listed names in the folder: no temporary file left over.
expect_entries() {  # FOLDER NAME...
    local folder=$1
    shift
    local actual expected
    actual=$(ls -A "$folder" | sort | tr '\n' ' ')
    expected=$(printf '%s\n' "$@" | sed '/^$/d' | sort | tr '\n' ' ')
    [[ $actual == "$expected" ]] || fail "$folder holds '$actual', expected '$expected'"
}

case_missing_folder() {
    local target=$case_dir/audio/audio_dynamic_log.xml
    run --from "$default" --config "$target" --owner "$owner"
    expect_status 0
    cmp -s "$default" "$target" || fail "the created file is not the default"
    expect_mode "$case_dir/audio" 770
    expect_mode "$target" 660
    expect_owner "$case_dir/audio" "$owner"
    expect_owner "$target" "$owner"
    expect_entries "$case_dir/audio" audio_dynamic_log.xml
    [[ $out == *"folder $case_dir/audio created"* ]] || fail "no word of the folder: $out"
}

case_missing_file() {
    local target=$case_dir/audio/audio_dynamic_log.xml
    mkdir -m 0755 "$case_dir/audio"
    run --from "$default" --config "$target" --owner "$owner"
    expect_status 0
    cmp -s "$default" "$target" || fail "the created file is not the default"
    expect_mode "$target" 660
    expect_owner "$target" "$owner"
    # A folder that was there is not this tool's to change.
    expect_mode "$case_dir/audio" 755
    expect_owner "$case_dir/audio" "$(id -un):$(id -gn)"
    expect_entries "$case_dir/audio" audio_dynamic_log.xml
    [[ $out == "$target created from $default, mode 0660"* ]] || fail "unexpected report: $out"
}

case_existing_file_kept() {
    local target=$case_dir/audio_dynamic_log.xml
    printf '<audio_dynamic_log>\n  <module name="hal" log_mode="MOD"/>\n' >"$target"
    chmod 0604 "$target"
    cp -p "$target" "$case_dir/before"
    local inode_before
    inode_before=$(stat -c %i "$target")
    run --from "$default" --config "$target" --owner "$owner"
    expect_status 0
    cmp -s "$case_dir/before" "$target" || fail "the existing file changed"
    [[ $(stat -c %i "$target") == "$inode_before" ]] || fail "the existing file was replaced"
    expect_mode "$target" 604
    [[ $out == "$target exists: kept as it is" ]] || fail "unexpected report: $out"
    expect_entries "$case_dir" audio_dynamic_log.xml before out err
}

case_read_only_folder() {
    local folder=$case_dir/audio
    mkdir "$folder"
    if [[ $is_root == yes ]]; then
        # Root writes through mode bits; a read-only mount stops it, and
        # one made here must stay in a namespace of its own.
        if ! unshare --mount --propagation private true 2>/dev/null; then
            skip "cannot make a private mount namespace here (a chroot whose root is not a mount point, or no right to)"
            return
        fi
        set +e
        unshare --mount --propagation private -- bash -c '
            mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" || exit 99
            shift
            exec "$@"' bash "$folder" "${target_runner[@]}" "$tool" install-default --from "$default" \
            --config "$folder/audio_dynamic_log.xml" --owner "$owner" \
            >"$case_dir/out" 2>"$case_dir/err"
        status=$?
        set -e
        err=$(cat "$case_dir/err")
        [[ $status -ne 99 ]] || { fail "cannot mount the folder read-only"; return; }
    else
        chmod 0555 "$folder"
        run --from "$default" --config "$folder/audio_dynamic_log.xml" --owner "$owner"
        chmod 0755 "$folder"
    fi
    expect_status 1
    expect_one_error_line "$folder/audio_dynamic_log.xml" "the folder $folder is not writable"
    expect_entries "$folder"
}

case_symlink_at_path_left_alone() {
    local target=$case_dir/audio_dynamic_log.xml
    printf 'precious\n' >"$case_dir/victim"
    ln -s victim "$target"
    expect_refused "$target" "$target" "is a symbolic link, not a file: left alone"
    [[ $(cat "$case_dir/victim") == precious ]] || fail "the link's target was written"
    [[ $(readlink "$target") == victim ]] || fail "the link was replaced"
}

case_dangling_symlink_not_followed() {
    local target=$case_dir/audio_dynamic_log.xml
    ln -s created_through_link "$target"
    expect_refused "$target" "$target" "is a symbolic link"
    [[ ! -e $case_dir/created_through_link ]] || fail "a file was created through the link"
}

case_folder_at_path_left_alone() {
    local target=$case_dir/audio_dynamic_log.xml
    mkdir "$target"
    expect_refused "$target" "$target" "is a folder, not a file: left alone"
    expect_entries "$target"
}

case_missing_default_creates_nothing() {
    run --from "$case_dir/no_default.xml" --config "$case_dir/audio/audio_dynamic_log.xml" \
        --owner "$owner"
    expect_status 1
    expect_one_error_line "$case_dir/no_default.xml" "cannot read the default: No such file"
    [[ ! -e $case_dir/audio ]] || fail "the folder was created for a missing default"
}

case_missing_parent_refused() {
    expect_refused "$case_dir/no/such/audio_dynamic_log.xml" "$case_dir/no/such" \
        "cannot create the folder: No such file"
    [[ ! -e $case_dir/no ]] || fail "folders above the last were created"
}

case_unknown_owner_refused() {
    local target=$case_dir/audio_dynamic_log.xml
    run --from "$default" --config "$target" --owner no_such_user_here:no_such_group_here
    if [[ $is_root == yes ]]; then
        expect_status 1
        expect_one_error_line "$target" "no user 'no_such_user_here' on this system"
        [[ ! -e $target ]] || fail "a file was created for an unknown owner"
    else
        # Not root: the owner cannot be set anyway, and a note says so.
        expect_status 0
        [[ $out == *"note: not root"*"not to no_such_user_here:no_such_group_here"* ]] ||
            fail "no note about the owner: $out"
    fi
}

# Ids without a name on this system, as an init script may give them
# (--owner 1041:1005): taken as numbers. A name made of digits would be
# looked up first.
case_numeric_owner_taken_as_ids() {
    local target=$case_dir/audio_dynamic_log.xml
    run --from "$default" --config "$target" --owner 64731:64732
    expect_status 0
    if [[ $is_root == yes ]]; then
        [[ $(stat -c %u:%g "$target") == 64731:64732 ]] ||
            fail "$target belongs to $(stat -c %u:%g "$target"), expected 64731:64732"
    else
        [[ $out == *"note: not root"*"not to 64731:64732"* ]] || fail "no note about the owner: $out"
    fi
}

case_bad_owner_is_usage_error() {
    run --from "$default" --config "$case_dir/audio_dynamic_log.xml" --owner audioserver
    expect_status 2
    [[ $err == *"--owner takes USER:GROUP"* ]] || fail "unexpected message: $err"
    expect_entries "$case_dir" out err
}

# Without root the owner stays the caller's, and the note names the one asked
# for. Run as nobody when the test is root, else as the test's own user.
case_not_root_keeps_own_owner() {
    local folder=$case_dir/audio
    if [[ $is_root == yes ]]; then
        mkdir "$folder"
        chown nobody "$folder"
        run as_nobody --from "$default" --config "$folder/audio_dynamic_log.xml" --owner root:root
        expect_owner "$folder/audio_dynamic_log.xml" "nobody:$(id -gn nobody)"
    else
        run --from "$default" --config "$folder/audio_dynamic_log.xml" --owner root:root
        expect_owner "$folder/audio_dynamic_log.xml" "$(id -un):$(id -gn)"
    fi
    expect_status 0
    expect_mode "$folder/audio_dynamic_log.xml" 660
    [[ $out == *"note: not root, so what is created belongs to uid "*", not to root:root" ]] ||
        fail "no note about the owner: $out"
}

cases=(
    missing_folder
    missing_file
    existing_file_kept
    read_only_folder
    symlink_at_path_left_alone
    dangling_symlink_not_followed
    folder_at_path_left_alone
    missing_default_creates_nothing
    missing_parent_refused
    unknown_owner_refused
    numeric_owner_taken_as_ids
    bad_owner_is_usage_error
    not_root_keeps_own_owner
)
for name in "${cases[@]}"; do
    case_dir=$work_dir/$name
    mkdir -m 0755 "$case_dir"
    case_failures=0
    case_skipped=
    "case_$name"
    if [[ $case_failures -ne 0 ]]; then
        echo "FAILED: $name" >&2
        failures=$((failures + 1))
    elif [[ -n $case_skipped ]]; then
        echo "skipped: $name: $case_skipped"
        skips=$((skips + 1))
    else
        echo "ok: $name"
    fi
done
echo "$failures of ${#cases[@]} cases failed, $skips skipped"
if [[ $failures -gt 0 ]]; then exit 1; fi
if [[ $skips -gt 0 ]]; then exit 77; fi
