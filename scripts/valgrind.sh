#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs the library's tests of the default build (label "library",
# tests/CMakeLists.txt) under valgrind memcheck. The tool's tests run
# morvanectl in child processes, which valgrind does not follow, so under it
# they would check only the test's own harness. A test fails
# on any memory error and on any definite or possible leak. What the library
# keeps by design (the records of successful dictionary parses and their
# sets) stays reachable, so it shows as "still reachable", which is allowed.
# Each test case runs in its own process, as in ctest.
# Usage: scripts/valgrind.sh [ctest options...]   (e.g. -R ConfigReader)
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
)
# Not run under valgrind: the tests whose names have no dot, which are
# scripts (the symbol check, the packaging and client checks), so valgrind
# would check the shell or cmake rather than our code; three tests that make
# poll() fail by lowering RLIMIT_NOFILE below its two entries, since
# valgrind keeps the descriptor limit to itself and the kernel never sees
# the lower one (the poll then waits instead of failing); and the stress
# tests (label "stress"), whose thousands of rounds take minutes when
# valgrind runs one thread at a time (they run under TSan instead).
excluded='^[^.]*$|^Monitor\.FailedPollEndsTheMonitorForGood$'
excluded+='|^Lifecycle\.StopNeverWritesIntoAPipeTheMonitorIsClosing$'
excluded+='|^AccountTest\.FailedPollIsRecordedWithItsErrno$'
# The exit tests end a process while its monitor thread runs, on purpose:
# that thread's stack and TLS are then never released, which memcheck counts
# as possibly lost. They run under ASan and TSan, which check what they are
# for: that exit() destroys nothing the running monitor uses.
excluded+='|^Steps/ExitWhileTheMonitorRuns\.'
# A forked child holds copies of its parent's threads' allocations (the
# state a std::thread hands its thread) with no thread left to free them,
# which memcheck counts as lost when the child exits. The fork tests run
# under ASan and TSan, and their children are checked there.
excluded+='|^ForkTest\.ChildStartsAFreshLibraryWhileItsParentReloads$'
cd build/default
exec ctest -T memcheck \
  --overwrite MemoryCheckCommand="$(command -v valgrind)" \
  --overwrite MemoryCheckCommandOptions="${options[*]}" \
  --timeout 900 -j "$(nproc)" -L '^library$' -LE '^stress$' -E "$excluded" "$@"
