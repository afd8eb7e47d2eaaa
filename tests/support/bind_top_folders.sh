# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=bash
# Sourced inside a private mount namespace by the scripts that build a root
# of their own.
# bind_top_folders ROOT [NAME]...: the machine's top folders bound into ROOT
# (recursively), symbolic links among them (a merged /usr) copied, except the
# NAMEs, which the caller makes itself.
bind_top_folders() {
    local root=$1 entry name
    shift
    for entry in /*; do
        name=${entry#/}
        [[ " $* " == *" $name "* ]] && continue
        if [[ -L $entry ]]; then
            cp -P "$entry" "$root/$name"
        elif [[ -d $entry ]]; then
            mkdir "$root/$name"
            mount --rbind "$entry" "$root/$name"
        fi
    done
}
