// SPDX-License-Identifier: Apache-2.0
// demo's error paths once the library is started: each one stops the
// library before the demo's folder goes and before exit(), so that the
// monitor neither logs into a store being destroyed nor reads a folder being
// removed. Under the sanitizers (the asan preset) a fault there is a report
// on stderr.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "tools/tool_process.h"

namespace morvane::test {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

struct DemoFault {
    const char *name;
    std::string (*config)();      // the example configuration the copy finds
    std::string (*dictionary)();  // and its dictionary
    const char *said;             // on stderr
};

class DemoExitTest : public testing::TestWithParam<DemoFault> {};

// The tool, copied into a folder of its own beside examples of the test's
// choosing: demo takes its examples from ../share/morvane/examples of the
// tool's own folder.
std::string tool_beside_examples(const TempDir &dir, const DemoFault &fault) {
    namespace fs = std::filesystem;
    fs::create_directories(dir.file("bin"));
    fs::create_directories(dir.file("share/morvane/examples"));
    const std::string tool = dir.file("bin/morvanectl");
    fs::copy_file(MORVANECTL_PATH, tool);
    dir.write("share/morvane/examples/audio_dynamic_log.xml", fault.config());
    dir.write("share/morvane/examples/dravix.xml", fault.dictionary());
    return tool;
}

TEST_P(DemoExitTest, StopsTheLibraryBeforeItReturns) {
    const DemoFault &fault = GetParam();
    TempDir dir;
    const std::string tool = tool_beside_examples(dir, fault);
    // The demo's temporary folder goes under the test's own.
    std::filesystem::create_directories(dir.file("tmp"));
    std::vector<std::string> words = {"TMPDIR=" + dir.file("tmp")};
    // -v echoes the library's lines, the monitor thread's last one among them.
    for (const std::string &word : target_command(tool, {"-v", "demo"})) words.push_back(word);
    const ToolRun run = run_program("env", words);

    EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
    const size_t said = run.err.find(fault.said);
    ASSERT_NE(said, std::string::npos) << run.err;
    // The library was stopped after the fault was reported: the stop call,
    // then the monitor thread's end.
    const size_t stop = run.err.find("D/morvane: morvane_deinit", said);
    EXPECT_NE(stop, std::string::npos) << run.err;
    EXPECT_NE(run.err.find("monitor_mod_file_change: exit", stop), std::string::npos) << run.err;
    // Nothing from AddressSanitizer, LeakSanitizer or UBSan.
    EXPECT_THAT(run.err, Not(HasSubstr("Sanitizer")));
    EXPECT_THAT(run.err, Not(HasSubstr("runtime error")));
    // The library had started: the demo got as far as its first step.
    EXPECT_THAT(run.out, HasSubstr("1. Register the modules"));
    // And its folder is gone.
    std::vector<std::string> left;
    for (const auto &entry : std::filesystem::directory_iterator(dir.file("tmp"))) {
        left.push_back(entry.path().string());
    }
    EXPECT_THAT(left, IsEmpty());
}

std::string example_config() { return read_file(source_file("examples/audio_dynamic_log.xml")); }
std::string example_dictionary() { return read_file(source_file("examples/dravix.xml")); }
std::string cut_dictionary() { return "<dravix><keys><key name=\"SINK\""; }

std::string with_unknown_file() {
    std::string config = example_config();
    const std::string anchor = "<file name=\"audio_hw.c\" log_enable=\"true\"/>";
    config.replace(config.find(anchor), anchor.size(),
                   anchor + "\n        <file name=\"no_such_file.c\" log_enable=\"true\"/>");
    return config;
}

INSTANTIATE_TEST_SUITE_P(
    ErrorPaths, DemoExitTest,
    testing::Values(
        // The start's read logs a fault line for a file the table lacks.
        DemoFault{"ConfigurationFaultAtStart", with_unknown_file, example_dictionary,
                  "the library reported: "},
        // The start's dictionary read fails.
        DemoFault{"DictionaryFaultAtStart", example_config, cut_dictionary,
                  "the library reported: "}),
    [](const testing::TestParamInfo<DemoFault> &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace morvane::test
