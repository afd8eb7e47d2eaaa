// SPDX-License-Identifier: Apache-2.0
// Where `morvanectl demo` finds the bundled examples.
//
// MORVANE_EXAMPLES_DIR is a path relative to the folder of the running
// binary: an installed tool finds the copies installed with it wherever the
// prefix is (bin/../share/morvane/examples), a device's finds those of
// Android.bp (/vendor/bin/../etc/morvane/examples), and the build tree keeps
// a copy at the same place relative to the tool it builds.
#pragma once

#include <string>

namespace morvanectl {

// The examples folder, holding audio_dynamic_log.xml and dravix.xml; sets
// *error and returns "" when the binary's own path cannot be read or the
// folder lacks a file. Allocates the path.
std::string examples_dir(std::string *error);

}  // namespace morvanectl
