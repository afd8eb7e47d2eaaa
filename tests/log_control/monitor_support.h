// SPDX-License-Identifier: Apache-2.0
// Helpers for tests that run the real monitor thread: bounded waits, a probe
// for "the monitor is blocked in poll", descriptor counts and single-write
// file changes.
#pragma once

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_control/lifecycle.h"
#include "support/log_capture.h"

namespace morvane {

// Lets a test take the wake pipe's lock, to stand where a stop call stands
// between its read of the descriptor and its write.
struct WakePipeProbe {
    static Mutex &lock(WakePipe &pipe) { return pipe.lock_; }
};

}  // namespace morvane

namespace morvane::test {

// The thread of the monitor that the last start call created.
pthread_t running_monitor();

inline constexpr const char kLifecycleTag[] = "morvane";

// Polls the condition until it holds or the timeout passes; false on timeout.
bool wait_until(const std::function<bool()> &condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Waits until the monitor the last start call created has passed its set-up,
// as the account records it; true when it then holds its watch.
bool wait_for_monitor_watch(std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Waits until a thread of this process other than the caller is blocked in
// poll. In these tests only the monitor polls, so once this returns true the
// monitor has handled every earlier event and will see the next one.
bool wait_until_monitor_waits(std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The descriptors this process has open.
std::set<int> open_descriptors();

// Their number.
int open_descriptor_count();

// Writes content over the start of an existing file with one write(2) and
// no truncation, so the file sees exactly one modification event. The file
// must not be longer than content (see padded()).
void write_once(const std::string &path, const std::string &content);

// The document followed by blanks up to `size` bytes, so documents of one
// test can replace each other with write_once.
std::string padded(const std::string &document, size_t size = 512);

// Installs a counting handler for SIGUSR1, without SA_RESTART, for its
// lifetime, so that a blocking call on the thread that takes the signal fails
// with EINTR.
class HandledSignal {
  public:
    HandledSignal();
    ~HandledSignal();
    HandledSignal(const HandledSignal &) = delete;
    HandledSignal &operator=(const HandledSignal &) = delete;

    // Sends the signal to the thread and waits until its handler has run.
    bool deliver_to(pthread_t thread);

  private:
    struct sigaction previous_ {};
};

// Lowers the soft limit of open descriptors for its lifetime. poll() refuses
// more entries than this limit, and no descriptor at or above it can be
// opened.
class DescriptorLimit {
  public:
    explicit DescriptorLimit(rlim_t soft_limit);
    ~DescriptorLimit();
    DescriptorLimit(const DescriptorLimit &) = delete;
    DescriptorLimit &operator=(const DescriptorLimit &) = delete;

  private:
    rlimit saved_ {};
};

// The lowest descriptor number that is free now.
int lowest_free_descriptor();

// A configuration that switches the "hal" module's files one by one: the
// flag at each index becomes 1 for true and 0 for false.
std::string per_file_config(const std::map<int, bool> &files);

// A configuration that switches the whole "hal" module on.
std::string module_wide_config();

// How a forked child ended. `alive_read_end` is the read end of a pipe whose
// write end only the child holds (close-on-exec, so it closes when the last
// thread of the child is gone); it is closed here. A child that has not
// ended within `timeout_ms` is killed, then reaped.
struct ChildEnd {
    bool in_time;  // ended within the time
    bool reaped;   // waitpid returned the child
    int status;    // its wait status
};
ChildEnd wait_for_child_end(pid_t child, int alive_read_end, int timeout_ms = 30'000);

// Checks that the reloads in the log never overlap: each one's first line
// ("read_module: parse hal log mask", so "hal" must be registered) is followed
// by its last ("read_module: exit") before the next one begins.
::testing::AssertionResult reloads_never_overlap(const LogCapture &log);

// The captured lines with the library's lifecycle tag, in order.
std::vector<LogLine> lifecycle_lines(const LogCapture &log);

// Their texts only.
std::vector<std::string> lifecycle_texts(const LogCapture &log);

// How many lines with the lifecycle tag have exactly this text.
size_t count_lifecycle_text(const LogCapture &log, const std::string &text);

}  // namespace morvane::test
