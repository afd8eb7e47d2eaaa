// SPDX-License-Identifier: Apache-2.0
// watch: runs the library for real on the file (registers "hal" and "ryn",
// starts it with morvane_init()), prints each reload's flag changes, and
// stops it with morvane_deinit() on SIGINT or SIGTERM.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvane_seams.h"
#include "morvane.h"
#include "tools/commands/commands.h"
#include "tools/core/errors.h"
#include "tools/commands/live_view.h"
#include "tools/process/process_inspect.h"
#include "tools/support/running_library.h"
#include "tools/config/config_edit.h"
#include "tools/config/config_file.h"
#include "tools/config/input_files.h"
#include "tools/support/examples_dir.h"
#include "tools/core/library_log.h"
#include "tools/config/locked_file.h"
#include "tools/core/output.h"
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

std::string now_text() { return clock_time(std::chrono::system_clock::now()); }

// What watch prints: lines for people, or with --json one JSON object a line
// for each event, its flags in the one shape (docs/json.md).
class WatchReport {
  public:
    explicit WatchReport(bool json) : json_(json) {}

    void started(const CommandLine &command_line, const Flags &flags, bool watched) {
        if (json_) {
            emit("{\"event\": \"started\", \"time\": " + json_string(now_text()) +
                 ", \"config\": " + json_string(command_line.config) +
                 ", \"dictionary\": " + json_string(command_line.dictionary) +
                 ", \"watching\": " + (watched ? "true" : "false") +
                 ", \"flags\": " + json_flags(flags, all_rows()) + "}");
            return;
        }
        printf("libmorvane started for hal and ryn\n  configuration  %s\n  dictionary     %s\n\n",
               command_line.config.c_str(), command_line.dictionary.c_str());
        print_compact_table(stdout, flags, "");
        if (!watched) {
            printf("\nwarning: the monitor holds no watch on the configuration; no reload will "
                   "follow\n");
        }
        printf("\nwatching the configuration for modifications; Ctrl-C stops.\n");
        fflush(stdout);
    }

    // A line the library logged that reports a fault; `when` is "" for
    // those of the start.
    void warning(const std::string &when, const std::string &text) {
        if (json_) {
            const std::string time = when.empty() ? now_text() : when;
            emit("{\"event\": \"warning\", \"time\": " + json_string(time) +
                 ", \"text\": " + json_string(text) + "}");
            return;
        }
        if (!when.empty()) printf("%s  ", when.c_str());
        printf("warning: %s\n", text.c_str());
    }

    void faults(const std::vector<LibraryLine> &lines, bool with_time) {
        for (const LibraryLine &line : lines) {
            if (is_fault(line)) warning(with_time ? clock_time(line.when) : "", line.text);
        }
    }

    void reloaded(const std::string &when, const Flags &before, const Flags &after) {
        if (json_) {
            emit("{\"event\": \"reload\", \"time\": " + json_string(when) +
                 ", \"changes\": " + changes_json(before, after) + "}");
            return;
        }
        const std::vector<std::string> changes = flag_changes(before, after);
        if (changes.empty()) printf("%s  reloaded, no flag changed\n", when.c_str());
        print_changes(when, changes);
        fflush(stdout);
    }

    void reload_failed(const std::string &when, const std::string &reason, const Flags &before,
                       const Flags &after) {
        const std::vector<std::string> changes = flag_changes(before, after);
        if (json_) {
            emit("{\"event\": \"reload_failed\", \"time\": " + json_string(when) +
                 ", \"reason\": " + json_string(reason) +
                 ", \"changes\": " + changes_json(before, after) + "}");
            return;
        }
        printf("%s  reload failed: %s; %s\n", when.c_str(), reason.c_str(),
               changes.empty() ? "the flags are kept"
                               : "the elements before the fault were applied:");
        print_changes(when, changes);
        fflush(stdout);
    }

    // The path names another file now; the library was started again on it.
    void replaced(const std::string &path, uint64_t inode, const std::string &problem,
                  const Flags &before, const Flags &after) {
        const std::string when = now_text();
        if (json_) {
            emit("{\"event\": \"replaced\", \"time\": " + json_string(when) +
                 ", \"inode\": " + std::to_string(inode) + ", \"problem\": " +
                 (problem.empty() ? "null" : json_string(problem)) +
                 ", \"changes\": " + changes_json(before, after) + "}");
            return;
        }
        printf("%s  %s was replaced (now inode %llu): read as a start reads it, and followed "
               "from now on; a running service does not follow it (see 'morvanectl status')\n",
               when.c_str(), path.c_str(), static_cast<unsigned long long>(inode));
        if (!problem.empty()) printf("%s  the new file gives nothing yet: %s\n", when.c_str(),
                                     problem.c_str());
        print_changes(when, flag_changes(before, after));
        fflush(stdout);
    }

    void gone(const std::string &path) {
        if (json_) {
            emit("{\"event\": \"deleted\", \"time\": " + json_string(now_text()) + "}");
            return;
        }
        printf("%s  %s was deleted or moved away: the flags are kept; waiting for a new file "
               "there\n",
               now_text().c_str(), path.c_str());
        fflush(stdout);
    }

