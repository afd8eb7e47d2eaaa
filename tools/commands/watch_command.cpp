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
#include "tools/core/json_writer.h"
#include "tools/core/output.h"
#include "tools/core/print.h"
#include "tools/core/text_width.h"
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
            emit("started", now_text(), [&](JsonWriter &json) {
                json.string_member("config", command_line.config);
                json.string_member("dictionary", command_line.dictionary);
                json.bool_member("watching", watched);
                write_json_flags(json.member("flags"), flags, all_rows());
            });
            return;
        }
        print_out("libmorvane started for hal and ryn\n");
        print_wrapped(stdout, "  configuration  ", "    ", command_line.config);
        print_wrapped(stdout, "  dictionary     ", "    ", command_line.dictionary);
        print_out("\n");
        print_compact_table(stdout, flags, "");
        if (!watched) {
            print_out("\nwarning: the monitor holds no watch on the configuration; no reload will "
                   "follow\n");
        }
        print_out("\nwatching the configuration for modifications; Ctrl-C stops.\n");
        fflush(stdout);
    }

    // A line the library logged that reports a fault; `when` is "" for
    // those of the start.
    void warning(const std::string &when, const std::string &text) {
        if (json_) {
            const std::string time = when.empty() ? now_text() : when;
            emit("warning", time, [&](JsonWriter &json) { json.string_member("text", text); });
            return;
        }
        print_wrapped(stdout, (when.empty() ? "" : when + "  ") + "warning: ", "    ", text);
    }

    void faults(const std::vector<LibraryLine> &lines, bool with_time) {
        for (const LibraryLine &line : lines) {
            if (is_fault(line)) warning(with_time ? clock_time(line.when) : "", line.text);
        }
    }

    void reloaded(const std::string &when, const Flags &before, const Flags &after) {
        if (json_) {
            emit("reload", when, [&](JsonWriter &json) { write_changes(json, before, after); });
            return;
        }
        const std::vector<std::string> changes = flag_changes(before, after);
        if (changes.empty()) print_out("%s  reloaded, no flag changed\n", when.c_str());
        print_changes(when, changes);
        fflush(stdout);
    }

    void reload_failed(const std::string &when, const std::string &reason, const Flags &before,
                       const Flags &after) {
        const std::vector<std::string> changes = flag_changes(before, after);
        if (json_) {
            emit("reload_failed", when, [&](JsonWriter &json) {
                json.string_member("reason", reason);
                write_changes(json, before, after);
            });
            return;
        }
        print_wrapped(stdout, when + "  ", "    ",
                      "reload failed: " + reason + "; " +
                          (changes.empty() ? "the flags are kept"
                                           : "the elements before the fault were applied:"));
        print_changes(when, changes);
        fflush(stdout);
    }

    // The path names another file now; the library was started again on it.
    void replaced(const std::string &path, uint64_t inode, const std::string &problem,
                  const Flags &before, const Flags &after) {
        const std::string when = now_text();
        if (json_) {
            emit("replaced", when, [&](JsonWriter &json) {
                json.number_member("inode", inode);
                json.string_or_null_member("problem", problem.empty() ? nullptr : problem.c_str());
                write_changes(json, before, after);
            });
            return;
        }
        print_wrapped(stdout, when + "  ", "    ",
                      "replaced: running services no longer follow " + path + " (now inode " +
                          std::to_string(inode) + "); watch reads it as a start reads it and "
                          "follows it from now on (see 'morvanectl status')");
        if (!problem.empty()) {
            print_wrapped(stdout, when + "  ", "    ", "the new file gives nothing yet: " + problem);
        }
        print_changes(when, flag_changes(before, after));
        fflush(stdout);
    }

    // The followed file left the path, and lives on elsewhere: its watch
    // still sees it, but each reload reads the path.
    void moved_away(const std::string &path) {
        if (json_) {
            emit("moved_away", now_text(), [](JsonWriter &) {});
            return;
        }
        print_wrapped(stdout, now_text() + "  ", "    ",
                      "moved away: " + path + " is gone, but its file lives on elsewhere and is "
                      "still watched; the flags are kept until it is back (mv keeps it) or "
                      "another file is there");
        fflush(stdout);
    }

    // The followed file is at the path again: the same inode, its watch
    // never ended.
    void moved_back(const std::string &path, uint64_t inode) {
        if (json_) {
            emit("moved_back", now_text(),
                 [&](JsonWriter &json) { json.number_member("inode", inode); });
            return;
        }
        print_wrapped(stdout, now_text() + "  ", "    ",
                      "moved back: followed (" + path + " is inode " + std::to_string(inode) +
                          " again, whose watch never ended)");
        fflush(stdout);
    }

    // The folder went away; `waiting` when its own folder is watched for
    // it to come back.
    void folder_gone(const std::string &folder, bool waiting) {
        if (json_) {
            emit("folder_gone", now_text(),
                 [&](JsonWriter &json) { json.string_member("folder", folder); });
            return;
        }
        print_wrapped(stdout, now_text() + "  ", "    ",
                      "folder gone: " + folder + " was removed or moved; the flags are kept" +
                          (waiting ? "; waiting for it to be made again" : ""));
        fflush(stdout);
    }

    void folder_back(const std::string &folder) {
        if (json_) {
            emit("folder_back", now_text(),
                 [&](JsonWriter &json) { json.string_member("folder", folder); });
            return;
        }
        print_wrapped(stdout, now_text() + "  ", "    ",
                      "folder back: " + folder + " is there again; its file is followed when it "
                      "comes");
        fflush(stdout);
    }

    void gone(const std::string &path) {
        if (json_) {
            emit("deleted", now_text(), [](JsonWriter &) {});
            return;
        }
        print_wrapped(stdout, now_text() + "  ", "    ",
                      "deleted: there is no file at " + path +
                          " any more; the flags are kept; waiting for a new file there");
        fflush(stdout);
    }

    void cannot_follow(const std::string &reason) {
        if (json_) {
            emit("cannot_follow", now_text(),
                 [&](JsonWriter &json) { json.string_member("reason", reason); });
            return;
        }
        print_wrapped(stdout, now_text() + "  warning: ", "    ", reason);
        fflush(stdout);
    }

    void stopped() {
        if (json_) {
            emit("stopped", now_text(), [](JsonWriter &) {});
            return;
        }
        print_out("library stopped\n");
    }

  private:
    // The rows whose flag the event changed, as they are after it.
    static void write_changes(JsonWriter &json, const Flags &before, const Flags &after) {
        std::vector<int> rows;
        for (int row = 0; row < kFileCount; ++row) {
            if ((before[row] == 1) != (after[row] == 1)) rows.push_back(row);
        }
        write_json_flags(json.member("changes"), after, rows);
    }
    static void print_changes(const std::string &when, const std::vector<std::string> &changes) {
        for (const std::string &change : changes) print_wrapped(stdout, when + "  ", "    ", change);
    }
    // One event, one JSON object on a line: its name, its time, and the
    // members `fill` adds.
    template <typename Fill>
    static void emit(const char *event, const std::string &when, Fill fill) {
        JsonWriter json;
        json.begin_object();
        json.string_member("event", event);
        json.string_member("time", when);
        fill(json);
        json.end_object();
        print_json(json);
        fflush(stdout);
    }

    bool json_;
};

