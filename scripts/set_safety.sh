#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Measures what `morvanectl set` leaves in the file when it is killed, fails
# to write, runs twice at once, runs under a live monitor, or runs while
# another program writes the file without the lock. Prints one line per
# case with its figures; exits 1 when any run lost data or claimed a
# success it did not have.
#
# Usage: scripts/set_safety.sh [BUILD_DIR] [KILLS] [PAIRS] [LIVE_SETS] [OTHER_WRITES]
#   (default build/default 400 300 1000 800)
# SET_SAFETY_CASES=45 runs only cases 4 and 5 (default: all, 12345).
set -uo pipefail
cd "$(dirname "$0")/.."
tool=$(realpath "${1:-build/default}")/tools/morvanectl
kills=${2:-400}
pairs=${3:-300}
live_sets=${4:-1000}
other_writes=${5:-800}
cases=${SET_SAFETY_CASES:-12345}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

# A document the library reads: not empty and well-formed.
readable() { [[ -s "$1" ]] && "$tool" mask --config "$1" >/dev/null 2>&1; }
# The file holds the old text, or the new one (with or without its padding).
intact() {
  cmp -s "$1" "$work/old.xml" && return 0
  [[ "$(sed -e 's/ *$//' "$1")" == "$(cat "$work/new.xml")" ]]
}

cp examples/audio_dynamic_log.xml "$work/old.xml"
# SET_SAFETY_COMMENT_BYTES=N adds a comment of N bytes before the modules,
# for a file of several pages.
if [[ -n "${SET_SAFETY_COMMENT_BYTES:-}" ]]; then
  comment=$(head -c "$SET_SAFETY_COMMENT_BYTES" /dev/zero | tr '\0' 'x')
  sed -i "s|<audio_dynamic_log>|<audio_dynamic_log>\n<!-- $comment -->|" "$work/old.xml"
fi
# hal lists its files, so the kills hit a file of several KiB.
"$tool" set --config "$work/old.xml" hal=files ryn=files >/dev/null
cp "$work/old.xml" "$work/new.xml"
"$tool" set --config "$work/new.xml" a2dp.c=off 'ryn_*.c=off' >/dev/null
settings=(a2dp.c=off 'ryn_*.c=off')

if [[ $cases == *1* ]]; then
# 1. Killed at a random moment of its run.
start_ns=$(date +%s%N)
for ((i = 0; i < 20; i++)); do
  cp "$work/old.xml" "$work/t.xml"
  "$tool" set --config "$work/t.xml" "${settings[@]}" >/dev/null
done
run_time_us=$((($(date +%s%N) - start_ns) / 20000))
bad=0 old=0 new=0
for ((i = 0; i < kills; i++)); do
  cp "$work/old.xml" "$work/k.xml"
  delay=$(((RANDOM * 32768 + RANDOM) % (run_time_us + 1)))
  # timeout's timer runs from before the tool starts: the delay is the age
  # of the tool when it is killed.
  timeout -s KILL "$(awk -v d="$delay" 'BEGIN { printf "%.6f", d / 1e6 }')" \
    "$tool" set --config "$work/k.xml" "${settings[@]}" >/dev/null 2>&1 &
  wait $! 2>/dev/null
  if ! readable "$work/k.xml" || ! intact "$work/k.xml"; then bad=$((bad + 1)); fi
  if cmp -s "$work/k.xml" "$work/old.xml"; then old=$((old + 1)); else new=$((new + 1)); fi
done
echo "random kills: $kills runs (run time ${run_time_us} us), $bad empty, cut or mixed;" \
     "$old left the old text, $new the new"
((bad == 0)) || failed=1
fi

if [[ $cases == *2* ]]; then
# 2. Killed at each system call on the file, and each of those calls failing.
cp "$work/old.xml" "$work/s.xml"
calls=$(strace -f -qq -P "$work/s.xml" -e trace=all "$tool" set --config "$work/s.xml" \
          "${settings[@]}" 2>&1 >/dev/null | grep -c '^')
bad=0
for ((n = 1; n <= calls; n++)); do
  for fault in signal=SIGKILL error=ENOSPC error=EIO; do
    cp "$work/old.xml" "$work/s.xml"
    strace -f -o /dev/null -P "$work/s.xml" -e trace=all -e inject=all:$fault:when=$n \
      "$tool" set --config "$work/s.xml" "${settings[@]}" >/dev/null 2>"$work/err" &
    wait $! 2>/dev/null
    status=$?
    if ! readable "$work/s.xml" || ! intact "$work/s.xml"; then
      bad=$((bad + 1)); echo "  call $n $fault: damaged file"; continue
    fi
    # A failure says what the file holds, and says it truly.
    if [[ $status -eq 1 ]]; then
      if grep -q 'the file is unchanged' "$work/err"; then
        cmp -s "$work/s.xml" "$work/old.xml" || { bad=$((bad + 1)); echo "  call $n $fault: says unchanged, is not"; }
      elif ! grep -q 'the file holds the new text' "$work/err"; then
        grep -q 'cannot open\|cannot read' "$work/err" ||
          { bad=$((bad + 1)); echo "  call $n $fault: $(cat "$work/err")"; }
      fi
    fi
  done
done
echo "injected faults: $calls calls on the file x (SIGKILL, ENOSPC, EIO), $bad damaged or misreported"
((bad == 0)) || failed=1
fi

