// SPDX-License-Identifier: Apache-2.0
// Runs morvanectl's commands that start the library, watch and demo, and
// checks what they print while the library's monitor reloads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/text_pattern.h"
#include "tools/json_flags.h"
#include "tools/text_width.h"
#include "tools/tool_process.h"

namespace morvane::test {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

constexpr auto kReloadTimeout = std::chrono::seconds(10);

// Switches two files off. A reload clears no flag, so on the flags of the
// example (all on: ryn is module-wide) only these two change.
constexpr const char kTwoFilesOff[] = R"(<audio_dynamic_log>
    <module name="hal" log_mode="FILE">
        <file name="audio_hw.c" log_enable="false"/>
    </module>
    <module name="ryn" log_mode="FILE">
        <file name="ryn_ipc.c" log_enable="false"/>
    </module>
</audio_dynamic_log>
)";

class WatchTest : public ::testing::TestWithParam<int> {
  protected:
    TempDir dir;
    const std::string config = dir.write("audio_dynamic_log.xml",
                                         read_file(source_file("examples/audio_dynamic_log.xml")));
    const std::string dictionary =
        dir.write("dravix.xml", read_file(source_file("examples/dravix.xml")));
};

std::vector<std::string> change_lines(const std::string &out) {
    static const TextPattern change(
        R"(^\d\d:\d\d:\d\d\.\d{3}  \S+ \((hal|ryn)\): (on|off) -> (on|off)$)");
    std::vector<std::string> changes;
    for (const std::string &line : lines_of(out)) {
        if (change.matches(line)) changes.push_back(line.substr(14));
    }
    return changes;
}

TEST_P(WatchTest, PrintsEachChangeAsTheMonitorReloadsAndStopsOnSignal) {
    RunningTool watch({"watch", "--config", config, "--dictionary", dictionary});
    ASSERT_TRUE(watch.read_until("Ctrl-C stops.\n")) << watch.out() << watch.err();
    EXPECT_THAT(watch.out(), HasSubstr("hal: all 34 files log\nryn: all 17 files log\n"));

    rewrite_in_place(config, kTwoFilesOff);
    ASSERT_TRUE(watch.read_until("ryn_ipc.c (ryn): on -> off\n", kReloadTimeout)) << watch.out();
    watch.read_until("audio_hw.c (hal): on -> off\n", kReloadTimeout);

    watch.send(GetParam());
    const std::optional<int> exit_code = watch.wait();
    ASSERT_TRUE(exit_code.has_value()) << "watch did not stop";
    EXPECT_EQ(*exit_code, 0) << watch.err();
    EXPECT_THAT(watch.out(), HasSubstr("\nlibrary stopped\n"));
    // In either order: the rewrite truncates before it writes, so a reload
    // may read "hal" from the empty file and "ryn" from the written one,
    // and show the ryn change first.
    EXPECT_THAT(change_lines(watch.out()),
                UnorderedElementsAre("audio_hw.c (hal): on -> off", "ryn_ipc.c (ryn): on -> off"));
}

INSTANTIATE_TEST_SUITE_P(Signals, WatchTest, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto &info) {
                             return info.param == SIGINT ? "Sigint" : "Sigterm";
                         });

// set's in-place rewrite is what a running monitor must see.
TEST_F(WatchTest, SeesARewriteBySet) {
    RunningTool watch({"watch", "--config", config, "--dictionary", dictionary});
    ASSERT_TRUE(watch.read_until("Ctrl-C stops.\n")) << watch.out() << watch.err();

    const ToolRun set = run_tool({"set", "--config", config, "ryn_ipc.c=off"});
    ASSERT_EQ(set.exit_code, 0) << set.err;
    EXPECT_TRUE(watch.read_until("ryn_ipc.c (ryn): on -> off\n", kReloadTimeout)) << watch.out();
    // Canonical per-file entries switch hal's unlisted files off on the
    // running device too.
    EXPECT_TRUE(watch.read_until("ultrasound.c (hal): on -> off\n", kReloadTimeout)) << watch.out();
    watch.send(SIGINT);
    EXPECT_EQ(watch.wait(), std::optional<int>(0)) << watch.err();
}