    void cannot_follow(const std::string &reason) {
        if (json_) {
            emit("{\"event\": \"cannot_follow\", \"time\": " + json_string(now_text()) +
                 ", \"reason\": " + json_string(reason) + "}");
            return;
        }
        printf("%s  warning: %s\n", now_text().c_str(), reason.c_str());
        fflush(stdout);
    }

    void stopped() {
        if (json_) {
            emit("{\"event\": \"stopped\", \"time\": " + json_string(now_text()) + "}");
            return;
        }
        printf("library stopped\n");
    }

  private:
    static std::string changes_json(const Flags &before, const Flags &after) {
        std::vector<int> rows;
        for (int row = 0; row < kFileCount; ++row) {
            if ((before[row] == 1) != (after[row] == 1)) rows.push_back(row);
        }
        return json_flags(after, rows);
    }
    static void print_changes(const std::string &when, const std::vector<std::string> &changes) {
        for (const std::string &change : changes) printf("%s  %s\n", when.c_str(), change.c_str());
    }
    static void emit(const std::string &line) {
        printf("%s\n", line.c_str());
        fflush(stdout);
    }

    bool json_;
};

// The tool's own watch of the folder that holds the configuration, for the
// file's name: the library's monitor watches one inode, so a file moved onto
// the path, or deleted and created anew, goes unseen by it.
struct PathWatch {
    morvane::UniqueFd fd;
    std::string name;   // the file's name in its folder
    std::string error;  // why there is no watch, or ""
};

constexpr uint32_t kPathEvents = IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM |
                                 IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

PathWatch watch_path(const std::string &path) {
    PathWatch watch;
    const size_t slash = path.rfind('/');
    const std::string folder =
        slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    watch.name = slash == std::string::npos ? path : path.substr(slash + 1);
    watch.fd.reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!watch.fd || inotify_add_watch(watch.fd.get(), folder.c_str(), kPathEvents) < 0) {
        watch.error = "cannot follow " + path + " if it is replaced or deleted: cannot watch " +
                      folder + ": " + strerror(errno);
        watch.fd.reset();
    }
    return watch;
}

// What the folder's events say about the path: whether one named the file,
// whether the file there left it (deleted, or moved away), and whether the
// folder itself went away.
struct PathEvents {
    bool file = false;
    bool left = false;
    bool folder_gone = false;
};

PathEvents read_path_events(const PathWatch &watch) {
    PathEvents events;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t got = read(watch.fd.get(), buffer, sizeof(buffer));
        if (got <= 0) return events;
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
            const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
            if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
                events.folder_gone = true;
            }
            if (event->len > 0 && watch.name == event->name) {
                events.file = true;
                events.left = events.left || (event->mask & (IN_DELETE | IN_MOVED_FROM)) != 0;
            }
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
}

// The inode now at the path, if any.
std::optional<FileId> path_file(const std::string &path) {
    struct stat status;
    if (stat(path.c_str(), &status) != 0) return std::nullopt;
    return FileId{major(status.st_dev), minor(status.st_dev), status.st_ino};
}

// The inode the library's monitor watches, if any.
std::optional<FileId> watched_file() {
    const morvane::MonitorWatch watch = morvane::monitor_watch();
    if (!watch.watching) return std::nullopt;
    return FileId{major(static_cast<dev_t>(watch.device)), minor(static_cast<dev_t>(watch.device)),
                  watch.inode};
}

}  // namespace

