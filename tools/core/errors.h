// SPDX-License-Identifier: Apache-2.0
// The one-line error reports every command gives, with their exit statuses.
#pragma once

#include <string>

#include "tools/core/command_line.h"

namespace morvanectl {

// "morvanectl COMMAND: MESSAGE (see 'morvanectl COMMAND --help')"; returns 2.
int usage_error(const CommandLine &command_line, const std::string &message);

// "morvanectl: PATH: REASON"; returns 1.
int file_error(const std::string &path, const std::string &reason);

// Why the file cannot be opened for reading as a regular file ("No such file
// or directory", "is a directory"); empty when it can.
std::string unreadable_reason(const std::string &path);

// Checks that the file can be opened for reading; reports it and returns 1
// when it cannot, else 0.
int check_readable(const std::string &path);

}  // namespace morvanectl
