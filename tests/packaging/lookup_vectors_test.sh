#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The lookups compare ids eight at a time wherever the build's target has
# 128-bit vectors: the library's id search holds the vector compare of the
# target (SSE2 on x86, NEON on 32- and 64-bit ARM). A target without them
# (i686 without SSE, ARM without NEON) compares one by one, and the test
# skips there, saying so.
#   lookup_vectors_test.sh LIBRARY OBJDUMP CXX_COMPILER [CXX_FLAGS]
set -euo pipefail
library=$1 objdump=$2 compiler=$3
read -r -a flags <<<"${4:-}"

macros=$("$compiler" "${flags[@]}" -dM -E -x c++ /dev/null)
has() { grep -q "^#define $1 " <<<"$macros"; }
if has __x86_64__ || has __i386__; then
    has __SSE2__ || { echo "no SSE2 on this target: the lookups compare one by one"; exit 77; }
    compare='pcmpeqd'
elif has __aarch64__; then
    compare='cmeq'
elif has __arm__; then
    has __ARM_NEON || { echo "no NEON on this target: the lookups compare one by one"; exit 77; }
    compare='vceq\.i32'
else
    echo "no vector compare known for this target" >&2
    exit 1
fi

# The id search, wherever the compiler put it: its own function, or inlined
# into the lookups or the searches they call (find_graph_value,
# find_module_tag, next_with_id).
code=$("$objdump" -d -C --no-show-raw-insn "$library" |
    awk '/^[0-9a-f]+ <.*>:$/ { keep = /find_id\(|next_with_id\(|find_graph_value\(|find_module_tag\(|<gkv2str>|<mod2str>/ } keep')
[[ -n $code ]] || { echo "no lookup code found in $library" >&2; exit 1; }
if ! grep -Eq "[[:space:]]$compare[[:space:]]" <<<"$code"; then
    echo "the lookups in $library use no $compare although the target has the vectors:" >&2
    echo "$code" >&2
    exit 1
fi
echo "the lookups compare ids with ${compare//\\/}"
