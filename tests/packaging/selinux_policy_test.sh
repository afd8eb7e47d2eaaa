#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The SELinux sample of examples/vendor/sepolicy, expanded with m4 and the
# stand-in platform macros, compiles with checkpolicy against the stand-in
# platform policy beside it, keeps the platform's rules for vendor policy
# (its neverallow rules), grants exactly what the library and morvanectl
# need, repeats no rule the platform gives every domain already, and labels
# the files where they are. Then broken copies of the sample must fail: a
# mistyped permission, type or class, a label of an unknown type, a missing
# permission, each vendor rule broken, a core domain given the file, and a
# rule the platform already grants.
#   selinux_policy_test.sh SOURCE_DIR WORK_DIR
set -euo pipefail
source_dir=$1 work_dir=$2
kit=$source_dir/examples/vendor
base=$kit/sepolicy_host_base
for tool in checkpolicy m4; do
    command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
done

# The device paths, from the files that use them.
config_path=$(sed -n 's/^ *"\(\/data\/[^"]*\)";$/\1/p' "$source_dir/log_control/file_paths.h")
tool_path=$(awk '$1 == "service" { print $3; exit }' "$kit/morvane.rc")
[[ -n $config_path && -n $tool_path ]] || { echo "cannot find the device paths" >&2; exit 1; }

rm -rf "$work_dir"
mkdir -p "$work_dir"

