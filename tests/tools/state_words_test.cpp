// SPDX-License-Identifier: Apache-2.0
// The tool's tables of states against the docs that show them, and the
// wrapping that keeps text within 80 columns.
#include "tools/process/state_words.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tools/core/text_width.h"

namespace morvanectl {
namespace {

using Rows = std::vector<std::pair<std::string, std::string>>;

std::string read_doc(const std::string &name) {
    const char *source = getenv("MORVANE_SOURCE_DIR");
    std::ifstream file(std::string(source ? source : ".") + "/docs/" + name);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The rows of the table that follows the line beginning with `heading`:
// "| `word` | meaning |".
Rows doc_table(const std::string &doc, const std::string &heading) {
    Rows rows;
    const size_t at = doc.find("\n" + heading);
    if (at == std::string::npos) return rows;
    std::istringstream lines(doc.substr(at + 1));
    std::string line;
    std::getline(lines, line);  // the heading
    bool in_table = false;
    while (std::getline(lines, line)) {
        if (line.rfind("|", 0) != 0) {
            if (in_table) break;
            continue;
        }
        in_table = true;
        const size_t open = line.find("| `");
        const size_t close = line.find("` | ");
        if (open != 0 || close == std::string::npos) continue;  // header and rule
        const size_t end = line.rfind(" |");
        rows.emplace_back(line.substr(3, close - 3), line.substr(close + 4, end - close - 4));
    }
    return rows;
}

template <typename Row, size_t N>
Rows table_rows(const Row (&table)[N]) {
    Rows rows;
    for (const Row &row : table) rows.emplace_back(row.word, row.text);
    return rows;
}

TEST(StateWords, TheDocsShowEachTableRowForRow) {
    const std::string doc = read_doc("json.md");
    ASSERT_FALSE(doc.empty()) << "docs/json.md not found (MORVANE_SOURCE_DIR)";
    EXPECT_EQ(doc_table(doc, "`live_reload`:"), table_rows(kLiveReloads));
    EXPECT_EQ(doc_table(doc, "`monitor.state`:"), table_rows(kMonitorStates));
    EXPECT_EQ(doc_table(doc, "`watch.state`:"), table_rows(kWatchStates));
    EXPECT_EQ(doc_table(doc, "`monitor.limit`:"), table_rows(kAccountLimits));
    EXPECT_EQ(doc_table(doc, "`cause.kind`"), table_rows(kCauses));
}

TEST(StateWords, AValueOfANewerLibraryHasNoWordButUnknown) {
    EXPECT_STREQ(word_of(kMonitorStates, morvane::MonitorState::kPollFailed), "poll_failed");
    EXPECT_STREQ(word_of(kMonitorStates, static_cast<morvane::MonitorState>(99)), "unknown");
    EXPECT_STREQ(word_of(kWatchStates, static_cast<morvane::WatchState>(6)), "unknown");
}

// A wrapped command still is the command: each line but the last ends in
// " \", a quoted word with blanks stays on one line, and undoing the
// continuations gives the words back.
TEST(TextWidth, ACommandWrapsAtBlanksWithContinuations) {
    const std::string command =
        "chgrp audio /proc/12345/root/data/vendor/audio/audio_dynamic_log.xml && chmod g+r "
        "'/proc/12345/root/data/vendor/audio/a file with blanks.xml' && truncate -s +0 "
        "/proc/12345/root/data/vendor/audio/audio_dynamic_log.xml";
    const std::vector<std::string> lines = wrap_command(command, "    fix: ", "           ", 80);
    ASSERT_GT(lines.size(), 1u);
    std::string joined;
    for (size_t at = 0; at < lines.size(); ++at) {
        EXPECT_LE(lines[at].size(), 80u) << lines[at];
        const bool last = at + 1 == lines.size();
        EXPECT_EQ(lines[at].size() >= 2 && lines[at].compare(lines[at].size() - 2, 2, " \\") == 0,
                  !last)
            << lines[at];
        std::string body = last ? lines[at] : lines[at].substr(0, lines[at].size() - 2);
        body = body.substr(body.find_first_not_of(' '));
        joined += (at == 0 ? "" : " ") + body;
    }
    EXPECT_EQ(joined, "fix: " + command);
    for (const std::string &line : lines) {
        EXPECT_EQ(line.find("a file with") != std::string::npos,
                  line.find("blanks.xml'") != std::string::npos);
    }
}

TEST(TextWidth, WordsWrapUnderTheIndentAndAnOverlongWordIsCut) {
    const std::string word(100, 'x');
    const std::vector<std::string> lines =
        wrap_words("the cause is " + word + " and more", "    ", "      ", 80);
    for (const std::string &line : lines) EXPECT_LE(line.size(), 80u) << line;
    EXPECT_EQ(lines[0], "    the cause is");
    EXPECT_EQ(lines[1].rfind("      x", 0), 0u);
    std::string all;
    for (const std::string &line : lines) all += line;
    EXPECT_NE(all.find("and more"), std::string::npos);
}

}  // namespace
}  // namespace morvanectl
