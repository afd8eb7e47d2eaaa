// SPDX-License-Identifier: Apache-2.0
// set: switches modules and files on or off by editing the configuration in
// place, under its lock, so that the running services that follow the file
// hold what was asked after their next reload; then waits, bounded, until
// they do and says so per process.
//
// run_set fills one SetReport; print_change and print_outcomes print it as
// text (the change before the wait, so that it shows at once), print_json
// as JSON.
#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "morvane.h"
#include "tools/commands/commands.h"
#include "tools/config/config_edit.h"
#include "tools/config/config_file.h"
#include "tools/config/document_trace.h"
#include "tools/core/library_log.h"
#include "tools/config/live_target.h"
#include "tools/config/locked_file.h"
#include "tools/config/settings.h"
#include "tools/process/account_reader.h"
#include "tools/process/credentials.h"
#include "tools/process/diagnosis.h"
#include "tools/commands/live_view.h"
#include "tools/process/process_inspect.h"
#include "tools/core/errors.h"
#include "tools/core/output.h"
#include "tools/core/print.h"
#include "tools/core/text_width.h"
#include "tools/support/text_diff.h"

namespace morvanectl {
namespace {

using Clock = std::chrono::steady_clock;

constexpr double kDefaultWaitSeconds = 2;
constexpr double kLongestWaitSeconds = 3600;
// A monitor notes the write's event in its account within microseconds of
// the write (its reload takes about a millisecond more). A process that runs
// and whose account has not changed this long after the write is not waited
// for any longer: an account that claims to follow the file is data another
// user may have written, and must not hold set for the whole of --wait. A
// stopped process is waited for: it reloads once it runs again.
constexpr auto kFirstSign = std::chrono::milliseconds(500);

// "--wait SECONDS": a positive decimal number of seconds, at most an hour.
std::optional<double> parse_wait(const std::string &text) {
    char *end = nullptr;
    const double seconds = strtod(text.c_str(), &end);
    if (end == text.c_str() || *end != '\0' || !isfinite(seconds) || seconds <= 0 ||
        seconds > kLongestWaitSeconds) {
        return std::nullopt;
    }
    return seconds;
}

bool same_on(const Flags &a, const Flags &b, const RowSet &rows) {
    for (int row = 0; row < kFileCount; ++row) {
        if (rows[row] && (a[row] == 1) != (b[row] == 1)) return false;
    }
    return true;
}

std::vector<int> differing_rows(const Flags &a, const Flags &b, const RowSet &rows) {
    std::vector<int> differ;
    for (int row = 0; row < kFileCount; ++row) {
        if (rows[row] && (a[row] == 1) != (b[row] == 1)) differ.push_back(row);
    }
    return differ;
}

RowSet every_row() {
    RowSet rows;
    rows.fill(true);
    return rows;
}

// "process 2386 (audio-hal)": the command as the process named itself,
// escaped where it is printed.
std::string process_words(pid_t pid, const std::string &command) {
    return "process " + std::to_string(pid) + " (" + command + ")";
}

// One sentence on the screen: wrapped at blanks, the lines after the first
// indented four spaces, every byte from outside escaped.
void say(const std::string &text) { print_wrapped(stdout, "", "    ", text); }

// "ryn_ipc.c", "ryn_ipc.c and usb.c", "17 ryn files", "3 files"
std::string files_words(const std::vector<int> &rows) {
    if (rows.size() == 1) return halModFiles[rows[0]].file_name;
    if (rows.size() == 2) {
        return std::string(halModFiles[rows[0]].file_name) + " and " +
               halModFiles[rows[1]].file_name;
    }
    const bool one_module = module_of_row(rows.front()) == module_of_row(rows.back());
    return std::to_string(rows.size()) + " " +
           (one_module ? std::string(module_name(module_of_row(rows[0]))) + " " : "") + "files";
}

// How one running service that reads the file comes out of the write.
struct ServiceOutcome {
    const ProcessState *state = nullptr;
    ServicePlan plan;           // following: what its next reload gives
    Flags last{};               // its flags when last read
    bool held_before = false;   // it held what was asked before the write
    bool waited = false;        // set looked for its reload
    uint32_t reloads_seen = 0;  // its account's finished reloads when last read
    bool reloaded = false;      // a reload of it finished after the write
    double after_write_ms = 0;  // when the last such reload was seen, from the write's start
    std::string failure;        // that reload's failed read, from its account, or ""
    bool live = false;          // it holds what was asked, after a reload that read the file
    std::string lost;           // why it cannot be read any more, or ""
    bool stirred = false;       // its account changed after the write
    bool silent = false;        // it ran, but its account never changed: not waited for
};

// A process that the scan could not look at.
struct UnseenProcess {
    pid_t pid = 0;
    std::string user;           // its user's name, or "" when unknown
    std::string reason;         // why it could not be looked at
    // Whether it maps the library: unknown (false) when its memory map is
    // closed to this user, as every other user's is to a tool without root.
    bool maps_library = true;
    bool may_read = true;       // its user may read the file (or that is unknown)
    std::string cannot_read;    // else what stops it
};

struct SetReport {
    std::string path;
    bool dry_run = false;
    bool no_wait = false;
    double wait_seconds = kDefaultWaitSeconds;
    bool rewrite = false;  // the file must be written (dry run: would be)
    bool written = false;
    bool text_changed = false;
    std::string old_text;  // dry run only: for the printed change
    std::string new_text;
    std::array<LogMode, 2> mode_before{};
    std::array<LogMode, 2> mode_after{};
    Flags file_before{};  // what the file gives (hal then ryn, from every flag off)
    Flags file_after{};
    std::string override_note;  // a module-wide module keeps asked files on, or ""
    bool not_following = false;  // a process reads the file but does not follow it
    std::vector<ProcessState> readers;
    std::vector<ServiceOutcome> services;  // one per reader, in order
    std::vector<UnseenProcess> unseen;
};

bool following(const ServiceOutcome &outcome) {
    return outcome.state->live_reload == LiveReload::kFollowing;
}

// ---- the processes -------------------------------------------------------

// The processes that read the file, and those that could not be looked at
// (those whose memory map is closed to this user only with -v), with
// whether each one's user may read the file.
void scan_readers(SetReport &report, const ScanRequest &request,
                  const CommandLine &command_line) {
    ProcessScan scan = processes_reading(report.path, request);
    warn_processes_not_looked_at(command_line, scan);
    const bool verbose = command_line.verbose;
    report.readers = std::move(scan.processes);
    const morvane::UniqueFd own_root(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    std::string absolute = report.path;
    if (!absolute.starts_with("/")) {
        char here[4096];
        if (getcwd(here, sizeof(here)) != nullptr) absolute = std::string(here) + "/" + absolute;
    }
    for (const UnreadableProcess &process : scan.unreadable) {
        if (process.no_rights && !verbose) continue;
        UnseenProcess unseen{process.pid, "", process.reason, !process.no_rights, true, ""};
        // Its rights over the file at its configuration path, in its own
        // root (where the scan found that path leads to this file); from
        // here when that root cannot be reached.
        const morvane::UniqueFd its_root = open_process_root(process.pid);
        if (const std::optional<Credentials> who = process_credentials(process.pid)) {
            unseen.user = user_name(who->uid);
            const FileAccess access =
                its_root ? read_access(*who, its_root.get(), morvane::kDefaultConfigPath)
                         : read_access(*who, own_root.get(), absolute);
            unseen.may_read = access.readable;
            unseen.cannot_read = access.reason;
        }
        report.unseen.push_back(unseen);
    }
}

// "its read for hal failed: cannot open the file: Permission denied", from
// the account's record of each registered module's last read (in status's
// words); "" when every read succeeded.
std::string failed_read(const morvane::Account &account) {
    for (uint32_t slot = 0; slot < account.module_count; ++slot) {
        const morvane::AccountModule &module = account.modules[slot];
        if (module.selects == static_cast<uint32_t>(morvane::ModuleSelection::kNone) ||
            module.reads == 0 || module.status == 0) {
            continue;
        }
        return std::string("its read for ") + registered_names(account)[slot] + " failed: " +
               last_read_text(module);
    }
    return "";
}

// Whether the process is stopped (by a signal, or traced): the state letter
// of /proc/PID/stat, after the command's closing parenthesis (the command
// itself may hold one). False when it cannot be read.
bool is_stopped(pid_t pid) {
    const morvane::UniqueFd stat_file(
        open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
    char text[512];
    const ssize_t count = stat_file ? read(stat_file.get(), text, sizeof(text) - 1) : -1;
    if (count <= 0) return false;
    text[count] = '\0';
    const char *close = strrchr(text, ')');
    return close != nullptr && close[1] == ' ' && (close[2] == 'T' || close[2] == 't');
}

double milliseconds_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One look at a service: whether a reload has finished since the last
// look, and then its flags and the reload's reads. True while it is still
// to be waited for.
bool look_again(ServiceOutcome &outcome, Clock::time_point written) {
    const ProcessState &state = *outcome.state;
    outcome.waited = true;
    const AccountRead read = read_account(state.pid, state.library_start);
    if (!read.account) {
        outcome.lost = read.error;
        return false;
    }
    outcome.stirred = outcome.stirred || read.account->generation != state.account->generation;
    if (!outcome.stirred && Clock::now() - written >= kFirstSign && !is_stopped(state.pid)) {
        outcome.silent = true;
        return false;
    }
    if (read.account->reloads == outcome.reloads_seen) return true;
    outcome.reloads_seen = read.account->reloads;
    outcome.reloaded = true;
    outcome.after_write_ms = milliseconds_since(written);
    outcome.failure = failed_read(*read.account);
    if (const int error = read_live_flags(state, &outcome.last); error != 0) {
        outcome.lost = error == ESRCH ? "it has ended" : strerror(error);
        return false;
    }
    // A reload that failed, or read an older text, may be followed by one
    // that reads the file as written; one that read it and left only rows
    // that no reload can change is the last to wait for.
    const ServicePlan &plan = outcome.plan;
    outcome.live = outcome.failure.empty() && same_on(outcome.last, plan.asked, plan.judged);
    RowSet reachable = plan.judged;
    for (int row = 0; row < kFileCount; ++row) {
        reachable[row] = plan.judged[row] && !plan.unsettled[row];
    }
    const bool all_it_can = outcome.failure.empty() && same_on(outcome.last, plan.asked, reachable);
    return !outcome.live && !all_it_can;
}

// Looks at every following service until each holds what was asked after a
// reload, or the deadline passes. A look is a few process_vm_readv calls, so
// the interval starts short, for an honest latency, and grows to 1 ms.
void wait_until_live(std::vector<ServiceOutcome> &outcomes, Clock::time_point written,
                     std::chrono::duration<double> wait) {
    const Clock::time_point deadline =
        written + std::chrono::duration_cast<Clock::duration>(wait);
    std::chrono::microseconds interval(20);
    std::vector<bool> pending(outcomes.size());
    for (size_t i = 0; i < outcomes.size(); ++i) pending[i] = following(outcomes[i]);
    for (;;) {
        bool any = false;
        for (size_t i = 0; i < outcomes.size(); ++i) {
            if (pending[i]) pending[i] = look_again(outcomes[i], written);
            any = any || pending[i];
        }
        const Clock::time_point now = Clock::now();
        if (!any || now >= deadline) return;
        const auto pause = std::min<Clock::duration>(interval, deadline - now);
        const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(pause);
        const timespec sleep_for{static_cast<time_t>(nanoseconds.count() / 1000000000),
                                 static_cast<long>(nanoseconds.count() % 1000000000)};
        nanosleep(&sleep_for, nullptr);
        interval = std::min(interval * 2, std::chrono::microseconds(1000));
    }
}

// ---- the file ------------------------------------------------------------

// The asked switches that a module-wide module overrides, as one note: a
// module-wide switch of either module turns on all 51 files. "" when none.
std::string override_note(const std::vector<Setting> &settings, const ConfigModel &model,
                          const Flags &flags) {
    std::vector<std::string> kept_on;
    for (const Setting &setting : settings) {
        if (setting.kind != Setting::Kind::kFileSwitch || setting.on) continue;
        for (const int row : setting.rows) {
            const std::string file = halModFiles[row].file_name;
            if (flags[row] == 1 &&
                std::find(kept_on.begin(), kept_on.end(), file) == kept_on.end()) {
                kept_on.push_back(file);
            }
        }
    }
    for (const Module module : kModules) {
        if (kept_on.empty() || model.mode[module] != LogMode::kModuleWide) continue;
        const std::string which =
            kept_on.size() == 1 ? kept_on[0] : std::to_string(kept_on.size()) + " files";
        return which + " stay" + (kept_on.size() == 1 ? "s" : "") + " on: " + module_name(module) +
               " logs module-wide, which turns on all 51 files";
    }
    return "";
}

// What the file holds now that another program wrote it, in one sentence:
// whether it is a document the library reads, and what it gives.
std::string what_file_holds(const LockedFile &file) {
    std::string text;
    if (const std::string error = read_again(file, &text); !error.empty()) {
        return "it now " + error;
    }
    const DocumentTrace trace = trace_text(text);
    if (!trace.well_formed) {
        return "it now holds " + std::to_string(text.size()) +
               " bytes that are not a well-formed document: " + fault_text(trace);
    }
    const int on = count_on(trace.reading.flags);
    return "it now holds a well-formed document of " + std::to_string(text.size()) +
           " bytes, which gives " + std::to_string(on) + (on == 1 ? " file" : " files") +
           " on (see 'morvanectl mask')";
}

// Writes the planned text; "" or why it is not written as planned.
std::string write_file(SetReport &report, LockedFile &file) {
    const WriteResult written = report.text_changed ? replace_text(file, report.new_text)
                                    : rewrite_same_text(file);
    if (written.state == FileState::kOtherWriter) {
        return std::string("another program wrote the file while set wrote it, without its "
                           "lock; set wrote no more and cut nothing, and ") +
               what_file_holds(file);
    }
    if (written.error != 0) {
        return std::string("cannot write: ") + strerror(written.error) + "; " +
               state_words(written.state);
    }
    report.written = true;
    return "";
}

// ---- printers ------------------------------------------------------------

const char *mode_words(LogMode mode) {
    return mode == LogMode::kModuleWide ? "module-wide" : "per-file";
}

std::string files_log(const Flags &flags) {
    const int on = count_on(flags);
    return std::to_string(on) + (on == 1 ? " file logs" : " files log");
}

// "ryn_ipc.c on (asked off), usb.c off (asked on) and 15 more"
std::string difference_words(const Flags &live, const Flags &asked, const RowSet &rows) {
    const std::vector<int> differ = differing_rows(live, asked, rows);
    std::string words;
    for (size_t i = 0; i < differ.size() && i < 3; ++i) {
        const int row = differ[i];
        words += std::string(i ? ", " : "") + halModFiles[row].file_name +
                 (live[row] == 1 ? " on (asked off)" : " off (asked on)");
    }
    if (differ.size() > 3) words += " and " + std::to_string(differ.size() - 3) + " more";
    return words;
}

// The following services that do not hold what was asked yet.
std::vector<std::string> needing_reload(const SetReport &report) {
    std::vector<std::string> names;
    for (const ServiceOutcome &outcome : report.services) {
        if (following(outcome) && !outcome.held_before) {
            names.push_back(process_words(outcome.state->pid, outcome.state->command));
        }
    }
    return names;
}

// The file's change, printed before the wait.
void print_change(const SetReport &report) {
    const bool text_changes = report.text_changed;
    if (!report.rewrite) {
        say(report.path + ": nothing to change; the file is not written");
    } else if (!text_changes) {
        const std::vector<std::string> names = needing_reload(report);
        std::string who;
        for (const std::string &name : names) who += (who.empty() ? "" : ", ") + name;
        const bool one = names.size() == 1;
        say(report.path + ": the file already says so, but " + who +
                      (one ? " does" : " do") + " not hold it: the same text " +
                      (report.dry_run ? "would be" : "is") + " written again so that " +
                      (one ? "it reloads" : "they reload") +
                      (report.dry_run ? " (dry run, nothing written)" : ""));
    } else if (report.dry_run) {
        say(report.path + " would change (dry run, nothing written):");
        print_line_changes(stdout, report.old_text, report.new_text, 1);
    } else {
        say(report.path + " changed in place:");
    }
    if (text_changes) {
        for (const Module module : kModules) {
            if (report.mode_before[module] == report.mode_after[module]) continue;
            print_out("  %s: %s -> %s\n", module_name(module),
                      mode_words(report.mode_before[module]), mode_words(report.mode_after[module]));
        }
        const std::vector<std::string> changes =
            flag_changes(report.file_before, report.file_after);
        for (const std::string &change : changes) print_out("  %s\n", change.c_str());
        if (changes.empty()) print_out("  no flag changed\n");
    }
    if (!report.override_note.empty()) say("note: " + report.override_note);
    for (const ServiceOutcome &outcome : report.services) {
        std::vector<int> cleared;
        for (int row = 0; row < kFileCount; ++row) {
            if (outcome.plan.cleared[row]) cleared.push_back(row);
        }
        if (cleared.empty()) continue;
        const char *reads = module_name(outcome.plan.reads);
        say(std::string("stale: ") +
                      process_words(outcome.state->pid, outcome.state->command) +
                      " reads " + reads + " alone and still logs " + files_words(cleared) +
                      ": listed off in its " + reads + " element, which its reload clears");
    }
    fflush(stdout);
}

// One line per service that reads the file: whether it holds what was asked.
void print_outcome(const ServiceOutcome &outcome, double wait_seconds) {
    const ProcessState &state = *outcome.state;
    const std::string who = process_words(state.pid, state.command);
    char when[64];
    snprintf(when, sizeof(when), "%.1f ms after the write", outcome.after_write_ms);
    const size_t changed = differing_rows(state.flags, outcome.last, every_row()).size();
    const ServicePlan &plan = outcome.plan;
    if (!following(outcome)) {
        // Warned about on stderr before the write; its fix as status gives it.
        const Diagnosis diagnosis = diagnose(state, service_access(state));
        say("not live: " + who + " does not follow the file (live reload " +
                      live_reload_name(state.live_reload) +
                      "): " + (diagnosis.fix.empty() ? "restart it" : "fix: " + diagnosis.fix));
        return;
    }
    if (!outcome.waited) {
        say(who + ": not waiting for its reload (--no-wait)");
    } else if (!outcome.lost.empty()) {
        say("not live: " + who + " cannot be looked at any more: " + outcome.lost);
    } else if (outcome.live && changed == 0) {
        say("live: " + who + " reloaded " + when + "; none of its flags had to change, " +
                      files_log(outcome.last));
    } else if (outcome.live) {
        say("live: " + who + " reloaded " + when + ": " + std::to_string(changed) +
                      " of its flags changed, " + files_log(outcome.last) + " now");
    } else if (outcome.silent) {
        say("not live: " + who + " shows no sign of a monitor: its account did not change in " +
            "the " + std::to_string(kFirstSign.count()) + " ms after the write, while it ran; " +
            "set waits no longer for it (see 'morvanectl status --pid " +
            std::to_string(state.pid) + "')");
    } else if (!outcome.reloaded) {
        char within[32];
        snprintf(within, sizeof(within), "%g s", wait_seconds);
        say("not live: " + who + " did not reload within " + within + " of the write");
    } else if (!outcome.failure.empty()) {
        say("not live: " + who + " reloaded " + when + ", but " + outcome.failure);
    } else {
        say("not live: " + who + " reloaded " + when +
                      " but does not hold what was asked: " +
                      difference_words(outcome.last, plan.asked, plan.judged));
    }
    // Flags it holds that no text can change for it: noted, never waited for.
    std::vector<int> logs;
    std::vector<int> silent;
    for (const int row : differing_rows(outcome.last, plan.asked, plan.unsettled)) {
        if (plan.judged[row]) continue;
        (outcome.last[row] == 1 ? logs : silent).push_back(row);
    }
    if (logs.empty() && silent.empty()) return;
    std::string holds;
    if (!logs.empty()) holds = "logs " + files_words(logs);
    if (!silent.empty()) {
        holds += std::string(holds.empty() ? "" : " and ") + "does not log " + files_words(silent);
    }
    say("note: " + who + " " + holds + " against what the file gives it, which no text " +
                  "of the file can change for it (not without changing another service's): " +
                  "restart it to clear this");
}

// What set said of the processes it could not look at.
void print_unseen(const std::vector<UnseenProcess> &unseen) {
    for (const UnseenProcess &process : unseen) {
        const std::string who = "process " + std::to_string(process.pid) +
                                (process.user.empty() ? "" : " (user " + process.user + ")");
        if (!process.maps_library) continue;  // named on stderr, with -v
        if (process.may_read) {
            say("not confirmed: " + who +
                " maps the library and may read the file, but could not be looked at");
        } else {
            say("not waited for: " + who + " maps the library but cannot read the file (" +
                          process.cannot_read + ")");
        }
    }
}

void print_outcomes(const SetReport &report) {
    if (report.written) {
        for (const ServiceOutcome &outcome : report.services) {
            print_outcome(outcome, report.wait_seconds);
        }
    }
    print_unseen(report.unseen);
}

void write_rows(JsonWriter &json, const RowSet &rows, const Flags &flags) {
    std::vector<int> list;
    for (int row = 0; row < kFileCount; ++row) {
        if (rows[row]) list.push_back(row);
    }
    write_json_flags(json, flags, list);
}

void write_outcome(JsonWriter &json, const ServiceOutcome &outcome) {
    const ProcessState &state = *outcome.state;
    json.begin_object();
    json.number_member("pid", state.pid);
    json.string_member("command", state.command);
    json.string_member("live_reload", live_reload_name(state.live_reload));
    if (!following(outcome)) {
        json.bool_member("waited", false).bool_member("live", false).end_object();
        return;
    }
    json.bool_member("waited", outcome.waited);
    json.member("live");
    outcome.waited ? json.boolean(outcome.live) : json.null();
    json.member("reloaded");
    outcome.waited ? json.boolean(outcome.reloaded) : json.null();
    json.member("after_write_ms");
    outcome.reloaded ? json.decimal(outcome.after_write_ms, 3) : json.null();
    json.member("failure");
    outcome.failure.empty() ? json.null() : json.string(outcome.failure);
    json.bool_member("silent", outcome.silent);
    // Its flags when last read, those of the judged rows that differ from
    // what was asked, and those it holds that no text can change for it.
    const ServicePlan &plan = outcome.plan;
    RowSet differs{};
    RowSet noted{};
    for (int row = 0; row < kFileCount; ++row) {
        const bool differ = (outcome.last[row] == 1) != (plan.asked[row] == 1);
        differs[row] = differ && plan.judged[row];
        noted[row] = differ && !plan.judged[row] && plan.unsettled[row];
    }
    write_json_flags(json.member("flags"), outcome.last, all_rows());
    write_rows(json.member("differs"), differs, outcome.last);
    write_rows(json.member("unsettled"), noted, outcome.last);
    write_rows(json.member("cleared"), plan.cleared, plan.asked);
    json.end_object();
}

void write_unseen(JsonWriter &json, const UnseenProcess &process) {
    json.begin_object();
    json.number_member("pid", process.pid);
    json.member("user");
    process.user.empty() ? json.null() : json.string(process.user);
    json.string_member("reason", process.reason);
    json.bool_member("maps_library", process.maps_library);
    json.bool_member("may_read", process.may_read);
    json.member("cannot_read");
    process.may_read ? json.null() : json.string(process.cannot_read);
    json.end_object();
}

bool all_live(const SetReport &report);

void print_set_json(const SetReport &report) {
    JsonWriter json;
    json.begin_object(Wrap::kLines);
    json.string_member("config", report.path);
    json.bool_member("dry_run", report.dry_run);
    json.bool_member("written", report.written);
    json.bool_member("text_changed", report.text_changed);
    json.member("modes").begin_array();
    for (const Module module : kModules) {
        if (report.mode_before[module] == report.mode_after[module]) continue;
        json.begin_object().string_member("module", module_name(module));
        json.string_member("before", mode_words(report.mode_before[module]));
        json.string_member("after", mode_words(report.mode_after[module])).end_object();
    }
    json.end_array();
    RowSet changed{};
    for (int row = 0; row < kFileCount; ++row) {
        changed[row] = (report.file_before[row] == 1) != (report.file_after[row] == 1);
    }
    write_rows(json.member("changes"), changed, report.file_after);
    write_json_flags(json.member("flags"), report.file_after, all_rows());
    json.member("note");
    report.override_note.empty() ? json.null() : json.string(report.override_note);
    json.member("services").begin_array(Wrap::kLines);
    for (const ServiceOutcome &outcome : report.services) write_outcome(json, outcome);
    json.end_array();
    json.member("unseen").begin_array(Wrap::kLines);
    for (const UnseenProcess &process : report.unseen) write_unseen(json, process);
    json.end_array();
    json.member("live");
    report.written ? json.boolean(all_live(report)) : json.null();
    json.end_object();
    print_json(json);
}

// ---- the command -----------------------------------------------------------

// The settings, the scan and the wait of the command line; 0 or the usage
// error's exit status.
int parse_request(const CommandLine &command_line, std::vector<Setting> *settings,
                  ScanRequest *request, SetReport *report) {
    if (command_line.operands.empty()) {
        return usage_error(command_line,
                           "nothing to set: give hal=module|files|on|off, ryn=..., all=on|off or "
                           "FILE=on|off");
    }
    for (const std::string &operand : command_line.operands) {
        std::string error;
        const std::optional<Setting> setting = parse_setting(operand, &error);
        if (!setting) return usage_error(command_line, error);
        settings->push_back(*setting);
    }
    std::string scan_error;
    *request = scan_request(command_line, &scan_error);
    if (!scan_error.empty()) return usage_error(command_line, scan_error);
    report->path = command_line.config;
    report->dry_run = command_line.dry_run;
    report->no_wait = command_line.no_wait;
    if (command_line.wait.empty()) return kExitSuccess;
    if (command_line.no_wait) return usage_error(command_line, "--wait and --no-wait together");
    const std::optional<double> seconds = parse_wait(command_line.wait);
    if (!seconds) {
        return usage_error(command_line, "--wait takes a number of seconds above 0, at most " +
                                             std::to_string(static_cast<int>(kLongestWaitSeconds)));
    }
    report->wait_seconds = *seconds;
    return kExitSuccess;
}

// The plan for the text read under the lock, into the report; "" or why
// the file cannot be edited.
std::string plan_edit(const std::vector<Setting> &settings, const std::string &text,
                      SetReport &report) {
    std::vector<FollowingService> services;
    for (const ProcessState &state : report.readers) {
        if (state.live_reload == LiveReload::kFollowing) {
            services.push_back({state.flags, registered_names(*state.account)});
        }
    }
    // The edit reads the text, and its result, with the library's reader;
    // the plan reads the result again from each service's live flags.
    LiveTarget target = plan_live_target(text, settings, services);
    const EditResult &edit = target.edit;
    if (edit.read_before.status != 0) {
        return edit.error.empty() ? "the library's reader fails on it" : edit.error;
    }
    print_warnings(edit.read_before.warnings);
    if (!edit.error.empty()) {
        return "cannot edit it in place: " + edit.error +
               "; the file is unchanged (see 'morvanectl check')";
    }
    if (edit.read_after.status != 0) return "cannot read the edited text; the file is unchanged";
    report.rewrite = target.rewrite;
    // The texts are the file's size each: moved, not copied.
    report.text_changed = edit.text != text;
    report.new_text = std::move(target.edit.text);
    report.mode_before = edit.before.mode;
    report.mode_after = edit.after.mode;
    report.file_before = edit.read_before.flags;
    report.file_after = edit.read_after.flags;
    report.override_note = override_note(settings, edit.after, edit.read_after.flags);
    size_t next = 0;
    for (const ProcessState &state : report.readers) {
        ServiceOutcome outcome;
        outcome.state = &state;
        outcome.last = state.flags;
        outcome.reloads_seen = state.account->reloads;
        if (following(outcome)) {
            outcome.plan = target.services[next++];
            outcome.held_before = same_on(state.flags, outcome.plan.asked, outcome.plan.judged);
        }
        report.services.push_back(outcome);
    }
    return "";
}

// Every service that reads the file holds what was asked (or was not
// waited for), and every process that may read it was looked at.
bool all_live(const SetReport &report) {
    bool live = !report.not_following;
    for (const ServiceOutcome &outcome : report.services) {
        if (following(outcome) && outcome.waited) live = live && outcome.live;
    }
    for (const UnseenProcess &process : report.unseen) {
        live = live && !(process.maps_library && process.may_read);
    }
    return live;
}

}  // namespace

int run_set(const CommandLine &command_line) {
    capture_only_faults();  // the reads' faults are all it shows of the library's lines
    std::vector<Setting> settings;
    ScanRequest request;
    SetReport report;
    if (const int status = parse_request(command_line, &settings, &request, &report);
        status != 0) {
        return status;
    }
    if (check_readable(report.path) != kExitSuccess) return kExitFileError;
    // Before the lock: looking at other processes takes up to the scan's
    // deadline, and another set must not wait for it.
    scan_readers(report, request, command_line);
    report.not_following = warn_processes_not_following(report.path, report.readers);
    // Everything below works on the text read under the lock, so a second
    // set waits here and then edits what the first one wrote. A dry run
    // reads only, and needs no right to write.
    LockedFile file;
    const Access access = report.dry_run ? Access::kRead : Access::kReadWrite;
    std::string error = lock_and_read(report.path, access, file);
    if (error.empty()) error = plan_edit(settings, file.text, report);
    const Clock::time_point written_at = Clock::now();
    if (error.empty() && report.rewrite && !report.dry_run) error = write_file(report, file);
    if (!error.empty()) return file_error(report.path, error);
    // The services reload without the lock: a second set need not wait.
    if (report.dry_run) report.old_text = std::move(file.text);
    file = LockedFile();
    if (!command_line.json) print_change(report);
    if (report.written && !report.no_wait) {
        wait_until_live(report.services, written_at,
                        std::chrono::duration<double>(report.wait_seconds));
    }
    command_line.json ? print_set_json(report) : print_outcomes(report);
    return report.written && !all_live(report) ? kExitNotLive : kExitSuccess;
}

}  // namespace morvanectl
