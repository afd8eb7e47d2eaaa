#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the default preset and runs the benchmarks: every hot path beside its
# floor, measured side by side in one process and one run. The summary table
# goes to stdout, Google Benchmark's own report to stderr.
#
# Usage: scripts/bench.sh [--json DIR] [--quick] [Google Benchmark flags...]
#        scripts/bench.sh --instructions
#        scripts/bench.sh --syscalls
#   --json DIR      also write the raw results as JSON: DIR/timings.json,
#                   DIR/memory.json and DIR/tool.json
#   --quick         one short repetition of everything: a smoke run whose
#                   figures mean nothing
#   --instructions  instead of timing, count the readers' and their exact
#                   floors' instructions and mispredicted branches under
#                   callgrind (valgrind), which do not move from run to run
#   --syscalls      instead of timing, list the system calls of one read of
#                   each reader and of its exact floor under strace
set -euo pipefail
cd "$(dirname "$0")/.."

json_dir=""
quick=0
instructions=0
syscalls=0
extra=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --json) json_dir=${2:?--json needs a folder}; shift 2 ;;
    --quick) quick=1; shift ;;
    --instructions) instructions=1; shift ;;
    --syscalls) syscalls=1; shift ;;
    *) extra+=("$1"); shift ;;
  esac
done

scripts/bootstrap.sh
cmake --preset default >/dev/null
cmake --build --preset default --target morvane_bench morvane_bench_memory morvane_bench_status \
  morvane_bench_status_cost \
  morvane_bench_instructions morvane_bench_tool morvane_bench_tool_instructions \
  morvane_bench_syscalls morvane_bench_restarts

# One callgrind part per side ("<file>/<level>/<side>/x<reads>"); the table
# gives per read the instructions (Ir) and the mispredicted conditional and
# indirect branches (Bcm + Bim) of reader and floor.
count_instructions() {
  if ! command -v valgrind >/dev/null; then
    echo "bench.sh: valgrind is missing (Debian package valgrind)" >&2
    return 1
  fi
  local out=build/default/instructions
  rm -rf "$out" && mkdir -p "$out"
  # The readers, then the tool's commands (tool_*), each program into a
  # folder of its own.
  local program
  for program in morvane_bench_instructions morvane_bench_tool_instructions; do
    mkdir -p "$out/$program"
    valgrind --tool=callgrind --collect-atstart=no --branch-sim=yes \
      --callgrind-out-file="$out/$program/callgrind.out" \
      "build/default/bench/$program" 2>"$out/$program/valgrind.log" || {
      cat "$out/$program/valgrind.log" >&2
      return 1
    }
  done
  awk '
    /^desc: Trigger: Client Request: / { part = $5 }
    /^summary: / && part != "" {
      n = split(part, p, "/"); reads = substr(p[4], 2)
      key = p[1] "/" p[2]
      if (!(key in seen)) { seen[key] = 1; order[++count] = key }
      ir[key "/" p[3]] = $2 / reads; miss[key "/" p[3]] = ($4 + $6) / reads
      part = ""
    }
    END {
      printf "| %-30s | %12s | %12s | %7s | %7s | %7s | %10s | %10s |\n", "read, per read", \
        "reader Ir", "floor Ir", "ratio", "goal", "verdict", "reader mis", "floor mis"
      printf "|%s|%s|%s|%s|%s|%s|%s|%s|\n", "--------------------------------", \
        "--------------", "--------------", "---------", "---------", "---------", \
        "------------", "------------"
      for (i = 1; i <= count; ++i) {
        k = order[i]
        ratio = ir[k "/reader"] / ir[k "/floor"]
        # The readers against their exact floors; the tool against a plain read.
        limit = k ~ /^module_wide/ ? 0 : (k ~ /^tool_/ ? 5 : 1.01)
        goal = limit ? "<= " limit : ""
        verdict = goal == "" ? "" : (ratio <= limit ? "met" : "MISSED")
        printf "| %-30s | %12.0f | %12.0f | %7.4f | %7s | %7s | %10.0f | %10.0f |\n", k, \
          ir[k "/reader"], ir[k "/floor"], ratio, goal, verdict, miss[k "/reader"], \
          miss[k "/floor"]
      }
    }' $(find "$out/morvane_bench_instructions" -name 'callgrind.out.*' | sort -t. -k3 -n) \
      $(find "$out/morvane_bench_tool_instructions" -name 'callgrind.out.*' | sort -t. -k3 -n)
}

