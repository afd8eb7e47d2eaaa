// SPDX-License-Identifier: Apache-2.0
// Live reload: the monitor thread with a real inotify watch on a real file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "log_control/lifecycle.h"
#include "log_control/monitor_support.h"
#include "log_mask/mod_file_table.h"
#include "morvane.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace morvane::test {
namespace {

using ::testing::ElementsAre;

LogLine debug(const std::string &text) { return {3, kLifecycleTag, text}; }

// The mask is logged in decimal: 32768 is 0x8000. The 2 expected after a write is IN_MODIFY.
constexpr const char kIgnoredEventLine[] = "out of poll event with mask 32768";  // IN_IGNORED

// Runs the library on a configuration file in a temporary directory with "hal" registered. A test
// calls start, changes the file with modify, waits for a log line that proves the event was
// handled, and then reads flags and log.
class Monitor : public ::testing::Test {
  protected:
    void SetUp() override {
        config_ = dir_.file("config.xml");
        use_files(config_, dir_.file("dictionary.xml"));
        // Counted before the library starts, so a later equal count shows that the monitor closed
        // what it had opened.
        baseline_descriptors_ = open_descriptor_count();
        std::string name = "hal";
        register_for_dynamic_logging(name.data());
    }

    // Runs before the fixture's members are destroyed, also after a failed assertion, so the
    // monitor is stopped while the directory and the log still exist. Some tests have already
    // stopped the library by then.
    void TearDown() override { morvane_deinit(); }

    // Starts the library with this configuration (none when empty) and waits
    // until the monitor waits; the captured log then starts empty.
    void start(const std::string &config) {
        // Padded to the same size as the documents modify writes, so an overwrite leaves no tail
        // of the old text.
        if (!config.empty()) dir_.write("config.xml", padded(config));
        morvane_init();
        ASSERT_TRUE(wait_until_monitor_waits());
        // Cleared only once the monitor sleeps; earlier, start-up lines could still arrive and
        // break the exact line lists below.
        log_.clear();
    }

    void modify(const std::string &config) { write_once(config_, padded(config)); }

    int32_t flag(size_t index) const { return load_flag(hal_log_mask, index); }

    size_t count_text(const std::string &text) const { return count_lifecycle_text(log_, text); }

