// SPDX-License-Identifier: Apache-2.0
// exit() while the monitor runs. Audio services never call morvane_deinit:
// the process ends with exit(), which destroys static objects while the
// monitor thread may still be reloading or ending. Nothing the monitor
// touches may be destroyed under it; the sanitizer builds report any use of
// a destroyed object (ASan: use after free; TSan: the destructor racing the
// monitor's access), and the child then ends with their failure status.
//
// Each round is a child process: it starts the library, brings the monitor
// to the step the case names, and calls exit() from its main thread as soon
// as the monitor's log line says the step has begun. The parent waits for
// the child's end, bounded, and wants exit status 0.
#include <android/log.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>

#include "log_control/monitor_support.h"
#include "morvane.h"
#include "support/temp_dir.h"

namespace morvane::test {
namespace {

// Child exit statuses of its own; the sanitizers' failure statuses are
// other values (ASan 1, TSan 66) and a crash is a signal.
constexpr int kNotWatching = 40;
constexpr int kStepNotReached = 41;

// The child's logger. The tests' capture has static objects with
// destructors of its own, so the child uses only these constant-initialised
// words: the logger writes one byte into the pipe when the line it waits for
// comes.
constinit std::atomic<const char *> awaited_line{nullptr};
constinit std::atomic<int> step_begun_fd{-1};

void child_logger(const __android_logger_data * /*logger_data*/, const char *message) {
    const char *awaited = awaited_line.load();
    if (awaited == nullptr || message == nullptr) return;
    if (strcmp(message, awaited) != 0) return;
    awaited_line.store(nullptr);  // one byte, for the first such line
    const char byte = 'S';
    [[maybe_unused]] const ssize_t written = write(step_begun_fd.load(), &byte, 1);
}

bool wait_readable(int fd, std::chrono::milliseconds timeout) {
    pollfd entry = {fd, POLLIN, 0};
    return poll(&entry, 1, static_cast<int>(timeout.count())) == 1;
}

void *stop_library(void *) {
    morvane_deinit();
    return nullptr;
}

enum class Step {
    // A burst of modifications: the monitor reloads one after another, so
    // the reloads go on while exit() runs.
    reloading,
    // Another thread stops the library: the monitor wakes, reports its watch
    // removed and ends while exit() runs.
    ending,
};

struct ExitCase {
    const char *name;
    Step step;
    const char *begun_line;  // the monitor's line that says the step has begun
};

void PrintTo(const ExitCase &c, std::ostream *os) { *os << c.name; }

constexpr size_t kConfigSize = 16 * 1024;
constexpr int kModifications = 40;

// Runs in the child; never returns.
[[noreturn]] void run_child(const ExitCase &c, const std::string &config, int begun_read,
                            int begun_write) {
    step_begun_fd.store(begun_write);
    __android_log_set_logger(child_logger);
    __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
    char hal[] = "hal";
    char ryn[] = "ryn";
    register_for_dynamic_logging(hal);
    register_for_dynamic_logging(ryn);
    morvane_init();
    if (!wait_for_monitor_watch(std::chrono::seconds(10))) _exit(kNotWatching);

    awaited_line.store(c.begun_line);
    if (c.step == Step::reloading) {
        const std::string content = padded(module_wide_config(), kConfigSize);
        const int fd = open(config.c_str(), O_WRONLY | O_CLOEXEC);
        for (int i = 0; fd != -1 && i < kModifications; ++i) {
            [[maybe_unused]] const ssize_t written = pwrite(fd, content.data(), content.size(), 0);
        }
        if (fd != -1) close(fd);
    } else {
        pthread_t stopper;
        if (pthread_create(&stopper, nullptr, stop_library, nullptr) != 0) _exit(kStepNotReached);
        pthread_detach(stopper);
    }
    if (!wait_readable(begun_read, std::chrono::seconds(10))) _exit(kStepNotReached);
    exit(0);
}

class ExitWhileTheMonitorRuns : public ::testing::TestWithParam<ExitCase> {};

TEST_P(ExitWhileTheMonitorRuns, DestroysNothingTheMonitorUses) {
    constexpr int kRounds = 20;
    const ExitCase &c = GetParam();
    TempDir dir;
    const std::string config = dir.write("config.xml", padded(module_wide_config(), kConfigSize));
    dir.write("dictionary.xml", "<dravix/>");
    use_files(config, dir.file("dictionary.xml"));

    for (int round = 0; round < kRounds; ++round) {
        int begun[2];
        int alive[2];  // the child holds the write end until its very end
        ASSERT_EQ(pipe2(begun, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(alive, O_CLOEXEC), 0);
        const pid_t child = fork();
        ASSERT_NE(child, -1);
        if (child == 0) {
            close(alive[0]);
            run_child(c, config, begun[0], begun[1]);
        }
        close(begun[0]);
        close(begun[1]);
        close(alive[1]);
        const ChildEnd end = wait_for_child_end(child, alive[0]);
        ASSERT_TRUE(end.reaped) << "round " << round;
        // A sanitizer that reports while exit() runs can hang the child.
        ASSERT_TRUE(end.in_time) << "round " << round << ": the child did not end; see its report";
        ASSERT_TRUE(WIFEXITED(end.status))
            << "round " << round << ": the child ended by signal " << WTERMSIG(end.status);
        ASSERT_EQ(WEXITSTATUS(end.status), 0) << "round " << round << "; see the child's report";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Steps, ExitWhileTheMonitorRuns,
    ::testing::Values(ExitCase{"WhileItReloads", Step::reloading, "read_module: parse hal log mask"},
                      ExitCase{"WhileItEnds", Step::ending, "morvane_deinit"}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace morvane::test