// The library's monitor follows one inode; watch follows the path: a file
// moved onto it, or deleted and created anew, is told and then followed.
TEST_F(WatchTest, FollowsItsPathWhenTheFileIsReplacedOrDeleted) {
    RunningTool watch({"watch", "--config", config, "--dictionary", dictionary});
    ASSERT_TRUE(watch.read_until("Ctrl-C stops.\n")) << watch.out() << watch.err();

    const std::string replacement = dir.write("replacement.xml", kTwoFilesOff);
    ASSERT_EQ(rename(replacement.c_str(), config.c_str()), 0);
    // Read as a start reads it: every flag from off, so all go off.
    ASSERT_TRUE(watch.read_until("  replaced: running services no longer follow", kReloadTimeout))
        << watch.out();
    ASSERT_TRUE(watch.read_until("ryn_ipc.c (ryn): on -> off\n", kReloadTimeout)) << watch.out();
    // ... and its modifications are followed.
    ASSERT_EQ(run_tool({"set", "--config", config, "--no-wait", "ryn_stream.c=on"}).exit_code, 0);
    ASSERT_TRUE(watch.read_until("ryn_stream.c (ryn): off -> on\n", kReloadTimeout))
        << watch.out();

    ASSERT_EQ(unlink(config.c_str()), 0);
    ASSERT_TRUE(watch.read_until("  deleted: there is no file at", kReloadTimeout))
        << watch.out();
    // Created anew, with ryn module-wide: every file on again.
    {
        FILE *file = fopen(config.c_str(), "w");
        ASSERT_NE(file, nullptr);
        fputs(read_file(source_file("examples/audio_dynamic_log.xml")).c_str(), file);
        fclose(file);
    }
    ASSERT_TRUE(watch.read_until("ryn_ipc.c (ryn): off -> on\n", kReloadTimeout)) << watch.out();
    watch.send(SIGINT);
    EXPECT_EQ(watch.wait(), std::optional<int>(0)) << watch.err();
    EXPECT_THAT(watch.out(), Not(HasSubstr("reload failed")));
    EXPECT_FITS_80_COLUMNS(watch.out());
}

// Moved away and back at the same inode, the file was never lost: its watch
// lives on, so watch says so and goes on following it, with no new start.
TEST_F(WatchTest, AFileMovedAwayAndBackIsFollowed) {
    RunningTool watch({"watch", "--config", config, "--dictionary", dictionary});
    ASSERT_TRUE(watch.read_until("Ctrl-C stops.\n")) << watch.out() << watch.err();
    const std::string kept = dir.file("kept.xml");
    ASSERT_EQ(rename(config.c_str(), kept.c_str()), 0);
    ASSERT_TRUE(watch.read_until("  moved away: ", kReloadTimeout)) << watch.out();
    ASSERT_EQ(rename(kept.c_str(), config.c_str()), 0);
    ASSERT_TRUE(watch.read_until("  moved back: followed", kReloadTimeout)) << watch.out();
    ASSERT_EQ(run_tool({"set", "--config", config, "--no-wait", "ryn_ipc.c=off"}).exit_code, 0);
    ASSERT_TRUE(watch.read_until("ryn_ipc.c (ryn): on -> off\n", kReloadTimeout)) << watch.out();
    watch.send(SIGINT);
    EXPECT_EQ(watch.wait(), std::optional<int>(0)) << watch.err();
    EXPECT_THAT(watch.out(), Not(HasSubstr("replaced")));
    EXPECT_FITS_80_COLUMNS(watch.out());
}

