// SPDX-License-Identifier: Apache-2.0
#include "tools/commands/live_view.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "morvane_seams.h"
#include "morvane.h"
#include "tools/config/input_files.h"
#include "tools/core/errors.h"
#include "tools/core/untrusted_file.h"

namespace morvanectl {
namespace {

// Whether a read of the last reload failed, as the library recorded it.
bool last_reload_failed(const ProcessState &state) {
    if (!state.account) return false;
    for (uint32_t slot = 0; slot < state.account->module_count; ++slot) {
        const morvane::AccountModule &module = state.account->modules[slot];
        if (module.reads > 0 && module.status != 0) return true;
    }
    return false;
}

// Why a live flag differs from what the file gives, in the words an
// operator needs.
const char *difference_note(int32_t live, const ProcessState &state) {
    if (state.live_reload != LiveReload::kFollowing) {
        return live == 1 ? "service on, file says off: not reloaded"
                         : "service off, file says on: not reloaded";
    }
    if (live == 1) return "service on, file says off: a reload never clears a flag";
    return last_reload_failed(state)
               ? "service off, file says on: the last reload failed (see its cause)"
               : "service off, file says on: changed since the last reload";
}

const char *on_off(int32_t flag) { return flag == 1 ? "on" : "off"; }

void print_trimmed(std::string line) {
    while (!line.empty() && line.back() == ' ') line.pop_back();
    printf("%s\n", line.c_str());
}

bool differs(const ProcessState &state, const FileView &view, int row) {
    return view.problem.empty() && (state.flags[row] == 1) != (view.reading.flags[row] == 1);
}

}  // namespace

std::vector<int> shown_rows(const CommandLine &command_line, const ProcessState &state,
                            const FileView &view) {
    std::vector<int> rows;
    for (int row = 0; row < kFileCount; ++row) {
        if (command_line.changed_only && !differs(state, view, row)) continue;
        if (command_line.on_only && state.flags[row] != 1) continue;
        rows.push_back(row);
    }
    return rows;
}

void print_live_table(const CommandLine &command_line, const ProcessState &state,
                      const FileView &view, const std::vector<int> &rows) {
    const bool with_file = view.problem.empty();
    if (rows.empty()) {
        // Only a filter leaves no row.
        bool any_differs = false;
        for (int row = 0; row < kFileCount; ++row) {
            any_differs = any_differs || differs(state, view, row);
        }
        printf("   (no row: %s)\n",
               !command_line.changed_only ? "no file logs"
               : !with_file               ? "the file gives nothing to compare"
               : !any_differs             ? "the process holds what the file gives"
                                          : "every file that differs is off in the process");
        return;
    }
    char line[160];
    snprintf(line, sizeof(line), "   %4s  %-6s  %-22s  %-4s  %s", "row", "module", "file", "live",
             with_file ? "file" : "");
    print_trimmed(line);
    for (const int row : rows) {
        const int32_t live = state.flags[row];
        const int32_t file = view.reading.flags[row];
        snprintf(line, sizeof(line), "   %4d  %-6s  %-22s  %-4s  %-4s  %s", row,
                 module_name(module_of_row(row)), halModFiles[row].file_name, on_off(live),
                 with_file ? on_off(file) : "",
                 differs(state, view, row) ? difference_note(live, state) : "");
        print_trimmed(line);
    }
}

namespace {

// Reads what was opened, bounded, with the library's reader.
FileView read_opened_view(const std::string &path, const std::string &open_error,
                          const OpenedFile &file, const std::vector<std::string> &modules) {
    FileView view{path, {}, ""};
    std::string text;
    if (!open_error.empty()) {
        view.problem = "cannot read: " + open_error;
    } else if (const std::string read_error = read_bounded(file, kMaxConfigBytes, &text);
               !read_error.empty()) {
        view.problem = "cannot read: " + read_error;
    } else {
        view.reading = read_document(text, modules);
        if (view.reading.status != 0) {
            view.problem = document_failure_reason(text, view.reading.status);
        }
    }
    return view;
}

}  // namespace

FileView read_file_view(const std::string &path, const std::vector<std::string> &modules) {
    OpenedFile file;
    const std::string open_error = open_untrusted(AT_FDCWD, path, Lookup::kPath, Access::kRead, &file);
    return read_opened_view(path, open_error, file, modules);
}

FileView read_process_file_view(const ProcessState &state,
                                const std::vector<std::string> &modules) {
    OpenedFile file;
    const morvane::UniqueFd root = open_process_root(state.pid);
    const std::string open_error =
        root ? open_untrusted(root.get(), state.config_path, Lookup::kInRoot, Access::kRead, &file)
             : strerror(errno);
    return read_opened_view(state.config_view, open_error, file, modules);
}

// The pids of the command line, or an error message.
std::string command_line_pids(const CommandLine &command_line, std::vector<pid_t> *pids) {
    for (const std::string &text : command_line.pids) {
        const std::optional<pid_t> pid = parse_pid(text);
        if (!pid) return "'" + text + "' is not a process id";
        pids->push_back(*pid);
    }
    return "";
}

int inspection_failure(const InspectError &error) {
    fprintf(stderr, "morvanectl: %s\n", error.text.c_str());
    return kExitFileError;
}

std::vector<ProcessState> processes_reading(const std::string &path) {
    std::vector<ProcessState> processes;
    struct stat status;
    if (stat(path.c_str(), &status) != 0) return processes;
    const FileId target{major(status.st_dev), minor(status.st_dev), status.st_ino};
    for (const pid_t pid : find_library_processes().pids) {
        InspectError error;
        std::optional<ProcessState> state = inspect_process(pid, &error);
        if (state && state->file && *state->file == target) processes.push_back(std::move(*state));
    }
    return processes;
}

bool warn_processes_not_following(const std::string &path,
                                  const std::vector<ProcessState> &processes) {
    bool warned = false;
    for (const ProcessState &state : processes) {
        if (state.live_reload == LiveReload::kFollowing) continue;
        fprintf(stderr,
                "morvanectl: warning: process %d (%s) reads %s but no longer follows it (live "
                "reload %s): it will not see changes until it restarts (see 'morvanectl status')\n",
                state.pid, state.command.c_str(), path.c_str(),
                live_reload_name(state.live_reload));
        warned = true;
    }
    return warned;
}

void warn_processes_not_following(const std::string &path) {
    warn_processes_not_following(path, processes_reading(path));
}

}  // namespace morvanectl
