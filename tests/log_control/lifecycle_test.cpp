// SPDX-License-Identifier: Apache-2.0
// The start and stop calls with the real monitor thread, real inotify and
// real files.
#include <errno.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "log_control/account.h"
#include "log_control/lifecycle.h"
#include "log_control/monitor_support.h"
#include "log_mask/mod_file_table.h"
#include "morvane.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace morvane::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Both ends of the pipe that wake_fd belongs to, found by their shared
// "pipe:[inode]" link.
std::vector<int> pipe_ends_of(int fd) {
    char target[64] = {};
    const std::string own = "/proc/self/fd/" + std::to_string(fd);
    if (readlink(own.c_str(), target, sizeof(target) - 1) < 0) return {};
    std::vector<int> ends;
    for (int candidate = 0; candidate < 1024; ++candidate) {
        char other[64] = {};
        const std::string link = "/proc/self/fd/" + std::to_string(candidate);
        if (readlink(link.c_str(), other, sizeof(other) - 1) > 0 &&
            std::string(other) == target) {
            ends.push_back(candidate);
        }
    }
    return ends;
}

LogLine debug(const std::string &text) { return {3, kLifecycleTag, text}; }
LogLine error(const std::string &text) { return {6, kLifecycleTag, text}; }

// A dictionary with one key and one tag.
constexpr const char kDictionary[] =
    "<dravix><KEY_LIST><KEY name=\"STREAM\" id=\"0xA1000000\">"
    "<VALUE id=\"0x1\" name=\"PCM\"/></KEY></KEY_LIST>"
    "<MODULE_TAGS><TAG id=\"0xC0000004\" name=\"HW_ENDPOINT\"/></MODULE_TAGS></dravix>";

class Lifecycle : public ::testing::Test {
  protected:
    void SetUp() override {
        config_ = dir_.file("config.xml");
        use_files(config_, dir_.file("dictionary.xml"));
        baseline_descriptors_ = open_descriptor_count();
    }

    // Joins whatever monitor a test leaves behind.
    void TearDown() override { morvane_deinit(); }

    void enroll(const char *name) {
        std::string text = name;
        register_for_dynamic_logging(text.data());
    }

    int32_t flag(size_t index) const { return load_flag(hal_log_mask, index); }

    bool all_flags_are(int32_t value) const {
        for (size_t index = 0; index < HAL_MOD_FILE_COUNT; ++index) {
            if (flag(index) != value) return false;
        }
        return true;
    }

    // The monitor has ended and every descriptor it held is closed.
    void expect_monitor_gone() {
        EXPECT_TRUE(wait_until([] { return !monitor_active.load(); }));
        EXPECT_EQ(wake_fd.load(), -1);
        EXPECT_EQ(open_descriptor_count(), baseline_descriptors_);
    }

    size_t count_text(const std::string &text) const { return count_lifecycle_text(log_, text); }

    TempDir dir_;
    LogCapture log_;
    std::string config_;
    int baseline_descriptors_ = 0;
};

TEST_F(Lifecycle, StartWithoutFilesLogsEachFailureAndStillStartsTheMonitor) {
    enroll("hal");
    log_.clear();
    morvane_init();
    ASSERT_TRUE(wait_until_monitor_waits());
    EXPECT_THAT(lifecycle_lines(log_),
                ElementsAre(debug("read_module: parse hal log mask"),
                            error("read_module: could not parse hal logmask"),
                            debug("read_module: exit"), debug("read_dravix: enter"),
                            error("read_dravix: could not parse dravix"),
                            debug("read_dravix: exit"), debug("monitor_mod_file_change")));
    EXPECT_TRUE(all_flags_are(0));
    EXPECT_NE(wake_fd.load(), -1);
}

TEST_F(Lifecycle, StartWithFilesLoadsTheFlagsAndTheDictionary) {
    dir_.write("config.xml", module_wide_config());
    dir_.write("dictionary.xml", kDictionary);
    enroll("hal");
    log_.clear();
    morvane_init();
    ASSERT_TRUE(wait_until_monitor_waits());
    EXPECT_THAT(lifecycle_lines(log_),
                ElementsAre(debug("read_module: parse hal log mask"), debug("read_module: exit"),
                            debug("read_dravix: enter"), debug("read_dravix: exit"),
                            debug("monitor_mod_file_change")));
    EXPECT_TRUE(all_flags_are(1));
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->key_idx, 1);
    EXPECT_EQ(data->tag_idx, 1);
}

