// SPDX-License-Identifier: Apache-2.0
// The man page and the bash completion are the tool's tables, rendered: the
// files installed are those the tables give now, the page renders, the
// completion completes, and each command's usage names the options it takes.
//
// After a change to an option or a command, write the files anew with
//   MORVANE_UPDATE_DOCS=1 build/default/tests/tool_docs_test
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/text_pattern.h"
#include "tools/morvanectl.h"
#include "tools/tool_process.h"

namespace morvane::test {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr const char *kCommands[] = {"demo",   "mask",   "set",  "check",          "watch",
                                     "dict",   "status", "help", "install-default"};

void expect_file_is(const std::string &relative, const std::string &rendered) {
    const std::string path = source_file(relative);
    if (getenv("MORVANE_UPDATE_DOCS") != nullptr) {
        std::ofstream(path, std::ios::binary) << rendered;
    }
    EXPECT_EQ(read_file(path), rendered)
        << relative << " is not what the tables give; write it anew with "
        << "MORVANE_UPDATE_DOCS=1 and the test's path";
}

TEST(ToolDocsTest, InstalledFilesAreTheTablesRendered) {
    expect_file_is("tools/morvanectl.1", morvanectl::man_page());
    expect_file_is("tools/morvanectl.bash-completion", morvanectl::bash_completion());
}

// The options a text names: "--json", and "-v" as "--verbose".
std::set<std::string> options_in(const std::string &text) {
    static const TextPattern option(R"((^|[\s\[|])(--[a-z][a-z-]*|-v)\b)");
    std::set<std::string> names;
    for (const PatternGroups &match : option.search_all(text)) {
        const std::string &name = match[2];
        names.insert(name == "-v" ? "--verbose" : name);
    }
    return names;
}

TEST(ToolDocsTest, EachUsageNamesExactlyTheOptionsItsCommandListsAndTakes) {
    for (const char *command : kCommands) {
        SCOPED_TRACE(command);
        const std::string help = morvanectl::command_help(command);
        ASSERT_THAT(help, ::testing::StartsWith(std::string("usage: morvanectl ") + command));
        const std::string usage = help.substr(0, help.find("\n\n"));
        // The list: entries that start at two spaces with an option, and
        // its argument.
        std::string listed;
        std::vector<std::string> arguments;
        static const TextPattern entry(R"(^  (-v, )?(--[a-z][a-z-]*)( [A-Z])?)");
        std::istringstream lines(help.substr(help.find("\n\n")));
        for (std::string line; std::getline(lines, line);) {
            const auto match = entry.search(line);
            if (!match) continue;
            listed += " " + match->at(2);
            // Group 3, the argument, is never empty where it matched.
            arguments.push_back(match->at(2) + (match->at(3).empty() ? "" : "=1"));
        }
        EXPECT_EQ(options_in(usage), options_in(listed));
        // The command takes what its list names (then --help shows the help).
        for (const std::string &argument : arguments) {
            const ToolRun run = run_tool({command, argument, "--help"});
            EXPECT_EQ(run.exit_code, 0) << argument << ": " << run.err;
        }
        const ToolRun unknown = run_tool({command, "--no-such-option"});
        EXPECT_EQ(unknown.exit_code, 2);
        EXPECT_THAT(unknown.err, HasSubstr("unknown option '--no-such-option'"));
    }
}

TEST(ToolDocsTest, HelpCommandGivesEachCommandsHelp) {
    const ToolRun tool = run_tool({"help"});
    EXPECT_EQ(tool.exit_code, 0);
    EXPECT_EQ(tool.out, morvanectl::tool_help());
    EXPECT_EQ(run_tool({"--help"}).out, tool.out);
    for (const char *command : kCommands) {
        SCOPED_TRACE(command);
        const ToolRun run = run_tool({"help", command});
        EXPECT_EQ(run.exit_code, 0);
        EXPECT_EQ(run.out, morvanectl::command_help(command));
        EXPECT_EQ(run_tool({command, "--help"}).out, run.out);
        EXPECT_THAT(tool.out, HasSubstr("\n  " + std::string(command) + " "));
    }
    const ToolRun unknown = run_tool({"help", "stauts"});
    EXPECT_EQ(unknown.exit_code, 2);
    EXPECT_THAT(unknown.err, HasSubstr("unknown command 'stauts'; did you mean 'status'?"));
}

TEST(ToolDocsTest, ManRendersThePage) {
    if (access("/usr/bin/groff", X_OK) != 0 || access("/usr/bin/man", X_OK) != 0) {
        GTEST_SKIP() << "groff and man are not installed";
    }
    const std::string page = source_file("tools/morvanectl.1");
    // groff's warnings of every kind, and no output but them.
    const ToolRun check = run_program("groff", {"-man", "-ww", "-z", "-Tutf8", page});
    EXPECT_EQ(check.exit_code, 0) << check.err;
    EXPECT_THAT(check.err, IsEmpty());
    const ToolRun man = run_program("env", {"MANWIDTH=80", "MANPAGER=cat", "PAGER=cat", "LC_ALL=C",
                                            "man", "-l", page});
    EXPECT_EQ(man.exit_code, 0) << man.err;
    for (const char *heading : {"NAME", "SYNOPSIS", "COMMANDS", "OPTIONS", "EXIT STATUS"}) {
        EXPECT_THAT(man.out, HasSubstr(heading));
    }
    EXPECT_THAT(man.out, HasSubstr("install-default [--from FILE]"));
}

struct Completion {
    std::vector<std::string> words;  // the last one is being completed
    std::vector<std::string> offered;
};

TEST(ToolDocsTest, CompletionCompletesCommandsOptionsAndOperands) {
    const Completion cases[] = {
        {{"ma"}, {"mask"}},
        {{"st"}, {"status"}},
        {{"-"}, {"--verbose", "-v", "--help", "-h", "--version"}},
        {{"mask", "--c"}, {"--config", "--changed"}},
        {{"-v", "mask", "--mo"}, {"--module"}},
        {{"mask", "--module", ""}, {"hal", "ryn"}},
        {{"status", "--ti"}, {"--timeout"}},
        {{"check", "--pid"}, {}},
        {{"set", "hal=m"}, {"hal=module"}},
        {{"dict", ""}, {"dump", "key", "tag"}},
        {{"help", "in"}, {"install-default"}},
        {{"status", "--pid", ""}, {}},
    };
    const std::string script = source_file("tools/morvanectl.bash-completion");
    for (const Completion &c : cases) {
        std::string words = "morvanectl";
        for (const std::string &word : c.words) words += " '" + word + "'";
        SCOPED_TRACE(words);
        const ToolRun run = run_program(
            "bash", {"-c",
                     "source \"$1\"; COMP_WORDS=(" + words + "); COMP_CWORD=" +
                         std::to_string(c.words.size()) +
                         "; _morvanectl; printf '%s\\n' \"${COMPREPLY[@]}\"",
                     "bash", script});
        ASSERT_EQ(run.exit_code, 0) << run.err;
        std::vector<std::string> offered;
        for (const std::string &line : lines_of(run.out)) {
            if (!line.empty()) offered.push_back(line);
        }
        EXPECT_THAT(offered, ::testing::UnorderedElementsAreArray(c.offered));
    }
}

}  // namespace
}  // namespace morvane::test