# Builds SAMPLE_DIR into WORK/policy.bin; prints m4's, checkpolicy's or its
# own errors and fails when it cannot. For a neverallow rule that an allow
# rule breaks, it prints the rule as well.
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
    m4 --fatal-warnings "$base/te_macros" "$base/head.conf" "$sample"/*.te "$out/file_contexts.te" \
        "$base/tail.conf" >"$out/policy.conf" || return 1
    checkpolicy -M -o "$out/policy.bin" "$out/policy.conf" >"$out/checkpolicy.log" 2>&1 || {
        cat "$out/checkpolicy.log" >&2
        local line
        for line in $(sed -n 's/.*neverallow on line \([0-9]*\) of .*/\1/p' "$out/checkpolicy.log" | sort -u); do
            echo "the broken rule: $(sed -n "${line}p" "$out/policy.conf")" >&2
        done
        return 1
    }
    # The compiled policy written back as text, for the rules the access
    # checks cannot see (dontaudit).
    checkpolicy -M -b -F -o "$out/compiled.conf" "$out/policy.bin" >/dev/null 2>&1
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
    "hal_audio_default vendor_configs_file file getattr map open read watch"
    "morvanectl vendor_configs_file dir getattr open read search watch"
    "morvanectl vendor_configs_file file getattr map open read watch"
    "audioserver morvane_data_file dir "
    "audioserver morvane_data_file file "
    "morvanectl morvane_data_file dir add_name getattr open read remove_name search write"
    "morvanectl morvane_data_file file create getattr link open setattr unlink write"
    "morvanectl morvanectl_exec file entrypoint execute getattr map open read"
    "init morvanectl_exec file execute getattr map open read"
    "init morvanectl process rlimitinh siginh transition"
    "morvanectl init process sigchld"
)
# The rules of the compiled policy that allow nothing but must be there: no
# denial is logged when init starts the tool with the loader's secure mode.
rule_table=(
    "dontaudit init morvanectl:process { noatsecure };"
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
    local rule
    for rule in "${rule_table[@]}"; do
        if ! grep -qxF "$rule" "$(dirname "$policy")/compiled.conf"; then
            echo "the policy lacks '$rule'" >&2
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

# The stand-in platform policy alone, with one domain of no rules of its own:
# what the platform grants every domain.
build_platform_policy() {
    local out=$1
    mkdir -p "$out"
    echo "type morvane_probe, domain;" >"$out/probe.te"
    m4 --fatal-warnings "$base/te_macros" "$base/head.conf" "$out/probe.te" "$base/tail.conf" \
        >"$out/policy.conf" && checkpolicy -M -o "$out/policy.bin" "$out/policy.conf" >/dev/null
}

# The sample's allow rules that grant nothing beyond what the platform gives
# every domain: rules on the platform's own types whose permissions the probe
# domain has already. Prints each such rule.
repeated_rules() {
    local sample=$1 platform=$2 status=0 line target class permissions granted permission
    while IFS= read -r line; do
        [[ $line =~ ^allow\ +[a-z0-9_]+\ +([a-z0-9_]+):([a-z_]+)\ +(\{([^}]*)\}|([a-z_]+))\ *\;$ ]] ||
            continue
        target=${BASH_REMATCH[1]} class=${BASH_REMATCH[2]}
        permissions=${BASH_REMATCH[4]:-${BASH_REMATCH[5]}}
        grep -qE "^type $target[,;]" "$base/head.conf" || continue
        granted=" $(allowed "$platform" morvane_probe "$target" "$class") "
        local repeated=yes
        for permission in $permissions; do
            [[ $granted == *" $permission "* ]] || repeated=no
        done
        if [[ $repeated == yes ]]; then
            echo "the sample repeats what the platform grants every domain: $line" >&2
            status=1
        fi
    done < <(cat "$sample"/*.te)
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

# The sample's data lies under /data/vendor, where vendor policy may label:
# every path of file_contexts in /data is.
data_outside_vendor() {
    local file_contexts=$1 regex rest status=0
    while read -r regex rest; do
        [[ -z $regex || $regex == \#* ]] && continue
        if [[ $regex == /data* && $regex != /data/vendor/* ]]; then
            echo "file_contexts labels $regex, which is outside /data/vendor" >&2
            status=1
        fi
    done <"$file_contexts"
    return $status
}

failures=0
fail() {
    echo "FAILED: $*" >&2
    failures=$((failures + 1))
}

# The sample as it is.
build_platform_policy "$work_dir/platform" || fail "the stand-in platform policy does not compile"
platform_policy=$work_dir/platform/policy.bin
if repeated_rules "$kit/sepolicy" "$platform_policy"; then
    echo "ok: it repeats nothing the platform grants every domain"
else
    fail "the sample repeats rules of the platform"
fi
if data_outside_vendor "$kit/sepolicy/file_contexts"; then
    echo "ok: the data it labels is under /data/vendor"
else
    fail "the sample labels data outside /data/vendor"
fi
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
    file_contexts_wrong_role watch_missing daemon_domain_missing hand_written_transition
    transition_without_noatsecure exec_not_a_vendor_file tool_a_core_domain data_outside_data_vendor
    data_labelled_outside_data_vendor core_domain_given_the_file platform_grant_repeated)
files=(morvane.te morvane.te morvane.te file_contexts file_contexts morvane.te morvane.te
    morvane.te morvane.te morvane.te morvane.te morvane.te file_contexts morvane.te morvane.te)
expressions=(
    's/getattr watch }/getattr wacth }/'
    's/allow hal_audio_default morvane_data_file:dir/allow hal_audio_default morvane_data_fiel:dir/'
    's/morvane_data_file:dir search;/morvane_data_file:file search;/'
    's/:morvanectl_exec:s0/:morvanectl_exe:s0/'
    's/u:object_r:morvane_data_file/u:r:morvane_data_file/'
    's/getattr watch }/getattr }/'
    '/^init_daemon_domain(morvanectl)/d'
    # The transition written out without siginh, rlimitinh and noatsecure.
    's/^init_daemon_domain(morvanectl)/type_transition init morvanectl_exec:process morvanectl;\
allow init morvanectl_exec:file { read open getattr map execute };\
allow init morvanectl:process transition;\
allow morvanectl morvanectl_exec:file { read open getattr map execute entrypoint };/'
    # All of init_daemon_domain but the dontaudit rule.
    's/^init_daemon_domain(morvanectl)/type_transition init morvanectl_exec:process morvanectl;\
allow init morvanectl_exec:file { read open getattr map execute };\
allow init morvanectl:process { transition siginh rlimitinh };\
allow morvanectl morvanectl_exec:file { read open getattr map execute entrypoint };/'
    's/^type morvanectl_exec, exec_type, vendor_file_type, file_type;/type morvanectl_exec, exec_type, file_type;/'
    's/^type morvanectl, domain;/type morvanectl, domain, coredomain;/'
    's/^type morvane_data_file, file_type, data_file_type;/type morvane_data_file, file_type, data_file_type, core_data_file_type;/'
    's#^/data/vendor/audio(#/data/misc/audio(#'
    's/^allow hal_audio_default morvane_data_file:dir search;/allow audioserver morvane_data_file:dir search;/'
    's/^allow hal_audio_default morvane_data_file:dir search;/&\
allow hal_audio_default vendor_configs_file:file { read open getattr };/'
)
expected_texts=(
    "permission wacth is not defined for class file"
    "unknown type morvane_data_fiel"
    "permission search is not defined for class file"
    "unknown type morvanectl_exe"
    "is not 'PATH u:object_r:TYPE:s0'"
    "hal_audio_default on morvane_data_file:file is allowed 'getattr open read', expected 'getattr open read watch'"
    "init running morvanectl_exec enters 'init', expected morvanectl"
    "init on morvanectl:process is allowed 'transition', expected 'rlimitinh siginh transition'"
    "the policy lacks 'dontaudit init morvanectl:process { noatsecure };'"
    "the broken rule: neverallow { domain -coredomain } { file_type -vendor_file_type }:file entrypoint;"
    "the broken rule: neverallow coredomain { file_type -system_file_type }:file entrypoint;"
    "the broken rule: neverallow { domain -coredomain } core_data_file_type:{ file dir } ~{ getattr map read };"
    "file_contexts labels /data/misc/audio(/.*)?, which is outside /data/vendor"
    "the broken rule: neverallow coredomain { data_file_type -core_data_file_type }:{ file dir } ~{ getattr map read write };"
    "the sample repeats what the platform grants every domain: allow hal_audio_default vendor_configs_file:file { read open getattr };"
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
    output=$( (data_outside_vendor "$copy/file_contexts" && build_policy "$copy" "$work_dir/$label" &&
        repeated_rules "$copy" "$platform_policy" && check_access "$work_dir/$label/policy.bin") 2>&1)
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