// What the tool's watch reads instead of the reload's log lines: the
// account's count and, of the slots the last reload read, the first that
// failed.
TEST_F(Lifecycle, AccountCountsEachReloadAndNamesItsFirstFailure) {
    enroll("hal");
    enroll("ryn");
    const uint32_t before = account_snapshot().reloads;
    struct Case {
        const char *file;  // null: no file
        int32_t status;
        ModuleSelection module;
    };
    const Case cases[] = {
        {nullptr, -ENODEV, ModuleSelection::kHal},  // both reads fail, hal's first
        {"module_wide", 0, ModuleSelection::kNone},
        // Cut inside an element: not well-formed.
        {"<audio_dynamic_log><module name=\"ryn\"", -EINVAL, ModuleSelection::kHal},
    };
    uint32_t reloads = before;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file ? c.file : "no file");
        if (c.file == nullptr) {
            unlink(dir_.file("config.xml").c_str());
        } else {
            dir_.write("config.xml",
                       std::string(c.file) == "module_wide" ? module_wide_config() : c.file);
        }
        read_module();
        const Account account = account_snapshot();
        EXPECT_EQ(account.reloads, ++reloads);
        ModuleSelection module = ModuleSelection::kRyn;
        EXPECT_EQ(last_reload_status(account, &module), c.status);
        EXPECT_EQ(module, c.module);
    }
}

// A slot the last reload did not read (registered after it) does not count
// as its outcome, whatever that slot's own last read said.
TEST_F(Lifecycle, LastReloadStatusIgnoresSlotsTheReloadDidNotRead) {
    Account account{};
    account.reloads = 4;
    account.module_count = 2;
    account.modules[0].reload = 3;  // read by an earlier reload, and failed
    account.modules[0].status = -ENODEV;
    account.modules[1].reload = 4;
    account.modules[1].status = 0;
    EXPECT_EQ(last_reload_status(account), 0);
    account.modules[1].status = -EINVAL;
    account.modules[1].selects = static_cast<uint32_t>(ModuleSelection::kRyn);
    ModuleSelection module = ModuleSelection::kNone;
    EXPECT_EQ(last_reload_status(account, &module), -EINVAL);
    EXPECT_EQ(module, ModuleSelection::kRyn);
}

TEST_F(Lifecycle, StartWithoutNamesZeroesEveryFlag) {
    // A client may have written flags before the start; the start owns them.
    for (size_t index = 0; index < HAL_MOD_FILE_COUNT; ++index) store_flag(hal_log_mask, index, 1);
    dir_.write("config.xml", module_wide_config());
    morvane_init();
    ASSERT_TRUE(wait_until_monitor_waits());
    EXPECT_THAT(lifecycle_texts(log_),
                ElementsAre("read_module: exit", "read_dravix: enter",
                            "read_dravix: could not parse dravix", "read_dravix: exit",
                            "monitor_mod_file_change"));
    EXPECT_THAT(log_.texts("log_xml_parser"), IsEmpty());
    EXPECT_TRUE(all_flags_are(0));
}

TEST_F(Lifecycle, StopWhileTheMonitorWaitsWakesAndJoinsIt) {
    enroll("hal");
    morvane_init();
    ASSERT_TRUE(wait_until_monitor_waits());
    // The wake pipe's two ends and the inotify instance.
    EXPECT_EQ(open_descriptor_count(), baseline_descriptors_ + 3);
    // Non-blocking, so the stop call's write can never block.
    const std::vector<int> ends = pipe_ends_of(wake_fd.load());
    ASSERT_EQ(ends.size(), 2u);
    for (int end : ends) EXPECT_EQ(fcntl(end, F_GETFL) & O_NONBLOCK, O_NONBLOCK) << "fd " << end;

    log_.clear();
    morvane_deinit();
    // The join makes the monitor's last line part of the stop call.
    EXPECT_THAT(lifecycle_lines(log_),
                ElementsAre(debug("morvane_deinit"), debug("monitor_mod_file_change: exit")));
    expect_monitor_gone();

    log_.clear();
    morvane_deinit();
    EXPECT_THAT(lifecycle_lines(log_), ElementsAre(debug("morvane_deinit")));
}

// A start after a stop loads the flags once more, but its monitor finds the
// stop's flag and ends at once.
struct RestartCase {
    const char *name;
    bool monitor_ran_before;
};

