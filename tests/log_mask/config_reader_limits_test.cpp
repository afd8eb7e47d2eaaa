// SPDX-License-Identifier: Apache-2.0
// Hostile sizes for the configuration reader: a file of 100 MB read in
// memory that does not grow with it, entity tricks that expat must refuse or
// leave unexpanded, and nesting far deeper than any stack could recurse.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <string>

#include "morvane.h"
#include "support/hostile_xml.h"
#include "support/under_valgrind.h"
#include "support/log_capture.h"
#include "support/log_capture.h"
#include "support/memory_use.h"
#include "support/temp_dir.h"

namespace morvane::test {
namespace {

using ::testing::ElementsAre;

constexpr const char kTag[] = "log_xml_parser";
using Mask = std::array<int32_t, HAL_MOD_FILE_COUNT>;

constexpr size_t kHundredMegabytes = size_t{100} << 20;

// One block of the large file: ignored markup, another module's switch and a
// per-file module whose entries turn one file on, one off, and name one that
// does not exist.
std::string config_block(size_t block) {
    const int on = static_cast<int>(block % HAL_MOD_FILE_COUNT);
    const int off = static_cast<int>((block + 25) % HAL_MOD_FILE_COUNT);
    return "<!-- block " + std::to_string(block) + std::string(400, '.') + " -->\n" +
           "<settings owner=\"audio\" revision=\"" + std::to_string(block) +
           "\"><entry key=\"k\" value=\"v\"/></settings>\n"
           "<module name=\"ryn\" log_mode=\"MOD\"/>\n"
           "<module name=\"hal\" log_mode=\"FILE\">\n"
           "  <file name=\"" + halModFiles[on].file_name + "\" log_enable=\"true\"/>\n"
           "  <file name=\"" + halModFiles[off].file_name + "\" log_enable=\"false\"/>\n"
           "  <file name=\"unknown_" + std::to_string(block) + ".c\" log_enable=\"true\"/>\n"
           "</module>\n";
}

class ConfigReaderLimits : public ::testing::Test {
  protected:
    void SetUp() override { use_files(dir_.file("config.xml"), dir_.file("dictionary.xml")); }

