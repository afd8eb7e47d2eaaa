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

// The library started in the tool's own process (morvane_init) and stopped
// (morvane_deinit) when the object goes, on every return path: no command
// leaves the monitor running into exit(), where it would log while static
// objects are destroyed and read a folder being removed. Declare it after
// what the monitor reads (the demo's folder), so that it stops first.
class StartedLibrary {
  public:
    StartedLibrary();
    ~StartedLibrary() { stop(); }
    StartedLibrary(const StartedLibrary &) = delete;
    StartedLibrary &operator=(const StartedLibrary &) = delete;

    // Stops the library now; the destructor then does nothing.
    void stop();

  private:
    bool running_ = true;
};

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
