// SPDX-License-Identifier: Apache-2.0
// What watch and demo share when they run the library in the tool's own
// process: registering both modules, the flags as clients see them, and
// bounded waits for the monitor's watch and for a complete reload.
#pragma once

#include <stdint.h>

#include <chrono>

#include "tools/core/flags.h"

namespace morvanectl {

using Clock = std::chrono::steady_clock;

// The flags as clients see them, each loaded as a whole word.
Flags library_flags();

// Registers "hal" and "ryn", as both services would.
void register_both_modules();

// Whether the library's monitor holds its watch within the timeout.
bool wait_for_monitor_watch(std::chrono::milliseconds timeout);

// Waits for the end of a reload, after the one numbered `after`, in which
// every module's read succeeded. False when the deadline passes first.
bool wait_for_complete_reload(uint64_t after, std::chrono::milliseconds timeout);

}  // namespace morvanectl
