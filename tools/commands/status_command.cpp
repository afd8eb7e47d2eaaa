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
#include "tools/core/json_writer.h"
#include "tools/core/output.h"
#include "tools/core/print.h"
#include "tools/core/text_width.h"
#include "tools/process/state_words.h"

namespace morvanectl {
namespace {

using morvane::Account;
using morvane::AccountModule;

// What status shows of one process, besides what inspection read.
struct Report {
    // Its credentials can be absent, when they could not be read; test them before use.
    ServiceAccess access;
    // The kind is printed in JSON only; an empty fix means that there is nothing to advise.
    Diagnosis diagnosis;
    // A non-empty problem means that the reading holds no answer from the file, so the printers
    // test it before they use the flags.
    FileView view;
    std::vector<std::string> modules;  // the names the service registered
};

// The account holds the selection as a plain number from another process's memory. A value outside
// the two known ones falls to the default and counts as selecting nothing.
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

// Lists what the registered names select, not the names themselves, in slot order. Names that
// select nothing are skipped, and two names for one module list it twice. The empty result is
// meaningful: print_status_text words its line differently for it.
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
    print_out("  modules: %u registered, %u %s finished\n", account.module_count, account.reloads,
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
    print_out("  live reload: %s\n", live_reload_name(state.live_reload));
    print_wrapped(stdout, "    ", "    ", diagnosis.cause);
    print_fix(diagnosis);
}

void print_dictionary(const ProcessState &state) {
    if (state.dictionary_implausible) {
        print_out("  dictionary: implausible record (see below): not shown\n");
        return;
    }
    if (state.dictionary_loaded) {
        print_out("  dictionary: loaded, %d keys, %d tags\n", state.dictionary_keys,
               state.dictionary_tags);
        return;
    }
    if (state.dictionary_published) {
        print_out("  dictionary: a record is being read (not complete)\n");
        return;
    }
    const Account &account = *state.account;
    if (account.dictionary_reads == 0) {
        print_out("  dictionary: none (not read: the library was not started)\n");
        return;
    }
    std::string why = account.dictionary_error != 0 ? strerror(account.dictionary_error)
                                                     : "status " + std::to_string(account.dictionary_status);
    if (account.dictionary_xml_error != 0) {
        why = "malformed at line " + std::to_string(account.dictionary_line) + ", column " +
              std::to_string(account.dictionary_column);
    }
    print_out("  dictionary: none (the start could not read it: %s)\n", why.c_str());
}

void print_status_text(const CommandLine &command_line, const ProcessState &state,
                       const Report &report) {
    const FileView &view = report.view;
    print_wrapped(stdout, "", "  ",
                  "process " + std::to_string(state.pid) + " (" + state.command + "), " +
                      std::to_string(state.word_bits) + "-bit, " + state.library);
    if (state.library_replaced) {
        print_out("  its library was replaced on disk: restart it to run the new one\n");
    }
    if (report.access.credentials) {
        print_out("  runs as uid %s, gid %s\n", user_name(report.access.credentials->uid).c_str(),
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

void write_file_id(JsonWriter &json, const char *key, const std::optional<FileId> &file) {
    json.member(key);
    if (file) {
        json.number(file->inode);
    } else {
        json.null();
    }
}

void write_modules(JsonWriter &json, const Account &account) {
    json.member("modules").begin_array();
    for (uint32_t slot = 0; slot < account.module_count; ++slot) {
        const AccountModule &module = account.modules[slot];
        json.begin_object()
            .string_member("name", std::string(module.name, strnlen(module.name, sizeof(module.name))))
            .string_or_null_member("reads", selected_module(module))
            .number_member("reads_done", module.reads)
            .number_member("status", module.status)
            .number_member("errno", module.error)
            .number_member("xml_error", module.xml_error)
            .number_member("line", module.line)
            .number_member("column", module.column)
            .string_member("last_read", last_read_text(module))
            .end_object();
    }
    json.end_array();
}

void write_credentials(JsonWriter &json, const ServiceAccess &access) {
    json.member("credentials");
    if (!access.credentials) {
        json.null();
        return;
    }
    const Credentials &who = *access.credentials;
    json.begin_object()
        .number_member("uid", who.uid)
        .string_member("user", user_name(who.uid))
        .number_member("gid", who.gid);
    json.member("groups").begin_array();
    for (const gid_t group : who.groups) json.number(group);
    json.end_array().member("file_readable");
    if (access.file.exists) {
        json.boolean(access.file.readable);
    } else {
        json.null();
    }
    json.end_object();
}

void string_or_null(JsonWriter &json, const char *key, const std::string &text) {
    json.member(key);
    if (text.empty()) {
        json.null();
    } else {
        json.string(text);
    }
}

void write_status_json(JsonWriter &json, const CommandLine &command_line,
                       const ProcessState &state, const Report &report) {
    const FileView &view = report.view;
    const Account &account = *state.account;
    const std::vector<int> rows = shown_rows(command_line, state, view);
    json.begin_object(Wrap::kLines)
        .number_member("pid", state.pid)
        .string_member("command", state.command)
        .string_member("library", state.library)
        .bool_member("library_replaced", state.library_replaced)
        .number_member("word_bits", state.word_bits);
    json.member("flags");
    write_json_flags(json, state.flags, rows);
    json.member("file_flags");
    if (view.problem.empty()) {
        write_json_flags(json, view.reading.flags, rows);
    } else {
        json.null();
    }
    string_or_null(json, "file_problem", view.problem);
    json.string_member("live_reload", live_reload_name(state.live_reload));
    json.member("config").begin_object().string_member("path", state.config_path);
    write_file_id(json, "watched_inode", state.watched);
    write_file_id(json, "file_inode", state.file);
    json.end_object();
    const Diagnosis &diagnosis = report.diagnosis;
    json.member("cause")
        .begin_object()
        .string_member("kind", word_of(kCauses, diagnosis.kind))
        .string_member("text", diagnosis.cause);
    string_or_null(json, "fix", diagnosis.fix);
    string_or_null(json, "command", diagnosis.command);
    json.bool_member("restart", diagnosis.restart);
    string_or_null(json, "note", diagnosis.note);
    json.end_object();
    write_credentials(json, report.access);
    write_modules(json, account);
    json.number_member("reloads", account.reloads);
    json.member("monitor")
        .begin_object()
        .string_member("state",
                       word_of(kMonitorStates, static_cast<morvane::MonitorState>(account.monitor_state)))
        .number_member("errno", account.monitor_error)
        .string_member("limit", word_of(kAccountLimits,
                                        static_cast<morvane::AccountLimit>(account.limit)))
        .end_object();
    json.member("watch")
        .begin_object()
        .string_member("state",
                       word_of(kWatchStates, static_cast<morvane::WatchState>(account.watch_state)))
        .number_member("errno", account.watch_error)
        .string_member("device", std::to_string(account.watch_device_major) + ":" +
                                     std::to_string(account.watch_device_minor))
        .number_member("inode", morvane::watch_inode(account))
        .end_object();
    json.member("implausible").begin_array();
    for (const std::string &text : state.implausible) json.string(text);
    json.end_array();
    json.member("dictionary").begin_object().bool_member("loaded", state.dictionary_loaded);
    if (state.dictionary_loaded) {
        json.number_member("keys", state.dictionary_keys).number_member("tags", state.dictionary_tags);
    } else {
        json.null_member("keys").null_member("tags");
    }
    json.end_object().end_object();
}

// The processes the scan could not look at, each with its user when
// /proc/PID/status tells it.
void write_unreadable(JsonWriter &json, const std::vector<UnreadableProcess> &unreadable) {
    json.member("unreadable").begin_array(Wrap::kLines);
    for (const UnreadableProcess &process : unreadable) {
        json.begin_object().number_member("pid", process.pid);
        const std::optional<Credentials> who = process_credentials(process.pid);
        if (who) {
            json.number_member("uid", who->uid).string_member("user", user_name(who->uid));
        } else {
            json.null_member("uid").null_member("user");
        }
        json.string_member("reason", process.reason).end_object();
    }
    json.end_array();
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
    // Where each one's missing file would be, found once per process (two
    // stats each), not once per pair.
    std::vector<std::string> reached(states.size());
    for (size_t i = 0; i < states.size(); ++i) {
        if (!states[i].file) reached[i] = reached_path(states[i].pid, states[i].config_path);
    }
    std::vector<Report> reports;
    for (size_t i = 0; i < states.size(); ++i) {
        std::vector<Credentials> sharing;
        for (size_t other = 0; other < states.size(); ++other) {
            const bool same_file =
                states[other].file && states[i].file ? *states[other].file == *states[i].file
                : !states[other].file && !states[i].file ? reached[other] == reached[i]
                                                         : false;
            if (same_file && accesses[other].credentials) {
                sharing.push_back(*accesses[other].credentials);
            }
        }
        reports.push_back(make_report(states[i], accesses[i], sharing));
    }

    if (command_line.json) {
        JsonWriter json;
        json.begin_object(Wrap::kLines).member("processes").begin_array(Wrap::kLines);
        for (size_t i = 0; i < states.size(); ++i) {
            write_status_json(json, command_line, states[i], reports[i]);
        }
        json.end_array();
        write_unreadable(json, unreadable);
        json.end_object();
        print_json(json);
    } else {
        for (size_t i = 0; i < states.size(); ++i) {
            if (i > 0) print_out("\n");
            print_status_text(command_line, states[i], reports[i]);
        }
        if (states.empty()) {
            print_out(unreadable.empty() ? "no running process has libmorvane.so mapped\n"
                                      : "no process that could be looked at has libmorvane.so "
                                        "mapped\n");
        }
        // Always counted, with their users and the rights that would show
        // them; named one by one when they may hide the service looked
        // for, or when asked.
        if (!unreadable.empty()) {
            if (!states.empty()) print_out("\n");
            print_wrapped(stdout, "", "  ", unreadable_summary(unreadable));
        }
        if (states.empty() || command_line.verbose) {
            for (const UnreadableProcess &process : unreadable) {
                print_err("morvanectl: process %d could not be looked at: %s\n",
                        process.pid, process.reason.c_str());
            }
        }
    }
    // None found, but some hidden: a script must not conclude that no
    // service uses the library.
    return states.empty() && !unreadable.empty() ? kExitFileError : kExitSuccess;
}

}  // namespace morvanectl
