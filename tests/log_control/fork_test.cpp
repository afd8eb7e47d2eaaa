// SPDX-License-Identifier: Apache-2.0
// fork() without exec while the monitor runs. A forked child has none of its
// parent's threads: its library is not started, its locks are free, its stop
// call touches nothing of its parent's, and its start call is a fresh start
// with a monitor of its own. Whatever the children do, the parent's monitor
// stays idle in poll and still reloads.
//
// Each case forks 100 children from a parent whose monitor watches the file,
// one after another; the parent waits for each child's end, bounded (a pipe
// whose write end only the child holds), and wants exit status 0. Then it
// measures its monitor thread's CPU time over one second and makes it reload.
#include <android/log.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "log_control/account.h"
#include "log_control/lifecycle.h"
#include "log_control/monitor_support.h"
#include "log_mask/mod_file_table.h"
#include "morvane.h"
#include "support/temp_dir.h"

#if defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define MORVANE_TEST_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define MORVANE_TEST_SANITIZER 1
#endif

#ifdef MORVANE_TEST_SANITIZER
#include <dlfcn.h>

// The sanitizers' runtimes do not follow a thread created in the child of a
// multi-threaded fork: ThreadSanitizer may take it for one of the parent's
// and end the child, and AddressSanitizer's allocator may have been locked
// by one of the parent's threads, so that the new thread's first allocation
// waits for ever (glibc's own allocator is locked across fork; theirs is
// not). Under them, a child's start is refused its thread, as a process out
// of threads would be: the start still reloads and reads the dictionary, and
// records that it tried to make a monitor of its own.
constexpr bool kChildMayCreateThreads = false;
std::atomic<bool> refuse_threads{false};

extern "C" int pthread_create(pthread_t *thread, const pthread_attr_t *attributes,
                              void *(*body)(void *), void *argument) {
    using Create = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
    static const auto forward = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    if (refuse_threads.load()) return EAGAIN;
    return forward(thread, attributes, body, argument);
}
#else
constexpr bool kChildMayCreateThreads = true;
std::atomic<bool> refuse_threads{false};
#endif

namespace morvane::test {
namespace {

constexpr int kChildren = 100;

// Child exit statuses of its own; a sanitizer's failure status is another
// value (ASan 1, TSan 66) and a crash is a signal.
constexpr int kNotForked = 40;        // its account does not say it is a fork
constexpr int kWakePipeKept = 41;     // it could still reach its parent's pipe
constexpr int kNoFreshMonitor = 42;   // its own start made no monitor that watches
constexpr int kStillStarted = 43;     // its stop left a monitor active
constexpr int kNoReload = 44;         // its start did not reload

// The tests' log capture keeps lines under a lock a parent's thread may hold
// at the fork; the library's lines go nowhere here, in parent and children.
void discard(const __android_logger_data * /*logger_data*/, const char * /*message*/) {}

class ForkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        __android_log_set_logger(discard);
        config_ = dir_.write("config.xml", padded(per_file_config({{1, true}})));
        use_files(config_, dir_.write("dictionary.xml", "<dravix/>"));
        std::string hal = "hal";
        register_for_dynamic_logging(hal.data());
        morvane_init();
        ASSERT_TRUE(wait_for_monitor_watch());
        parent_pipe_ = wake_fd.load();
        ASSERT_NE(parent_pipe_, -1);
        monitor_ = running_monitor();
    }
    void TearDown() override { morvane_deinit(); }

    // What every child finds before it calls the library: a fork's account
    // and no way into its parent's pipe, whose copy it has closed.
    int child_state() const {
        if (static_cast<MonitorState>(account_snapshot().monitor_state) != MonitorState::kForked) {
            return kNotForked;
        }
        if (wake_fd.load() != -1) return kWakePipeKept;
        if (fcntl(parent_pipe_, F_GETFD) != -1 || errno != EBADF) return kWakePipeKept;
        return 0;
    }

