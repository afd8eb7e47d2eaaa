// SPDX-License-Identifier: Apache-2.0
// Fails chosen heap allocations, to drive the library's out-of-memory paths.
//
//   FaultSafeLog log;                         // captures lines, never fails
//   AllocFaults::arm(3, /*persistent=*/false); // the 3rd allocation from now fails
//   parse_log_xml("hal", mask, 51);
//   size_t seen = AllocFaults::disarm();      // allocations counted meanwhile
//
// The test executable that links this replaces malloc, calloc, realloc and
// free and forwards them to glibc's allocator. Counting and failing apply to
// the arming thread only; the count of live blocks covers every thread, so a
// test sees whether a call gave back all it took. Sanitizer runtimes own the
// allocator themselves, so such executables belong to the plain builds only;
// valgrind replaces the allocator too (see available()).
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

#include "support/log_capture.h"

namespace morvane::test {

class AllocFaults {
  public:
    // False under valgrind, which puts its own allocator in place of these
    // replacements; tests then skip.
    static bool available();
    // From now on counts the calling thread's allocations, and fails the
    // fail_at-th of them (1 is the next one); with persistent, every later
    // one fails too. fail_at 0 only counts.
    static void arm(size_t fail_at, bool persistent);
    // Stops counting and failing; returns the allocations counted.
    static size_t disarm();
    // Whether a failure was injected since the last arm().
    static bool injected();
    // Blocks allocated and not yet freed, over all threads.
    static long live_blocks();

    // While one exists, the calling thread's allocations are neither counted
    // nor failed (the test's own bookkeeping must not take the fault).
    class Pause {
      public:
        Pause();
        ~Pause();
        Pause(const Pause &) = delete;
        Pause &operator=(const Pause &) = delete;
    };
};

// A capture whose storing of a line allocates nothing, so no injected fault
// lands in it and the live blocks around a call count only what the library
// took. Reading the lines back allocates with faults paused.
class FaultSafeLog : public LogCapture {
  public:
    FaultSafeLog() : LogCapture(LogKeep::lines_without_allocating) {}

    std::vector<LogLine> lines() const {
        AllocFaults::Pause pause;
        return LogCapture::lines();
    }
};

}  // namespace morvane::test
