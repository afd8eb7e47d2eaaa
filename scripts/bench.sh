#!/usr/bin/env bash
# Builds the default preset and runs the benchmarks: every hot path beside its
# floor, measured side by side in one process and one run. The summary table
# goes to stdout, Google Benchmark's own report to stderr.
#
# Usage: scripts/bench.sh [--json DIR] [--quick] [Google Benchmark flags...]
#   --json DIR  also write the raw results as JSON: DIR/timings.json and
#               DIR/memory.json
#   --quick     one short repetition of everything: a smoke run whose figures
#               mean nothing
set -euo pipefail
cd "$(dirname "$0")/.."

json_dir=""
quick=0
extra=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --json) json_dir=${2:?--json needs a folder}; shift 2 ;;
    --quick) quick=1; shift ;;
    *) extra+=("$1"); shift ;;
  esac
done

scripts/bootstrap.sh
cmake --preset default >/dev/null
cmake --build --preset default --target morvane_bench morvane_bench_memory

if [[ $quick -eq 1 ]]; then
  flags=(--benchmark_min_time=0.01 --benchmark_repetitions=1)
else
  # Repetitions in random order, so that a slow spell of the machine spreads
  # over all benchmarks instead of hitting one; figures are their medians.
  flags=(--benchmark_min_time=0.2 --benchmark_repetitions=5
         --benchmark_enable_random_interleaving=true)
fi

json_flags() {
  [[ -n "$json_dir" ]] || return 0
  mkdir -p "$json_dir"
  echo "--benchmark_out=$json_dir/$1.json" --benchmark_out_format=json
}

status=0
# shellcheck disable=SC2046  # json_flags prints separate words on purpose
build/default/bench/morvane_bench "${flags[@]}" $(json_flags timings) "${extra[@]}" || status=1
# shellcheck disable=SC2046
build/default/bench/morvane_bench_memory $(json_flags memory) "${extra[@]}" || status=1
exit $status