// The tool's own watches, for what the library's monitor does not see: the
// folder that holds the file (a file moved onto the path, or deleted and
// made anew), the folder above it while that folder is gone, and the file
// at the path once it is another than the monitor's.
constexpr uint32_t kFolderEvents = IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM |
                                   IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr uint32_t kParentEvents = IN_CREATE | IN_MOVED_TO | IN_ONLYDIR;

std::string folder_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// An inotify instance with one watch; empty with errno when it cannot be.
morvane::UniqueFd watch_one(const std::string &path, uint32_t events) {
    morvane::UniqueFd fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (fd && inotify_add_watch(fd.get(), path.c_str(), events) < 0) fd.reset();
    return fd;
}

// What a watch's events say: whether one named `name` (and whether it left
// the folder), whether the watched thing itself went away, and whether the
// file was modified.
struct Happened {
    bool named = false;
    bool left = false;
    bool deleted = false;  // its name was unlinked (IN_DELETE), not moved
    bool gone = false;
    bool modified = false;
};

Happened read_events(int fd, const std::string &name) {
    Happened happened;
    alignas(inotify_event) char buffer[4096];
    for (ssize_t got; (got = read(fd, buffer, sizeof(buffer))) > 0;) {
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
            const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
            happened.gone = happened.gone || (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF |
                                                             IN_IGNORED)) != 0;
            happened.modified = happened.modified || (event->mask & IN_MODIFY) != 0;
            if (event->len > 0 && name == event->name) {
                happened.named = true;
                happened.left = happened.left || (event->mask & (IN_DELETE | IN_MOVED_FROM)) != 0;
                happened.deleted = happened.deleted || (event->mask & IN_DELETE) != 0;
            }
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    return happened;
}

