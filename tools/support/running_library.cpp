// SPDX-License-Identifier: Apache-2.0
#include "tools/support/running_library.h"

#include <poll.h>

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
// unseen.
bool wait_for_monitor_watch(std::chrono::milliseconds timeout) {
    return morvane::wait_for_monitor_set_up(timeout).watching;
}

// Waits for the end of a reload, after the one numbered `after`, in which
// every module's read succeeded, that is one that read the whole rewritten
// file. False when the deadline passes first.
bool wait_for_complete_reload(uint64_t after, std::chrono::milliseconds timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
        take_library_lines();  // a reload logs lines: they only wake this wait
        const morvane::ReloadOutcome reload = morvane::last_reload();
        if (reload.completed > after && reload.status == 0) return true;
        const auto remaining =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (remaining.count() <= 0) return false;
        pollfd wake{library_log_fd(), POLLIN, 0};
        poll(&wake, 1, static_cast<int>(remaining.count()) + 1);
    }
}

}  // namespace morvanectl
