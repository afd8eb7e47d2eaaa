// SPDX-License-Identifier: Apache-2.0
// The commands of morvanectl, one file each in this folder; the entry
// (morvanectl.cpp) parses the command line and runs one of them.
#pragma once

#include "tools/core/command_line.h"

namespace morvanectl {

int run_mask(const CommandLine &command_line);
int run_set(const CommandLine &command_line);
int run_check(const CommandLine &command_line);
int run_dict(const CommandLine &command_line);
int run_watch(const CommandLine &command_line);
int run_demo(const CommandLine &command_line);
int run_status(const CommandLine &command_line);
int run_install_default(const CommandLine &command_line);

}  // namespace morvanectl
