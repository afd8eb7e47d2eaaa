// SPDX-License-Identifier: Apache-2.0
// The monitor when resources run out and the file is mishandled while it
// runs: too few descriptors for the wake pipe or for inotify, a thread that
// cannot be created, the file renamed away or damaged in place by a writer,
// and a burst of handled signals. Each case checks the flags, the log and
// that morvane_deinit still returns with no descriptor left open.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "log_control/account.h"
#include "log_control/handles.h"
#include "log_control/lifecycle.h"
#include "log_control/monitor_support.h"
#include "log_mask/mod_file_table.h"
#include "morvane.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/under_valgrind.h"

namespace {

// While set, thread creation fails as it does when the process is out of
// threads or memory for a stack.
std::atomic<bool> refuse_threads{false};
std::atomic<int> refused_threads{0};

}  // namespace

// While set (an errno), the library's inotify_init1 or inotify_add_watch
// fails with it, as they do when a limit is reached.
std::atomic<int> refuse_instance{0};
std::atomic<int> refuse_watch{0};

// Replaces the C library's inotify calls for this test executable, so that
// the limits, which are the user's across the machine, need not be reached.
extern "C" int inotify_init1(int flags) {
    using Init = int (*)(int);
    static const auto forward = reinterpret_cast<Init>(dlsym(RTLD_NEXT, "inotify_init1"));
    if (const int error = refuse_instance.load()) {
        errno = error;
        return -1;
    }
    return forward(flags);
}

extern "C" int inotify_add_watch(int fd, const char *path, uint32_t mask) {
    using Add = int (*)(int, const char *, uint32_t);
    static const auto forward = reinterpret_cast<Add>(dlsym(RTLD_NEXT, "inotify_add_watch"));
    if (const int error = refuse_watch.load()) {
        errno = error;
        return -1;
    }
    return forward(fd, path, mask);
}

// Replaces the C library's pthread_create for this test executable, so the
// library's own call can be made to fail; the others go through.
extern "C" int pthread_create(pthread_t *thread, const pthread_attr_t *attributes,
                              void *(*body)(void *), void *argument) {
    using Create = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
    static const auto forward = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    if (refuse_threads.load()) {
        refused_threads.fetch_add(1);
        return EAGAIN;
    }
    return forward(thread, attributes, body, argument);
}

namespace morvane::test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

LogLine debug(const std::string &text) { return {3, kLifecycleTag, text}; }

constexpr const char kDictionary[] =
    "<dravix><KEY_LIST><KEY name=\"STREAM\" id=\"0xA1\"><VALUE id=\"0x1\" name=\"PCM\"/>"
    "</KEY></KEY_LIST></dravix>";
constexpr const char kLookupLine[] = "metadata_print:    key[STREAM] value[PCM]";

class MonitorFaults : public ::testing::Test {
  protected:
    void SetUp() override {
        config_ = dir_.write("config.xml", padded(per_file_config({{1, true}})));
        use_files(config_, dir_.write("dictionary.xml", kDictionary));
        baseline_descriptors_ = open_descriptor_count();
        std::string name = "hal";
        register_for_dynamic_logging(name.data());
    }

    void TearDown() override {
        refuse_threads = false;
        refuse_instance = 0;
        refuse_watch = 0;
        morvane_deinit();
    }

    int32_t flag(size_t index) const { return load_flag(hal_log_mask, index); }

    // The stop call returns, its monitor (if any) joined, nothing left open.
    void stop_and_expect_clean(const std::vector<LogLine> &expected_lines) {
        log_.clear();
        morvane_deinit();
        EXPECT_THAT(lifecycle_lines(log_), ::testing::ElementsAreArray(expected_lines));
        EXPECT_FALSE(monitor_active.load());
        EXPECT_EQ(wake_fd.load(), -1);
        EXPECT_EQ(open_descriptor_count(), baseline_descriptors_);
    }

    bool dictionary_answers() {
        log_.clear();
        gkv2str(0xA1, 1);
        const std::vector<std::string> texts = log_.texts("kv_xml_parser");
        return texts == std::vector<std::string>{kLookupLine};
    }

    TempDir dir_;
    LogCapture log_;
    std::string config_;
    int baseline_descriptors_ = 0;
};

// ---- Descriptors ------------------------------------------------------------

// The limit below which exactly `count` descriptor numbers are free now.
rlim_t limit_leaving_free(int count) {
    int fd = 0;
    for (int free_seen = 0;; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF && ++free_seen == count) break;
    }
    return static_cast<rlim_t>(fd + 1);
}

