// SPDX-License-Identifier: Apache-2.0
// What the commands that look at running processes share: a process's
// live flags beside the file's, and the warning set and watch give when a
// process no longer follows the file.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "tools/config/config_file.h"
#include "tools/process/process_inspect.h"
#include "tools/core/command_line.h"

namespace morvanectl {

// What a fresh start of the process would read from the file it sees.
struct FileView {
    std::string path;  // the file as the tool reaches it
    ConfigReading reading;
    std::string problem;  // why the file gives nothing, or ""
};

// Reads the file at the path for the modules with the library's reader,
// as a file another user may control: no link at the path is followed, and
// no more than kMaxConfigBytes is read.
FileView read_file_view(const std::string &path, const std::vector<std::string> &modules);

// The same for the configuration the process reads, resolved inside its
// root as the process resolves it: no link or ".." leads out of that root.
FileView read_process_file_view(const ProcessState &state,
                                const std::vector<std::string> &modules);

// The rows status and mask --pid show: every row; with --changed only those
// where the process and the file differ (none when the file gives nothing);
// with --on only those the process logs; with both, those of both.
std::vector<int> shown_rows(const CommandLine &command_line, const ProcessState &state,
                            const FileView &view);

// One row a file for the rows given: the process's flag, the file's, and a
// note where they differ; when the filters leave no row, a line that says
// why. Shared by status and mask --pid.
void print_live_table(const CommandLine &command_line, const ProcessState &state,
                      const FileView &view, const std::vector<int> &rows);

// The pids of --pid, or an error message.
std::string command_line_pids(const CommandLine &command_line, std::vector<pid_t> *pids);

// Reports why a process could not be looked at; returns 1.
int inspection_failure(const InspectError &error);

// The scan a command's --pid and --timeout ask for (every process when no
// --pid is given); a usage error's message in *error.
ScanRequest scan_request(const CommandLine &command_line, std::string *error);

// The running processes that read this file: those whose configuration
// path, as each sees it, leads to the file's inode now, among those of the
// request, and those that could not be looked at (outside any lock: it
// reads other processes' /proc files and memory). Nothing when the file
// cannot be stat'ed.
ProcessScan processes_reading(const std::string &path, const ScanRequest &request);

// Names on stderr the processes that could not be looked at: all of them
// with -v; else those that may read the file (not those whose memory map
// is closed to this user, which are every other user's for a tool run
// without root). Without root, a note then counts them all, with their
// users and the rights that would show them. True when one that may read
// the file was named.
bool warn_processes_not_looked_at(const CommandLine &command_line, const ProcessScan &scan);

// One sentence: how many processes map the library but could not be looked
// at, their users, and what rights would show them.
std::string unreadable_summary(const std::vector<UnreadableProcess> &unreadable);

// Warns on stderr about each of the processes that no longer follows the
// file's changes (live reload lost or off), with its fix; true when there is
// one.
bool warn_processes_not_following(const std::string &path,
                                  const std::vector<ProcessState> &processes);

// The same for the processes of the request that read the file now, and
// those that could not be looked at.
void warn_processes_not_following(const CommandLine &command_line, const std::string &path,
                                  const ScanRequest &request);

}  // namespace morvanectl
