// The commands of morvanectl and what they share: the parsed command line,
// the exit statuses and the one-line error reports.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace morvanectl {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFileError = 1;  // a file cannot be read, parsed or written
inline constexpr int kExitUsage = 2;

struct CommandLine {
    std::string command;
    bool verbose = false;
    bool json = false;
    bool dry_run = false;               // set --dry-run
    std::string config;                 // the file in force: --config or the library's path
    std::string dictionary;             // likewise for --dictionary
    std::vector<std::string> modules;   // --module, in order
    std::vector<std::string> operands;  // everything that is not an option
};

// "morvanectl COMMAND: MESSAGE (see 'morvanectl COMMAND --help')"; returns 2.
int usage_error(const CommandLine &command_line, const std::string &message);

// "morvanectl: PATH: REASON"; returns 1.
int file_error(const std::string &path, const std::string &reason);

// Checks that the file can be opened for reading; reports it and returns 1
// when it cannot, else 0.
int check_readable(const std::string &path);

// Reports a failing status of the library's readers for the file; returns 1.
int reader_failure(const std::string &path, int32_t status);

int run_mask(const CommandLine &command_line);
int run_set(const CommandLine &command_line);
int run_check(const CommandLine &command_line);
int run_dict(const CommandLine &command_line);
int run_watch(const CommandLine &command_line);
int run_demo(const CommandLine &command_line);

}  // namespace morvanectl
