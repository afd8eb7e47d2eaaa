// SPDX-License-Identifier: Apache-2.0
// A PID namespace of the test's own, for the tests whose tool scans every
// process: from the call on, the test's children (the tool, the processes it
// looks at) run in a new PID namespace, and /proc, in a mount namespace of
// this process's own, shows that namespace alone. Another suite's processes
// on the same machine then neither slow nor change a scan.
//
//   if (const std::string why = enter_private_pid_namespace(); !why.empty()) {
//       GTEST_SKIP() << why;      // or run among every process of the machine
//   }
//
// The pids the children print are those of the new namespace, which is what
// the tool and /proc show. This process itself is not in it: it must not
// look at /proc/self afterwards (at its exit it goes back to its own
// namespaces, for the checks that run then).
#pragma once

#include <string>

namespace morvane::test {

// "" once this process's later children are in a namespace of their own
// (again "" on later calls), else why that cannot be made here: not root,
// or the kernel or a container refuses a namespace or a /proc mount. Nothing
// is changed when it fails.
std::string enter_private_pid_namespace();

}  // namespace morvane::test