struct DescriptorCase {
    const char *label;
    int free_descriptors;
    // The lifecycle lines from the monitor's first one to the end of the stop.
    std::vector<LogLine> lines;
    // What the account keeps of the failed step: its own errno and limit.
    MonitorState monitor;
    WatchState watch;
    int32_t error;  // monitor_error for the pipe, watch_error for inotify
};

void PrintTo(const DescriptorCase &c, std::ostream *os) { *os << c.label; }

class DescriptorShortage : public MonitorFaults,
                           public ::testing::WithParamInterface<DescriptorCase> {};

TEST_P(DescriptorShortage, LeavesTheReadsWholeAndTheStopClean) {
    // valgrind keeps the descriptor limit to itself: the kernel never sees it.
    if (under_valgrind()) GTEST_SKIP() << "the descriptor limit does not reach the kernel";
    const DescriptorCase &c = GetParam();
    // Opened before the limit, so that the change below needs no descriptor.
    const int writer = open(config_.c_str(), O_WRONLY);
    ASSERT_NE(writer, -1);
    const std::string change = padded(per_file_config({{2, true}}));
    {
        // The limit holds until the stop has returned, so whatever the
        // monitor does, it does short of descriptors. The readers open one
        // file at a time: even one free descriptor lets the start read both.
        DescriptorLimit limit(limit_leaving_free(c.free_descriptors));
        morvane_init();
        // Either the monitor has ended, or it has published its pipe.
        ASSERT_TRUE(wait_until([] { return !monitor_active.load() || wake_fd.load() != -1; }));
        // With no watch, no reload follows a change of the file.
        ASSERT_EQ(pwrite(writer, change.data(), change.size(), 0),
                  static_cast<ssize_t>(change.size()));
        morvane_deinit();
    }
    close(writer);

    std::vector<LogLine> lines = lifecycle_lines(log_);
    auto monitor_first = std::find(lines.begin(), lines.end(), debug("monitor_mod_file_change"));
    ASSERT_NE(monitor_first, lines.end()) << ::testing::PrintToString(lines);
    EXPECT_EQ(std::vector<LogLine>(monitor_first, lines.end()), c.lines);
    EXPECT_EQ(flag(1), 1);
    EXPECT_EQ(flag(2), 0);
    EXPECT_TRUE(dictionary_answers());
    EXPECT_FALSE(monitor_active.load());
    EXPECT_EQ(wake_fd.load(), -1);
    EXPECT_EQ(open_descriptor_count(), baseline_descriptors_);
    const Account account = account_snapshot();
    EXPECT_EQ(static_cast<MonitorState>(account.monitor_state), c.monitor);
    EXPECT_EQ(static_cast<WatchState>(account.watch_state), c.watch);
    EXPECT_EQ(c.monitor == MonitorState::kSetUpFailed ? account.monitor_error
                                                      : account.watch_error,
              c.error);
    // Not even a copy of a descriptor could be made: the process's limit.
    EXPECT_EQ(static_cast<AccountLimit>(account.limit), AccountLimit::kProcessFiles);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DescriptorShortage,
    ::testing::Values(
        // One descriptor: the pipe needs two (EMFILE); the stop finds no pipe.
        DescriptorCase{"no_room_for_the_wake_pipe",
                       1,
                       {debug("monitor_mod_file_change"),
                        LogLine{5, kLifecycleTag, "Could not create wake pipe.  errno=24"},
                        debug("monitor_mod_file_change: exit"), debug("morvane_deinit")},
                       MonitorState::kSetUpFailed,
                       WatchState::kNone,
                       EMFILE},
        // Two: the pipe is made, inotify is not; the monitor waits for its
        // wake-up only, and the stop wakes and joins it.
        DescriptorCase{"no_room_for_inotify",
                       2,
                       {debug("monitor_mod_file_change"), debug("morvane_deinit"),
                        debug("monitor_mod_file_change: exit")},
                       MonitorState::kStopped,
                       WatchState::kNoInstance,
                       EMFILE}),
    [](const auto &info) { return std::string(info.param.label); });

// Each inotify step that fails keeps its own errno, and the limit behind it
// when there is one, so that a tool names the setting to raise.
struct InotifyCase {
    const char *label;
    int instance_error;  // inotify_init1 fails with it (0: it works)
    int watch_error;     // inotify_add_watch fails with it (0: it works)
    WatchState watch;
    int32_t recorded;
    AccountLimit limit;
};

