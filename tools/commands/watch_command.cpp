// watch: runs the library for real on the file (registers "hal" and "ryn",
// starts it with morvane_init()), prints each reload's flag changes, and
// stops it with morvane_deinit() on SIGINT or SIGTERM.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "log_control/file_paths.h"
#include "log_control/handles.h"
#include "log_control/lifecycle.h"
#include "log_control/monitor_watch.h"
#include "log_control/system_log.h"
#include "log_mask/mod_file_table.h"
#include "morvane.h"
#include "tools/commands/commands.h"
#include "tools/support/errors.h"
#include "tools/process/live_view.h"
#include "tools/support/running_library.h"
#include "tools/config/config_edit.h"
#include "tools/config/config_file.h"
#include "tools/config/input_files.h"
#include "tools/support/examples_dir.h"
#include "tools/config/library_log.h"
#include "tools/config/locked_file.h"
#include "tools/support/output.h"
#include "tools/config/settings.h"

namespace morvanectl {
namespace {

// Why the file in force cannot be read now, as set and check say it
// ("line 3, column 5: mismatched tag"); "" when it can be read whole.
std::string reload_failure_reason(const std::string &path, int32_t status) {
    if (const std::string reason = unreadable_reason(path); !reason.empty()) {
        return "cannot read " + path + ": " + reason;
    }
    if (const std::string fault = xml_fault(path); !fault.empty()) {
        return path + " is not a well-formed XML document: " + fault;
    }
    if (status == -ENOMEM) return "the library ran out of memory while reading " + path;
    return "";
}

void print_faults(const std::vector<LibraryLine> &lines, bool with_time) {
    for (const LibraryLine &line : lines) {
        if (!is_fault(line)) continue;
        if (with_time) printf("%s  ", clock_time(line.when).c_str());
        printf("warning: %s\n", line.text.c_str());
    }
}

}  // namespace

int run_watch(const CommandLine &command_line) {
    if (!command_line.operands.empty()) {
        return usage_error(command_line, "unexpected argument '" + command_line.operands[0] + "'");
    }
    // The monitor only ever watches the file that exists when it starts.
    if (check_readable(command_line.config) != kExitSuccess) return kExitFileError;
    warn_processes_not_following(command_line.config);

    // Blocked before the monitor thread exists, so that it inherits the mask:
    // a signal handled on that thread would make its poll fail and end it for
    // good. The signals are taken here through a descriptor instead.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    morvane::UniqueFd signal_fd(signalfd(-1, &stop_signals, SFD_CLOEXEC));
    if (!signal_fd) {
        fprintf(stderr, "morvanectl: cannot take signals: %s\n", strerror(errno));
        return kExitFileError;
    }

    register_both_modules();
    take_library_lines();
    morvane_init();
    const bool watched = wait_for_monitor_watch(std::chrono::seconds(5));
    print_faults(take_library_lines(), false);

    // Read before the header goes out: a modification made once it is
    // printed must count as new.
    uint64_t reloads_seen = morvane::last_reload().completed;
    Flags shown = library_flags();
    printf("libmorvane started for hal and ryn\n  configuration  %s\n  dictionary     %s\n\n",
           command_line.config.c_str(), command_line.dictionary.c_str());
    print_compact_table(stdout, shown, "");
    if (!watched) {
        printf(
            "\nwarning: the monitor holds no watch on the configuration; no reload will follow\n");
    }
    printf("\nwatching the configuration for modifications; Ctrl-C stops.\n");
    fflush(stdout);

    // Captured lines only wake the loop; what a reload did comes from the
    // library's record of it. A failed reload is held back for a moment: a
    // rewrite by truncation and write makes the monitor read an empty or cut
    // file, and the reload after it, which reads the whole document, then
    // replaces the failure.
    constexpr auto kHoldFailure = std::chrono::seconds(1);
    std::vector<LibraryLine> pending;
    std::string held_failure;  // "" or the line of a failed reload not shown yet
    int32_t held_status = 0;   // that reload's status
    Clock::time_point held_until;
    pollfd events[2] = {{library_log_fd(), POLLIN, 0}, {signal_fd.get(), POLLIN, 0}};
    bool recheck = false;  // a reload may have ended after the record was read
    for (;;) {
        int timeout = recheck ? 0 : -1;
        if (!held_failure.empty() && !recheck) {
            timeout = static_cast<int>(std::max<int64_t>(
                0, std::chrono::duration_cast<std::chrono::milliseconds>(held_until - Clock::now())
                           .count() + 1));
        }
        const int ready = poll(events, 2, timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            fprintf(stderr, "morvanectl: poll failed: %s\n", strerror(errno));
            break;
        }
        if (!held_failure.empty() && (Clock::now() >= held_until || (events[1].revents & POLLIN))) {
            // A file that is whole again by now was rewritten after the failed
            // read, so a reload of it follows and tells the outcome: however
            // late that reload comes, the failure was only a rewrite's.
            if (!reload_failure_reason(command_line.config, held_status).empty()) {
                printf("%s", held_failure.c_str());
                shown = library_flags();
                fflush(stdout);
            }
            held_failure.clear();
        }
        if (events[1].revents & POLLIN) break;
        // The record first, then the lines: every line of the reloads it
        // counts has been captured by then.
        const morvane::ReloadOutcome reload = morvane::last_reload();
        for (LibraryLine &line : take_library_lines()) {
            if (is_fault(line)) pending.push_back(std::move(line));
        }
        // The lines taken may include the wake-up of a reload that ended
        // after the record was read: look again without waiting.
        recheck = morvane::last_reload().completed != reload.completed;
        if (reload.completed == reloads_seen) continue;
        const bool one_reload = reload.completed == reloads_seen + 1;
        reloads_seen = reload.completed;
        const std::string when = clock_time(std::chrono::system_clock::now());
        held_failure.clear();
        if (reload.status != 0) {
            pending.clear();
            const std::string reason = reload_failure_reason(command_line.config, reload.status);
            // The file is whole again: it changed after the reload read it,
            // so another reload follows and tells the outcome.
            if (reason.empty()) continue;
            const std::vector<std::string> changes = flag_changes(shown, library_flags());
            held_failure = when + "  reload failed: " + reason + "; " +
                           (changes.empty() ? "the flags are kept\n"
                                            : "the elements before the fault were applied:\n");
            for (const std::string &change : changes) held_failure += when + "  " + change + "\n";
            held_status = reload.status;
            held_until = Clock::now() + kHoldFailure;
            continue;
        }
        // The reader's fault lines belong to this reload only when it is the
        // one reload since the last pass; lines of a failed read are early
        // lines of the next reload, which reports itself.
        if (one_reload) {
            std::erase_if(pending, [](const LibraryLine &line) {
                return (line.tag == morvane::kTagLifecycle && line.priority == morvane::kLogError) ||
                       (line.tag == morvane::kTagLogXml && line.priority < morvane::kLogWarn);
            });
            print_faults(pending, true);
        }
        pending.clear();
        const Flags now = library_flags();
        const std::vector<std::string> changes = flag_changes(shown, now);
        if (changes.empty()) printf("%s  reloaded, no flag changed\n", when.c_str());
        for (const std::string &change : changes) printf("%s  %s\n", when.c_str(), change.c_str());
        shown = now;
        fflush(stdout);
    }

    morvane_deinit();
    printf("library stopped\n");
    return kExitSuccess;
}

}  // namespace morvanectl
