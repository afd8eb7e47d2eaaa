// SPDX-License-Identifier: Apache-2.0
// The dictionary under concurrent use: lookups on several threads while
// parses succeed and fail, and parses started on several threads at once.
// Built with the sanitizer presets, these show the publication protocol free
// of data races (tsan) and of reads of released memory (asan).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kv_dictionary/dictionary_fixture.h"
#include "morvane.h"

namespace morvane::test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Names carry a prefix, so that a line printed from a record that never
// became complete would show it.
std::string dictionary(const std::string &prefix) {
    return "<d><KEY_LIST><KEY name=\"" + prefix + "_KEY\" id=\"0xA1\"><VALUE id=\"0x1\" name=\"" +
           prefix + "_VALUE\"/></KEY></KEY_LIST><GRAPH_KEY><KEY name=\"" + prefix +
           "_G\" value=\"1\"/></GRAPH_KEY><MODULE_TAGS><TAG id=\"0xC1\" name=\"" + prefix +
           "_TAG\"/></MODULE_TAGS></d>";
}

const std::string kGoodKeyLine = "metadata_print:    key[GOOD_KEY] value[GOOD_VALUE]";

bool is_reader_line(const std::string &text) {
    return text.rfind("parse_kv_xml:", 0) == 0 || text.rfind("start_tag:", 0) == 0;
}

using DictionaryConcurrency = DictionaryTest;

TEST_F(DictionaryConcurrency, LookupsStaySafeWhileParsesSucceedAndFail) {
    const std::string good = dir_.write("good.xml", dictionary("GOOD"));
    // Fills a whole record, then fails at the end of the file.
    const std::string cut = dir_.write("cut.xml", dictionary("HALF") + "<d>");
    const std::string config = dir_.file("config.xml");
    use_files(config, good);
    ASSERT_EQ(parse_kv_xml(), 0);

    std::atomic<bool> stop{false};
    std::vector<std::thread> lookups;
    for (int t = 0; t < 4; ++t) {
        lookups.emplace_back([&stop] {
            for (unsigned i = 0; !stop.load(std::memory_order_relaxed); ++i) {
                gkv2str(0xA1, 1);
                mod2str(0xC1);
                if (i % 64 == 0) kv_dump();
            }
        });
    }

    for (int round = 0; round < 600; ++round) {
        switch (round % 3) {
            case 0: use_files(config, good); EXPECT_EQ(parse_kv_xml(), 0); break;
            case 1: use_files(config, cut); EXPECT_EQ(parse_kv_xml(), -EINVAL); break;
            case 2: use_files(config, kReadErrorFile); EXPECT_EQ(parse_kv_xml(), -EIO); break;
        }
    }
    // The lookups on the other threads answer from the latest record. The
    // last round left no record, so answers counted from here on come from it.
    use_files(config, good);
    const std::vector<std::string> so_far = log_.texts(kKvTag);
    const size_t answered = std::count(so_far.begin(), so_far.end(), kGoodKeyLine);
    EXPECT_EQ(parse_kv_xml(), 0);
    EXPECT_TRUE(log_.wait_for_count(kKvTag, kGoodKeyLine, answered + 1));
    stop = true;
    for (std::thread &thread : lookups) thread.join();

    const std::set<std::string> allowed = {
        kGoodKeyLine,
        "graph_open:                        tag GOOD_TAG",
        "kv_dump: key_idx = 1, tag_idx = 1.",
        "key_list[0]: GOOD_KEY, 0xa1",
        "kv_dump: mod_tags[0]: GOOD_TAG, 0x000000c1",
    };
    for (const LogLine &line : log_.lines()) {
        if (line.tag == kKvTag && is_reader_line(line.text)) continue;
        if (line.tag == kKvTag) {
            EXPECT_TRUE(allowed.count(line.text)) << line.text;
        } else {
            EXPECT_EQ(line.tag, kSetTag);
            EXPECT_THAT(line.text, Not(HasSubstr("HALF"))) << line.text;
        }
    }
}

// A parse's lines split into its "bytes read" lines and all the others. Each
// kind keeps its own order, but expat may hold a token back until more input
// comes, so where the element lines fall among the pieces is expat's choice.
struct ParseLines {
    std::vector<std::string> pieces;
    std::vector<std::string> others;

    bool operator==(const ParseLines &) const = default;
};

void PrintTo(const ParseLines &lines, std::ostream *os) {
    *os << ::testing::PrintToString(lines.pieces) << " and " << ::testing::PrintToString(lines.others);
}

// The reader's lines split into parses, each starting at its first line.
std::vector<ParseLines> parses_in(const std::vector<std::string> &texts) {
    std::vector<ParseLines> parses;
    for (const std::string &text : texts) {
        if (text == "parse_kv_xml:  E") parses.emplace_back();
        if (parses.empty()) {
            ADD_FAILURE() << "a line before any parse: " << text;
            continue;
        }
        const bool piece = text.rfind("parse_kv_xml: bytes read = ", 0) == 0;
        (piece ? parses.back().pieces : parses.back().others).push_back(text);
    }
    return parses;
}

TEST_F(DictionaryConcurrency, OverlappingParsesRunOneAfterTheOther) {
    // Three pieces per parse widen the window in which two parses could mix.
    const std::string document = "<d><!--" + std::string(2500, '.') + "-->" +
                                 dictionary("GOOD").substr(3);
    dir_.write("dictionary.xml", document);

    // What one parse on its own writes.
    ASSERT_EQ(parse_kv_xml(), 0);
    const std::vector<ParseLines> alone = parses_in(log_.texts(kKvTag));
    ASSERT_EQ(alone.size(), 1u);
    ASSERT_THAT(alone[0].pieces, ElementsAre("parse_kv_xml: bytes read = 1024",
                                             "parse_kv_xml: bytes read = 1024",
                                             "parse_kv_xml: bytes read = " +
                                                 std::to_string(document.size() - 2048),
                                             "parse_kv_xml: bytes read = 0"));
    ASSERT_THAT(alone[0].others, Contains(HasSubstr("GOOD_KEY")));
    log_.clear();

    constexpr int kThreads = 4;
    constexpr int kParsesEach = 25;
    std::atomic<int> failures{0};
    std::vector<std::thread> parsers;
    for (int t = 0; t < kThreads; ++t) {
        parsers.emplace_back([&failures] {
            for (int i = 0; i < kParsesEach; ++i) {
                if (parse_kv_xml() != 0) ++failures;
            }
        });
    }
    for (std::thread &thread : parsers) thread.join();
    EXPECT_EQ(failures.load(), 0);

    // Each parse's lines form one run: a parse that began inside another
    // would cut that run short and carry some of its lines.
    const std::vector<ParseLines> parses = parses_in(log_.texts(kKvTag));
    EXPECT_EQ(parses.size(), static_cast<size_t>(kThreads * kParsesEach));
    for (size_t i = 0; i < parses.size(); ++i) {
        EXPECT_EQ(parses[i], alone[0]) << "parse " << i;
    }
    EXPECT_THAT(describe(*current_record()),
                ElementsAre("key_idx=1 tag_idx=1", "key[0] GOOD_KEY 0xa1 {0x1=GOOD_VALUE}",
                            "graph {GOOD_G=1}", "cal {}", "tag[0] GOOD_TAG 0xc1 {}"));
}

}  // namespace
}  // namespace morvane::test
