// SPDX-License-Identifier: Apache-2.0
// What morvanectl writes when the bytes it shows come from outside, and when
// its output cannot be written.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "tools/json_document.h"
#include "tools/tool_process.h"

namespace morvane::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// No byte that a terminal acts on: C0 controls but the line feed, and DEL.
void expect_no_control_bytes(const std::string &text) {
    for (const char byte : text) {
        const auto value = static_cast<unsigned char>(byte);
        EXPECT_FALSE((value < 0x20 && value != '\n') || value == 0x7f)
            << "control byte " << static_cast<int>(value) << " in:\n" << text;
    }
}

// The tool run with its stdout on a full device.
ToolRun run_into_full_device(const std::vector<std::string> &arguments) {
    std::vector<std::string> words = {"-c", "exec \"$@\" > /dev/full", "sh"};
    for (const std::string &word : target_command(MORVANECTL_PATH, arguments)) {
        words.push_back(word);
    }
    return run_program("/bin/sh", words);
}

TEST(ToolOutputTest, FailedWriteToStdoutEndsWithExit1AndSaysSo) {
    TempDir dir;
    const std::string config =
        dir.write("audio_dynamic_log.xml", read_file(source_file("examples/audio_dynamic_log.xml")));
    const std::vector<std::vector<std::string>> commands = {
        {"mask", "--config", config},
        {"mask", "--config", config, "--json"},
        {"check", "--config", config, "--json"},
        {"--help"},
        {"mask", "--help"},
    };
    for (const std::vector<std::string> &arguments : commands) {
        SCOPED_TRACE(arguments[0] + " " + arguments.back());
        const ToolRun run = run_into_full_device(arguments);
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_THAT(run.err, HasSubstr("morvanectl: cannot write to standard output: No space"));
    }
}

TEST(ToolOutputTest, FailedWriteToStderrEndsWithExit1) {
    TempDir dir;
    const std::string config =
        dir.write("audio_dynamic_log.xml", read_file(source_file("examples/audio_dynamic_log.xml")));
    // -v echoes the library's lines on stderr; stdout is fine.
    std::vector<std::string> words = {"-c", "exec \"$@\" 2> /dev/full", "sh"};
    for (const std::string &word : target_command(MORVANECTL_PATH, {"-v", "mask", "--config", config})) {
        words.push_back(word);
    }
    const ToolRun run = run_program("/bin/sh", words);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_THAT(run.out, HasSubstr("51 of 51 files log."));
}

// A file name with a line break, terminal commands and a byte that is not
// UTF-8: another user can make such a name in a folder that root inspects.
const std::string kHostileName = "x\nprocess 1 (i), 64-bit\x1b[2J\xff.xml";

TEST(ToolOutputTest, NamesFromOutsideAreEscapedInTextAndValidInJson) {
    TempDir dir;
    const std::string config =
        dir.write(kHostileName, read_file(source_file("examples/audio_dynamic_log.xml")));

    const ToolRun text = run_tool({"mask", "--config", config});
    ASSERT_EQ(text.exit_code, 0) << text.err;
    expect_no_control_bytes(text.out);
    EXPECT_THAT(text.out, HasSubstr("x\\nprocess 1 (i), 64-bit\\e[2J\\xff.xml, read for"));
    EXPECT_THAT(lines_of(text.out), Not(testing::Contains("process 1 (i), 64-bit")));

    const ToolRun json = run_tool({"mask", "--config", config, "--json"});
    ASSERT_EQ(json.exit_code, 0) << json.err;
    expect_no_control_bytes(json.out);
    const nlohmann::json parsed = parse_json(json.out);  // refuses non-UTF-8
    const std::string shown = parsed.at("config").get<std::string>();
    EXPECT_THAT(shown, HasSubstr("x\nprocess 1 (i), 64-bit\x1b[2J\xef\xbf\xbd.xml"));
    // The bytes as they are, in hex beside the text.
    EXPECT_THAT(parsed.at("config_raw").get<std::string>(),
                HasSubstr("780a70726f636573732031202869292c2036342d6269741b5b324aff2e786d6c"));

    // An error about such a file is one line too.
    const std::string broken = dir.write(kHostileName + ".broken", "<dynamic_log><hal");
    const ToolRun error = run_tool({"mask", "--config", broken});
    EXPECT_EQ(error.exit_code, 1);
    expect_no_control_bytes(error.err);
    EXPECT_EQ(lines_of(error.err).size(), 1u) << error.err;
}

}  // namespace
}  // namespace morvane::test