void PrintTo(const InotifyCase &c, std::ostream *os) { *os << c.label; }

class InotifyRefused : public MonitorFaults, public ::testing::WithParamInterface<InotifyCase> {
};

TEST_P(InotifyRefused, KeepsTheStepsErrnoAndLimit) {
    const InotifyCase &c = GetParam();
    refuse_instance = c.instance_error;
    refuse_watch = c.watch_error;
    morvane_init();
    ASSERT_TRUE(wait_until_monitor_waits());
    const Account account = account_snapshot();
    EXPECT_EQ(static_cast<MonitorState>(account.monitor_state), MonitorState::kRunning);
    EXPECT_EQ(static_cast<WatchState>(account.watch_state), c.watch);
    EXPECT_EQ(account.watch_error, c.recorded);
    EXPECT_EQ(static_cast<AccountLimit>(account.limit), c.limit);
    // The monitor waits for its wake-up only; the stop ends it cleanly and
    // keeps why there was no watch.
    stop_and_expect_clean({debug("morvane_deinit"), debug("monitor_mod_file_change: exit")});
    EXPECT_EQ(static_cast<WatchState>(account_snapshot().watch_state), c.watch);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InotifyRefused,
    ::testing::Values(
        // Room for descriptors, so the EMFILE is the user's instances.
        InotifyCase{"instances", EMFILE, 0, WatchState::kNoInstance, EMFILE,
                    AccountLimit::kInotifyInstances},
        InotifyCase{"system_files", ENFILE, 0, WatchState::kNoInstance, ENFILE,
                    AccountLimit::kSystemFiles},
        InotifyCase{"instance_memory", ENOMEM, 0, WatchState::kNoInstance, ENOMEM,
                    AccountLimit::kNone},
        InotifyCase{"watches", 0, ENOSPC, WatchState::kNotAdded, ENOSPC,
                    AccountLimit::kInotifyWatches},
        InotifyCase{"watch_denied", 0, EACCES, WatchState::kNotAdded, EACCES,
                    AccountLimit::kNone}),
    [](const auto &info) { return std::string(info.param.label); });

// ---- Threads ------------------------------------------------------------------

TEST_F(MonitorFaults, ThreadThatCannotBeCreatedLeavesTheStartWholeAndTheStopClean) {
    refuse_threads = true;
    morvane_init();
    refuse_threads = false;
    EXPECT_EQ(refused_threads.load(), 1);
    EXPECT_EQ(flag(1), 1);
    EXPECT_TRUE(dictionary_answers());
    EXPECT_FALSE(monitor_active.load());
    EXPECT_EQ(wake_fd.load(), -1);
    EXPECT_THAT(lifecycle_texts(log_), Not(Contains("monitor_mod_file_change")));

    // No monitor means no reload; the stop finds no pipe and returns.
    write_once(config_, padded(per_file_config({{2, true}})));
    stop_and_expect_clean({debug("morvane_deinit")});
    EXPECT_EQ(flag(2), 0);
}

TEST_F(MonitorFaults, StartAfterAFailedThreadCreationStartsTheMonitor) {
    refuse_threads = true;
    morvane_init();
    refuse_threads = false;
    ASSERT_FALSE(monitor_active.load());

    morvane_init();
    ASSERT_TRUE(wait_until_monitor_waits());
    log_.clear();
    write_once(config_, padded(per_file_config({{2, true}})));
    ASSERT_TRUE(log_.wait_for_text(kLifecycleTag, "read_module: exit"));
    EXPECT_EQ(flag(2), 1);
    stop_and_expect_clean({debug("morvane_deinit"), debug("monitor_mod_file_change: exit")});
}

// ---- The file under the monitor ----------------------------------------------