    TempDir dir_;
    LogCapture log_;
    std::string config_;
    int baseline_descriptors_ = 0;
};

TEST_F(Monitor, OneModificationLogsTheEventAndReloads) {
    start(per_file_config({{0, true}}));
    modify(per_file_config({{0, false}, {4, true}}));
    // The exit line is the last of a reload, so the flags read below are already stored.
    ASSERT_TRUE(log_.wait_for_text(kLifecycleTag, "read_module: exit"));
    EXPECT_THAT(lifecycle_lines(log_),
                ElementsAre(debug("monitor_mod_file_change: read data"),
                            debug("out of poll event with mask 2"),
                            debug("read_module: parse hal log mask"), debug("read_module: exit")));
    EXPECT_EQ(flag(0), 0);
    EXPECT_EQ(flag(4), 1);
}

// A reload changes only the flags its document names: the second document lists file 7 alone, and
// flag 0 keeps the 1 it got at the start.
TEST_F(Monitor, ReloadKeepsFlagsTheFileNoLongerMentions) {
    start(per_file_config({{0, true}}));
    modify(per_file_config({{7, true}}));
    ASSERT_TRUE(log_.wait_for_text(kLifecycleTag, "read_module: exit"));
    EXPECT_EQ(flag(0), 1);
    EXPECT_EQ(flag(7), 1);
}

TEST_F(Monitor, EachOfThreeModificationsReloadsOnce) {
    start(per_file_config({}));
    for (int round = 0; round < 3; ++round) {
        modify(per_file_config({{10 + round, true}}));
        // Each reload must finish before the next write. The kernel merges identical inotify
        // events that are still unread, so three quick writes could give fewer than three reloads.
        ASSERT_TRUE(log_.wait_for_count(kLifecycleTag, "read_module: exit", round + 1));
    }
    // Stopping first makes the counts final: a surplus reload would have been logged by now.
    morvane_deinit();
    EXPECT_EQ(count_text("monitor_mod_file_change: read data"), 3u);
    EXPECT_EQ(count_text("out of poll event with mask 2"), 3u);
    EXPECT_EQ(count_text("read_module: exit"), 3u);
    EXPECT_EQ(flag(10), 1);
    EXPECT_EQ(flag(11), 1);
    EXPECT_EQ(flag(12), 1);
}

TEST_F(Monitor, NameRegisteredWhileRunningIsReadAtTheNextReload) {
    // Read for "hal" this document sets nothing; read for "ryn", every flag.
    const std::string ryn_wide = "<config><module name=\"ryn\" log_mode=\"MOD\"/></config>";
    start(ryn_wide);
    std::string late = "ryn";
    register_for_dynamic_logging(late.data());
    // Registering a name does not itself read the file.
    EXPECT_EQ(flag(0), 0);

    // The text is the same as before; the write event triggers the reload, not a difference in
    // content.
    modify(ryn_wide);
    ASSERT_TRUE(log_.wait_for_text(kLifecycleTag, "read_module: exit"));
    for (size_t index = 0; index < HAL_MOD_FILE_COUNT; ++index) {
        EXPECT_EQ(flag(index), 1) << "flag " << index;
    }
}

TEST_F(Monitor, FileMissingAtStartIsNeverWatched) {
    start("");
    // Creates the file, which modify needs because write_once does not create one. Neither write
    // may leave a trace in the log or the flags.
    dir_.write("config.xml", padded(per_file_config({{3, true}})));
    modify(per_file_config({{4, true}}));
    // The stop's byte is handled after any event queued before it.
    morvane_deinit();
    EXPECT_THAT(lifecycle_texts(log_),
                ElementsAre("morvane_deinit", "monitor_mod_file_change: exit"));
    EXPECT_EQ(flag(3), 0);
    EXPECT_EQ(flag(4), 0);
}

// Ways to put another file at the watched path; the watch stays with the old
// file, which is gone, so the kernel drops it (IN_IGNORED).
struct ReplacementCase {
    const char *name;
    void (*replace)(const TempDir &dir, const std::string &content);
};

void PrintTo(const ReplacementCase &replacement, std::ostream *os) { *os << replacement.name; }

// The new file is made in the same directory, so rename can replace the old one in a single step;
// the old file then loses its only name.
void rename_onto(const TempDir &dir, const std::string &content) {
    const std::string fresh = dir.write("fresh.xml", content);
    ASSERT_EQ(rename(fresh.c_str(), dir.file("config.xml").c_str()), 0);
}

void delete_and_create(const TempDir &dir, const std::string &content) {
    ASSERT_EQ(unlink(dir.file("config.xml").c_str()), 0);
    dir.write("config.xml", content);
}

class ReplacedFile : public Monitor, public ::testing::WithParamInterface<ReplacementCase> {};

// A watch belongs to the file and not to its path. The replacement sets flag 20 and the later
// write flag 21, and both must stay 0.
TEST_P(ReplacedFile, IsNoLongerWatched) {
    start(per_file_config({}));
    GetParam().replace(dir_, padded(per_file_config({{20, true}})));
    // The event without IN_MODIFY is logged with its mask and reloads nothing.
    ASSERT_TRUE(log_.wait_for_text(kLifecycleTag, kIgnoredEventLine));
    // The dropped watch must not end the monitor: it has to go back to sleep before the next write
    // is tried.
    ASSERT_TRUE(wait_until_monitor_waits());

    modify(per_file_config({{21, true}}));
    morvane_deinit();
    EXPECT_THAT(lifecycle_texts(log_),
                ElementsAre("monitor_mod_file_change: read data", kIgnoredEventLine,
                            "morvane_deinit", "monitor_mod_file_change: exit"));
    EXPECT_EQ(flag(20), 0);
    EXPECT_EQ(flag(21), 0);
}

// The names become part of the test names, as in Ways/ReplacedFile.IsNoLongerWatched/RenameOnto,
// so they must be unique and free of blanks and punctuation.
INSTANTIATE_TEST_SUITE_P(Ways, ReplacedFile,
                         ::testing::Values(ReplacementCase{"RenameOnto", rename_onto},
                                           ReplacementCase{"DeleteAndCreate", delete_and_create}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Monitor, HandledSignalOnTheMonitorThreadDoesNotEndLiveReload) {
    start(per_file_config({}));
    // Must exist before the signal is sent, since the default action of SIGUSR1 ends the process.
    // It is destroyed when the test body ends, before TearDown.
    HandledSignal signal;
    ASSERT_TRUE(signal.deliver_to(running_monitor()));
    // The interrupted poll is made again.
    ASSERT_TRUE(wait_until_monitor_waits());

    modify(per_file_config({{6, true}}));
    ASSERT_TRUE(log_.wait_for_text(kLifecycleTag, "read_module: exit"));
    EXPECT_THAT(lifecycle_texts(log_),
                ElementsAre("monitor_mod_file_change: read data", "out of poll event with mask 2",
                            "read_module: parse hal log mask", "read_module: exit"));
    EXPECT_EQ(flag(6), 1);
}

// The poll limit is checked on entry, so lowering it does not disturb the poll already asleep. The
// signal interrupts that one, and the next call meets the limit.
TEST_F(Monitor, FailedPollEndsTheMonitorForGood) {
    start(per_file_config({}));
    HandledSignal signal;
    {
        // With fewer descriptors allowed than poll entries, the poll that
        // follows the interrupted one fails with EINVAL.
        DescriptorLimit limit(1);
        ASSERT_TRUE(signal.deliver_to(running_monitor()));
        // Waited for inside the block so that the limit holds until the monitor has given up. It
        // must be lifted before the descriptors are counted, because listing them opens one.
        ASSERT_TRUE(log_.wait_for_text(kLifecycleTag, "monitor_mod_file_change: exit"));
    }
    EXPECT_THAT(lifecycle_lines(log_),
                ElementsAre(LogLine{6, kLifecycleTag, "Couldn't poll(): Invalid argument"},
                            debug("monitor_mod_file_change: exit")));
    // The exit line can appear before the flag is cleared, hence a wait. The two checks after it
    // do not wait: the pipe must already be gone once the flag is false.
    EXPECT_TRUE(wait_until([] { return !monitor_active.load(); }));
    EXPECT_EQ(wake_fd.load(), -1);
    EXPECT_EQ(open_descriptor_count(), baseline_descriptors_);

    // The stop finds no pipe: it neither writes nor waits.
    log_.clear();
    morvane_deinit();
    EXPECT_THAT(lifecycle_lines(log_), ElementsAre(debug("morvane_deinit")));
}

TEST_F(Monitor, WithoutAWakePipeTheMonitorEndsAtOnce) {
    {
        // No descriptor can be opened, so the pipe cannot be made (EMFILE).
        DescriptorLimit limit(lowest_free_descriptor());
        // Called directly and not through start, whose wait for a sleeping poll could not succeed
        // here.
        morvane_init();
        ASSERT_TRUE(log_.wait_for_text(kLifecycleTag, "monitor_mod_file_change: exit"));
    }
    std::vector<LogLine> lines = lifecycle_lines(log_);
    // Guards the end() - 3 below. Only the last three lines are compared, because the log was not
    // cleared after start-up and may hold earlier ones.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_THAT(std::vector<LogLine>(lines.end() - 3, lines.end()),
                ElementsAre(debug("monitor_mod_file_change"),
                            LogLine{5, kLifecycleTag, "Could not create wake pipe.  errno=24"},
                            debug("monitor_mod_file_change: exit")));
    EXPECT_TRUE(wait_until([] { return !monitor_active.load(); }));
    EXPECT_EQ(wake_fd.load(), -1);
    EXPECT_EQ(open_descriptor_count(), baseline_descriptors_);

    log_.clear();
    morvane_deinit();
    EXPECT_THAT(lifecycle_lines(log_), ElementsAre(debug("morvane_deinit")));
}

}  // namespace
}  // namespace morvane::test