int run_watch(const CommandLine &command_line) {
    if (!command_line.operands.empty()) {
        return usage_error(command_line, "unexpected argument '" + command_line.operands[0] + "'");
    }
    const std::string &path = command_line.config;
    // The monitor only ever watches the file that exists when it starts.
    std::string scan_error;
    const ScanRequest request = scan_request(command_line, &scan_error);
    if (!scan_error.empty()) return usage_error(command_line, scan_error);
    if (check_readable(path) != kExitSuccess) return kExitFileError;
    warn_processes_not_following(command_line, path, request);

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

    WatchReport report(command_line.json);
    // Before the library starts: a replacement from then on is seen.
    PathWatch path_watch = watch_path(path);
    register_both_modules();
    take_library_lines();
    morvane_init();
    const bool watched = wait_for_monitor_watch(std::chrono::seconds(5));
    report.faults(take_library_lines(), false);

    // Read before the header goes out: a modification made once it is
    // printed must count as new.
    uint64_t reloads_seen = morvane::last_reload().completed;
    Flags shown = library_flags();
    report.started(command_line, shown, watched);
    if (!path_watch.error.empty()) report.cannot_follow(path_watch.error);

    // Captured lines only wake the loop; what a reload did comes from the
    // library's record of it. A failed reload is held back for a moment: a
    // rewrite by truncation and write makes the monitor read an empty or cut
    // file, and the reload after it, which reads the whole document, then
    // replaces the failure.
    constexpr auto kHoldFailure = std::chrono::seconds(1);
    struct HeldFailure {
        std::string when;
        std::string reason;
        Flags before{};
        Flags after{};
        int32_t status = 0;
        Clock::time_point until;
    };
    std::optional<HeldFailure> held;
    std::vector<LibraryLine> pending;
    bool gone_told = false;  // the path's deletion was told, and no file has come since
    // The file whose modifications are reloaded: the monitor's, and once
    // the path names another file, that one, watched by the tool itself.
    std::optional<FileId> followed = watched_file();
    morvane::UniqueFd own_watch;
    pollfd events[4] = {{library_log_fd(), POLLIN, 0},
                        {signal_fd.get(), POLLIN, 0},
                        {path_watch.fd ? path_watch.fd.get() : -1, POLLIN, 0},
                        {-1, POLLIN, 0}};
    bool recheck = false;  // a reload may have ended after the record was read
    for (;;) {
        int timeout = recheck ? 0 : -1;
        if (held && !recheck) {
            timeout = static_cast<int>(std::max<int64_t>(
                0, std::chrono::duration_cast<std::chrono::milliseconds>(held->until - Clock::now())
                           .count() + 1));
        }
        const int ready = poll(events, 4, timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            fprintf(stderr, "morvanectl: poll failed: %s\n", strerror(errno));
            break;
        }
        if (held && (Clock::now() >= held->until || (events[1].revents & POLLIN))) {
            // A file that is whole again by now was rewritten after the failed
            // read, so a reload of it follows and tells the outcome: however
            // late that reload comes, the failure was only a rewrite's.
            if (!reload_failure_reason(path, held->status).empty()) {
                report.reload_failed(held->when, held->reason, held->before, held->after);
                shown = library_flags();
            }
            held.reset();
        }
        if (events[1].revents & POLLIN) break;

        if (events[3].revents & POLLIN) {
            // A modification of the new file: the library's own reload, as
            // its monitor runs it after a modification of its file (its
            // watch's end, IN_IGNORED, reloads nothing).
            alignas(inotify_event) char buffer[sizeof(inotify_event) * 16];
            bool modified = false;
            for (ssize_t got; (got = read(own_watch.get(), buffer, sizeof(buffer))) > 0;) {
                for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
                    const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
                    modified = modified || (event->mask & IN_MODIFY) != 0;
                    at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                }
            }
            if (modified) morvane::read_module();
        }
        if (events[2].revents & POLLIN) {
            const PathEvents happened = read_path_events(path_watch);
            if (happened.folder_gone) {
                report.cannot_follow("the folder of " + path +
                                     " was removed or moved: a new file there cannot be followed");
                path_watch.fd.reset();
                events[2].fd = -1;
            }
            // A file that left the path is not followed any more, even when
            // a new one there gets its inode number again.
            if (happened.left) followed.reset();
            const std::optional<FileId> now_at_path = path_file(path);
            if (happened.file && !now_at_path && !gone_told) {
                report.gone(path);
                gone_told = true;
            } else if (happened.file && now_at_path && !(followed && *followed == *now_at_path)) {
                gone_told = false;
                if (const std::string reason = unreadable_reason(path); !reason.empty()) {
                    report.cannot_follow("cannot follow the new file at " + path + ": " + reason);
                } else {
                    // The library's monitor keeps its watch of the old inode,
                    // as in a running service. A start call reads the new
                    // file from all flags off; then each modification of it
                    // gets the library's reload, through a watch of its own.
                    own_watch.reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
                    if (own_watch &&
                        inotify_add_watch(own_watch.get(), path.c_str(), IN_MODIFY) < 0) {
                        own_watch.reset();
                    }
                    events[3].fd = own_watch ? own_watch.get() : -1;
                    followed = path_file(path);
                    take_library_lines();
                    morvane_init();
                    report.faults(take_library_lines(), true);
                    const morvane::ReloadOutcome start = morvane::last_reload();
                    reloads_seen = start.completed;
                    held.reset();
                    pending.clear();
                    const Flags now = library_flags();
                    report.replaced(path, now_at_path->inode,
                                    reload_failure_reason(path, start.status), shown, now);
                    if (!own_watch) {
                        report.cannot_follow("cannot watch the new file at " + path + ": " +
                                             strerror(errno));
                    }
                    shown = now;
                }
            }
        }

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
        const std::string when = now_text();
        held.reset();
        if (reload.status != 0) {
            pending.clear();
            const std::string reason = reload_failure_reason(path, reload.status);
            // The file is whole again: it changed after the reload read it,
            // so another reload follows and tells the outcome.
            if (reason.empty()) continue;
            held = HeldFailure{when, reason, shown, library_flags(), reload.status,
                               Clock::now() + kHoldFailure};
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
            report.faults(pending, true);
        }
        pending.clear();
        const Flags now = library_flags();
        report.reloaded(when, shown, now);
        shown = now;
    }

    morvane_deinit();
    report.stopped();
    return kExitSuccess;
}

}  // namespace morvanectl
