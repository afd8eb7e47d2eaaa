// SPDX-License-Identifier: Apache-2.0
#include "tools/commands/live_view.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>

#include "morvane_seams.h"
#include "morvane.h"
#include "tools/config/input_files.h"
#include "tools/core/errors.h"
#include "tools/core/untrusted_file.h"
#include "tools/core/text_width.h"
#include "tools/process/credentials.h"
#include "tools/core/print.h"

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
// operator needs (the columns say which side is on).
const char *difference_note(int32_t live, const ProcessState &state) {
    if (state.live_reload != LiveReload::kFollowing) return "not reloaded";
    if (live == 1) return "a reload never clears a flag";
    return last_reload_failed(state) ? "the last reload failed (see its cause)"
                                     : "changed since the last reload";
}

const char *on_off(int32_t flag) { return flag == 1 ? "on" : "off"; }

void print_trimmed(std::string line) {
    while (!line.empty() && line.back() == ' ') line.pop_back();
    print_out("%s\n", line.c_str());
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
        print_out("   (no row: %s)\n",
               !command_line.changed_only ? "no file logs"
               : !with_file               ? "the file gives nothing to compare"
               : !any_differs             ? "the process holds what the file gives"
                                          : "every file that differs is off in the process");
        return;
    }
    // 42 columns before the note, which is at most 38: 80 in all.
    char line[160];
    snprintf(line, sizeof(line), "  %3s  %-3s  %-22s  %-4s  %s", "row", "mod", "file", "live",
             with_file ? "file" : "");
    print_trimmed(line);
    for (const int row : rows) {
        const int32_t live = state.flags[row];
        const int32_t file = view.reading.flags[row];
        snprintf(line, sizeof(line), "  %3d  %-3s  %-22s  %-4s  %-4s  %s", row,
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
    print_err("morvanectl: %s\n", error.text.c_str());
    return kExitFileError;
}

ScanRequest scan_request(const CommandLine &command_line, std::string *error) {
    ScanRequest request;
    *error = command_line_pids(command_line, &request.pids);
    request.timeout = scan_timeout(command_line);
    return request;
}

ProcessScan processes_reading(const std::string &path, const ScanRequest &request) {
    struct stat status;
    if (stat(path.c_str(), &status) != 0) return {};
    ScanRequest readers = request;
    readers.reading = FileId{major(status.st_dev), minor(status.st_dev), status.st_ino};
    return scan_processes(readers);
}

bool warn_processes_not_looked_at(const CommandLine &command_line, const ProcessScan &scan) {
    bool warned = false;
    for (const UnreadableProcess &process : scan.unreadable) {
        if (process.no_rights && !command_line.verbose) continue;
        print_err("morvanectl: warning: process %d could not be looked at: %s\n",
                process.pid, process.reason.c_str());
        warned = warned || !process.no_rights;
    }
    // Without root, every other user's service is hidden from this tool:
    // they are counted, with their users and the rights that would show
    // them, so that no change is taken as seen by services it never saw.
    if (!scan.unreadable.empty() && geteuid() != 0) {
        print_wrapped(stderr, "morvanectl: note: ", "  ", unreadable_summary(scan.unreadable));
    }
    return warned;
}

std::string unreadable_summary(const std::vector<UnreadableProcess> &unreadable) {
    std::vector<std::string> users;
    bool wider = false;
    size_t closed = 0;
    for (const UnreadableProcess &process : unreadable) {
        const std::optional<Credentials> who = process_credentials(process.pid);
        const std::string user = who ? user_name(who->uid) : "unknown";
        if (std::find(users.begin(), users.end(), user) == users.end()) users.push_back(user);
        wider = wider || process.reason.find("-bit: this morvanectl") != std::string::npos;
        closed += process.no_rights;
    }
    std::string names;
    for (size_t at = 0; at < users.size(); ++at) {
        names += (at == 0 ? "" : at + 1 == users.size() ? " and " : ", ") + users[at];
    }
    const size_t count = unreadable.size();
    const size_t skipped = count - closed;
    std::string text = "could not look at " + std::to_string(count) +
                       (count == 1 ? " process" : " processes") + " (" +
                       (users.size() == 1 ? "user " : "users ") + names + "): ";
    if (closed > 0) {
        text += std::to_string(closed) + " whose memory map is closed to this user may map "
                "libmorvane.so: a debugger's rights show them (root, or their own user with "
                "ptrace allowed)";
    }
    if (skipped > 0) {
        text += std::string(closed > 0 ? "; " : "") + std::to_string(skipped) +
                (skipped == 1 ? " that maps it was" : " that map it were") + " not read" +
                (wider ? " (a 64-bit morvanectl reads a 64-bit process)" : "");
    }
    return text + "; -v names each with its reason";
}

bool warn_processes_not_following(const std::string &path,
                                  const std::vector<ProcessState> &processes) {
    bool warned = false;
    for (const ProcessState &state : processes) {
        if (state.live_reload == LiveReload::kFollowing) continue;
        print_wrapped(stderr, "morvanectl: warning: ", "  ",
                      "process " + std::to_string(state.pid) + " (" + state.command + ") reads " +
                          path + " but no longer follows it (live reload " +
                          live_reload_name(state.live_reload) +
                          "): it will not see changes until it restarts (see 'morvanectl "
                          "status')");
        warned = true;
    }
    return warned;
}

void warn_processes_not_following(const CommandLine &command_line, const std::string &path,
                                  const ScanRequest &request) {
    const ProcessScan scan = processes_reading(path, request);
    warn_processes_not_following(path, scan.processes);
    warn_processes_not_looked_at(command_line, scan);
}

}  // namespace morvanectl