    // Forks the children one after another; each runs `body` and ends with
    // its result (or ends on its own inside it).
    void fork_children(const std::function<int()> &body) {
        for (int round = 0; round < kChildren; ++round) {
            int alive[2];  // the child holds the write end until its very end
            ASSERT_EQ(pipe2(alive, O_CLOEXEC), 0);
            fflush(nullptr);  // no buffered output twice
            const pid_t child = fork();
            ASSERT_NE(child, -1) << strerror(errno);
            if (child == 0) {
                close(alive[0]);
                _exit(body());
            }
            close(alive[1]);
            const ChildEnd end = wait_for_child_end(child, alive[0]);
            ASSERT_TRUE(end.reaped) << "child " << round;
            ASSERT_TRUE(end.in_time) << "child " << round << " did not end";
            ASSERT_TRUE(WIFEXITED(end.status))
                << "child " << round << " ended by signal " << WTERMSIG(end.status);
            ASSERT_EQ(WEXITSTATUS(end.status), 0) << "child " << round;
        }
    }

    // The parent's monitor is as it was: the same pipe, idle in poll (its
    // thread's CPU time over a second is near none; a monitor woken by a
    // byte it never reads spins at a whole core), and it still reloads.
    void expect_parent_unaffected() {
        EXPECT_EQ(wake_fd.load(), parent_pipe_);
        EXPECT_EQ(static_cast<MonitorState>(account_snapshot().monitor_state),
                  MonitorState::kRunning);
        EXPECT_TRUE(wait_until_monitor_waits());
        clockid_t clock;
        ASSERT_EQ(pthread_getcpuclockid(monitor_, &clock), 0);
        timespec before{}, after{};
        ASSERT_EQ(clock_gettime(clock, &before), 0);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        ASSERT_EQ(clock_gettime(clock, &after), 0);
        const auto used = std::chrono::seconds(after.tv_sec - before.tv_sec) +
                          std::chrono::nanoseconds(after.tv_nsec - before.tv_nsec);
        EXPECT_LT(used, std::chrono::milliseconds(100))
            << "the monitor used "
            << std::chrono::duration_cast<std::chrono::milliseconds>(used).count()
            << " ms of CPU in one second";

        const uint32_t reloads = account_snapshot().reloads;
        write_once(config_, padded(per_file_config({{1, true}, {3, true}})));
        EXPECT_TRUE(account_wait_until(
            [reloads](const Account &account) { return account.reloads > reloads; },
            std::chrono::seconds(10)));
        EXPECT_EQ(load_flag(hal_log_mask, 3), 1);
    }

    TempDir dir_;
    std::string config_;
    int parent_pipe_ = -1;
    pthread_t monitor_{};
};

TEST_F(ForkTest, ChildThatStopsTheLibraryTouchesNothingOfItsParents) {
    fork_children([this] {
        if (const int state = child_state(); state != 0) return state;
        morvane_deinit();
        // Once more: the second stop finds nothing to stop either.
        morvane_deinit();
        return monitor_active.load() ? kStillStarted : 0;
    });
    expect_parent_unaffected();
}

TEST_F(ForkTest, ChildStartsAFreshLibraryWhileItsParentReloads) {
    // The parent's monitor reloads without a pause while the children fork:
    // each fork waits for a reload in progress, and no child inherits the
    // reload's lock held.
    std::atomic<bool> writing{true};
    std::thread writer([this, &writing] {
        const std::string a = padded(per_file_config({{1, true}, {2, true}}));
        const std::string b = padded(per_file_config({{1, true}, {2, false}}));
        for (int write = 0; writing.load(); ++write) write_once(config_, write % 2 ? a : b);
    });
    fork_children([this] {
        if (const int state = child_state(); state != 0) return state;
        refuse_threads = !kChildMayCreateThreads;
        const uint32_t reloads = account_snapshot().reloads;
        morvane_init();
        // Its own reload (the file may be read in the middle of a parent's
        // write, so only that it ended is certain; its new monitor may have
        // reloaded since, for the parent's next write).
        const Account started = account_snapshot();
        if (started.reloads <= reloads) return kNoReload;
        if (kChildMayCreateThreads ? !wait_for_monitor_watch()
                                   : static_cast<MonitorState>(started.monitor_state) !=
                                         MonitorState::kNotCreated) {
            return kNoFreshMonitor;
        }
        morvane_deinit();
        return monitor_active.load() ? kStillStarted : 0;
    });
    writing = false;
    writer.join();
    expect_parent_unaffected();
}

TEST_F(ForkTest, ChildThatExitsWithTheStopAtExitTouchesNothingOfItsParents) {
    fork_children([this] {
        if (const int state = child_state(); state != 0) return state;
        atexit(morvane_deinit);
        exit(0);
        return 0;
    });
    expect_parent_unaffected();
}

}  // namespace
}  // namespace morvane::test
