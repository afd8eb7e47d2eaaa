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
    std::vector<std::string> pids;      // --pid, in order
    std::string from;                   // --from, for install-default
    std::string owner;                  // --owner, for install-default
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

// The reason reader_failure reports, without the path.
std::string reader_failure_reason(const std::string &path, int32_t status);

// Warns on stderr about each running process that reads this file but no
// longer follows its changes; says nothing when no such process can be seen.
void warn_processes_not_following(const std::string &path);

// mask --pid: the file's flags for the names beside a process's live ones.
int run_mask_beside_process(const CommandLine &command_line,
                            const std::vector<std::string> &modules);

int run_mask(const CommandLine &command_line);
int run_set(const CommandLine &command_line);
int run_check(const CommandLine &command_line);
int run_dict(const CommandLine &command_line);
int run_watch(const CommandLine &command_line);
int run_demo(const CommandLine &command_line);
int run_status(const CommandLine &command_line);
int run_install_default(const CommandLine &command_line);
extern const char kInstallDefaultHelp[];

}  // namespace morvanectl