// The inode now at the path, if any.
std::optional<FileId> path_file(const std::string &path) {
    struct stat status;
    if (stat(path.c_str(), &status) != 0) return std::nullopt;
    return FileId{major(status.st_dev), minor(status.st_dev), status.st_ino};
}

// The inode the library's monitor watches, from its account, while the
// watch lasts: a watch holds its inode, so no other file can have it then.
std::optional<FileId> monitor_file() {
    const morvane::Account account = morvane::account_snapshot();
    if (static_cast<morvane::WatchState>(account.watch_state) != morvane::WatchState::kWatching) {
        return std::nullopt;
    }
    return FileId{account.watch_device_major, account.watch_device_minor,
                  morvane::watch_inode(account)};
}

// A reload's failure waits a moment: a rewrite by truncation and write makes
// the monitor read an empty or cut file, and the reload after it, which reads
// the whole document, then replaces the failure.
constexpr auto kHoldFailure = std::chrono::seconds(1);
struct HeldFailure {
    std::string when;
    std::string reason;
    Flags before{};
    Flags after{};
    int32_t status = 0;
    Clock::time_point until;
};

// Everything one watch follows, and its report. Poll slots: the library's
// lines, the stop signals, the folder (or, while it is gone, the folder
// above it), and the file watched by the tool itself once the path names
// another file than the monitor's.
struct Watcher {
    enum Slot { kLines, kSignals, kFolder, kOwnFile, kSlots };

    const std::string path;
    WatchReport report;
    morvane::UniqueFd signals;
    morvane::UniqueFd folder;      // kFolderEvents on folder_of(path), or kParentEvents above it
    bool folder_missing = false;   // `folder` watches the folder above, for it to come back
    morvane::UniqueFd own_file;    // IN_MODIFY on the file at the path, when it is not the monitor's
    std::optional<FileId> followed;  // the file whose modifications are reloaded
    bool away = false;             // the followed file left the path
    bool gone_told = false;        // the path's deletion was told, and no file came since
    uint64_t reloads_seen = 0;
    Flags shown{};
    std::optional<HeldFailure> held;
    std::vector<LibraryLine> pending;
    bool recheck = false;          // a reload may have ended after the record was read
    pollfd slots[kSlots]{};

    Watcher(const std::string &config, bool json) : path(config), report(json) {}

    void refresh_slots() {
        slots[kLines] = {library_log_fd(), POLLIN, 0};
        slots[kSignals] = {signals.get(), POLLIN, 0};
        slots[kFolder] = {folder ? folder.get() : -1, POLLIN, 0};
        slots[kOwnFile] = {own_file ? own_file.get() : -1, POLLIN, 0};
    }

