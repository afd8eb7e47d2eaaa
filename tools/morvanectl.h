// SPDX-License-Identifier: Apache-2.0
// The tool's command line (tools/morvanectl.cpp): it parses the arguments
// through the tool's option table and runs the command; and it renders the
// help, the man page and the bash completion from the same tables.
#pragma once

#include <string>
#include <string_view>

namespace morvanectl {

// Runs morvanectl with its arguments; returns the exit status.
int run_tool(int argc, char **argv);

// 'morvanectl --help', and 'morvanectl COMMAND --help' ("" for no such
// command).
std::string tool_help();
std::string command_help(std::string_view command);

// morvanectl.1 and the bash completion, as installed.
std::string man_page();
std::string bash_completion();

}  // namespace morvanectl