void PrintTo(const RestartCase &restart, std::ostream *os) { *os << restart.name; }

class RestartAfterStop : public Lifecycle, public ::testing::WithParamInterface<RestartCase> {};

TEST_P(RestartAfterStop, ReloadsOnceAndItsMonitorEndsAtOnce) {
    enroll("hal");
    dir_.write("config.xml", per_file_config({{0, true}}));
    if (GetParam().monitor_ran_before) {
        morvane_init();
        ASSERT_TRUE(wait_until_monitor_waits());
    }
    morvane_deinit();
    store_flag(hal_log_mask, 5, 1);

    log_.clear();
    morvane_init();
    ASSERT_TRUE(log_.wait_for_text(kLifecycleTag, "monitor_mod_file_change: exit"));
    EXPECT_THAT(lifecycle_texts(log_),
                ElementsAre("read_module: parse hal log mask", "read_module: exit",
                            "read_dravix: enter", "read_dravix: could not parse dravix",
                            "read_dravix: exit", "monitor_mod_file_change",
                            "monitor_mod_file_change: exit"));
    EXPECT_EQ(flag(0), 1);
    EXPECT_EQ(flag(5), 0);
    expect_monitor_gone();
}

INSTANTIATE_TEST_SUITE_P(Stops, RestartAfterStop,
                         ::testing::Values(RestartCase{"BeforeAnyStart", false},
                                           RestartCase{"OfARunningMonitor", true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Lifecycle, StopDuringAReloadLetsTheReloadFinish) {
    enroll("hal");
    dir_.write("config.xml", padded(per_file_config({{1, false}})));
    morvane_init();
    ASSERT_TRUE(wait_until_monitor_waits());

    log_.clear();
    write_once(config_, padded(per_file_config({{1, true}})));
    ASSERT_TRUE(log_.wait_for_text(kLifecycleTag, "monitor_mod_file_change: read data"));
    morvane_deinit();

    std::vector<std::string> monitor_lines = lifecycle_texts(log_);
    std::erase(monitor_lines, "morvane_deinit");  // the stop call's own line, at any point
    EXPECT_THAT(monitor_lines,
                ElementsAre("monitor_mod_file_change: read data", "out of poll event with mask 2",
                            "read_module: parse hal log mask", "read_module: exit",
                            "monitor_mod_file_change: exit"));
    EXPECT_EQ(flag(1), 1);
}

TEST_F(Lifecycle, StartWhileTheMonitorRunsMakesNoSecondMonitor) {
    enroll("hal");
    dir_.write("config.xml", padded(per_file_config({{2, true}})));
    morvane_init();
    ASSERT_TRUE(wait_until_monitor_waits());
    store_flag(hal_log_mask, 9, 1);

    // The second start still zeroes and reloads, as every start does.
    morvane_init();
    EXPECT_EQ(flag(2), 1);
    EXPECT_EQ(flag(9), 0);

    // The one monitor still follows the file.
    write_once(config_, padded(per_file_config({{3, true}})));
    ASSERT_TRUE(log_.wait_for_count(kLifecycleTag, "read_module: exit", 3));
    EXPECT_EQ(flag(3), 1);

    morvane_deinit();
    EXPECT_EQ(count_text("monitor_mod_file_change"), 1u);
    EXPECT_EQ(count_text("monitor_mod_file_change: read data"), 1u);
    EXPECT_EQ(count_text("monitor_mod_file_change: exit"), 1u);
    // A second monitor would still hold its pipe and its watch here.
    expect_monitor_gone();
}

TEST_F(Lifecycle, StartsWhileTheMonitorReloadsNeverOverlapConfigurationReads) {
    enroll("hal");
    dir_.write("config.xml", padded(module_wide_config()));
    morvane_init();
    ASSERT_TRUE(wait_until_monitor_waits());

    constexpr int kRounds = 200;
    std::thread writer([&] {
        for (int round = 0; round < kRounds; ++round) {
            write_once(config_, padded(round % 2 ? module_wide_config()
                                                 : per_file_config({{round % 51, true}})));
        }
    });
    for (int round = 0; round < kRounds; ++round) morvane_init();
    writer.join();
    ASSERT_TRUE(wait_until_monitor_waits());
    morvane_deinit();
    ASSERT_GE(count_text("monitor_mod_file_change: read data"), 1u);

    EXPECT_TRUE(reloads_never_overlap(log_));
}

TEST_F(Lifecycle, StopNeverWritesIntoAPipeTheMonitorIsClosing) {
    enroll("hal");
    morvane_init();
    ASSERT_TRUE(wait_until_monitor_waits());
    const int published = wake_fd.load();
    ASSERT_NE(published, -1);

    HandledSignal signal;
    // Taken first: a stop call holds lifecycle_lock before the pipe's lock.
    const pthread_t monitor = running_monitor();
    {
        // Stand where a stop call stands between its read of wake_fd and its
        // write, while the monitor ends on its own after a failed poll.
        MutexLock stop_in_progress(WakePipeProbe::lock(wake_fd));
        {
            DescriptorLimit limit(1);
            ASSERT_TRUE(signal.deliver_to(monitor));
            ASSERT_TRUE(log_.wait_for_text(kLifecycleTag, "monitor_mod_file_change: exit"));
        }
        // The monitor must not withdraw or close its pipe yet.
        EXPECT_FALSE(wait_until([] { return wake_fd.load() == -1; },
                                std::chrono::milliseconds(200)));
        EXPECT_NE(fcntl(published, F_GETFD), -1);
        // What the stop call does next: both ends are still open, so neither
        // EBADF nor SIGPIPE.
        EXPECT_EQ(write(published, "W", 1), 1);
    }
    expect_monitor_gone();

    log_.clear();
    morvane_deinit();
    EXPECT_THAT(lifecycle_lines(log_), ElementsAre(debug("morvane_deinit")));
}

// ---- Registration during a read -------------------------------------------------

enum class HeldRead { start_configuration, start_dictionary, monitor_reload };

struct HeldReadCase {
    const char *name;
    HeldRead read;
    const char *tag;   // the reader's line at which its thread is held
    const char *line;
};

void PrintTo(const HeldReadCase &c, std::ostream *os) { *os << c.name; }

class RegistrationDuringARead : public Lifecycle,
                                public ::testing::WithParamInterface<HeldReadCase> {};

// A start call holds the lifecycle lock through its reads of both files, and
// a reload can read a large file for a long time: a registration takes no
// lock that a read holds, so it completes while the read is held in the
// middle of its document.
TEST_P(RegistrationDuringARead, CompletesWhileTheReadIsHeld) {
    const HeldReadCase &c = GetParam();
    dir_.write("config.xml", padded(per_file_config({{1, true}})));
    dir_.write("dictionary.xml", kDictionary);
    enroll("hal");
    std::thread starter;
    if (c.read == HeldRead::monitor_reload) {
        morvane_init();
        ASSERT_TRUE(wait_until_monitor_waits());
        log_.hold_at(c.tag, c.line);
        write_once(config_, padded(per_file_config({{2, true}})));
    } else {
        log_.hold_at(c.tag, c.line);
        starter = std::thread([] { morvane_init(); });
    }
    const bool held = log_.wait_until_held();

    std::promise<void> registered;
    std::future<void> returned = registered.get_future();
    std::thread registrar([&] {
        enroll("ryn");
        registered.set_value();
    });
    const bool in_time = returned.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // The read stays held until here, so the registration ran in its middle.
    log_.release();
    registrar.join();
    if (starter.joinable()) starter.join();

    ASSERT_TRUE(held) << "the read never reached " << c.line;
    EXPECT_TRUE(in_time) << "the registration waited for the read";
    EXPECT_EQ(registered_module_count.load(), 2);
    EXPECT_EQ(count_text("registered, module ryn"), 1u);
    // The read that was held goes on to its end.
    EXPECT_TRUE(log_.wait_for_text(kLifecycleTag, c.read == HeldRead::start_dictionary
                                                      ? "read_dravix: exit"
                                                      : "read_module: exit"));
}

INSTANTIATE_TEST_SUITE_P(
    Reads, RegistrationDuringARead,
    ::testing::Values(
        HeldReadCase{"StartCallsConfigurationRead", HeldRead::start_configuration,
                     "log_xml_parser", "set_log_value: logging file level, parse module further"},
        HeldReadCase{"StartCallsDictionaryRead", HeldRead::start_dictionary, "kv_xml_parser",
                     "start_tag: KEY_LIST parsing [KEY] name STREAM - id 0xA1000000"},
        HeldReadCase{"MonitorsReload", HeldRead::monitor_reload, "log_xml_parser",
                     "set_log_value: logging file level, parse module further"}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace morvane::test
