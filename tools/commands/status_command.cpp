// status: what each running process that has the library loaded does now:
// its live flags beside the file's, whether it follows the file, its
// dictionary.
#include <stdio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <string>
#include <vector>

#include "log_control/file_paths.h"
#include "morvane.h"
#include "tools/commands/commands.h"
#include "tools/process/live_view.h"
#include "tools/support/errors.h"
#include "tools/config/config_file.h"
#include "tools/support/output.h"
#include "tools/process/process_inspect.h"

namespace morvanectl {
namespace {

const std::vector<std::string> kReloadModules = {"hal", "ryn"};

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
    if (state.dictionary_implausible) {
        printf("  dictionary: implausible record (see below): not shown\n");
    } else if (state.dictionary_loaded) {
        printf("  dictionary: loaded, %d keys, %d tags\n", state.dictionary_keys,
               state.dictionary_tags);
    } else if (state.dictionary_published) {
        printf("  dictionary: a record is being read (not complete)\n");
    } else {
        printf("  dictionary: none (the dictionary file could not be read at the start)\n");
    }
}

void print_status_text(const CommandLine &command_line, const ProcessState &state,
                       const FileView &view) {
    printf("process %d (%s), %d-bit, %s\n", state.pid, state.command.c_str(), state.word_bits,
           state.library.c_str());
    print_live_reload(state);
    print_dictionary(state);
    for (const std::string &text : state.implausible) {
        printf("  implausible: %s: not this library's data, or memory being rewritten\n",
               text.c_str());
    }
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
    print_live_table(command_line, state, view, shown_rows(command_line, state, view));
}

std::string json_file_id(const std::optional<FileId> &file) {
    return file ? std::to_string(file->inode) : "null";
}

void print_status_json(const CommandLine &command_line, const ProcessState &state,
                       const FileView &view, bool first) {
    const std::vector<int> rows = shown_rows(command_line, state, view);
    printf("%s\n    {\"pid\": %d, \"command\": %s, \"library\": %s, \"word_bits\": %d,\n"
           "     \"flags\": %s,\n",
           first ? "" : ",", state.pid, json_string(state.command).c_str(),
           json_string(state.library).c_str(), state.word_bits,
           json_flags(state.flags, rows).c_str());
    printf("     \"file_flags\": %s, \"file_problem\": %s,\n",
           view.problem.empty() ? json_flags(view.reading.flags, rows).c_str() : "null",
           view.problem.empty() ? "null" : json_string(view.problem).c_str());
    printf(
        "     \"live_reload\": \"%s\", \"config\": {\"path\": %s, \"watched_inode\": %s, "
        "\"file_inode\": %s},\n",
        live_reload_name(state.live_reload), json_string(state.config_path).c_str(),
        json_file_id(state.watched).c_str(), json_file_id(state.file).c_str());
    printf("     \"implausible\": [");
    for (size_t i = 0; i < state.implausible.size(); ++i) {
        printf("%s%s", i ? ", " : "", json_string(state.implausible[i]).c_str());
    }
    printf("],\n");
    if (state.dictionary_loaded) {
        printf("     \"dictionary\": {\"loaded\": true, \"keys\": %d, \"tags\": %d}}",
               state.dictionary_keys, state.dictionary_tags);
    } else {
        printf("     \"dictionary\": {\"loaded\": false, \"keys\": null, \"tags\": null}}");
    }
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
        for (size_t i = 0; i < states.size(); ++i) {
            print_status_json(command_line, states[i],
                              read_process_file_view(states[i], kReloadModules), i == 0);
        }
        printf("%s]}\n", states.empty() ? "" : "\n  ");
    } else {
        if (states.empty()) printf("no running process has libmorvane.so mapped\n");
        for (size_t i = 0; i < states.size(); ++i) {
            if (i > 0) printf("\n");
            print_status_text(command_line, states[i],
                              read_process_file_view(states[i], kReloadModules));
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

}  // namespace morvanectl