// The folder removed: watch says so and waits above it; made again with a
// file, that file is followed. Removed with the folder above it, nothing can
// be followed any more: watch says so and exits 1, never silent.
TEST_F(WatchTest, ARemovedFolderIsFollowedOnceMadeAgainOrWatchEnds) {
    const std::string folder = dir.file("audio");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    const std::string inner = folder + "/vendor";
    ASSERT_EQ(mkdir(inner.c_str(), 0755), 0);
    const std::string path = inner + "/audio_dynamic_log.xml";
    const std::string text = read_file(source_file("examples/audio_dynamic_log.xml"));
    const auto write = [&](const char *content) {
        FILE *file = fopen(path.c_str(), "w");
        if (file == nullptr) return false;
        fputs(content, file);
        return fclose(file) == 0;
    };
    ASSERT_TRUE(write(text.c_str()));
    RunningTool watch({"watch", "--config", path, "--dictionary", dictionary});
    ASSERT_TRUE(watch.read_until("Ctrl-C stops.\n")) << watch.out() << watch.err();

    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_EQ(rmdir(inner.c_str()), 0);
    ASSERT_TRUE(watch.read_until("; waiting for it to be made again\n", kReloadTimeout))
        << watch.out();
    ASSERT_EQ(mkdir(inner.c_str(), 0755), 0);
    ASSERT_TRUE(watch.read_until("  folder back: ", kReloadTimeout)) << watch.out();
    ASSERT_TRUE(write(kTwoFilesOff));
    ASSERT_TRUE(watch.read_until("  replaced: running services no longer follow", kReloadTimeout))
        << watch.out();
    ASSERT_EQ(run_tool({"set", "--config", path, "--no-wait", "ryn_stream.c=on"}).exit_code, 0);
    ASSERT_TRUE(watch.read_until("ryn_stream.c (ryn): off -> on\n", kReloadTimeout))
        << watch.out();

    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_EQ(rmdir(inner.c_str()), 0);
    ASSERT_EQ(rmdir(folder.c_str()), 0);
    EXPECT_EQ(watch.wait(kReloadTimeout), std::optional<int>(1)) << watch.out() << watch.err();
    EXPECT_THAT(one_spaced(watch.out()), HasSubstr("warning: cannot follow " + path + " any more"));
    EXPECT_FITS_80_COLUMNS(watch.out());
}

// With --json every event is one line, one JSON object, its flags in the
// one shape.
TEST_F(WatchTest, JsonPrintsOneEventALine) {
    RunningTool watch({"watch", "--json", "--config", config, "--dictionary", dictionary});
    ASSERT_TRUE(watch.read_until("\"event\": \"started\"")) << watch.out() << watch.err();
    ASSERT_EQ(run_tool({"set", "--config", config, "--no-wait", "ryn_ipc.c=off"}).exit_code, 0);
    ASSERT_TRUE(watch.read_until("\"event\": \"reload\"", kReloadTimeout)) << watch.out();
    watch.send(SIGINT);
    ASSERT_EQ(watch.wait(), std::optional<int>(0)) << watch.err();

    std::vector<nlohmann::json> events;
    for (const std::string &line : lines_of(watch.out())) {
        events.push_back(parse_json_or_discarded(line));
        ASSERT_TRUE(events.back().is_object()) << line;
        // Every event but the stop carries flags.
        if (events.back()["event"] != "stopped") {
            EXPECT_GE(check_every_flag_list(events.back()), 1) << line;
        }
    }
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front()["event"], "started");
    EXPECT_EQ(flag_string(events.front()["flags"]), std::string(51, '1'));
    EXPECT_EQ(events.back()["event"], "stopped");
    // The reload lists exactly the flags that changed, with their new value:
    // ryn_ipc.c and the hal files the example leaves out, all off.
    const auto reload = std::find_if(events.begin(), events.end(), [](const nlohmann::json &e) {
        return e["event"] == "reload";
    });
    ASSERT_NE(reload, events.end());
    for (const nlohmann::json &flag : (*reload)["changes"]) EXPECT_EQ(flag["on"], false);
    std::vector<int> rows = flag_rows((*reload)["changes"]);
    EXPECT_NE(std::find(rows.begin(), rows.end(), 45), rows.end()) << (*reload).dump();
}

TEST_F(WatchTest, ReportsTheLibrarysFaultsWithoutStopping) {
    RunningTool watch({"watch", "--config", config, "--dictionary", dir.file("missing.xml")});
    ASSERT_TRUE(watch.read_until("Ctrl-C stops.\n")) << watch.out() << watch.err();
    EXPECT_THAT(watch.out(), HasSubstr("warning: read_dravix: could not parse dravix\n"));

    // A failed reload is told as one, with where the document breaks.
    rewrite_in_place(config, "<audio_dynamic_log>\n  <module name=\"hal\" log_mode=\"FILE\">\n"
                             "    <file name=\"usb.c\" log_enable=\"false\"/>\n  <module\n");
    EXPECT_TRUE(watch.read_until(" reload failed: ", kReloadTimeout)) << watch.out();
    EXPECT_TRUE(watch.read_until("usb.c (hal): on -> off\n", kReloadTimeout)) << watch.out();
    EXPECT_THAT(one_spaced(watch.out()),
                HasSubstr(" reload failed: " + config +
                          " is not a well-formed XML document: line 4, column 3: unclosed token; "
                          "the elements before the fault were applied: "))
        << watch.out();
    EXPECT_FITS_80_COLUMNS(watch.out());
    EXPECT_TRUE(watch.read_until("usb.c (hal): on -> off\n", kReloadTimeout)) << watch.out();
    EXPECT_THAT(watch.out(), Not(HasSubstr("reloaded, no flag changed")));
    EXPECT_THAT(watch.out(), Not(HasSubstr("warning: parse_log_xml")));
    // The elements before the fault applied: usb.c went off.
    EXPECT_THAT(change_lines(watch.out()), ::testing::ElementsAre("usb.c (hal): on -> off"));
    watch.send(SIGINT);
    EXPECT_EQ(watch.wait(), std::optional<int>(0)) << watch.err();
}

