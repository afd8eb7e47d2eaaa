// SPDX-License-Identifier: Apache-2.0
#include "tools/support/running_library.h"

#include "morvane_seams.h"
#include "morvane.h"
#include "tools/core/library_log.h"

namespace morvanectl {

StartedLibrary::StartedLibrary() { morvane_init(); }

void StartedLibrary::stop() {
    if (!running_) return;
    running_ = false;
    morvane_deinit();
}

// The flags as clients see them: each one loaded as a whole word, since the
// monitor may be storing them meanwhile.
Flags library_flags() {
    Flags flags;
    for (int row = 0; row < kFileCount; ++row) flags[row] = morvane::load_flag(hal_log_mask, row);
    return flags;
}

void register_both_modules() {
    char hal[] = "hal";
    char ryn[] = "ryn";
    register_for_dynamic_logging(hal);
    register_for_dynamic_logging(ryn);
}

// Whether the library's monitor holds its watch. It adds the watch shortly
// after morvane_init() returns; a modification made before that would go
// unseen. The start call has recorded its monitor as starting by then.
bool wait_for_monitor_watch(std::chrono::milliseconds timeout) {
    const std::optional<morvane::Account> set_up = morvane::account_wait_until(
        [](const morvane::Account &account) {
            return static_cast<morvane::MonitorState>(account.monitor_state) !=
                   morvane::MonitorState::kStarting;
        },
        timeout);
    return set_up && static_cast<morvane::WatchState>(set_up->watch_state) ==
                         morvane::WatchState::kWatching;
}

// Waits for the end of a reload, after the one numbered `after`, in which
// every module's read succeeded, that is one that read the whole rewritten
// file. False when the deadline passes first.
bool wait_for_complete_reload(uint64_t after, std::chrono::milliseconds timeout) {
    const bool reloaded = morvane::account_wait_until(
                              [after](const morvane::Account &account) {
                                  return account.reloads > after &&
                                         morvane::last_reload_status(account) == 0;
                              },
                              timeout)
                              .has_value();
    take_library_lines();  // the reloads' lines, which no one here reads
    return reloaded;
}

}  // namespace morvanectl
