// SPDX-License-Identifier: Apache-2.0
// The process's resident memory, to show that a read's memory does not grow
// with the size of its file.
//
//   ASSERT_TRUE(reset_peak_resident());
//   const size_t before = resident_bytes();
//   parse_log_xml(...);
//   const size_t growth = peak_growth_since(before);
#pragma once

#include <stddef.h>

namespace morvane::test {

// Restarts the kernel's peak-resident mark at the current use; false where
// the kernel does not allow it (the test should then skip).
bool reset_peak_resident();

// Current and peak resident set size in bytes (VmRSS, VmHWM).
size_t resident_bytes();
size_t peak_resident_bytes();

// How far the peak rose above `before` (a resident_bytes() taken after the
// reset), 0 when it stayed below: the allocator may give memory back during
// the read (a heap trim), so the peak can end under the use before it.
size_t peak_growth_since(size_t before);

// Runs body on a new thread with the given stack size and waits for it.
void run_with_stack(size_t stack_bytes, void (*body)(void *), void *argument);

}  // namespace morvane::test
