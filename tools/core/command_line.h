// SPDX-License-Identifier: Apache-2.0
// The parsed command line every command runs on, and the exit statuses.
#pragma once

#include <string>
#include <vector>

namespace morvanectl {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFileError = 1;  // a file cannot be read, parsed or written
inline constexpr int kExitUsage = 2;
// set: the file is written, but a running service that reads it does not
// hold what was asked (it did not reload in time, its reload failed, or it no
// longer follows the file).
inline constexpr int kExitNotLive = 3;

struct CommandLine {
    std::string command;
    bool verbose = false;
    bool help = false;                  // -h, --help
    bool version = false;               // --version, before the command
    bool json = false;
    bool dry_run = false;               // set --dry-run
    std::string wait;                   // set --wait SECONDS, as given
    bool no_wait = false;               // set --no-wait
    bool changed_only = false;          // status, mask --pid: --changed
    bool on_only = false;               // status, mask --pid: --on
    std::string config;                 // the file in force: --config or the library's path
    std::string dictionary;             // likewise for --dictionary
    std::vector<std::string> modules;   // --module, in order
    std::vector<std::string> pids;      // --pid, in order
    std::string timeout;                // --timeout SECONDS for a look at processes, checked
    std::string from;                   // --from, for install-default
    std::string owner;                  // --owner, for install-default
    std::vector<std::string> operands;  // everything that is not an option
};

}  // namespace morvanectl
