// SPDX-License-Identifier: Apache-2.0
// set: switches modules and files on or off by editing the configuration in
// place, under its lock, so that the running services that follow the file
// hold what was asked after their next reload; then waits, bounded, until
// they do and says so per process.
#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "morvane.h"
#include "tools/commands/commands.h"
#include "tools/config/config_edit.h"
#include "tools/config/config_file.h"
#include "tools/core/library_log.h"
#include "tools/config/live_target.h"
#include "tools/config/locked_file.h"
#include "tools/config/settings.h"
#include "tools/process/account_reader.h"
#include "tools/process/diagnosis.h"
#include "tools/commands/live_view.h"
#include "tools/process/process_inspect.h"
#include "tools/core/errors.h"
#include "tools/core/output.h"
#include "tools/support/text_diff.h"

namespace morvanectl {
namespace {

using Clock = std::chrono::steady_clock;

constexpr double kDefaultWaitSeconds = 2;
constexpr double kLongestWaitSeconds = 3600;
// The modules a service's reload reads, in the order the audio services
// register them.
const std::vector<std::string> kReloadModules = {"hal", "ryn"};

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

std::vector<int> differing_rows(const Flags &live, const Flags &asked) {
    std::vector<int> rows;
    for (int row = 0; row < kFileCount; ++row) {
        if ((live[row] == 1) != (asked[row] == 1)) rows.push_back(row);
    }
    return rows;
}

std::string process_words(const ProcessState &state) {
    return "process " + std::to_string(state.pid) + " (" + state.command + ")";
}

// How one running service that reads the file comes out of the write.
struct ServiceOutcome {
    const ProcessState *state = nullptr;
    Flags asked{};              // following: what its next reload gives
    Flags last{};               // its flags when last read
    bool held_before = false;   // it held what was asked before the write
    bool waited = false;        // set looked for its reload
    uint32_t reloads_seen = 0;  // its account's finished reloads when last read
    bool reloaded = false;      // a reload of it finished after the write
    double after_write_ms = 0;  // when the last such reload was seen, from the write's start
    std::string failure;        // that reload's failed read, from its account, or ""
    bool live = false;          // it holds what was asked, after a reload that read the file
    std::string lost;           // why it cannot be read any more, or ""
};

bool following(const ServiceOutcome &outcome) {
    return outcome.state->live_reload == LiveReload::kFollowing;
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

double milliseconds_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One look at a service: with its account, whether a reload has finished
// since the last look, and then its flags and the reload's reads; without
// one, its flags alone. True while it is still to be waited for.
bool look_again(ServiceOutcome &outcome, Clock::time_point written) {
    const ProcessState &state = *outcome.state;
    outcome.waited = true;
    if (state.account) {
        const AccountRead read = read_account(state.pid, state.library_start);
        if (!read.account) {
            outcome.lost = read.error;
            return false;
        }
        if (read.account->reloads == outcome.reloads_seen) return true;
        outcome.reloads_seen = read.account->reloads;
        outcome.reloaded = true;
        outcome.after_write_ms = milliseconds_since(written);
        outcome.failure = failed_read(*read.account);
    }
    if (const int error = read_live_flags(state, &outcome.last); error != 0) {
        outcome.lost = error == ESRCH ? "it has ended" : strerror(error);
        return false;
    }
    if (!state.account && same_flags(outcome.last, outcome.asked)) {
        outcome.after_write_ms = milliseconds_since(written);
    }
    // A reload that failed, or read an older text, may be followed by one
    // that reads the file as written.
    outcome.live = outcome.failure.empty() && same_flags(outcome.last, outcome.asked);
    return !outcome.live;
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

// "ryn_ipc.c on (asked off), usb.c off (asked on) and 15 more"
std::string difference_words(const Flags &live, const Flags &asked) {
    const std::vector<int> rows = differing_rows(live, asked);
    std::string words;
    for (size_t i = 0; i < rows.size() && i < 3; ++i) {
        const int row = rows[i];
        words += std::string(i ? ", " : "") + halModFiles[row].file_name +
                 (live[row] == 1 ? " on (asked off)" : " off (asked on)");
    }
    if (rows.size() > 3) words += " and " + std::to_string(rows.size() - 3) + " more";
    return words;
}

std::string files_log(const Flags &flags) {
    const int on = count_on(flags);
    return std::to_string(on) + (on == 1 ? " file logs" : " files log");
}

// One line per service that reads the file: whether it holds what was asked.
void print_outcome(const ServiceOutcome &outcome, double wait_seconds) {
    const std::string who = process_words(*outcome.state);
    char when[64];
    snprintf(when, sizeof(when), "%.1f ms after the write", outcome.after_write_ms);
    const size_t changed = differing_rows(outcome.state->flags, outcome.last).size();
    if (!following(outcome)) {
        // Warned about on stderr before the write; its fix as status gives it.
        std::string fix = "restart it";
        if (outcome.state->account) {
            const Diagnosis diagnosis = diagnose(*outcome.state, service_access(*outcome.state));
            if (!diagnosis.fix.empty()) fix = "fix: " + diagnosis.fix;
        }
        printf("not live: %s does not follow the file (live reload %s): %s\n", who.c_str(),
               live_reload_name(outcome.state->live_reload), fix.c_str());
    } else if (!outcome.waited) {
        printf("%s: not waiting for its reload (--no-wait)\n", who.c_str());
    } else if (!outcome.lost.empty()) {
        printf("not live: %s cannot be looked at any more: %s\n", who.c_str(),
               outcome.lost.c_str());
    } else if (outcome.live) {
        const std::string how =
            outcome.state->account ? std::string("reloaded ") + when
            : outcome.held_before  ? std::string("holds what was asked")
                                   : std::string("holds what was asked ") + when;
        if (changed == 0) {
            printf("live: %s %s; none of its flags had to change, %s\n", who.c_str(),
                   how.c_str(), files_log(outcome.last).c_str());
        } else {
            printf("live: %s %s: %zu of its flags changed, %s now\n", who.c_str(), how.c_str(),
                   changed, files_log(outcome.last).c_str());
        }
    } else if (outcome.state->account && !outcome.reloaded) {
        printf("not live: %s did not reload within %g s of the write\n", who.c_str(),
               wait_seconds);
    } else if (!outcome.failure.empty()) {
        printf("not live: %s reloaded %s, but %s\n", who.c_str(), when,
               outcome.failure.c_str());
    } else if (outcome.reloaded) {
        printf("not live: %s reloaded %s but does not hold what was asked: %s\n", who.c_str(),
               when, difference_words(outcome.last, outcome.asked).c_str());
    } else {
        printf("not live: %s does not hold what was asked %g s after the write: %s\n",
               who.c_str(), wait_seconds, difference_words(outcome.last, outcome.asked).c_str());
    }
}

std::string outcome_json(const ServiceOutcome &outcome) {
    const ProcessState &state = *outcome.state;
    std::string text = "{\"pid\": " + std::to_string(state.pid) +
                       ", \"command\": " + json_string(state.command) + ", \"live_reload\": \"" +
                       live_reload_name(state.live_reload) + "\"";
    if (!following(outcome)) return text + ", \"waited\": false, \"live\": false}";
    text += std::string(", \"waited\": ") + (outcome.waited ? "true" : "false");
    text += std::string(", \"live\": ") +
            (!outcome.waited ? "null" : outcome.live ? "true" : "false");
    text += std::string(", \"reloaded\": ") +
            (!outcome.waited || !state.account ? "null" : outcome.reloaded ? "true" : "false");
    char milliseconds[32];
    snprintf(milliseconds, sizeof(milliseconds), "%.3f", outcome.after_write_ms);
    const bool timed = outcome.reloaded || (!state.account && outcome.live && !outcome.held_before);
    text += std::string(", \"after_write_ms\": ") + (timed ? milliseconds : "null");
    text += ", \"failure\": " + (outcome.failure.empty() ? std::string("null")
                                                          : json_string(outcome.failure));
    // Its flags when last read, and those of them that differ from what
    // was asked.
    text += ", \"flags\": " + json_flags(outcome.last, all_rows());
    text += ", \"differs\": " +
            json_flags(outcome.last, differing_rows(outcome.last, outcome.asked));
    return text + "}";
}

// The names a service's reload reads, in its registration order, from its
// account; hal then ryn, as the audio services register them, without one.
std::vector<std::string> reload_modules(const ProcessState &state) {
    return state.account ? registered_names(*state.account) : kReloadModules;
}

const char *mode_words(LogMode mode) {
    return mode == LogMode::kModuleWide ? "module-wide" : "per-file";
}

}  // namespace

int run_set(const CommandLine &command_line) {
    capture_only_faults();  // the reads' faults are all it shows of the library's lines
    if (command_line.operands.empty()) {
        return usage_error(command_line,
                           "nothing to set: give hal=module|files|on|off, ryn=..., all=on|off or "
                           "FILE=on|off");
    }
    std::vector<Setting> settings;
    for (const std::string &operand : command_line.operands) {
        std::string error;
        const std::optional<Setting> setting = parse_setting(operand, &error);
        if (!setting) return usage_error(command_line, error);
        settings.push_back(*setting);
    }
    double wait_seconds = kDefaultWaitSeconds;
    if (!command_line.wait.empty()) {
        if (command_line.no_wait) return usage_error(command_line, "--wait and --no-wait together");
        const std::optional<double> seconds = parse_wait(command_line.wait);
        if (!seconds) {
            return usage_error(command_line, "--wait takes a number of seconds above 0, at most " +
                                                 std::to_string(static_cast<int>(
                                                     kLongestWaitSeconds)));
        }
        wait_seconds = *seconds;
    }
    std::string scan_error;
    const ScanRequest request = scan_request(command_line, &scan_error);
    if (!scan_error.empty()) return usage_error(command_line, scan_error);
    const std::string &path = command_line.config;
    if (check_readable(path) != kExitSuccess) return kExitFileError;
    // Before the lock: looking at other processes takes up to the scan's
    // deadline, and another set must not wait for it.
    const ProcessScan scan = processes_reading(path, request);
    const std::vector<ProcessState> &readers = scan.processes;
    // A process that may read the file but could not be looked at may not
    // hold what was asked: the outcome cannot be called live.
    const bool not_looked_at = warn_processes_not_looked_at(command_line, scan);
    const bool not_following = warn_processes_not_following(path, readers) || not_looked_at;
    std::vector<FollowingService> services;
    for (const ProcessState &state : readers) {
        if (state.live_reload == LiveReload::kFollowing) {
            services.push_back({state.flags, reload_modules(state)});
        }
    }

    // Everything below works on the text read under the lock, so a second
    // set waits here and then edits what the first one wrote. A dry run
    // reads only, and needs no right to write.
    LockedFile file;
    const Access access = command_line.dry_run ? Access::kRead : Access::kReadWrite;
    if (const std::string error = lock_and_read(path, access, file); !error.empty()) {
        return file_error(path, error);
    }
    // The edit reads the text, and its result, with the library's reader;
    // the plan reads the result again from each service's live flags.
    const LiveTarget target = plan_live_target(file.text, settings, services);
    const EditResult &edit = target.edit;
    const ConfigReading &before = edit.read_before;
    if (before.status != 0) {
        return file_error(path, edit.error.empty() ? "the library's reader fails on it"
                                                   : edit.error);
    }
    print_warnings(before.warnings);
    if (!edit.error.empty()) {
        return file_error(path, "cannot edit it in place: " + edit.error +
                                    "; the file is unchanged (see 'morvanectl check')");
    }
    const ConfigReading &after = edit.read_after;
    if (after.status != 0) {
        return file_error(path, "cannot read the edited text; the file is unchanged");
    }

    std::vector<ServiceOutcome> outcomes;
    for (const ProcessState &state : readers) {
        ServiceOutcome outcome;
        outcome.state = &state;
        outcome.last = state.flags;
        if (state.account) outcome.reloads_seen = state.account->reloads;
        outcomes.push_back(outcome);
    }
    size_t next_asked = 0;
    std::string need_reload;  // the following services that do not hold it yet
    for (ServiceOutcome &outcome : outcomes) {
        if (!following(outcome)) continue;
        outcome.asked = target.asked[next_asked++];
        outcome.held_before = same_flags(outcome.state->flags, outcome.asked);
        if (!outcome.held_before) {
            need_reload += (need_reload.empty() ? "" : ", ") + process_words(*outcome.state);
        }
    }

    const std::string old_text = file.text;
    const bool text_changes = edit.text != old_text;
    const bool write = target.rewrite && !command_line.dry_run;
    Clock::time_point written_at;
    if (write) {
        written_at = Clock::now();
        const WriteResult written =
            text_changes ? replace_text(file, edit.text) : rewrite_same_text(file);
        if (written.error != 0) {
            return file_error(path, std::string("cannot write: ") + strerror(written.error) + "; " +
                                        state_words(written.state));
        }
    }
    // The services reload without the lock: a second set need not wait.
    file = LockedFile();

    const std::vector<std::string> changes = flag_changes(before.flags, after.flags);
    const std::string note = override_note(settings, edit.after, after.flags);
    if (!command_line.json) {
        if (!target.rewrite) {
            printf("%s: nothing to change; the file is not written\n", path.c_str());
        } else if (!text_changes) {
            const bool one = need_reload.find(',') == std::string::npos;
            printf("%s: the file already says so, but %s %s not hold it: the same text %s "
                   "written again so that %s reload%s\n",
                   path.c_str(), need_reload.c_str(), one ? "does" : "do",
                   command_line.dry_run ? "would be" : "is", one ? "it" : "they",
                   command_line.dry_run ? (one ? "s (dry run, nothing written)"
                                               : " (dry run, nothing written)")
                                        : (one ? "s" : ""));
        } else if (command_line.dry_run) {
            printf("%s would change (dry run, nothing written):\n", path.c_str());
            print_line_changes(stdout, old_text, edit.text, 1);
        } else {
            printf("%s changed in place:\n", path.c_str());
        }
        if (text_changes) {
            for (const Module module : kModules) {
                if (edit.before.mode[module] == edit.after.mode[module]) continue;
                printf("  %s: %s -> %s\n", module_name(module),
                       mode_words(edit.before.mode[module]), mode_words(edit.after.mode[module]));
            }
            for (const std::string &change : changes) printf("  %s\n", change.c_str());
            if (changes.empty()) printf("  no flag changed\n");
        }
        if (!note.empty()) printf("note: %s\n", note.c_str());
        fflush(stdout);
    }

    if (write && !command_line.no_wait) {
        wait_until_live(outcomes, written_at, std::chrono::duration<double>(wait_seconds));
    }
    bool all_live = !not_following;
    for (const ServiceOutcome &outcome : outcomes) {
        if (following(outcome) && outcome.waited) all_live = all_live && outcome.live;
    }

    if (command_line.json) {
        std::string modes;
        for (const Module module : kModules) {
            if (edit.before.mode[module] == edit.after.mode[module]) continue;
            modes += std::string(modes.empty() ? "" : ", ") + "{\"module\": \"" +
                     module_name(module) + "\", \"before\": \"" +
                     mode_words(edit.before.mode[module]) + "\", \"after\": \"" +
                     mode_words(edit.after.mode[module]) + "\"}";
        }
        std::string services_json;
        for (const ServiceOutcome &outcome : outcomes) {
            services_json += (services_json.empty() ? "" : ",\n    ") + outcome_json(outcome);
        }
        printf("{\"config\": %s, \"dry_run\": %s, \"written\": %s, \"text_changed\": %s,\n"
               " \"modes\": [%s],\n \"changes\": %s,\n \"flags\": %s,\n \"note\": %s,\n"
               " \"services\": [%s%s],\n \"live\": %s}\n",
               json_string(path).c_str(), command_line.dry_run ? "true" : "false",
               write ? "true" : "false", text_changes ? "true" : "false", modes.c_str(),
               json_flags(after.flags, differing_rows(before.flags, after.flags)).c_str(),
               json_flags(after.flags, all_rows()).c_str(),
               note.empty() ? "null" : json_string(note).c_str(),
               services_json.empty() ? "" : "\n    ", services_json.c_str(),
               write ? (all_live ? "true" : "false") : "null");
    } else if (write) {
        for (const ServiceOutcome &outcome : outcomes) print_outcome(outcome, wait_seconds);
    }
    return write && !all_live ? kExitNotLive : kExitSuccess;
}

}  // namespace morvanectl