    int timeout() const {
        if (recheck) return 0;
        if (!held) return -1;
        return static_cast<int>(std::max<int64_t>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(held->until - Clock::now())
                       .count() + 1));
    }

    // A held failure is told once its moment has passed, unless the file is
    // whole again by now: then a reload of it follows and tells the outcome.
    void release_held(bool stopping) {
        if (!held || (!stopping && Clock::now() < held->until)) return;
        if (!reload_failure_reason(path, held->status).empty()) {
            report.reload_failed(held->when, held->reason, held->before, held->after);
            shown = library_flags();
        }
        held.reset();
    }

    // The library started again on the file now at the path, as a start
    // reads it; its modifications reach the library's reload through the
    // tool's own watch.
    void follow_new_file(const FileId &now) {
        if (const std::string reason = unreadable_reason(path); !reason.empty()) {
            report.cannot_follow("cannot follow the new file at " + path + ": " + reason);
            return;
        }
        own_file = watch_one(path, IN_MODIFY);
        const int watch_error = errno;
        followed = path_file(path);
        away = false;
        take_library_lines();
        morvane_init();
        report.faults(take_library_lines(), true);
        const morvane::Account started = morvane::account_snapshot();
        reloads_seen = started.reloads;
        held.reset();
        pending.clear();
        const Flags flags = library_flags();
        report.replaced(path, now.inode,
                        reload_failure_reason(path, morvane::last_reload_status(started)), shown,
                        flags);
        if (!own_file) {
            report.cannot_follow("cannot watch the new file at " + path + ": " +
                                 strerror(watch_error));
        }
        shown = flags;
    }

    // What the folder's events mean for the followed file.
    void path_changed(const Happened &happened) {
        if (happened.left) away = true;
        // An unlinked file never comes back: a file at the path later is
        // another, even with the same inode number.
        if (happened.deleted) followed.reset();
        const std::optional<FileId> now = path_file(path);
        if (!happened.named) return;
        if (!now) {
            if (gone_told) return;
            gone_told = true;
            if (followed && (followed == monitor_file() || own_file)) {
                report.moved_away(path);
            } else {
                report.gone(path);
            }
            return;
        }
        gone_told = false;
        if (followed && *followed == *now) {
            // The same inode, back at the path: its watch never ended.
            if (away && (followed == monitor_file() || own_file)) report.moved_back(path, now->inode);
            away = false;
            return;
        }
        follow_new_file(*now);
    }

    // The folder went away: watch the folder above for it to come back, or
    // say that nothing can be followed any more. False then.
    bool folder_went() {
        folder = watch_one(folder_of(folder_of(path)), kParentEvents);
        folder_missing = true;
        report.folder_gone(folder_of(path), static_cast<bool>(folder));
        if (!folder) {
            report.cannot_follow("cannot follow " + path + " any more: its folder is gone and " +
                                 folder_of(folder_of(path)) + " cannot be watched: " +
                                 strerror(errno));
        }
        return static_cast<bool>(folder);
    }

    // The folder is back: watch it again, and follow its file if it came
    // along.
    bool folder_came() {
        folder = watch_one(folder_of(path), kFolderEvents);
        if (!folder) return folder_went();
        folder_missing = false;
        report.folder_back(folder_of(path));
        if (const std::optional<FileId> now = path_file(path)) {
            gone_told = false;
            if (!(followed && *followed == *now)) {
                follow_new_file(*now);
            } else if (followed == monitor_file() || own_file) {
                report.moved_back(path, now->inode);
                away = false;
            }
        }
        return true;
    }

    // The events of the tool's own watches; false when watch cannot go on.
    bool take_events() {
        if (slots[kOwnFile].revents & POLLIN) {
            // A modification of the new file: the library's own reload, as its
            // monitor runs it (the watch's end, IN_IGNORED, reloads nothing).
            const Happened happened = read_events(own_file.get(), "");
            if (happened.modified) morvane::read_module();
            // Its last link went: nothing holds that inode any more.
            if (happened.gone) own_file.reset();
        }
        if ((slots[kFolder].revents & POLLIN) == 0) return true;
        if (folder_missing) {
            const Happened above = read_events(folder.get(), name_of(folder_of(path)));
            if (above.gone) return folder_went();
            return above.named ? folder_came() : true;
        }
        const Happened happened = read_events(folder.get(), name_of(path));
        path_changed(happened);
        return happened.gone ? folder_went() : true;
    }

    // The reloads the library finished since the last look. The record
    // first, then the lines: every line of the reloads it counts has been
    // captured by then.
    void take_reloads() {
        const morvane::Account account = morvane::account_snapshot();
        const int32_t status = morvane::last_reload_status(account);
        for (LibraryLine &line : take_library_lines()) {
            if (is_fault(line)) pending.push_back(std::move(line));
        }
        // The lines taken may include the wake-up of a reload that ended
        // after the record was read: look again without waiting.
        recheck = morvane::account_snapshot().reloads != account.reloads;
        if (account.reloads == reloads_seen) return;
        const bool one_reload = account.reloads == reloads_seen + 1;
        reloads_seen = account.reloads;
        const std::string when = now_text();
        held.reset();
        if (status != 0) {
            pending.clear();
            // The file is whole again: it changed after the reload read it,
            // so another reload follows and tells the outcome.
            if (const std::string reason = reload_failure_reason(path, status); !reason.empty()) {
                held = HeldFailure{when, reason, shown, library_flags(), status,
                                   Clock::now() + kHoldFailure};
            }
            return;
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
};

// Blocks SIGINT and SIGTERM before the monitor thread exists, so that it
// inherits the mask: a signal handled on that thread would make its poll
// fail and end it for good. They are taken through a descriptor instead.
morvane::UniqueFd stop_signals() {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    return morvane::UniqueFd(signalfd(-1, &stop, SFD_CLOEXEC));
}

}  // namespace

