#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the libFuzzer targets and runs one of them for as long as asked.
#
# Usage: scripts/fuzz.sh [--no-build] TARGET SECONDS [libFuzzer options...]
#   TARGET      config_reader, dictionary_reader or elf_symbols
#   SECONDS     how long to fuzz; 0 only replays the corpus and the regressions
#   --no-build  the fuzz preset's build already has the target: neither
#               configure nor build, so that several targets can run at once
#               on one build (.ci/run)
#
# The saved crash inputs in fuzz/regressions/TARGET are replayed first; any of
# them failing stops the run. The growing corpus lives in
# build/fuzz/corpus/TARGET, seeded from fuzz/corpus/TARGET and from the
# bundled examples of the matching kind; a crash, leak or timeout is written
# to build/fuzz/artifacts/TARGET/ and makes the script fail.
#
# The dictionary reader keeps the record of every successful parse for the
# life of the process, by design, so its target runs in rounds of a bounded
# number of inputs, each a fresh process on the shared corpus. The last lines
# give the executions of all rounds and the coverage the last round reached.
set -euo pipefail
cd "$(dirname "$0")/.."

build=1
if [[ ${1:-} == --no-build ]]; then
  build=0
  shift
fi
if [[ $# -lt 2 ]]; then
  echo "usage: $0 [--no-build] TARGET SECONDS [libFuzzer options...]" >&2
  exit 2
fi
target=${1%_fuzz}
seconds=$2
shift 2

runs_per_process=0  # 0: no bound
case "$target" in
  config_reader) example_marker='<module' ;;
  dictionary_reader) example_marker='KEY_LIST\|MODULE_TAGS'; runs_per_process=20000 ;;
  # Shared libraries, not XML: no example file seeds it.
  elf_symbols) example_marker='' ;;
  *) echo "unknown fuzz target: $target" >&2; exit 2 ;;
esac

if ((build)); then
  scripts/bootstrap.sh
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz --target "${target}_fuzz"
fi

# Absolute paths: each round runs in its log folder (see fuzz_round).
binary=$PWD/build/fuzz/fuzz/${target}_fuzz
if [[ ! -x $binary ]]; then
  echo "no $binary: build the fuzz preset's ${target}_fuzz first" >&2
  exit 1
fi
corpus=$PWD/build/fuzz/corpus/$target
artifacts=$PWD/build/fuzz/artifacts/$target/
mkdir -p "$corpus" "$artifacts"

if [[ -n $example_marker && -d examples ]]; then
  grep -l -- "$example_marker" examples/*.xml 2>/dev/null | while read -r example; do
    cp -- "$example" "$corpus/example_$(basename "$example")"
  done
fi

regressions=(fuzz/regressions/$target/*)
if [[ -e ${regressions[0]} ]]; then
  echo "replaying ${#regressions[@]} saved crash inputs of $target" >&2
  "$binary" -runs=1 "${regressions[@]}"
fi

logs=$PWD/build/fuzz/logs/$target
mkdir -p "$logs"
# With -jobs, libFuzzer writes each job's output to fuzz-N.log in the current
# folder, so a round runs in the log folder, out of the checkout. It copies
# each job's log into its own output when the job ends, so a round's output
# holds the statistics of every job.
fuzz_round() {
  (cd "$logs" && "$binary" "$corpus" "$OLDPWD/fuzz/corpus/$target" \
    -dict="$OLDPWD/fuzz/$target.dict" \
    -max_len=8192 \
    -timeout=10 \
    -rss_limit_mb=2048 \
    -artifact_prefix="$artifacts" \
    -print_final_stats=1 \
    "$@")
}

if [[ $seconds -eq 0 ]]; then
  fuzz_round -runs=0 "$@"
  exit 0
fi

deadline=$((SECONDS + seconds))
rounds=0
executions=0
while (( SECONDS < deadline )); do
  rounds=$((rounds + 1))
  round_log=$logs/round-$rounds.log
  bound=()
  (( runs_per_process > 0 )) && bound=(-runs="$runs_per_process")
  fuzz_round -max_total_time=$((deadline - SECONDS)) "${bound[@]}" "$@" 2>&1 | tee "$round_log"
  done_runs=$(awk '$1 == "stat::number_of_executed_units:" { runs += $2 } END { print runs + 0 }' \
    "$round_log")
  executions=$((executions + done_runs))
done
echo "$target: $executions executions in $rounds round(s) over ${seconds}s"
grep -hE '(DONE|INITED) +cov:' "$logs/round-$rounds.log" | tail -1 | sed "s/^/$target: last round: /"