// Each rewrite by truncation and write can make the monitor read an empty
// file between the two; the reload that follows reads the whole document,
// so watch reports no failure and only the net changes.
TEST_F(WatchTest, ShowsNoFailureForRewritesByTruncation) {
    RunningTool watch({"watch", "--config", config, "--dictionary", dictionary});
    ASSERT_TRUE(watch.read_until("Ctrl-C stops.\n")) << watch.out() << watch.err();
    const std::string example = read_file(config);
    for (int i = 0; i < 20; ++i) rewrite_in_place(config, i % 2 ? example : kTwoFilesOff);
    // Only the last document switches hfp.c off.
    rewrite_in_place(config,
                     "<audio_dynamic_log><module name=\"hal\" log_mode=\"FILE\"><file "
                     "name=\"hfp.c\" log_enable=\"false\"/></module></audio_dynamic_log>\n");
    ASSERT_TRUE(watch.read_until("hfp.c (hal): on -> off\n", kReloadTimeout)) << watch.out();
    watch.send(SIGINT);
    EXPECT_EQ(watch.wait(), std::optional<int>(0)) << watch.err();
    EXPECT_THAT(watch.out(), Not(HasSubstr("reload failed")));
    EXPECT_THAT(watch.out(), Not(HasSubstr("warning")));
}

TEST(DemoTest, TourRunsOnCopiesAndShowsEachStep) {
    const std::string example_config = read_file(source_file("examples/audio_dynamic_log.xml"));
    const std::string example_dictionary = read_file(source_file("examples/dravix.xml"));

    const ToolRun run = run_tool({"demo"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_THAT(run.err, IsEmpty());
    // Before the rewrite ryn's module-wide switch keeps every file on.
    EXPECT_THAT(run.out, HasSubstr("   hal: all 34 files log\n   ryn: all 17 files log\n"));
    EXPECT_THAT(run.out,
                HasSubstr("The monitor saw the modification and reloaded; 31 flags changed"));
    EXPECT_THAT(run.out, ContainsRegex("off \\(31\\):[^\n]*audio_hw_utils\\.c"));
    EXPECT_THAT(run.out, HasSubstr("ryn_buffer.c, ryn_clock.c\n"));
    EXPECT_THAT(run.out, HasSubstr("   hal: 5 of 34 files log\n"));
    EXPECT_THAT(run.out, HasSubstr("   ryn: 15 of 17 files log\n"));
    // Every lookup the demo makes in the example dictionary finds its names.
    for (const char *line : {"metadata_print:    key[SINK_DEVICE] value[BT_A2DP_SINK]",
                             "metadata_print:    key[SAMPLE_RATE] value[RATE_48K]",
                             "metadata_print:    key[SAMPLE_RATE] value[RATE_96K]",
                             "graph_open:                        tag TAG_STREAM_MIXER",
                             "graph_open:                        tag TAG_ECHO_CANCELLER",
                             "kv_dump: key_idx = 5, tag_idx = 5."}) {
        EXPECT_THAT(run.out, HasSubstr(line));
    }
    EXPECT_THAT(run.out, HasSubstr("gkv2str(0xb3000000, 0xb30000ff)\n      (no line"));
    EXPECT_THAT(run.out, HasSubstr("Stop the library"));
    // The bundled examples themselves stay as they are.
    EXPECT_EQ(read_file(source_file("examples/audio_dynamic_log.xml")), example_config);
    EXPECT_EQ(read_file(source_file("examples/dravix.xml")), example_dictionary);
}

}  // namespace
}  // namespace morvane::test
