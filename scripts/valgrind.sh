#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs the library's tests of the default build (label "library",
# tests/CMakeLists.txt) under valgrind memcheck. The tool's tests run
# morvanectl in child processes, which valgrind does not follow, so under it
# they would check only the test's own harness. A test fails
# on any memory error and on any definite or possible leak. What the library
# keeps by design (the records of successful dictionary parses and their
# sets) stays reachable, so it shows as "still reachable", which is allowed.
# ctest runs each test binary as one test (MORVANE_CTEST_BY_BINARY,
# tests/CMakeLists.txt), since starting valgrind costs 0.4 s or more, most of
# a case: a binary whose cases share the library's process-wide state still
# runs each case in a process of its own, forked for it before any case has
# run, and each child's end is checked for leaks (tests/support/test_main.cpp).
# A failed case is named in its binary's output.
# Usage: scripts/valgrind.sh [ctest options...]   (e.g. -R '^config_reader_test$',
#   which replaces the script's own -R; GTEST_FILTER picks cases within)
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/bootstrap.sh
cmake --preset default >/dev/null
cmake --build --preset default

options=(
  --error-exitcode=99
  --leak-check=full
  --show-leak-kinds=definite,possible
  --errors-for-leak-kinds=definite,possible
  --num-callers=40
  --gen-suppressions=all
  # valgrind runs one thread at a time. Without a fair turn, a thread that
  # gives up the lock takes it straight back on a machine with many cores:
  # in the dictionary's concurrency test the lookup threads then kept the
  # parsing thread from running for minutes.
  --fair-sched=yes
)
# Not run under valgrind: the tests that are scripts (the symbol check, the
# packaging and client checks; every test binary's name ends in _test), so
# valgrind would check the shell or cmake rather than our code; three tests
# that make poll() fail by lowering RLIMIT_NOFILE below its two entries,
# since valgrind keeps the descriptor limit to itself and the kernel never
# sees the lower one (the poll then waits instead of failing); and the stress
# tests (label "stress"), whose thousands of rounds take minutes when
# valgrind runs one thread at a time (they run under TSan instead).
excluded_cases='Monitor.FailedPollEndsTheMonitorForGood'
excluded_cases+=':Lifecycle.StopNeverWritesIntoAPipeTheMonitorIsClosing'
excluded_cases+=':AccountTest.FailedPollIsRecordedWithItsErrno'
# The exit tests (the whole of exit_test) end a process while its monitor
# thread runs, on purpose: that thread's stack and TLS are then never
# released, which memcheck counts as possibly lost. They run under ASan and
# TSan, which check what they are for: that exit() destroys nothing the
# running monitor uses.
excluded_binaries='^exit_test$'
# A forked child holds copies of its parent's threads' allocations (the
# state a std::thread hands its thread) with no thread left to free them,
# which memcheck counts as lost when the child exits. The fork tests run
# under ASan and TSan, and their children are checked there.
excluded_cases+=':ForkTest.ChildStartsAFreshLibraryWhileItsParentReloads'
export MORVANE_CTEST_BY_BINARY=1
filter=${GTEST_FILTER:-*}
if [[ $filter == *-* ]]; then filter+=":$excluded_cases"; else filter+="-$excluded_cases"; fi
export GTEST_FILTER=$filter
cd build/default
exec ctest -T memcheck \
  --overwrite MemoryCheckCommand="$(command -v valgrind)" \
  --overwrite MemoryCheckCommandOptions="${options[*]}" \
  --output-on-failure --timeout 900 -j "$(nproc)" -L '^library$' -LE '^stress$' -R '_test$' \
  -E "$excluded_binaries" "$@"