if [[ $cases == *3* ]]; then
# 3. Two sets at once, each changing another file.
lost=0 refused=0
for ((i = 0; i < pairs; i++)); do
  cp "$work/old.xml" "$work/p.xml"
  "$tool" set --config "$work/p.xml" usb.c=on >/dev/null 2>&1 & a=$!
  "$tool" set --config "$work/p.xml" ryn_ipc.c=off >/dev/null 2>&1 & b=$!
  wait $a || refused=$((refused + 1))
  wait $b || refused=$((refused + 1))
  table=$("$tool" mask --config "$work/p.xml" 2>/dev/null)
  grep -Eq ' usb\.c +on$' <<<"$table" && grep -Eq ' ryn_ipc\.c +off$' <<<"$table" ||
    lost=$((lost + 1))
done
echo "concurrent pairs: $pairs pairs, $refused sets failed, $lost pairs lost a change"
((lost == 0 && refused == 0)) || failed=1
fi

if [[ $cases == *4* ]]; then
# 4. Sets under a live monitor: the library's own reload, through watch.
cp "$work/old.xml" "$work/w.xml"
"$tool" -v watch --config "$work/w.xml" --dictionary examples/dravix.xml \
  >"$work/watch.out" 2>"$work/watch.err" &
watch_pid=$!
for ((tries = 0; tries < 500; tries++)); do
  grep -q 'Ctrl-C stops' "$work/watch.out" && break
  sleep 0.01
done
set_failures=0
for ((i = 0; i < live_sets; i++)); do
  if ((i % 2)); then value=on; else value=off; fi
  "$tool" set --config "$work/w.xml" "a2dp.c=$value" >/dev/null 2>&1 ||
    set_failures=$((set_failures + 1))
done
# The last reload ends after the last set; wait for it, bounded.
for ((tries = 0; tries < 500; tries++)); do
  [[ $(grep -c 'read_module: exit' "$work/watch.err") -ge $live_sets ]] && break
  sleep 0.01
done
kill -INT "$watch_pid"; wait "$watch_pid"
reloads=$(grep -c 'read_module: exit' "$work/watch.err")
unparsed=$(grep -c 'could not parse' "$work/watch.err")
echo "live monitor: $live_sets sets of a $(stat -c %s "$work/w.xml")-byte file," \
     "$set_failures sets failed, $reloads reloads, $unparsed 'could not parse' lines"
((unparsed == 0 && set_failures == 0)) || failed=1
fi

if [[ $cases == *5* ]]; then
# 5. Another program writes its own text over the file in place, without the
# lock, at a random moment of set's run (dd conv=notrunc: no truncation; one
# write of its whole text, as an editor saving in place makes: a writer that
# spreads its text over several writes can be interleaved by any other
# writer, set or not). Its text is longer than set's. Whatever the order, the file must
# end as one of the four complete texts (the old one, the other program's,
# set's edit of either), and set may exit 0 only where its own edit is what
# it left: after an exit 0 the file holds set's edit, or the other text
# written over it after set's last check.
same_text() { [[ "$(sed -e 's/ *$//' "$1")" == "$(sed -e 's/ *$//' "$2")" ]]; }
other_case() {  # SETTING...: one figure line for edits that grow or shrink the text
  local name=$1; shift
  cp "$work/old.xml" "$work/o_new.xml"
  "$tool" set --config "$work/o_new.xml" "$@" >/dev/null
  cp "$work/other.xml" "$work/o_other_new.xml"
  "$tool" set --config "$work/o_other_new.xml" "$@" >/dev/null
  local start_ns run_us damaged=0 false_success=0 found=0 theirs=0 ours=0 status delay
  start_ns=$(date +%s%N)
  for ((i = 0; i < 20; i++)); do
    cp "$work/old.xml" "$work/o.xml"
    "$tool" set --config "$work/o.xml" "$@" >/dev/null
  done
  run_us=$((($(date +%s%N) - start_ns) / 20000))
  for ((i = 0; i < other_writes; i++)); do
    cp "$work/old.xml" "$work/o.xml"
    delay=$(((RANDOM * 32768 + RANDOM) % (run_us + 1)))
    (sleep "$(awk -v d="$delay" 'BEGIN { printf "%.6f", d / 1e6 }')"
     dd if="$work/other.xml" of="$work/o.xml" bs=64k conv=notrunc status=none) &
    "$tool" set --config "$work/o.xml" "$@" >/dev/null 2>"$work/o.err"
    status=$?
    wait $!
    if same_text "$work/o.xml" "$work/o_new.xml" || same_text "$work/o.xml" "$work/o_other_new.xml"; then
      ours=$((ours + 1))
    elif cmp -s "$work/o.xml" "$work/other.xml"; then
      theirs=$((theirs + 1))
    elif ! cmp -s "$work/o.xml" "$work/old.xml"; then
      damaged=$((damaged + 1))
      ((status == 0)) && false_success=$((false_success + 1))
      echo "  $name run $i: damaged, exit $status: $(head -c 300 "$work/o.err")"
    elif ((status == 0)); then
      false_success=$((false_success + 1))
      echo "  $name run $i: exit 0 but the old text is left"
    fi
    if grep -q 'another program wrote the file' "$work/o.err"; then
      found=$((found + 1))
      ((status == 1)) || { false_success=$((false_success + 1)); echo "  $name run $i: found, exit $status"; }
    fi
  done
  echo "other writer ($name): $other_writes runs (run time ${run_us} us), $damaged damaged," \
       "$false_success false successes; $found found by set (exit 1), $ours end with set's" \
       "edit, $theirs with the other text"
  ((damaged == 0 && false_success == 0)) || failed=1
}
# The other program's text: the old one with a comment of 3 KB before its
# last line, so that it is longer than any of set's.
{ sed '$d' "$work/old.xml"; printf '<!-- %s -->\n' "$(head -c 3000 /dev/zero | tr '\0' o)"
  tail -n 1 "$work/old.xml"; } >"$work/other.xml"
other_case "text grows" a2dp.c=off 'ryn_*.c=off'
other_case "text shrinks" platform.c=on usb.c=on
fi

exit $failed
