// SPDX-License-Identifier: Apache-2.0
// Whether the test runs under valgrind, for the few tests whose subject
// valgrind takes over (the allocator, the descriptor limit, memory use).
//
//   if (under_valgrind()) GTEST_SKIP() << "valgrind's own memory hides the reader's";
//
// valgrind's header comes with valgrind itself, so a build on a machine
// without it cannot be run under valgrind there, and the answer is false.
#pragma once

#if MORVANE_HAVE_VALGRIND_H
#include <valgrind/valgrind.h>
#endif

namespace morvane::test {

inline bool under_valgrind() {
#if MORVANE_HAVE_VALGRIND_H
    return RUNNING_ON_VALGRIND != 0;
#else
    return false;
#endif
}

}  // namespace morvane::test
