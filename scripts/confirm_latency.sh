#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Measures how soon `morvanectl set` sees a running service hold what was
# asked. A client of the shared library (the status tests' client) runs in a
# root of its own on the bundled example; SETS sets switch one file of it,
# alternately off and on, each with --json. From each set: after_write_ms,
# from the start of its write to the moment it saw, in the service's account,
# the end of a reload that left the service holding what was asked; and the
# set's whole run (looking at the processes, editing, writing, waiting). Both
# as median and p99, beside the reload latency the benchmark measures in one
# process (the monitor's reload, from the write to a client thread's
# sighting of the flag), run right after on the same machine.
#
# Needs root (a private mount namespace). Usage:
#   scripts/confirm_latency.sh [BUILD_DIR] [SETS] [--quick-bench]
#   (default build/default 100; --quick-bench: the benchmark's smoke run)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build/default}")
sets=${2:-100}
quick_bench=${3:-}
tool=$build/tools/morvanectl
client=$build/tests/morvane_status_client
for program in "$tool" "$client" "$build/bench/morvane_bench"; do
  [[ -x $program ]] || { echo "confirm_latency.sh: no $program (build the default preset)" >&2; exit 1; }
done
if ! unshare --mount --propagation private true 2>/dev/null; then
  echo "confirm_latency.sh: cannot make a private mount namespace here (needs root)" >&2
  exit 1
fi

work=$(mktemp -d)
mkdir "$work/root"
cp examples/audio_dynamic_log.xml "$work/config.xml"
cp examples/dravix.xml "$work/dictionary.xml"
coproc CLIENT { exec tests/support/run_in_private_root.sh "$work/root" "$work" "$client"; }
client_pid=$CLIENT_PID
finish() {
  # The client ends at the end of its input.
  exec {CLIENT[1]}>&- 2>/dev/null || true
  wait "$client_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap finish EXIT
read -r -t 10 ready pid <&"${CLIENT[0]}"
[[ $ready == ready ]] || { echo "confirm_latency.sh: the client did not start" >&2; exit 1; }
config=/proc/$pid/root/data/vendor/audio/audio_dynamic_log.xml

: >"$work/after_write" >"$work/whole"
not_live=0
for ((i = 0; i < sets; ++i)); do
  value=$([[ $((i % 2)) == 0 ]] && echo off || echo on)
  start=$(date +%s%N)
  status=0
  out=$("$tool" set --json --config "$config" "ryn_ipc.c=$value") || status=$?
  end=$(date +%s%N)
  after=$(grep -o '"after_write_ms": [0-9.]*' <<<"$out" | head -n 1 | cut -d' ' -f2)
  if [[ $status != 0 || -z $after ]] || ! grep -q '"live": true' <<<"$out"; then
    not_live=$((not_live + 1))
    continue
  fi
  echo "$after" >>"$work/after_write"
  awk -v ns=$((end - start)) 'BEGIN { printf "%.3f\n", ns / 1000000 }' >>"$work/whole"
done

# The value at the given fraction of the sorted figures (nearest rank).
percentile() {
  sort -n "$1" | awk -v fraction="$2" '{ v[NR] = $1 } END {
    if (NR == 0) { print "none"; exit }
    rank = int(fraction * NR + 0.999999); if (rank < 1) rank = 1
    printf "%.3f ms", v[rank] }'
}
measured=$(wc -l <"$work/after_write")
echo "morvanectl set against a live service, $measured of $sets sets confirmed live ($not_live not):"
echo "  write to reload seen in the account (after_write_ms): median $(percentile "$work/after_write" 0.5), p99 $(percentile "$work/after_write" 0.99)"
echo "  whole set run:                                       median $(percentile "$work/whole" 0.5), p99 $(percentile "$work/whole" 0.99)"
echo
echo "the reload latency the benchmark measures (bench/reload_latency_bench.cpp):"
bench_environment=()
[[ $quick_bench == --quick-bench ]] && bench_environment=(MORVANE_BENCH_QUICK=1)
env "${bench_environment[@]}" "$build/bench/morvane_bench" --benchmark_filter=reload_latency 2>/dev/null |
  grep -E '^\| reload, .*(p50|p99)' || true
[[ $not_live == 0 ]]