TEST_F(MonitorFaults, FileRenamedAwayIsStillWatchedButItsPathIsRead) {
    morvane_init();
    ASSERT_TRUE(wait_until_monitor_waits());
    const std::string moved = dir_.file("moved.xml");
    ASSERT_EQ(rename(config_.c_str(), moved.c_str()), 0);
    log_.clear();

    // The watch follows the file; the reload reads the path, where no file
    // is any more, and keeps the flags.
    write_once(moved, padded(per_file_config({{1, false}, {2, true}})));
    ASSERT_TRUE(log_.wait_for_text(kLifecycleTag, "read_module: exit"));
    EXPECT_THAT(lifecycle_lines(log_),
                ElementsAre(debug("monitor_mod_file_change: read data"),
                            debug("out of poll event with mask 2"),
                            debug("read_module: parse hal log mask"),
                            LogLine{6, kLifecycleTag, "read_module: could not parse hal logmask"},
                            debug("read_module: exit")));
    EXPECT_EQ(flag(1), 1);
    EXPECT_EQ(flag(2), 0);

    // A new file at the path is not watched.
    ASSERT_TRUE(wait_until_monitor_waits());
    dir_.write("config.xml", padded(per_file_config({{3, true}})));
    write_once(config_, padded(per_file_config({{4, true}})));
    stop_and_expect_clean({debug("morvane_deinit"), debug("monitor_mod_file_change: exit")});
    EXPECT_EQ(flag(3), 0);
    EXPECT_EQ(flag(4), 0);
}

TEST_F(MonitorFaults, FifoAtTheStartsPathsIsRefusedAndTheStopReturns) {
    const std::string config_fifo = dir_.fifo("config_fifo.xml");
    const std::string dictionary_fifo = dir_.fifo("dictionary_fifo.xml");
    use_files(config_fifo, dictionary_fifo);
    ASSERT_TRUE(returns_promptly([] { morvane_init(); }, {config_fifo, dictionary_fifo}));
    EXPECT_THAT(log_.lines(),
                ::testing::IsSupersetOf(
                    {LogLine{3, "log_xml_parser", "parse_log_xml: Failed to open file " + config_fifo},
                     LogLine{6, kLifecycleTag, "read_module: could not parse hal logmask"},
                     LogLine{6, kLifecycleTag, "read_dravix: could not parse dravix"}}));
    EXPECT_EQ(flag(1), 0);
    ASSERT_TRUE(returns_promptly([] { morvane_deinit(); }, {config_fifo}));
}

TEST_F(MonitorFaults, FifoMadeAtThePathOfTheWatchedFileEndsTheReloadAndTheStopReturns) {
    morvane_init();
    ASSERT_TRUE(wait_until_monitor_waits());
    const std::string moved = dir_.file("old.xml");
    ASSERT_EQ(rename(config_.c_str(), moved.c_str()), 0);
    dir_.fifo("config.xml");
    log_.clear();

    // The watch follows the old file; its reload opens the FIFO at the path.
    write_once(moved, padded(per_file_config({{1, false}, {2, true}})));
    // Not ASSERT: a monitor blocked on the FIFO must still be released below.
    EXPECT_TRUE(log_.wait_for_text(kLifecycleTag, "read_module: exit"));
    EXPECT_THAT(log_.lines(),
                Contains(LogLine{3, "log_xml_parser", "parse_log_xml: Failed to open file " + config_}));
    EXPECT_EQ(flag(1), 1);
    EXPECT_EQ(flag(2), 0);
    ASSERT_TRUE(returns_promptly([] { morvane_deinit(); }, {config_}));
    EXPECT_FALSE(monitor_active.load());
    EXPECT_EQ(open_descriptor_count(), baseline_descriptors_);
}

// ---- Child processes ---------------------------------------------------------

// The descriptors of this list that a child started by fork and exec holds.
std::set<int> held_by_a_child(const std::set<int> &descriptors) {
    std::string command = "for fd in";
    for (int fd : descriptors) command += " " + std::to_string(fd);
    // dash's [ is a builtin, so /proc/self is the child itself.
    command += "; do [ -e /proc/self/fd/$fd ] && echo $fd; done; true";
    std::set<int> held;
    FILE *child = popen(command.c_str(), "re");
    if (child == nullptr) {
        ADD_FAILURE() << "cannot start a child";
        return held;
    }
    for (int fd; fscanf(child, "%d", &fd) == 1;) held.insert(fd);
    EXPECT_EQ(pclose(child), 0);
    return held;
}

TEST_F(MonitorFaults, ChildStartedAfterTheStartHoldsNoneOfTheLibrarysDescriptors) {
    const std::set<int> before = open_descriptors();
    morvane_init();
    ASSERT_TRUE(wait_until_monitor_waits());
    std::set<int> library;
    for (int fd : open_descriptors()) {
        if (!before.count(fd)) library.insert(fd);
    }
    // The wake pipe's two ends and the inotify instance.
    ASSERT_EQ(library.size(), 3u);
    ASSERT_TRUE(library.count(wake_fd.load()));

    // A descriptor of the test's own, inherited on purpose, shows that the
    // check sees what a child holds.
    UniqueFd inherited(open("/dev/null", O_RDONLY));
    ASSERT_TRUE(inherited);
    std::set<int> checked = library;
    checked.insert(inherited.get());
    EXPECT_EQ(held_by_a_child(checked), std::set<int>{inherited.get()});
}