int run_watch(const CommandLine &command_line) {
    if (!command_line.operands.empty()) {
        return usage_error(command_line, "unexpected argument '" + command_line.operands[0] + "'");
    }
    const std::string &path = command_line.config;
    std::string scan_error;
    const ScanRequest request = scan_request(command_line, &scan_error);
    if (!scan_error.empty()) return usage_error(command_line, scan_error);
    // The monitor only ever watches the file that exists when it starts.
    if (check_readable(path) != kExitSuccess) return kExitFileError;
    warn_processes_not_following(command_line, path, request);
    Watcher watcher(path, command_line.json);
    watcher.signals = stop_signals();
    if (!watcher.signals) {
        print_err("morvanectl: cannot take signals: %s\n", strerror(errno));
        return kExitFileError;
    }
    // Before the library starts: a replacement from then on is seen.
    watcher.folder = watch_one(folder_of(path), kFolderEvents);
    const int folder_error = errno;
    register_both_modules();
    take_library_lines();
    StartedLibrary library;  // stopped on every return
    const bool watched = wait_for_monitor_watch(std::chrono::seconds(5));
    watcher.report.faults(take_library_lines(), false);
    // Read before the header goes out: a modification made once it is
    // printed must count as new.
    watcher.reloads_seen = morvane::account_snapshot().reloads;
    watcher.shown = library_flags();
    watcher.followed = monitor_file();
    watcher.report.started(command_line, watcher.shown, watched);
    int status = kExitSuccess;
    if (!watcher.folder) {
        watcher.report.cannot_follow("cannot follow " + path + " if it is replaced or deleted: "
                                     "cannot watch " + folder_of(path) + ": " +
                                     strerror(folder_error));
    }
    for (;;) {
        watcher.refresh_slots();
        if (poll(watcher.slots, Watcher::kSlots, watcher.timeout()) < 0) {
            if (errno == EINTR) continue;
            print_err("morvanectl: poll failed: %s\n", strerror(errno));
            status = kExitFileError;
            break;
        }
        const bool stopping = (watcher.slots[Watcher::kSignals].revents & POLLIN) != 0;
        watcher.release_held(stopping);
        if (stopping) break;
        if (!watcher.take_events()) {
            status = kExitFileError;
            break;
        }
        watcher.take_reloads();
    }
    library.stop();
    watcher.report.stopped();
    return status;
}

}  // namespace morvanectl
