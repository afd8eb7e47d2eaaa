#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs a command in a root of its own, so that it finds the device files at
# their paths whatever the machine has there:
#
#   run_in_private_root.sh [--namespace-root-of UID] ROOT FILES_DIR COMMAND [ARGUMENT]...
#
# ROOT (an empty folder) gets a tmpfs in a private mount namespace, with the
# host's top folders bound in and fresh /data and /vendor; FILES_DIR/config.xml
# and FILES_DIR/dictionary.xml, when they exist, are copied to the dynamic log
# configuration path and the dictionary path. Then COMMAND runs chrooted there,
# in this process (every step execs), so its pid is this script's. Every
# mount lives in the namespace and goes away with it. Needs root; a caller
# checks first with `unshare --mount --propagation private true`.
#
# With --namespace-root-of UID, COMMAND runs as that user, without groups,
# as root of a user namespace of its own (every capability there): the
# namespace is made before the chroot, since the kernel makes none inside one.
set -euo pipefail
as_user=
if [[ $1 == --namespace-root-of ]]; then
    as_user=$2
    shift 2
fi
root=$1 files=$2
shift 2
config_path=/data/vendor/audio/audio_dynamic_log.xml
dictionary_path=/vendor/etc/dravix.xml
exec unshare --mount --propagation private -- bash -euo pipefail -c '
    root=$1 files=$2 config_path=$3 dictionary_path=$4 helpers=$5 as_user=$6
    shift 6
    source "$helpers"
    mount -t tmpfs tmpfs "$root"
    bind_top_folders "$root" data vendor sys
    mkdir -p "$root$(dirname "$config_path")" "$root$(dirname "$dictionary_path")"
    if [[ -f $files/config.xml ]]; then cp "$files/config.xml" "$root$config_path"; fi
    if [[ -f $files/dictionary.xml ]]; then cp "$files/dictionary.xml" "$root$dictionary_path"; fi
    if [[ -n $as_user ]]; then
        exec setpriv --reuid="$as_user" --regid="$as_user" --clear-groups \
            unshare --user --map-root-user chroot "$root" "$@"
    fi
    exec chroot "$root" "$@"
' bash "$root" "$files" "$config_path" "$dictionary_path" \
    "$(dirname "$0")/bind_top_folders.sh" "$as_user" "$@"
