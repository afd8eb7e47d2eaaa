// SPDX-License-Identifier: Apache-2.0
// The dry run's line diff: the shortest edit script between two texts, and
// the hunks printed from it.
#include "tools/support/text_diff.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace morvanectl {
namespace {

using Kind = LineChange::Kind;

std::string printed(const std::string &old_text, const std::string &new_text) {
    char *buffer = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&buffer, &size);
    print_line_changes(out, old_text, new_text, 1);
    fclose(out);
    std::string text(buffer, size);
    free(buffer);
    return text;
}

struct HunkCase {
    const char *name;
    const char *old_text;
    const char *new_text;
    const char *expected;
};

void PrintTo(const HunkCase &c, std::ostream *os) { *os << c.name; }

class HunkTest : public ::testing::TestWithParam<HunkCase> {};

TEST_P(HunkTest, PrintsTheChangesWithOneLineAround) {
    EXPECT_EQ(printed(GetParam().old_text, GetParam().new_text), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, HunkTest,
    ::testing::Values(
        HunkCase{"Same", "a\nb\n", "a\nb\n", ""},
        HunkCase{"OneValue", "a\nb\nc\nd\ne\n", "a\nb\nC\nd\ne\n",
                 "  @@ line 2\n    b\n  - c\n  + C\n    d\n"},
        // Far apart: two hunks, and the lines between them are left out.
        HunkCase{"TwoHunks", "a\nb\nc\nd\ne\nf\ng\n", "A\nb\nc\nd\ne\nf\nG\n",
                 "  @@ line 1\n  - a\n  + A\n    b\n  @@ line 6\n    f\n  - g\n  + G\n"},
        // Context lines that meet make one hunk.
        HunkCase{"Joined", "a\nb\nc\nd\ne\n", "a\nB\nc\nD\ne\n",
                 "  @@ line 1\n    a\n  - b\n  + B\n    c\n  - d\n  + D\n    e\n"},
        // Added lines only, as set adds missing file elements.
        HunkCase{"Inserted", "<m>\n</m>\n", "<m>\nx\ny\n</m>\n",
                 "  @@ line 1\n    <m>\n  + x\n  + y\n    </m>\n"},
        // A run of replaced lines reads as all removed, then all added.
        HunkCase{"ReplacedRun", "k\na\nb\nk\n", "k\nA\nB\nk\n",
                 "  @@ line 1\n    k\n  - a\n  - b\n  + A\n  + B\n    k\n"},
        HunkCase{"FromEmpty", "", "x\n", "  @@ line 1\n  + x\n"},
        HunkCase{"ToEmpty", "x\n", "", "  @@ line 1\n  - x\n"},
        // A last line without its newline is a line too.
        HunkCase{"NoFinalNewline", "a\nb", "a\nc", "  @@ line 1\n    a\n  - b\n  + c\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// The length of a longest common subsequence, the textbook way.
size_t common_length(const std::vector<std::string> &a, const std::vector<std::string> &b) {
    std::vector<std::vector<size_t>> length(a.size() + 1, std::vector<size_t>(b.size() + 1, 0));
    for (size_t i = a.size(); i-- > 0;) {
        for (size_t j = b.size(); j-- > 0;) {
            length[i][j] = a[i] == b[j] ? length[i + 1][j + 1] + 1
                                        : std::max(length[i + 1][j], length[i][j + 1]);
        }
    }
    return length[0][0];
}

// On many small texts over a three-line alphabet (so that most lines repeat):
// the script rebuilds both texts, keeps only equal lines, and is shortest.
TEST(LineChangesTest, IsAShortestScriptThatRebuildsBothTexts) {
    std::mt19937 random(20);
    for (int round = 0; round < 2000; ++round) {
        std::vector<std::string> old_lines(random() % 12);
        std::vector<std::string> new_lines(random() % 12);
        const auto random_line = [&] { return std::string(1, static_cast<char>('a' + random() % 3)); };
        for (std::string &line : old_lines) line = random_line();
        for (std::string &line : new_lines) line = random_line();

        std::vector<std::string> rebuilt_old;
        std::vector<std::string> rebuilt_new;
        size_t edits = 0;
        for (const LineChange &change : line_changes(old_lines, new_lines)) {
            if (change.kind != Kind::kAdded) rebuilt_old.push_back(old_lines[change.old_line]);
            if (change.kind != Kind::kRemoved) rebuilt_new.push_back(new_lines[change.new_line]);
            if (change.kind == Kind::kSame) {
                ASSERT_EQ(old_lines[change.old_line], new_lines[change.new_line]);
            } else {
                ++edits;
            }
        }
        ASSERT_EQ(rebuilt_old, old_lines);
        ASSERT_EQ(rebuilt_new, new_lines);
        ASSERT_EQ(edits, old_lines.size() + new_lines.size() -
                             2 * common_length(old_lines, new_lines));
    }
}

}  // namespace
}  // namespace morvanectl
