// SPDX-License-Identifier: Apache-2.0
// A tool source that reaches into the library past its seam header. It must
// not compile: the test tool_cannot_reach_library_internals builds it and
// expects the compiler to find no such header.
#include "log_control/handles.h"

int main() { return 0; }