    TempDir dir_;
    Mask mask_{};
};

TEST_F(ConfigReaderLimits, HundredMegabytesAreReadInMemoryThatDoesNotGrowWithTheFile) {
    if (under_valgrind()) GTEST_SKIP() << "valgrind's own memory hides the reader's";
    size_t blocks = 0;
    Mask expected{};
    {
        std::ofstream out(dir_.file("config.xml"), std::ios::binary | std::ios::trunc);
        out << "<?xml version=\"1.0\"?>\n<dynamic_log>\n";
        size_t size = 0;
        while (size < kHundredMegabytes) {
            const std::string block = config_block(blocks);
            out << block;
            size += block.size();
            expected[blocks % HAL_MOD_FILE_COUNT] = 1;
            expected[(blocks + 25) % HAL_MOD_FILE_COUNT] = 0;
            ++blocks;
        }
        out << "</dynamic_log>\n";
        ASSERT_TRUE(out.good());
    }

    LogCounter counter;
    if (!reset_peak_resident()) GTEST_SKIP() << "the kernel does not reset the peak mark";
    const size_t resident_before = resident_bytes();
    EXPECT_EQ(parse_log_xml("hal", mask_.data(), HAL_MOD_FILE_COUNT), 0);
    const size_t growth = peak_growth_since(resident_before);

    EXPECT_EQ(mask_, expected);
    // Every block was seen: per block one refused file entry at priority 6,
    // and 8 debug lines (the other module, the per-file mode, two entries).
    EXPECT_EQ(counter.count(6, kTag), blocks);
    EXPECT_EQ(counter.count(3, kTag), 8 * blocks);
    // The reader holds one piece and a parser; a copy of the file, or state
    // kept per element, would show as tens of megabytes.
    EXPECT_LT(growth, size_t{8} << 20) << "peak resident growth " << growth << " bytes";
    RecordProperty("peak_resident_growth_bytes", std::to_string(growth));
    RecordProperty("file_bytes", std::to_string(kHundredMegabytes));
}

struct EntityCase {
    const char *label;
    std::string document;
    int32_t status;
    std::vector<std::string> reader_lines;  // lines labelled parse_log_xml
};

void PrintTo(const EntityCase &c, std::ostream *os) { *os << c.label; }

class ConfigEntities : public ConfigReaderLimits,
                       public ::testing::WithParamInterface<EntityCase> {};

TEST_P(ConfigEntities, AreRefusedOrLeftUnexpanded) {
    const EntityCase &c = GetParam();
    // The file an external entity names: were it ever read, it would switch
    // every flag on.
    dir_.write("outside.xml", "<module name=\"hal\" log_mode=\"MOD\"/>");
    dir_.write("config.xml", c.document);
    LogCapture log;
    EXPECT_EQ(parse_log_xml("hal", mask_.data(), HAL_MOD_FILE_COUNT), c.status);
    EXPECT_EQ(mask_, Mask{});
    std::vector<std::string> reader_lines;
    for (const std::string &text : log.texts(kTag)) {
        if (text.starts_with("parse_log_xml:")) reader_lines.push_back(text);
    }
    EXPECT_EQ(reader_lines, c.reader_lines);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigEntities,
    ::testing::Values(
        // expat's amplification guard (XML_ERROR_AMPLIFICATION_LIMIT_BREACH),
        // not memory running out, ends these.
        EntityCase{"expansion_bomb_in_an_attribute",
                   billion_laughs("<module name=\"&l10;\" log_mode=\"MOD\"/>"), -22,
                   {"parse_log_xml: XML_ParseBuffer failed, err 43"}},
        EntityCase{"expansion_bomb_in_text", billion_laughs("<module>&l10;</module>"), -22,
                   {"parse_log_xml: XML_ParseBuffer failed, err 43"}},
        EntityCase{"recursive_entity",
                   "<!DOCTYPE d [<!ENTITY a \"&b;\"><!ENTITY b \"&a;\">]>"
                   "<module name=\"&a;\" log_mode=\"MOD\"/>",
                   -22, {"parse_log_xml: XML_ParseBuffer failed, err 12"}},
        // Without a handler for them expat never opens external entities.
        EntityCase{"external_entity_in_text",
                   "<!DOCTYPE d [<!ENTITY outside SYSTEM \"outside.xml\">]><d>&outside;</d>", 0,
                   {}},
        EntityCase{"external_entity_in_an_attribute",
                   "<!DOCTYPE d [<!ENTITY outside SYSTEM \"outside.xml\">]>"
                   "<module name=\"&outside;\" log_mode=\"MOD\"/>",
                   -22, {"parse_log_xml: XML_ParseBuffer failed, err 16"}},
        EntityCase{"external_dtd",
                   "<!DOCTYPE d SYSTEM \"outside.xml\"><module name=\"hal\" log_mode=\"x\"/>", 0,
                   {}}),
    [](const auto &info) { return std::string(info.param.label); });

struct NestedRead {
    std::string document;
    int32_t status = 1;
    Mask mask{};
};

TEST_F(ConfigReaderLimits, NestingHundredThousandDeepNeedsNoDeepStack) {
    constexpr int kDepth = 100000;
    NestedRead read;
    for (int level = 0; level < kDepth; ++level) read.document += "<d>";
    read.document += "<module name=\"hal\" log_mode=\"FILE\">";
    for (int level = 0; level < kDepth; ++level) read.document += "<module>";
    for (int level = 0; level < kDepth; ++level) read.document += "</module>";
    // The nested modules ended per-file mode; this module starts it again.
    read.document += "<module name=\"hal\" log_mode=\"FILE\"><file name=\"" +
                     std::string(halModFiles[30].file_name) + "\" log_enable=\"true\"/>" +
                     "</module></module>";
    for (int level = 0; level < kDepth; ++level) read.document += "</d>";
    dir_.write("config.xml", read.document);

    LogCounter counter;
    // A parser that recursed per level would need megabytes of stack; the
    // read runs on a thread with 256 KiB.
    run_with_stack(
        256 * 1024,
        [](void *argument) {
            auto *nested = static_cast<NestedRead *>(argument);
            nested->status = parse_log_xml("hal", nested->mask.data(), HAL_MOD_FILE_COUNT);
        },
        &read);
    EXPECT_EQ(read.status, 0);
    Mask expected{};
    expected[30] = 1;
    EXPECT_EQ(read.mask, expected);
    // Every nested module starts inside per-file mode and is refused; the
    // ends come only after all the starts.
    EXPECT_EQ(counter.count(6, kTag), static_cast<size_t>(kDepth));
}

}  // namespace
}  // namespace morvane::test
