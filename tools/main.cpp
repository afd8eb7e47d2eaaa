// SPDX-License-Identifier: Apache-2.0
// morvanectl: shows what a dynamic log configuration switches on, changes it
// in place, runs the library to watch it reload, and reads the key-vector
// dictionary by name. It links the library's internal static library, so it
// drives the real readers, lifecycle and lookups, and points them at any file
// through the path seam.
#include "tools/core/print.h"
#include "tools/morvanectl.h"

int main(int argc, char **argv) {
    // A command whose output could not be written fails, whatever it found.
    return morvanectl::finish_output(morvanectl::run_tool(argc, argv));
}
