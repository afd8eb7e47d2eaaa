// The commands that look at running processes: status, mask --pid, and the
// warning set and watch give when a process no longer follows the file.
#include <stdio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <string>
#include <vector>

#include "log_control/file_paths.h"
#include "morvane.h"
#include "tools/commands/commands.h"
#include "tools/config/config_file.h"
#include "tools/support/output.h"
#include "tools/process/process_inspect.h"

namespace morvanectl {
namespace {

const std::vector<std::string> kReloadModules = {"hal", "ryn"};

// What a fresh start of the process would read from the file it sees.
struct FileView {
    std::string path;  // the file as the tool reaches it
    ConfigReading reading;
    std::string problem;  // why the file gives nothing, or ""
};

FileView read_file_view(const std::string &path, const std::vector<std::string> &modules) {
    FileView view{path, {}, ""};
    morvane::set_file_paths(path.c_str(), nullptr);
    view.reading = read_config(modules);
    if (view.reading.status != 0) {
        view.problem = reader_failure_reason(path, view.reading.status);
    }
    return view;
}

// Why a live flag differs from what the file gives, in the words an
// operator needs.
const char *difference_note(int32_t live, LiveReload live_reload) {
    if (live == 1) {
        return live_reload == LiveReload::kFollowing
                   ? "service on, file says off: a reload never clears a flag"
                   : "service on, file says off: not reloaded";
    }
    return live_reload == LiveReload::kFollowing
               ? "service off, file says on: the last reload read an unfinished or malformed file"
               : "service off, file says on: not reloaded";
}

const char *on_off(int32_t flag) { return flag == 1 ? "on" : "off"; }

void print_trimmed(std::string line) {
    while (!line.empty() && line.back() == ' ') line.pop_back();
    printf("%s\n", line.c_str());
}

// One row a file: the process's flag, the file's, and a note where they
// differ. Shared by status and mask --pid.
void print_live_table(const ProcessState &state, const FileView &view) {
    const bool with_file = view.problem.empty();
    char line[160];
    snprintf(line, sizeof(line), "   %4s  %-6s  %-22s  %-4s  %s", "row", "module", "file", "live",
             with_file ? "file" : "");
    print_trimmed(line);
    for (int row = 0; row < kFileCount; ++row) {
        const int32_t live = state.flags[row];
        const int32_t file = view.reading.flags[row];
        const bool differs = with_file && (live == 1) != (file == 1);
        snprintf(line, sizeof(line), "   %4d  %-6s  %-22s  %-4s  %-4s  %s", row,
                 module_name(module_of_row(row)), halModFiles[row].file_name, on_off(live),
                 with_file ? on_off(file) : "", differs ? difference_note(live, state.live_reload) : "");
        print_trimmed(line);
    }
}

std::string inode_text(const std::optional<FileId> &file) {
    return file ? "inode " + std::to_string(file->inode) : "no file";
}

void print_live_reload(const ProcessState &state) {
    const std::string &path = state.config_path;
    printf("  live reload: %s\n", live_reload_name(state.live_reload));
    switch (state.live_reload) {
        case LiveReload::kFollowing:
            printf("    its monitor watches %s (%s): a write in place is reloaded\n", path.c_str(),
                   inode_text(state.file).c_str());
            return;
        case LiveReload::kLost:
            if (!state.watched) {
                printf(
                    "    its monitor runs but watches no file: the file at the path was replaced\n"
                    "    (renamed onto, or deleted and created anew), or did not exist when the\n"
                    "    service started\n");
            } else {
                printf(
                    "    its monitor watches %s, but the path is now %s: the file was replaced\n"
                    "    (renamed onto, or deleted and created anew)\n",
                    inode_text(state.watched).c_str(), inode_text(state.file).c_str());
            }
            printf(
                "    fix: restart the service; from then on write the file in place\n"
                "    (morvanectl set, or cat new.xml > %s), never by a rename\n",
                path.c_str());
            return;
        case LiveReload::kOff:
            printf(
                "    no monitor thread runs: never started, stopped by morvane_deinit, or ended\n"
                "    after a failed poll; no change of the file is read any more\n"
                "    fix: restart the service\n");
            return;
    }
}

void print_dictionary(const ProcessState &state) {
    if (state.dictionary_loaded) {
        printf("  dictionary: loaded, %d keys, %d tags\n", state.dictionary_keys,
               state.dictionary_tags);
    } else if (state.dictionary_published) {
        printf("  dictionary: a record is being read (not complete)\n");
    } else {
        printf("  dictionary: none (the dictionary file could not be read at the start)\n");
    }
}

void print_status_text(const ProcessState &state, const FileView &view) {
    printf("process %d (%s), %d-bit, %s\n", state.pid, state.command.c_str(), state.word_bits,
           state.library.c_str());
    print_live_reload(state);
    print_dictionary(state);
    printf("  flags: %d of %d files log", count_on(state.flags), kFileCount);
    if (!view.problem.empty()) {
        printf("; the file gives nothing: %s\n", view.problem.c_str());
    } else {
        printf("; the file gives %d (read for hal, ryn)\n", count_on(view.reading.flags));
        int kept = 0;
        for (int row = 0; row < kFileCount; ++row) {
            kept += state.flags[row] == 1 && view.reading.flags[row] != 1;
        }
        if (kept > 0 && state.live_reload == LiveReload::kFollowing) {
            printf(
                "    %d files still log that the file no longer switches on: a reload clears no\n"
                "    flag; fix: list them with log_enable=\"false\" (morvanectl set writes every\n"
                "    file so), or restart the service\n",
                kept);
        }
    }
    print_live_table(state, view);
}

std::string json_file_id(const std::optional<FileId> &file) {
    return file ? std::to_string(file->inode) : "null";
}

void print_status_json(const ProcessState &state, bool first) {
    printf("%s\n    {\"pid\": %d, \"library\": %s, \"word_bits\": %d, \"flags\": {", first ? "" : ",",
           state.pid, json_string(state.library).c_str(), state.word_bits);
    for (int row = 0; row < kFileCount; ++row) {
        printf("%s%s: %d", row ? ", " : "", json_string(halModFiles[row].file_name).c_str(),
               state.flags[row] == 1 ? 1 : 0);
    }
    printf(
        "},\n     \"live_reload\": \"%s\", \"config\": {\"path\": %s, \"watched_inode\": %s, "
        "\"file_inode\": %s},\n",
        live_reload_name(state.live_reload), json_string(state.config_path).c_str(),
        json_file_id(state.watched).c_str(), json_file_id(state.file).c_str());
    if (state.dictionary_loaded) {
        printf("     \"dictionary\": {\"loaded\": true, \"keys\": %d, \"tags\": %d}}",
               state.dictionary_keys, state.dictionary_tags);
    } else {
        printf("     \"dictionary\": {\"loaded\": false, \"keys\": null, \"tags\": null}}");
    }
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

}  // namespace

int run_status(const CommandLine &command_line) {
    if (!command_line.operands.empty()) {
        return usage_error(command_line, "unexpected argument '" + command_line.operands[0] + "'");
    }
    std::vector<pid_t> pids;
    if (const std::string error = command_line_pids(command_line, &pids); !error.empty()) {
        return usage_error(command_line, error);
    }
    int unreadable = 0;
    if (pids.empty()) {
        const ProcessScan scan = find_library_processes();
        pids = scan.pids;
        unreadable = scan.unreadable;
    }
    std::vector<ProcessState> states;
    for (const pid_t pid : pids) {
        InspectError error;
        std::optional<ProcessState> state = inspect_process(pid, &error);
        // Asked for by pid, a process that cannot be read is an error; found
        // by the scan, it is counted (no rights) or has ended meanwhile.
        if (!state && !command_line.pids.empty()) return inspection_failure(error);
        if (!state && error.denied) ++unreadable;
        if (state) states.push_back(std::move(*state));
    }

    if (command_line.json) {
        printf("{\"processes\": [");
        for (size_t i = 0; i < states.size(); ++i) print_status_json(states[i], i == 0);
        printf("%s]}\n", states.empty() ? "" : "\n  ");
    } else {
        if (states.empty()) printf("no running process has libmorvane.so mapped\n");
        for (size_t i = 0; i < states.size(); ++i) {
            if (i > 0) printf("\n");
            print_status_text(states[i], read_file_view(states[i].config_view, kReloadModules));
        }
    }
    if (unreadable > 0) {
        fprintf(stderr,
                "morvanectl: note: %d %s could not be looked at; seeing %s needs the rights of a "
                "debugger (root, or the same user with ptrace allowed)\n",
                unreadable, unreadable == 1 ? "process" : "processes",
                unreadable == 1 ? "it" : "them");
    }
    return kExitSuccess;
}

int run_mask_beside_process(const CommandLine &command_line,
                            const std::vector<std::string> &modules) {
    std::vector<pid_t> pids;
    if (const std::string error = command_line_pids(command_line, &pids); !error.empty()) {
        return usage_error(command_line, error);
    }
    if (pids.size() != 1) return usage_error(command_line, "--pid takes one process");
    InspectError error;
    const std::optional<ProcessState> state = inspect_process(pids[0], &error);
    if (!state) return inspection_failure(error);
    // By default the file the process itself reads, through its root.
    const std::string path =
        command_line.config == morvane::kDefaultConfigPath ? state->config_view : command_line.config;
    if (check_readable(path) != kExitSuccess) return kExitFileError;
    const FileView view = read_file_view(path, modules);
    if (!view.problem.empty()) return file_error(path, view.problem);

    if (command_line.json) {
        printf("{\n  \"config\": %s,\n  \"pid\": %d,\n  \"live_reload\": \"%s\",\n  \"files\": [",
               json_string(path).c_str(), state->pid, live_reload_name(state->live_reload));
        for (int row = 0; row < kFileCount; ++row) {
            printf("%s\n    {\"row\": %d, \"file\": %s, \"module\": \"%s\", \"on\": %s, \"live\": %s}",
                   row ? "," : "", row, json_string(halModFiles[row].file_name).c_str(),
                   module_name(module_of_row(row)), view.reading.flags[row] == 1 ? "true" : "false",
                   state->flags[row] == 1 ? "true" : "false");
        }
        printf("\n  ]\n}\n");
        return kExitSuccess;
    }
    std::string read_for;
    for (const std::string &name : modules) read_for += (read_for.empty() ? "" : ", ") + name;
    printf("%s, read for %s, beside the live flags of process %d (%s):\n\n", path.c_str(),
           read_for.c_str(), state->pid, state->command.c_str());
    print_live_table(*state, view);
    printf("\nthe file: %d of %d files log; process %d: %d (live reload %s)\n",
           count_on(view.reading.flags), kFileCount, state->pid, count_on(state->flags),
           live_reload_name(state->live_reload));
    return kExitSuccess;
}

void warn_processes_not_following(const std::string &path) {
    struct stat status;
    if (stat(path.c_str(), &status) != 0) return;
    const FileId target{major(status.st_dev), minor(status.st_dev), status.st_ino};
    for (const pid_t pid : find_library_processes().pids) {
        InspectError error;
        const std::optional<ProcessState> state = inspect_process(pid, &error);
        if (!state || !state->file || !(*state->file == target)) continue;
        if (state->live_reload == LiveReload::kFollowing) continue;
        fprintf(stderr,
                "morvanectl: warning: process %d (%s) reads %s but no longer follows it (live "
                "reload %s): it will not see changes until it restarts (see 'morvanectl status')\n",
                state->pid, state->command.c_str(), path.c_str(),
                live_reload_name(state->live_reload));
    }
}

}  // namespace morvanectl
