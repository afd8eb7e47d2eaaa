// SPDX-License-Identifier: Apache-2.0
// One table per state that the tool reports of a running service: the
// library's monitor and watch states (their values belong to the library's
// account, log_control/account.h), the tool's live-reload verdict and the
// diagnosis's causes. Each row holds the value, the word JSON and scripts
// see, the text people read, and for the causes the cause and fix each
// report is built from. Every printer and the docs' tables come from these
// rows (tests/tools/state_words_test.cpp checks the docs against them).
//
//   printf("%s\n", word_of(kMonitorStates, MonitorState::kRunning));  // "running"
#pragma once

#include <stddef.h>

#include "morvane_seams.h"

namespace morvanectl {

enum class LiveReload {
    kFollowing,  // the monitor watches the inode that is now at the path
    kLost,       // the monitor runs but watches no file, or another inode
    kOff,        // no monitor thread runs
};

// Why a service does or does not follow its file, in the order a service
// meets the causes: its monitor first, then the folder before the file, a
// mount before the inode under it, limits before a restart.
enum class Cause {
    kFollowing,
    kFollowingReadFailed,
    kUnreadable,
    kPolicyDenied,
    kMountedOver,
    kMovedAway,
    kMovedAwayReplaced,
    kRenamedOnto,
    kDeleted,
    kMissing,
    kFolderMissing,
    kCreatedAfterStart,
    kInotifyLimit,
    kDescriptorLimit,
    kNoWatch,
    kStarting,
    kNeverStarted,
    kStopped,
    kPollFailed,
    kSetUpFailed,
    kNotCreated,
};

template <typename Value>
struct StateWords {
    Value value;
    const char *word;  // JSON and scripts
    const char *text;  // what it means, for people and the docs
};

inline constexpr StateWords<morvane::MonitorState> kMonitorStates[] = {
    {morvane::MonitorState::kNeverStarted, "never_started", "no start call has created a monitor"},
    {morvane::MonitorState::kStarting, "starting", "created, not yet waiting"},
    {morvane::MonitorState::kRunning, "running", "set up and waiting for modifications"},
    {morvane::MonitorState::kStopped, "stopped",
     "ended by morvane_deinit (or started after one)"},
    {morvane::MonitorState::kPollFailed, "poll_failed", "ended after a failed poll"},
    {morvane::MonitorState::kSetUpFailed, "set_up_failed", "ended at once: no wake pipe"},
    {morvane::MonitorState::kNotCreated, "not_created", "its thread could not be created"},
    {morvane::MonitorState::kForked, "forked",
     "this process is a fork: the monitor is its parent's, none runs here"},
};

inline constexpr StateWords<morvane::WatchState> kWatchStates[] = {
    {morvane::WatchState::kNone, "none", "no monitor has tried to watch yet"},
    {morvane::WatchState::kWatching, "watching", "a watch on the file's inode"},
    {morvane::WatchState::kNotAdded, "not_added",
     "the monitor could not add it (errno says why: 2 no file)"},
    {morvane::WatchState::kIgnored, "ignored",
     "the kernel ended it: the file's last link went"},
    {morvane::WatchState::kRemoved, "removed", "the monitor removed it as it ended"},
    {morvane::WatchState::kNoInstance, "no_instance",
     "the monitor could not make its inotify instance (errno says why)"},
};

// The system limit a failed set-up step of the monitor met, as the library
// names it in its account, and the setting that raises it (a sysctl, or
// "" for the process's own descriptor limit, which its starter sets).
struct LimitWords {
    morvane::AccountLimit value;
    const char *word;
    const char *text;
    const char *setting;  // the sysctl in the initial user namespace
    const char *user_setting;  // ... and in any user namespace (/proc/sys/user)
};

inline constexpr LimitWords kAccountLimits[] = {
    {morvane::AccountLimit::kNone, "none", "no limit was met", "", ""},
    {morvane::AccountLimit::kProcessFiles, "process_files",
     "the process holds as many descriptors as its limit allows (RLIMIT_NOFILE)", "", ""},
    {morvane::AccountLimit::kSystemFiles, "system_files",
     "the system holds as many open files as it allows", "fs.file-max", ""},
    {morvane::AccountLimit::kInotifyInstances, "inotify_instances",
     "the service's user holds as many inotify instances as it may",
     "fs.inotify.max_user_instances", "user.max_inotify_instances"},
    {morvane::AccountLimit::kInotifyWatches, "inotify_watches",
     "the service's user holds as many inotify watches as it may",
     "fs.inotify.max_user_watches", "user.max_inotify_watches"},
};

inline constexpr StateWords<LiveReload> kLiveReloads[] = {
    {LiveReload::kFollowing, "following", "the monitor watches the inode now at the path"},
    {LiveReload::kLost, "lost", "the monitor runs, but no change at the path reaches it"},
    {LiveReload::kOff, "off", "no monitor runs in the process"},
};

// A cause's row: besides its word and text, the sentence of the cause and
// of its fix as status prints them, with {PLACES} the diagnosis fills in
// (docs/config-reload.md shows each).
struct CauseWords {
    Cause value;
    const char *word;
    const char *text;
};

inline constexpr CauseWords kCauses[] = {
    {Cause::kFollowing, "following", "the monitor watches the file at the path"},
    {Cause::kFollowingReadFailed, "following_read_failed",
     "watched, but the last reload failed (a malformed file)"},
    {Cause::kUnreadable, "unreadable",
     "owner and mode (of the file or a folder above it) do not let the service read it"},
    {Cause::kPolicyDenied, "policy_denied",
     "refused although owner and mode allow it: a security policy"},
    {Cause::kMountedOver, "mounted_over",
     "something is mounted over the path: the watched file is under it"},
    {Cause::kMovedAway, "moved_away", "the watched file was moved away from the path"},
    {Cause::kMovedAwayReplaced, "moved_away_replaced",
     "the watched file was moved away and another file is at the path"},
    {Cause::kRenamedOnto, "renamed_onto",
     "another file was renamed onto the path: the watch ended"},
    {Cause::kDeleted, "deleted", "the file was deleted: the watch ended"},
    {Cause::kMissing, "missing", "no file at the path when the service started, nor now"},
    {Cause::kFolderMissing, "folder_missing",
     "the file's folder did not exist when the service started"},
    {Cause::kCreatedAfterStart, "created_after_start",
     "the file was made after the service started: not watched"},
    {Cause::kInotifyLimit, "inotify_limit",
     "the monitor could not watch: an inotify limit of the service's user"},
    {Cause::kDescriptorLimit, "descriptor_limit",
     "the monitor could not watch or poll: the process's descriptor limit"},
    {Cause::kNoWatch, "no_watch", "the monitor runs but could not watch the file"},
    {Cause::kStarting, "starting", "the monitor is setting up"},
    {Cause::kNeverStarted, "never_started", "the service never started the library"},
    {Cause::kStopped, "stopped", "the service's own code stopped the library"},
    {Cause::kPollFailed, "poll_failed", "the monitor ended after a failed poll"},
    {Cause::kSetUpFailed, "set_up_failed", "the monitor ended at once: no wake pipe"},
    {Cause::kNotCreated, "not_created", "the monitor thread could not be created"},
};

// The row of a value; the tables are small and every value has a row.
template <typename Row, size_t N, typename Value>
constexpr const Row *row_of(const Row (&table)[N], Value value) {
    for (const Row &row : table) {
        if (row.value == value) return &row;
    }
    return nullptr;
}

// Its word, or "unknown" for a value no row has (a record from a newer
// library).
template <typename Row, size_t N, typename Value>
constexpr const char *word_of(const Row (&table)[N], Value value) {
    const Row *row = row_of(table, value);
    return row ? row->word : "unknown";
}

// Each table lists every value once, in the enum's order.
template <typename Row, size_t N>
constexpr bool in_enum_order(const Row (&table)[N]) {
    for (size_t at = 0; at < N; ++at) {
        if (static_cast<size_t>(table[at].value) != at) return false;
    }
    return true;
}
static_assert(in_enum_order(kMonitorStates) &&
                  sizeof(kMonitorStates) / sizeof(kMonitorStates[0]) ==
                      static_cast<size_t>(morvane::MonitorState::kForked) + 1,
              "each MonitorState has its row here, in order (and in docs/json.md)");
static_assert(in_enum_order(kWatchStates) &&
                  sizeof(kWatchStates) / sizeof(kWatchStates[0]) ==
                      static_cast<size_t>(morvane::WatchState::kNoInstance) + 1,
              "each WatchState has its row here, in order (and in docs/json.md)");
static_assert(in_enum_order(kAccountLimits) &&
                  sizeof(kAccountLimits) / sizeof(kAccountLimits[0]) ==
                      static_cast<size_t>(morvane::AccountLimit::kInotifyWatches) + 1,
              "each AccountLimit has its row here, in order (and in docs/json.md)");
static_assert(in_enum_order(kLiveReloads) && in_enum_order(kCauses) &&
                  sizeof(kCauses) / sizeof(kCauses[0]) ==
                      static_cast<size_t>(Cause::kNotCreated) + 1,
              "each Cause has its row here, in order (and in docs/json.md)");

}  // namespace morvanectl