struct DamageCase {
    const char *label;
    std::string damaged;  // what a writer leaves in place for a moment
    std::map<int, int32_t> flags_then;
};

void PrintTo(const DamageCase &c, std::ostream *os) { *os << c.label; }

const std::string kWhole = per_file_config({{5, true}, {6, true}, {7, true}});

class DamagedInPlace : public MonitorFaults, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(DamagedInPlace, KeepsTheFlagsReadUntilTheWriterFinishes) {
    const DamageCase &c = GetParam();
    morvane_init();
    ASSERT_TRUE(wait_until_monitor_waits());
    log_.clear();

    // Truncate and write: the reloads read the damaged file, log that it
    // cannot be parsed and keep what its elements before the fault set.
    rewrite_in_place(config_, c.damaged);
    ASSERT_TRUE(log_.wait_for_text(kLifecycleTag, "read_module: could not parse hal logmask"));
    ASSERT_TRUE(wait_until_monitor_waits());
    for (const auto &[index, value] : c.flags_then) EXPECT_EQ(flag(index), value) << index;

    // The writer finishes: the last reload reads the whole file.
    log_.clear();
    rewrite_in_place(config_, kWhole);
    ASSERT_TRUE(log_.wait_for([&](const LogLine &) { return flag(7) == 1; }));
    ASSERT_TRUE(wait_until_monitor_waits());
    EXPECT_THAT(lifecycle_texts(log_), Contains("read_module: exit"));
    EXPECT_EQ(flag(1), c.flags_then.count(1) ? c.flags_then.at(1) : 1);
    EXPECT_EQ(flag(5), 1);
    EXPECT_EQ(flag(6), 1);
    stop_and_expect_clean({debug("morvane_deinit"), debug("monitor_mod_file_change: exit")});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedInPlace,
    ::testing::Values(
        DamageCase{"truncated_to_empty", "", {{1, 1}, {5, 0}}},
        // Cut inside the third entry: the first two are applied.
        DamageCase{"cut_mid_write", kWhole.substr(0, kWhole.find("log_enable", kWhole.find(
                                                                    halModFiles[7].file_name))),
                   {{1, 1}, {5, 1}, {6, 1}, {7, 0}}},
        DamageCase{"binary_noise", std::string("\x00\xff<\x01module\xfe", 10) + "</", {{1, 1}}},
        // A file that ends per-file mode for the first file, then breaks.
        DamageCase{"valid_start_then_garbage",
                   "<config><module name=\"hal\" log_mode=\"FILE\"><file name=\"" +
                       std::string(halModFiles[1].file_name) +
                       "\" log_enable=\"false\"/></module><<<",
                   {{1, 0}, {5, 0}}}),
    [](const auto &info) { return std::string(info.param.label); });

// ---- Signals ------------------------------------------------------------------

TEST_F(MonitorFaults, BurstOfHandledSignalsWhileTheFileChangesLeavesLiveReloadRunning) {
    constexpr int kSignals = 2000;
    constexpr int kChanges = 200;
    morvane_init();
    ASSERT_TRUE(wait_until_monitor_waits());
    HandledSignal signal;

    // Signals land while the monitor waits and while it reloads.
    std::atomic<int> delivered{0};
    std::thread burst([&] {
        for (int i = 0; i < kSignals; ++i) {
            if (!signal.deliver_to(running_monitor())) break;
            delivered.fetch_add(1);
        }
    });
    for (int change = 0; change < kChanges; ++change) {
        write_once(config_, padded(per_file_config({{10 + change % 20, change % 2 == 0}})));
    }
    burst.join();
    EXPECT_EQ(delivered.load(), kSignals);

    ASSERT_TRUE(wait_until_monitor_waits());
    log_.clear();
    write_once(config_, padded(per_file_config({{40, true}})));
    ASSERT_TRUE(log_.wait_for([&](const LogLine &) { return flag(40) == 1; }));
    EXPECT_THAT(lifecycle_texts(log_), Not(Contains(::testing::StartsWith("Couldn't poll()"))));
    ASSERT_TRUE(wait_until_monitor_waits());
    stop_and_expect_clean({debug("morvane_deinit"), debug("monitor_mod_file_change: exit")});
}

}  // namespace
}  // namespace morvane::test
