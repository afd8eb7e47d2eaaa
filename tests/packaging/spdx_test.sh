#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Every source, script and build file of the tree starts with its
# "SPDX-License-Identifier: Apache-2.0" line: on the first line, or on the
# second after a "#!" line. Data is left out: XML, JSON and Markdown files,
# images, text lists (*.txt but CMakeLists.txt), the fuzz corpus, and the
# license texts themselves. Any other file, of a kind this list does not
# name, must carry the line, so a new kind of source is not missed.
#
#   spdx_test.sh SOURCE_DIR WORK_DIR
# First checks the checker on a small tree of its own in WORK_DIR (a file
# without the line, one with it too late, one after a shebang, data without
# it), then the source tree: the files git knows (tracked, and untracked ones
# not ignored) in a git work tree, else every file outside build/.
set -euo pipefail
source_dir=$1 work_dir=$2

is_data() {
    case $1 in
    CMakeLists.txt | */CMakeLists.txt) return 1 ;;
    LICENSE | NOTICE | fuzz/corpus/* | *.xml | *.json | *.md | *.png | *.txt) return 0 ;;
    *) return 1 ;;
    esac
}

# Prints each file under ROOT (paths relative to it, on stdin) that should
# carry the line and does not.
unlicensed() {
    local root=$1 file first second
    while IFS= read -r file; do
        is_data "$file" && continue
        [[ -f $root/$file && ! -L $root/$file ]] || continue
        first=$(head -n 1 "$root/$file" | tr -d '\0')
        second=$(sed -n 2p "$root/$file" | tr -d '\0')
        [[ $first == *"SPDX-License-Identifier: Apache-2.0"* ]] && continue
        [[ $first == '#!'* && $second == *"SPDX-License-Identifier: Apache-2.0"* ]] && continue
        echo "$file"
    done
}

# The checker on a tree whose answer is known.
fixture=$work_dir/fixture
rm -rf "$fixture"
mkdir -p "$fixture/src" "$fixture/scripts" "$fixture/fuzz/corpus/x" "$fixture/docs"
printf '// SPDX-License-Identifier: Apache-2.0\nint a;\n' >"$fixture/src/licensed.cpp"
printf 'int b;\n' >"$fixture/src/unlicensed.cpp"
printf '#!/bin/sh\n# SPDX-License-Identifier: Apache-2.0\ntrue\n' >"$fixture/scripts/after_shebang.sh"
printf '#!/bin/sh\n\n# SPDX-License-Identifier: Apache-2.0\n' >"$fixture/scripts/too_late.sh"
printf '# SPDX-License-Identifier: MIT\n' >"$fixture/scripts/other_license.sh"
printf 'cmake_minimum_required(VERSION 3.25)\n' >"$fixture/src/CMakeLists.txt"
printf '<a/>\n' >"$fixture/docs/data.xml"
printf 'symbols\n' >"$fixture/docs/list.txt"
printf '\0\1' >"$fixture/fuzz/corpus/x/input"
printf 'new kind of file\n' >"$fixture/src/rules.te"
expected=$(printf '%s\n' scripts/other_license.sh scripts/too_late.sh src/CMakeLists.txt \
    src/rules.te src/unlicensed.cpp)
actual=$(cd "$fixture" && find . -type f | sed 's|^\./||' | unlicensed "$fixture" | sort)
if [[ $actual != "$expected" ]]; then
    echo "the check is wrong on its own fixture: it found" >&2
    echo "$actual" >&2
    echo "where these lack the line:" >&2
    echo "$expected" >&2
    exit 1
fi

if git -C "$source_dir" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    files=$(git -C "$source_dir" ls-files --cached --others --exclude-standard)
else
    files=$(cd "$source_dir" && find . -path ./build -prune -o -path ./.git -prune -o -type f -print |
        sed 's|^\./||')
fi
missing=$(unlicensed "$source_dir" <<<"$files")
if [[ -n $missing ]]; then
    echo "without an SPDX-License-Identifier: Apache-2.0 line at the top:" >&2
    echo "$missing" >&2
    exit 1
fi
echo "$(wc -l <<<"$files") files, each source, script and build file with its SPDX line"