# The system calls between each part's markers ("begin <file>/<side>"), as a
# count and the calls in order, repeats folded ("read x257").
list_syscalls() {
  if ! command -v strace >/dev/null; then
    echo "bench.sh: strace is missing (Debian package strace)" >&2
    return 1
  fi
  local out=build/default/syscalls
  rm -rf "$out" && mkdir -p "$out"
  strace -f -qq -o "$out/trace" build/default/bench/morvane_bench_syscalls
  awk '
    function flush_name() {
      if (last != "") list = list (list == "" ? "" : ", ") last (repeat > 1 ? " x" repeat : "")
      last = ""; repeat = 0
    }
    { sub(/^[0-9]+ +/, "") }
    /^write\(-1, "begin / { split($0, w, "\""); part = substr(w[2], 7); on = 1; n = 0; list = ""; next }
    /^write\(-1, "end / {
      flush_name(); on = 0
      printf "| %-26s | %5d | %s |\n", part, n, list
      next
    }
    on {
      name = $0; sub(/\(.*/, "", name)
      ++n
      if (name == last) { ++repeat } else { flush_name(); last = name; repeat = 1 }
    }
    BEGIN {
      printf "| %-26s | %5s | %s |\n", "one read", "calls", "system calls, in order"
      printf "|%s|%s|%s|\n", "----------------------------", "-------", "------------------------"
    }' "$out/trace"
}

if [[ $syscalls -eq 1 ]]; then
  list_syscalls
  exit
fi

if [[ $instructions -eq 1 ]]; then
  count_instructions
  exit
fi

if [[ $quick -eq 1 ]]; then
  flags=(--benchmark_min_time=0.01 --benchmark_repetitions=1)
  export MORVANE_BENCH_QUICK=1  # fewer rewrites in the reload benchmark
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

# The reload benchmark leaves its samples here for the plot.
samples=build/default/bench-samples
rm -rf "$samples" && mkdir -p "$samples"
export MORVANE_BENCH_SAMPLES_DIR=$PWD/$samples

status=0
# shellcheck disable=SC2046  # json_flags prints separate words on purpose
build/default/bench/morvane_bench "${flags[@]}" $(json_flags timings) "${extra[@]}" || status=1

# The reload latency distribution, when the reload benchmark ran.
if compgen -G "$samples/reload_*.dat" >/dev/null; then
  if command -v gnuplot >/dev/null; then
    gnuplot -e "samples='$samples'; output='build/default/reload_latency.png'" \
      scripts/plot_reload.gp && echo "plot: build/default/reload_latency.png"
  else
    echo "bench.sh: no plot: gnuplot is missing (Debian package gnuplot-nox)" >&2
  fi
fi
# shellcheck disable=SC2046
build/default/bench/morvane_bench_memory $(json_flags memory) "${extra[@]}" || status=1
# The tool's reading, checking and editing beside the library's read.
# shellcheck disable=SC2046
build/default/bench/morvane_bench_tool "${flags[@]}" $(json_flags tool) "${extra[@]}" || status=1
# status over the whole system, hostile processes and 1,000 ordinary ones
# running.
# shellcheck disable=SC2046
build/default/bench/morvane_bench_status "${flags[@]}" $(json_flags status) "${extra[@]}" || status=1
# status's look at 1, 100 and 1,000 clients of the library beside its floor.
# shellcheck disable=SC2046
build/default/bench/morvane_bench_status_cost "${flags[@]}" $(json_flags status_cost) "${extra[@]}" || status=1
# The stop's latency and the memory of a restarting client, in forked
# processes (no Google Benchmark flags).
build/default/bench/morvane_bench_restarts || status=1
exit $status
