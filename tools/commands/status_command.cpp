// SPDX-License-Identifier: Apache-2.0
// status: what each running process that has the library loaded does now:
// what its library registered and read, whether it follows the file and, if
// not, why and what to do; its live flags beside the file's; its
// dictionary. The reasons come from the library's own account of itself
// (tools/process/account_reader.h) and the service's credentials.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "morvane.h"
#include "tools/commands/commands.h"
#include "tools/config/config_file.h"
#include "tools/process/account_reader.h"
#include "tools/process/diagnosis.h"
#include "tools/commands/live_view.h"
#include "tools/process/process_inspect.h"
#include "tools/core/errors.h"
#include "tools/core/output.h"
#include "tools/core/text_width.h"
#include "tools/process/state_words.h"

namespace morvanectl {
namespace {

using morvane::Account;
using morvane::AccountModule;

// What status shows of one process, besides what inspection read.
struct Report {
    ServiceAccess access;
    Diagnosis diagnosis;
    FileView view;
    std::vector<std::string> modules;  // the names the service registered
};

const char *selected_module(const AccountModule &module) {
    switch (static_cast<morvane::ModuleSelection>(module.selects)) {
        case morvane::ModuleSelection::kHal:
            return "hal";
        case morvane::ModuleSelection::kRyn:
            return "ryn";
        default:
            return nullptr;
    }
}

// The file as a fresh start of the service would read it, for its own
// modules only, and only when the service's user may read it: what it cannot
// read is not read on its behalf.
Report make_report(const ProcessState &state, const ServiceAccess &access,
                   const std::vector<Credentials> &sharing) {
    Report report;
    report.access = access;
    report.diagnosis = diagnose(state, report.access, sharing);
    report.modules = registered_names(*state.account);
    if (!report.access.credentials) {
        report.view.problem = "not read: the credentials of process " + std::to_string(state.pid) +
                              " cannot be read";
    } else if (report.access.file.exists && !report.access.file.readable) {
        report.view.problem = "not read: " + service_name(state, report.access) +
                              " cannot read it (" + report.access.file.reason + ")";
    } else {
        report.view = read_process_file_view(state, report.modules);
    }
    return report;
}

std::string read_for(const Account &account) {
    std::string text;
    for (uint32_t slot = 0; slot < account.module_count; ++slot) {
        if (const char *module = selected_module(account.modules[slot])) {
            text += (text.empty() ? "" : ", ") + std::string(module);
        }
    }
    return text;
}

void print_modules(const Account &account) {
    printf("  modules: %u registered, %u %s finished\n", account.module_count, account.reloads,
           account.reloads == 1 ? "reload" : "reloads");
    for (uint32_t slot = 0; slot < account.module_count; ++slot) {
        const AccountModule &module = account.modules[slot];
        const char *reads = selected_module(module);
        print_wrapped(stdout, "    ", "      ",
                      std::string(module.name) + ": " +
                          (reads ? "reads " + std::string(reads) + "; last read: " : "") +
                          last_read_text(module));
    }
}

// The fix: a command as it runs when pasted, then the restart and the
// words; or the words alone.
void print_fix(const Diagnosis &diagnosis) {
    constexpr const char kFirst[] = "    fix: ";
    constexpr const char kRest[] = "         ";
    if (diagnosis.command.empty()) {
        if (diagnosis.fix.empty()) return;
        print_wrapped(stdout, kFirst, kRest, diagnosis.fix);
        return;
    }
    print_command(stdout, kFirst, "           ", diagnosis.command);
    if (diagnosis.restart) print_wrapped(stdout, kRest, kRest, "then restart the service");
    if (!diagnosis.note.empty()) print_wrapped(stdout, kRest, kRest, "(" + diagnosis.note + ")");
}

void print_live_reload(const ProcessState &state, const Diagnosis &diagnosis) {
    printf("  live reload: %s\n", live_reload_name(state.live_reload));
    print_wrapped(stdout, "    ", "    ", diagnosis.cause);
    print_fix(diagnosis);
}

void print_dictionary(const ProcessState &state) {
    if (state.dictionary_implausible) {
        printf("  dictionary: implausible record (see below): not shown\n");
        return;
    }
    if (state.dictionary_loaded) {
        printf("  dictionary: loaded, %d keys, %d tags\n", state.dictionary_keys,
               state.dictionary_tags);
        return;
    }
    if (state.dictionary_published) {
        printf("  dictionary: a record is being read (not complete)\n");
        return;
    }
    const Account &account = *state.account;
    if (account.dictionary_reads == 0) {
        printf("  dictionary: none (not read: the library was not started)\n");
        return;
    }
    std::string why = account.dictionary_error != 0 ? strerror(account.dictionary_error)
                                                     : "status " + std::to_string(account.dictionary_status);
    if (account.dictionary_xml_error != 0) {
        why = "malformed at line " + std::to_string(account.dictionary_line) + ", column " +
              std::to_string(account.dictionary_column);
    }
    printf("  dictionary: none (the start could not read it: %s)\n", why.c_str());
}

void print_status_text(const CommandLine &command_line, const ProcessState &state,
                       const Report &report) {
    const FileView &view = report.view;
    print_wrapped(stdout, "", "  ",
                  "process " + std::to_string(state.pid) + " (" + state.command + "), " +
                      std::to_string(state.word_bits) + "-bit, " + state.library);
    if (state.library_replaced) {
        printf("  its library was replaced on disk: restart it to run the new one\n");
    }
    if (report.access.credentials) {
        printf("  runs as uid %s, gid %s\n", user_name(report.access.credentials->uid).c_str(),
               group_name(report.access.credentials->gid).c_str());
    }
    print_modules(*state.account);
    print_live_reload(state, report.diagnosis);
    print_dictionary(state);
    for (const std::string &text : state.implausible) {
        print_wrapped(stdout, "  implausible: ", "    ",
                      text + ": not this library's data, or memory being rewritten");
    }
    const std::string flags = "flags: " + std::to_string(count_on(state.flags)) + " of " +
                              std::to_string(kFileCount) + " files log";
    if (!view.problem.empty()) {
        print_wrapped(stdout, "  ", "    ", flags + "; the file gives nothing: " + view.problem);
    } else {
        const std::string modules = read_for(*state.account);
        const std::string gives = "; the file gives " + std::to_string(count_on(view.reading.flags));
        print_wrapped(stdout, "  ", "    ",
                      flags + gives +
                          (modules.empty()
                               ? ": the service registered no module the library reads"
                               : " (read for " + modules + ")"));
        std::string kept;
        int kept_count = 0;
        for (int row = 0; row < kFileCount; ++row) {
            if (state.flags[row] == 1 && view.reading.flags[row] != 1) {
                kept += std::string(" ") + halModFiles[row].file_name + "=off";
                ++kept_count;
            }
        }
        if (kept_count > 0 && state.live_reload == LiveReload::kFollowing) {
            print_wrapped(stdout, "    ", "    ",
                          std::to_string(kept_count) +
                              (kept_count == 1 ? " file still logs" : " files still log") +
                              " that the file no longer switches on: a reload clears no flag "
                              "unless the service's own element lists it off");
            print_command(stdout, "    fix: ", "           ",
                          "morvanectl set --config " + reached_path(state.pid, state.config_path) +
                              kept);
        }
    }
    print_live_table(command_line, state, view, shown_rows(command_line, state, view));
}

std::string json_file_id(const std::optional<FileId> &file) {
    return file ? std::to_string(file->inode) : "null";
}

std::string json_or_null(const char *text) { return text ? json_string(text) : "null"; }

std::string json_modules(const Account &account) {
    std::string text = "[";
    for (uint32_t slot = 0; slot < account.module_count; ++slot) {
        const AccountModule &module = account.modules[slot];
        char numbers[200];
        snprintf(numbers, sizeof(numbers),
                 "\"reads_done\": %u, \"status\": %d, \"errno\": %d, \"xml_error\": %u, "
                 "\"line\": %u, \"column\": %u",
                 module.reads, module.status, module.error, module.xml_error, module.line,
                 module.column);
        text += std::string(slot ? ", " : "") + "{\"name\": " + json_string(module.name) +
                ", \"reads\": " + json_or_null(selected_module(module)) + ", " + numbers +
                ", \"last_read\": " + json_string(last_read_text(module)) + "}";
    }
    return text + "]";
}

std::string json_credentials(const ServiceAccess &access) {
    if (!access.credentials) return "null";
    const Credentials &who = *access.credentials;
    std::string groups;
    for (const gid_t group : who.groups) {
        groups += (groups.empty() ? "" : ", ") + std::to_string(group);
    }
    return "{\"uid\": " + std::to_string(who.uid) + ", \"user\": " +
           json_string(user_name(who.uid)) + ", \"gid\": " + std::to_string(who.gid) +
           ", \"groups\": [" + groups + "], \"file_readable\": " +
           (!access.file.exists ? "null" : access.file.readable ? "true" : "false") + "}";
}

void print_status_json(const CommandLine &command_line, const ProcessState &state,
                       const Report &report, bool first) {
    const FileView &view = report.view;
    const Account &account = *state.account;
    const std::vector<int> rows = shown_rows(command_line, state, view);
    printf("%s\n    {\"pid\": %d, \"command\": %s, \"library\": %s, \"library_replaced\": %s,\n"
           "     \"word_bits\": %d, \"flags\": %s,\n",
           first ? "" : ",", state.pid, json_string(state.command).c_str(),
           json_string(state.library).c_str(), state.library_replaced ? "true" : "false",
           state.word_bits,
           json_flags(state.flags, rows).c_str());
    printf("     \"file_flags\": %s, \"file_problem\": %s,\n",
           view.problem.empty() ? json_flags(view.reading.flags, rows).c_str() : "null",
           view.problem.empty() ? "null" : json_string(view.problem).c_str());
    printf(
        "     \"live_reload\": \"%s\", \"config\": {\"path\": %s, \"watched_inode\": %s, "
        "\"file_inode\": %s},\n",
        live_reload_name(state.live_reload), json_string(state.config_path).c_str(),
        json_file_id(state.watched).c_str(), json_file_id(state.file).c_str());
    const Diagnosis &diagnosis = report.diagnosis;
    printf("     \"cause\": {\"kind\": %s, \"text\": %s, \"fix\": %s, \"command\": %s, "
           "\"restart\": %s, \"note\": %s},\n",
           json_string(word_of(kCauses, diagnosis.kind)).c_str(),
           json_string(diagnosis.cause).c_str(),
           diagnosis.fix.empty() ? "null" : json_string(diagnosis.fix).c_str(),
           diagnosis.command.empty() ? "null" : json_string(diagnosis.command).c_str(),
           diagnosis.restart ? "true" : "false",
           diagnosis.note.empty() ? "null" : json_string(diagnosis.note).c_str());
    printf("     \"credentials\": %s,\n", json_credentials(report.access).c_str());
    printf("     \"modules\": %s, \"reloads\": %u,\n", json_modules(account).c_str(),
           account.reloads);
    printf("     \"monitor\": {\"state\": \"%s\", \"errno\": %d}, "
           "\"watch\": {\"state\": \"%s\", \"errno\": %d, \"device\": \"%u:%u\", \"inode\": %llu},\n",
           word_of(kMonitorStates, static_cast<morvane::MonitorState>(account.monitor_state)),
           account.monitor_error,
           word_of(kWatchStates, static_cast<morvane::WatchState>(account.watch_state)),
           account.watch_error, account.watch_device_major, account.watch_device_minor,
           static_cast<unsigned long long>(morvane::watch_inode(account)));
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

std::string json_unreadable(const std::vector<UnreadableProcess> &unreadable) {
    std::string text = "[";
    for (size_t i = 0; i < unreadable.size(); ++i) {
        text += std::string(i ? ", " : "") + "{\"pid\": " + std::to_string(unreadable[i].pid) +
                ", \"reason\": " + json_string(unreadable[i].reason) + "}";
    }
    return text + "]";
}

}  // namespace

int run_status(const CommandLine &command_line) {
    if (!command_line.operands.empty()) {
        return usage_error(command_line, "unexpected argument '" + command_line.operands[0] + "'");
    }
    std::string scan_error;
    const ScanRequest request = scan_request(command_line, &scan_error);
    if (!scan_error.empty()) return usage_error(command_line, scan_error);
    std::vector<ProcessState> states;
    std::vector<UnreadableProcess> unreadable;
    if (request.pids.empty()) {
        ProcessScan scan = scan_processes(request);
        states = std::move(scan.processes);
        unreadable = std::move(scan.unreadable);
    }
    for (const pid_t pid : request.pids) {
        // Asked for by pid, a process that cannot be read is an error.
        InspectError error;
        std::optional<ProcessState> state = inspect_process(pid, &error, request.timeout);
        if (!state) return inspection_failure(error);
        states.push_back(std::move(*state));
    }
    // A fix of rights suits every service of the file: each is diagnosed
    // with the credentials of all that read the same one.
    std::vector<ServiceAccess> accesses;
    for (const ProcessState &state : states) accesses.push_back(service_access(state));
    std::vector<Report> reports;
    for (size_t i = 0; i < states.size(); ++i) {
        std::vector<Credentials> sharing;
        for (size_t other = 0; other < states.size(); ++other) {
            const bool same_file =
                states[other].file && states[i].file ? *states[other].file == *states[i].file
                : !states[other].file && !states[i].file
                    ? reached_path(states[other].pid, states[other].config_path) ==
                          reached_path(states[i].pid, states[i].config_path)
                    : false;
            if (same_file && accesses[other].credentials) {
                sharing.push_back(*accesses[other].credentials);
            }
        }
        reports.push_back(make_report(states[i], accesses[i], sharing));
    }

    if (command_line.json) {
        printf("{\"processes\": [");
        for (size_t i = 0; i < states.size(); ++i) {
            print_status_json(command_line, states[i], reports[i], i == 0);
        }
        printf("%s],\n \"unreadable\": %s}\n", states.empty() ? "" : "\n  ",
               json_unreadable(unreadable).c_str());
    } else {
        for (size_t i = 0; i < states.size(); ++i) {
            if (i > 0) printf("\n");
            print_status_text(command_line, states[i], reports[i]);
        }
        if (states.empty()) {
            printf(unreadable.empty() ? "no running process has libmorvane.so mapped\n"
                                      : "no process that could be looked at has libmorvane.so "
                                        "mapped\n");
        }
        // Always counted, with their users and the rights that would show
        // them; named one by one when they may hide the service looked
        // for, or when asked.
        if (!unreadable.empty()) {
            if (!states.empty()) printf("\n");
            print_wrapped(stdout, "", "  ", unreadable_summary(unreadable));
        }
        if (states.empty() || command_line.verbose) {
            for (const UnreadableProcess &process : unreadable) {
                fprintf(stderr, "morvanectl: process %d could not be looked at: %s\n",
                        process.pid, process.reason.c_str());
            }
        }
    }
    // None found, but some hidden: a script must not conclude that no
    // service uses the library.
    return states.empty() && !unreadable.empty() ? kExitFileError : kExitSuccess;
}

}  // namespace morvanectl
