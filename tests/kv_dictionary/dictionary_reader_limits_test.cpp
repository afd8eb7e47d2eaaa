// SPDX-License-Identifier: Apache-2.0
// Hostile sizes for the dictionary reader: a file of 100 MB read in memory
// that does not grow with it, entity tricks that expat must refuse or leave
// unexpanded, and nesting far deeper than any stack could recurse.
#include <cutils/str_parms.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "kv_dictionary/dictionary_fixture.h"
#include "morvane.h"
#include "support/hostile_xml.h"
#include "support/log_capture.h"
#include "support/memory_use.h"
#include "support/under_valgrind.h"

namespace morvane::test {
namespace {

using ::testing::ElementsAre;

constexpr size_t kHundredMegabytes = size_t{100} << 20;

// AddressSanitizer keeps freed blocks resident in its quarantine (up to
// 256 MB), and a set that takes a pair under a key it holds frees the old
// copies: under it, resident memory grows with the frees, not with what the
// reader keeps.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kFreedMemoryStaysResident = true;
#elif defined(__has_feature)
constexpr bool kFreedMemoryStaysResident = __has_feature(address_sanitizer);
#else
constexpr bool kFreedMemoryStaysResident = false;
#endif
constexpr int kGraphPairs = 16;

std::string hex_text(size_t number) {
    char text[24];
    snprintf(text, sizeof text, "0x%zx", number);
    return text;
}

// One block of the large file: every section once. Past the 128th block the
// key list and the tags are full and further entries are passed over, and
// the GRAPH_KEY and CAL_KEY pairs reuse 16 names, so what the reader keeps
// stops growing while the file goes on.
std::string dictionary_block(size_t block) {
    const std::string n = std::to_string(block);
    return "<!-- block " + n + std::string(300, '.') + " -->\n"
           "<PLATFORMS><PLATFORM name=\"board_" + n + "\" id=\"" + hex_text(block) +
           "\"/></PLATFORMS>\n"
           "<KEY_LIST><KEY name=\"KEY_" + n + "\" id=\"" + hex_text(0xA0000000u + block) + "\">"
           "<VALUE id=\"0x1\" name=\"ONE_" + n + "\"/><VALUE id=\"0x00000002\" name=\"TWO\"/>"
           "</KEY></KEY_LIST>\n"
           "<GRAPH_KEY><KEY name=\"G" + std::to_string(block % kGraphPairs) + "\" value=\"" + n +
           "\"/></GRAPH_KEY>\n"
           "<CAL_KEY><KEY name=\"C" + std::to_string(block % kGraphPairs) + "\" value=\"" + n +
           "\"/></CAL_KEY>\n"
           "<MODULE_TAGS><TAG id=\"" + hex_text(0xC0000000u + block) + "\" name=\"TAG_" + n +
           "\"><KEY name=\"P\" value=\"" + n + "\"/></TAG></MODULE_TAGS>\n";
}

std::string get(str_parms *set, const std::string &key) {
    char value[32];
    if (str_parms_get_str(set, key.c_str(), value, sizeof value) < 0) return "(none)";
    return value;
}

using DictionaryReaderLimits = DictionaryTest;

TEST_F(DictionaryReaderLimits, HundredMegabytesAreReadInMemoryThatDoesNotGrowWithTheFile) {
    if (under_valgrind()) GTEST_SKIP() << "valgrind's own memory hides the reader's";
    size_t blocks = 0;
    size_t size = 0;
    {
        std::ofstream out(dictionary_path_, std::ios::binary | std::ios::trunc);
        const std::string head = "<?xml version=\"1.0\"?>\n<dravix>\n";
        out << head;
        size = head.size();
        while (size < kHundredMegabytes) {
            const std::string block = dictionary_block(blocks++);
            out << block;
            size += block.size();
        }
        out << "</dravix>\n";
        size += 10;
        ASSERT_TRUE(out.good());
    }

    LogCounter counter;
    if (!reset_peak_resident()) GTEST_SKIP() << "the kernel does not reset the peak mark";
    const size_t resident_before = resident_bytes();
    EXPECT_EQ(parse_kv_xml(), 0);
    const size_t growth = peak_growth_since(resident_before);

    kv_data *record = current_record();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->key_idx, KV_MAX_ENTRIES);
    EXPECT_EQ(record->tag_idx, KV_MAX_ENTRIES);
    EXPECT_STREQ(record->key_list[127].name, "KEY_127");
    EXPECT_EQ(record->key_list[127].id, 0xA0000000u + 127);
    EXPECT_EQ(get(record->key_list[127].parms, "0x1"), "ONE_127");
    EXPECT_STREQ(record->mod_tags[127].name, "TAG_127");
    EXPECT_EQ(get(record->mod_tags[127].parms, "P"), "127");
    // The pairs that reuse their names hold the last block's values.
    for (size_t name = 0; name < kGraphPairs; ++name) {
        size_t last = blocks - 1;
        while (last % kGraphPairs != name) --last;
        EXPECT_EQ(get(record->graph_key_parms, "G" + std::to_string(name)), std::to_string(last));
        EXPECT_EQ(get(record->cal_key_parms, "C" + std::to_string(name)), std::to_string(last));
    }
    // Every piece and every key was seen: the entry line, one line per
    // 1024-byte piece and the final empty one, one KEY_LIST line per block.
    const size_t pieces = (size + 1023) / 1024;
    EXPECT_EQ(counter.count(3, kKvTag), 1 + pieces + 1 + blocks);
    EXPECT_EQ(counter.total(), counter.count(3, kKvTag));
    // One record, one piece, a parser and bounded sets: a copy of the file,
    // or anything kept per element, would show as tens of megabytes.
    if (!kFreedMemoryStaysResident) {
        EXPECT_LT(growth, size_t{8} << 20) << "peak resident growth " << growth << " bytes";
    }
    RecordProperty("peak_resident_growth_bytes", std::to_string(growth));
    RecordProperty("file_bytes", std::to_string(size));
}

struct EntityCase {
    const char *label;
    std::string document;
    int32_t status;
    std::string verdict;  // the reader's last line
};

void PrintTo(const EntityCase &c, std::ostream *os) { *os << c.label; }

class DictionaryEntities : public DictionaryTest,
                           public ::testing::WithParamInterface<EntityCase> {};

TEST_P(DictionaryEntities, AreRefusedOrLeftUnexpanded) {
    const EntityCase &c = GetParam();
    // The file an external entity names: were it ever read, the record
    // would hold its key.
    dir_.write("outside.xml", "<KEY_LIST><KEY name=\"OUTSIDE\" id=\"0x1\"/></KEY_LIST>");
    EXPECT_EQ(parse(c.document), c.status);
    ASSERT_FALSE(texts().empty());
    EXPECT_EQ(texts().back(), c.verdict);
    kv_data *record = current_record();
    if (c.status == 0) {
        ASSERT_NE(record, nullptr);
        EXPECT_THAT(describe(*record), ElementsAre("key_idx=0 tag_idx=0", "graph {}", "cal {}"));
    } else {
        EXPECT_EQ(record, nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DictionaryEntities,
    ::testing::Values(
        // expat's amplification guard (XML_ERROR_AMPLIFICATION_LIMIT_BREACH),
        // not memory running out, ends these.
        EntityCase{"expansion_bomb_in_an_attribute",
                   billion_laughs("<KEY_LIST><KEY name=\"&l10;\" id=\"1\"/></KEY_LIST>"), -22,
                   "parse_kv_xml: XML_ParseBuffer failed, err 43"},
        EntityCase{"expansion_bomb_in_text", billion_laughs("<KEY_LIST>&l10;</KEY_LIST>"), -22,
                   "parse_kv_xml: XML_ParseBuffer failed, err 43"},
        EntityCase{"recursive_entity",
                   "<!DOCTYPE d [<!ENTITY a \"&b;\"><!ENTITY b \"&a;\">]><d>&a;</d>", -22,
                   "parse_kv_xml: XML_ParseBuffer failed, err 12"},
        // Without a handler for them expat never opens external entities.
        EntityCase{"external_entity_in_text",
                   "<!DOCTYPE d [<!ENTITY outside SYSTEM \"outside.xml\">]><d>&outside;</d>", 0,
                   "parse_kv_xml: bytes read = 0"},
        EntityCase{"external_entity_in_an_attribute",
                   "<!DOCTYPE d [<!ENTITY outside SYSTEM \"outside.xml\">]>"
                   "<KEY_LIST><KEY name=\"&outside;\" id=\"1\"/></KEY_LIST>",
                   -22, "parse_kv_xml: XML_ParseBuffer failed, err 16"},
        EntityCase{"external_dtd", "<!DOCTYPE d SYSTEM \"outside.xml\"><d/>", 0,
                   "parse_kv_xml: bytes read = 0"}),
    [](const auto &info) { return std::string(info.param.label); });

TEST_F(DictionaryReaderLimits, NestingHundredThousandDeepNeedsNoDeepStack) {
    constexpr int kDepth = 100000;
    std::string document;
    for (int level = 0; level < kDepth; ++level) document += "<n>";
    document += "<KEY_LIST><KEY name=\"OUTER\" id=\"0x1\">";
    for (int level = 0; level < kDepth; ++level) document += "<KEY name=\"in\" id=\"2\">";
    document += "<VALUE id=\"0x1\" name=\"DEEP\"/>";
    for (int level = 0; level < kDepth; ++level) document += "</KEY>";
    document += "</KEY></KEY_LIST><MODULE_TAGS><TAG id=\"0x5\" name=\"T\"/></MODULE_TAGS>";
    for (int level = 0; level < kDepth; ++level) document += "</n>";
    dir_.write("dictionary.xml", document);

    LogCounter counter;
    int32_t status = 1;
    // A parser that recursed per level would need megabytes of stack; the
    // read runs on a thread with 256 KiB.
    run_with_stack(
        256 * 1024, [](void *result) { *static_cast<int32_t *>(result) = parse_kv_xml(); },
        &status);
    ASSERT_EQ(status, 0);
    kv_data *record = current_record();
    ASSERT_NE(record, nullptr);
    // The nested keys are passed over and their value joins the outer key.
    EXPECT_THAT(describe(*record), ElementsAre("key_idx=1 tag_idx=1", "key[0] OUTER 0x1 {0x1=DEEP}",
                                               "graph {}", "cal {}", "tag[0] T 0x5 {}"));
    // Each nested KEY still logs its KEY_LIST line, besides the entry line
    // and one line per piece and for the final empty one.
    const size_t pieces = (document.size() + 1023) / 1024;
    EXPECT_EQ(counter.count(3, kKvTag), 1 + pieces + 1 + (kDepth + 1));
}

}  // namespace
}  // namespace morvane::test
