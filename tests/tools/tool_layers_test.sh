#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The tool's picture of imports: every quoted include of a file in tools/
# names a header of its own folder or of a layer below it, the library's
# seam header or morvane.h; nothing else of the library and no path that
# climbs out with "..". The layers, from the bottom:
#
#   core  <-  config, process, support  <-  commands  <-  the entry
#
# The entry is tools/ itself: morvanectl.cpp with its header, and main.cpp.
#
# config, process and support are beside one another: none includes another.
#
# And the tool prints only through its printer (tools/core/print.h), which
# escapes every byte that came from outside.
#
#   tool_layers_test.sh SOURCE_DIR
set -euo pipefail

source_dir=$1

layer_of() {
    case $1 in
        core) echo 0 ;;
        config | process | support) echo 1 ;;
        commands) echo 2 ;;
        '') echo 3 ;;  # the entry, tools/morvanectl.cpp
        *) echo unknown ;;
    esac
}

faults=0
fault() {
    echo "tool_layers: $*" >&2
    faults=$((faults + 1))
}

cd "$source_dir"
while IFS= read -r file; do
    relative=${file#tools/}
    folder=
    [[ $relative == */* ]] && folder=${relative%%/*}
    own=$(layer_of "$folder")
    [[ $own == unknown ]] && { fault "$file: in no layer (tools/$folder)"; continue; }
    while IFS= read -r line; do
        header=${line#*\"}
        header=${header%%\"*}
        case $header in
            morvane.h | morvane_seams.h) continue ;;
            tools/*/* | tools/*.h) ;;
            *) fault "$file includes \"$header\": only tools/LAYER/..., morvane_seams.h and morvane.h"
               continue ;;
        esac
        target=${header#tools/}
        if [[ $target == */* ]]; then
            target=${target%%/*}
        else
            target=  # a header of the entry, beside morvanectl.cpp
        fi
        theirs=$(layer_of "$target")
        if [[ $theirs == unknown ]]; then
            fault "$file includes \"$header\": tools/$target is no layer"
        elif [[ $target != "$folder" && $theirs -ge $own ]]; then
            fault "$file includes \"$header\": tools/$target is not below tools/$folder"
        fi
    done < <(grep -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" || true)
done < <(find tools -name '*.h' -o -name '*.cpp' -o -name '*.c' | sort)

if ((faults > 0)); then
    echo "tool_layers: $faults include(s) out of the layers" >&2
    exit 1
fi
echo "tool_layers: every include of tools/ points down"

# Text reaches stdout and stderr through the printer (tools/core/print.h),
# which escapes what it fills in; a raw printf would let a byte of another
# process through. The files below still print some lines themselves, until
# their commands' printers take them over; a file of the list that no longer
# does must leave it.
raw_print='(^|[^a-z_])(printf|fprintf|puts|fputs|fwrite|putchar|fputc|putc)[[:space:]]*\('
printer=tools/core/print.cpp
not_yet=()
while IFS= read -r file; do
    [[ $file == "$printer" ]] && continue
    listed=false
    for pending in "${not_yet[@]}"; do [[ $file == "$pending" ]] && listed=true; done
    found=$(grep -nE "$raw_print" "$file" | grep -vE '^[0-9]+:[[:space:]]*//' || true)
    if [[ -n $found && $listed == false ]]; then
        fault "$file prints past the printer: $(head -1 <<<"$found")"
    elif [[ -z $found && $listed == true ]]; then
        fault "$file prints only through the printer now: take it off the list"
    fi
done < <(find tools -name '*.cpp' | sort)

if ((faults > 0)); then
    echo "tool_layers: $faults file(s) print past the printer" >&2
    exit 1
fi
echo "tool_layers: the tool prints through its printer"
