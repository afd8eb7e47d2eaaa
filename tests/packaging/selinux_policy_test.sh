#!/usr/bin/env bash
# The SELinux sample of examples/vendor/sepolicy compiles with checkpolicy
# against the stand-in platform policy beside it, grants exactly what the
# library and morvanectl need, and labels the files where they are. Then
# broken copies of the sample must fail: a mistyped permission, type or
# class, a label of an unknown type, a missing permission.
#   selinux_policy_test.sh SOURCE_DIR WORK_DIR
set -euo pipefail
source_dir=$1 work_dir=$2
kit=$source_dir/examples/vendor
command -v checkpolicy >/dev/null || { echo "checkpolicy is not installed" >&2; exit 1; }

# The device paths, from the files that use them.
config_path=$(sed -n 's/^ *"\(\/data\/[^"]*\)";$/\1/p' "$source_dir/log_control/file_paths.h")
tool_path=$(awk '$1 == "service" { print $3; exit }' "$kit/morvane.rc")
[[ -n $config_path && -n $tool_path ]] || { echo "cannot find the device paths" >&2; exit 1; }

rm -rf "$work_dir"
mkdir -p "$work_dir"

# Builds SAMPLE_DIR into WORK/policy.bin; prints checkpolicy's or its own
# errors and fails when it cannot.
build_policy() {
    local sample=$1 out=$2
    mkdir -p "$out"
    # Each type that file_contexts labels with must exist in the policy: one
    # typeattribute line for it does not compile otherwise. Android's
    # contexts are u:object_r:TYPE:s0.
    {
        echo "attribute labelled_in_file_contexts;"
        local regex context rest
        while read -r regex context rest; do
            [[ -z $regex || $regex == \#* ]] && continue
            if [[ ! $context =~ ^u:object_r:([a-z0-9_]+):s0$ || -n $rest ]]; then
                echo "file_contexts: '$regex $context $rest' is not 'PATH u:object_r:TYPE:s0'" >&2
                return 1
            fi
            echo "typeattribute ${BASH_REMATCH[1]} labelled_in_file_contexts;"
        done <"$sample/file_contexts"
    } >"$out/file_contexts.te"
    cat "$kit/sepolicy_host_base/head.conf" "$sample"/*.te "$out/file_contexts.te" \
        "$kit/sepolicy_host_base/tail.conf" >"$out/policy.conf"
    checkpolicy -M -o "$out/policy.bin" "$out/policy.conf" >"$out/checkpolicy.log" 2>&1 || {
        cat "$out/checkpolicy.log" >&2
        return 1
    }
}

# Asks the compiled policy, through checkpolicy's debug menu, what SOURCE may
# do to TARGET in CLASS; prints the permissions sorted, one line.
allowed() {
    local policy=$1 source=$2 target=$3 class=$4 sids role=object_r
    # A process is in role r: a change of role would be checked as well.
    [[ $class == process ]] && role=r
    # The menu: 2 turns a context into a sid, 0 computes an access vector.
    sids=$(printf '2\nu:r:%s:s0\n2\nu:%s:%s:s0\nq\n' "$source" "$role" "$target" |
        checkpolicy -M -b -d "$policy" 2>&1 | sed -n 's/^sid \([0-9]*\)$/\1/p' | paste -sd ' ')
    read -r source_sid target_sid <<<"$sids"
    [[ -n ${target_sid:-} ]] || { echo "no sids for $source and $target" >&2; return 1; }
    printf '2\nu:r:%s:s0\n2\nu:%s:%s:s0\n0\n%s\n%s\n%s\nq\n' "$source" "$role" "$target" \
        "$source_sid" "$target_sid" "$class" | checkpolicy -M -b -d "$policy" 2>&1 |
        sed -n 's/.*allowed { \(.*\) }$/\1/p' | tr ' ' '\n' | sed '/^$/d' | sort | paste -sd ' '
}

# The domain that SOURCE enters when it runs a file of type EXEC.
entered_domain() {
    local policy=$1 source=$2 exec=$3 sids menu
    # 3 computes the transition between the two sids (2 and 3 here, as the
    # first pass shows), 1 names the sid it gives.
    menu=$(printf '2\nu:r:%s:s0\n2\nu:object_r:%s:s0\n3\n2\n3\nprocess\n' "$source" "$exec")
    sids=$(printf '%s\nq\n' "$menu" | checkpolicy -M -b -d "$policy" 2>&1 |
        sed -n 's/^sid \([0-9]*\)$/\1/p' | paste -sd ' ')
    [[ $sids =~ ^2\ 3\ ([0-9]+)$ ]] || { echo "unexpected sids '$sids'" >&2; return 1; }
    printf '%s\n1\n%s\nq\n' "$menu" "${BASH_REMATCH[1]}" | checkpolicy -M -b -d "$policy" 2>&1 |
        sed -n 's/^scontext u:r:\([a-z0-9_]*\):s0$/\1/p'
}

# What each domain may do, exactly: a permission too many fails as well as
# one too few. Rows: source, target, class, permissions.
access_table=(
    "hal_audio_default morvane_data_file dir search"
    "hal_audio_default morvane_data_file file getattr open read watch"
    "hal_audio_default vendor_configs_file file getattr open read"
    "morvanectl vendor_configs_file dir search"
    "morvanectl vendor_configs_file file getattr open read"
    "morvanectl morvane_data_file dir add_name getattr open read remove_name search write"
    "morvanectl morvane_data_file file create getattr link open setattr unlink write"
    "morvanectl morvanectl_exec file entrypoint execute getattr map open read"
    "init morvanectl_exec file execute getattr map open read"
    "init morvanectl process transition"
    "morvanectl init process sigchld"
)

# Checks the compiled policy against the table; prints each difference.
check_access() {
    local policy=$1 status=0 row source target class expected actual
    for row in "${access_table[@]}"; do
        read -r source target class expected <<<"$row"
        actual=$(allowed "$policy" "$source" "$target" "$class")
        if [[ $actual != "$expected" ]]; then
            echo "$source on $target:$class is allowed '$actual', expected '$expected'" >&2
            status=1
        fi
    done
    local domain
    domain=$(entered_domain "$policy" init morvanectl_exec)
    if [[ $domain != morvanectl ]]; then
        echo "init running morvanectl_exec enters '$domain', expected morvanectl" >&2
        status=1
    fi
    return $status
}

# The type file_contexts gives a path: the last line whose regex matches the
# whole path, as the labelling tools take it.
label_of() {
    local file_contexts=$1 path=$2 regex context rest type=""
    while read -r regex context rest; do
        [[ -z $regex || $regex == \#* ]] && continue
        if [[ $path =~ ^${regex}$ ]]; then
            type=${context#u:object_r:}
            type=${type%:s0}
        fi
    done <"$file_contexts"
    echo "$type"
}

failures=0
fail() {
    echo "FAILED: $*" >&2
    failures=$((failures + 1))
}

# The sample as it is.
if build_policy "$kit/sepolicy" "$work_dir/sample"; then
    echo "ok: the sample compiles"
    if check_access "$work_dir/sample/policy.bin"; then
        echo "ok: it grants exactly what the table says"
    else
        fail "the sample grants other permissions than the table"
    fi
else
    fail "the sample does not compile"
fi
for row in "$(dirname "$config_path") morvane_data_file" "$config_path morvane_data_file" \
    "$tool_path morvanectl_exec"; do
    read -r path expected <<<"$row"
    actual=$(label_of "$kit/sepolicy/file_contexts" "$path")
    [[ $actual == "$expected" ]] && echo "ok: $path is labelled $expected" ||
        fail "$path is labelled '$actual', expected $expected"
done

# Broken copies, index by index: a label, the file edited, the sed
# expression, and the text the failure must show.
labels=(permission_typo type_typo permission_of_another_class file_contexts_type_typo
    file_contexts_wrong_role watch_missing transition_missing)
files=(morvane.te morvane.te morvane.te file_contexts file_contexts morvane.te morvane.te)
expressions=(
    's/getattr watch }/getattr wacth }/'
    's/allow hal_audio_default morvane_data_file:dir/allow hal_audio_default morvane_data_fiel:dir/'
    's/morvane_data_file:dir search;/morvane_data_file:file search;/'
    's/:morvanectl_exec:s0/:morvanectl_exe:s0/'
    's/u:object_r:morvane_data_file/u:r:morvane_data_file/'
    's/getattr watch }/getattr }/'
    '/^type_transition init morvanectl_exec/d'
)
expected_texts=(
    "permission wacth is not defined for class file"
    "unknown type morvane_data_fiel"
    "permission search is not defined for class file"
    "unknown type morvanectl_exe"
    "is not 'PATH u:object_r:TYPE:s0'"
    "hal_audio_default on morvane_data_file:file is allowed 'getattr open read', expected 'getattr open read watch'"
    "init running morvanectl_exec enters 'init', expected morvanectl"
)
for i in "${!labels[@]}"; do
    label=${labels[$i]}
    copy=$work_dir/$label/sepolicy
    mkdir -p "$copy"
    cp "$kit/sepolicy/"* "$copy/"
    sed -i -e "${expressions[$i]}" "$copy/${files[$i]}"
    if cmp -s "$copy/${files[$i]}" "$kit/sepolicy/${files[$i]}"; then
        fail "$label: the edit changed nothing"
        continue
    fi
    set +e
    output=$( (build_policy "$copy" "$work_dir/$label" && check_access "$work_dir/$label/policy.bin") 2>&1)
    status=$?
    set -e
    if [[ $status -eq 0 ]]; then
        fail "$label: the broken copy passed"
    elif [[ $output != *"${expected_texts[$i]}"* ]]; then
        fail "$label: expected \"${expected_texts[$i]}\", got:"$'\n'"$output"
    else
        echo "ok: $label fails with \"${expected_texts[$i]}\""
    fi
done

exit $((failures > 0))
