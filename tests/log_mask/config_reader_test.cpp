// SPDX-License-Identifier: Apache-2.0
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <string>

#include "log_mask/config_reader.h"
#include "morvane.h"
#include "support/hostile_xml.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace morvane::test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char kTag[] = "log_xml_parser";

using Mask = std::array<int32_t, HAL_MOD_FILE_COUNT>;

// The index is not range-checked, so it must lie in 0 to HAL_MOD_FILE_COUNT - 1.
std::string file_name(int index) { return halModFiles[index].file_name; }

// The attribute order matters: the reader acts on a file element only when name comes first and
// log_enable second, and passes over the reverse order without a message. Both values are inserted
// without XML escaping, so a caller must not pass quotes, ampersands or angle brackets.
std::string file_element(int index, const std::string &enable) {
    return "<file name=\"" + file_name(index) + "\" log_enable=\"" + enable + "\"/>";
}

// GoogleTest builds a new fixture for each test, so each one starts with its own directory, log
// capture and an all-zero mask.
class ConfigReader : public ::testing::Test {
  protected:
    // This only names the two paths. The configuration does not exist until a test writes it, and
    // no test here writes the dictionary.
    void SetUp() override { use_files(dir_.file("config.xml"), dir_.file("dictionary.xml")); }

    // Writes the document and reads it for `module` into mask_.
    int32_t read(const std::string &document, const char *module = "hal",
                 uint32_t count = HAL_MOD_FILE_COUNT) {
        // The document must be on disk before the parse, and the log is emptied so that texts()
        // describes this read alone. The mask is deliberately left as it was: tests fill it
        // beforehand to tell a stored 0 from a flag that was never touched.
        dir_.write("config.xml", document);
        log_.clear();
        return parse_log_xml(module, mask_.data(), count);
    }

    // Filtering by tag drops the priorities and any line under another tag; tests that check those
    // use log_.lines() instead.
    std::vector<std::string> texts() const { return log_.texts(kTag); }

    TempDir dir_;
    LogCapture log_;
    // The mask has room for every row whatever count a test passes, because count limits how many
    // entries are accepted, not which row they may write. With a count of 1, an entry naming row 2
    // still stores mask_[2].
    Mask mask_{};
};

Mask all(int32_t value) {
    // The array has no defined contents until fill writes every element.
    Mask mask;
    mask.fill(value);
    return mask;
}

// Builds an expected mask from the exceptions alone. For example, with({{12, 0}}, 1) is 1
// everywhere except at row 12. The indexes are used unchecked, so they must be valid rows.
Mask with(std::map<int, int32_t> flags, int32_t rest = 0) {
    Mask mask = all(rest);
    for (auto [index, value] : flags) mask[index] = value;
    return mask;
}

// The nested entry asks for row 3 to be off, so a reader that still handled file elements after a
// MOD switch would leave a 0 there and log further lines.
TEST_F(ConfigReader, ModuleWideModeSetsEveryCountedFlag) {
    EXPECT_EQ(read("<config><module name=\"hal\" log_mode=\"MOD\">" + file_element(3, "false") +
                   "</module></config>"),
              0);
    EXPECT_EQ(mask_, all(1));
    // The file elements inside a module-wide module are ignored silently.
    EXPECT_THAT(texts(), ElementsAre("set_log_value: log mode set to MOD",
                                     "set_log_value: logging module level,do not parse module"));
}

TEST_F(ConfigReader, EitherModulesSwitchSetsAllFlagsItIsAskedFor) {
    EXPECT_EQ(read("<module name=\"ryn\" log_mode=\"MOD\"/>", "ryn"), 0);
    EXPECT_EQ(mask_, all(1));

    // Without this reset the flags set for the first module would still be 1, and the limit of 10
    // below could not be seen. With it, rows 0 to 9 become 1 and the rest stay 0.
    mask_.fill(0);
    EXPECT_EQ(read("<module name=\"hal\" log_mode=\"MOD\"/>", "hal", 10), 0);
    EXPECT_EQ(mask_, with({{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}, {7, 1},
                           {8, 1}, {9, 1}}));
}

TEST_F(ConfigReader, PerFileModeStoresOneAndZeroWithItsMessages) {
    // Starting from all ones makes the zeros stored for rows 40 and 5 visible.
    mask_ = all(1);
    EXPECT_EQ(read("<?xml version=\"1.0\"?>\n<!-- comment -->\n"
                   "<module name=\"hal\" log_mode=\"FILE\">" +
                   file_element(2, "true") + file_element(40, "false") +
                   file_element(5, "TRUE") + "</module>"),
              0);
    EXPECT_EQ(mask_, with({{2, 1}, {40, 0}, {5, 0}}, 1));
    // The number after "for value" is the running position of the entry within its module, not its
    // row: rows 2, 40 and 5 log 0, 1 and 2. The row appears only in the "value of index" line,
    // which follows an enabled entry. "TRUE" is logged as written but stores 0, since only
    // lower-case "true" enables a file.
    EXPECT_THAT(texts(),
                ElementsAre("set_log_value: log mode set to FILE",
                            "set_log_value: logging file level, parse module further",
                            "set_log_value: file " + file_name(2) + ", log enable true",
                            "set_log_value: set logging to true for value 0",
                            "value of index is 2",
                            "set_log_value: file " + file_name(40) + ", log enable false",
                            "set_log_value: set logging to false for value 1",
                            "set_log_value: file " + file_name(5) + ", log enable TRUE",
                            "set_log_value: set logging to false for value 2"));
}

// One document triggers both kinds of line: refusals at priority 6 and progress at priority 3. The
// mode "x" shows that an unrecognised log_mode is handled like FILE, so the elements inside that
// module are still examined.
TEST_F(ConfigReader, MessagesCarryTheirPriorities) {
    EXPECT_EQ(read("<r><module log_mode=\"MOD\"/><module name=\"hal\" log_mode=\"x\">"
                   "<file name=\"nothing.c\" log_enable=\"true\"/><other/></module></r>"),
              0);
    std::vector<LogLine> expected = {
        {6, kTag, "set_log_value: 'name' not found for module tag"},
        {3, kTag, "set_log_value: log mode set to x"},
        {3, kTag, "set_log_value: logging file level, parse module further"},
        {6, kTag, "error in value of file returned"},
        {6, kTag, "set_log_value: 'file' not found under module tag"},
    };
    EXPECT_THAT(log_.lines(), ElementsAreArray(expected));
}

// One row of the table. The mask is compared in full and the lines in order, so a case must state
// everything the read stores and logs, including what was done before a failure.
struct DocumentCase {
    const char *label;
    std::string document;
    const char *module;
    uint32_t count;
    int32_t status;
    Mask expected_mask;
    std::vector<std::string> expected_lines;  // every line of the reader's tag
};

// GoogleTest finds this overload by argument-dependent lookup and prints the label in reports
// instead of the bytes of the struct.
void PrintTo(const DocumentCase &c, std::ostream *os) { *os << c.label; }

class ConfigDocuments : public ConfigReader, public ::testing::WithParamInterface<DocumentCase> {};

TEST_P(ConfigDocuments, GiveTheirFlagsAndMessages) {
    // The expected masks assume the zeroed mask of a new fixture, so a 1 in them was stored by
    // this document's read.
    const DocumentCase &c = GetParam();
    EXPECT_EQ(read(c.document, c.module, c.count), c.status);
    EXPECT_EQ(mask_, c.expected_mask);
    EXPECT_THAT(texts(), ElementsAreArray(c.expected_lines));
}

// Leaves the module open: whoever appends to it must also append the closing tag, or expat rejects
// the document.
const std::string kPerFile = "<module name=\"hal\" log_mode=\"FILE\">";
const std::vector<std::string> kPerFileLines = {
    "set_log_value: log mode set to FILE",
    "set_log_value: logging file level, parse module further"};

// Prepends the two lines logged when a per-file module starts, once only. A case that opens a
// second such module has to list its lines again at the right place, as the case with more files
// than the count does.
std::vector<std::string> per_file_lines(std::vector<std::string> more) {
    std::vector<std::string> lines = kPerFileLines;
    lines.insert(lines.end(), more.begin(), more.end());
    return lines;
}

// Entries are numbered by a cursor that starts at 0 with each per-file module and advances only
// for known files. With a count of 1, row 0 takes position 0, row 1 is refused at position 1, and
// row 2 is accepted because a second module restarted the cursor. Malformed documents return -22
// but keep flags stored before the error, so the cut document still has row 7 on. The NUL case
// passes a length of 37 because a plain C string would end at the NUL: 35 characters of markup,
// the written NUL and the literal's terminator.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigDocuments,
    ::testing::Values(
        DocumentCase{"name_without_dot_c_takes_first_prefix_row",
                     kPerFile + "<file name=\"voice\" log_enable=\"true\"/></module>", "hal", 51, 0,
                     with({{6, 1}}),
                     per_file_lines({"set_log_value: file voice, log enable true",
                                     "set_log_value: set logging to true for value 0",
                                     "value of index is 6"})},
        DocumentCase{"unknown_file_does_not_advance_the_cursor",
                     kPerFile + "<file name=\"missing.c\" log_enable=\"true\"/>" +
                         "<file name=\"missing.c\"/>" + file_element(1, "true") + "</module>",
                     "hal", 1, 0, with({{1, 1}}),
                     per_file_lines({"error in value of file returned",
                                     "error in value of file returned",
                                     "set_log_value: file " + file_name(1) + ", log enable true",
                                     "set_log_value: set logging to true for value 0",
                                     "value of index is 1"})},
        DocumentCase{"attributes_in_other_order_or_missing_are_silent",
                     kPerFile + "<file log_enable=\"true\" name=\"" + file_name(1) + "\"/>" +
                         "<file name=\"" + file_name(2) + "\"/>" + "<file name=\"" +
                         file_name(3) + "\" enable=\"true\"/><file/></module>",
                     "hal", 51, 0, all(0), kPerFileLines},
        DocumentCase{"duplicate_attribute_is_not_well_formed",
                     kPerFile + "<file name=\"" + file_name(4) +
                         "\" log_enable=\"true\" log_enable=\"false\" extra=\"1\"/></module>",
                     "hal", 51, -22, all(0),
                     per_file_lines({"parse_log_xml: XML_ParseBuffer failed, err 8"})},
        DocumentCase{"third_attribute_ignored",
                     kPerFile + "<file name=\"" + file_name(4) +
                         "\" log_enable=\"true\" extra=\"false\"/></module>",
                     "hal", 51, 0, with({{4, 1}}),
                     per_file_lines({"set_log_value: file " + file_name(4) + ", log enable true",
                                     "set_log_value: set logging to true for value 0",
                                     "value of index is 4"})},
        DocumentCase{"more_files_than_the_count_are_refused",
                     "<r>" + kPerFile + file_element(0, "true") + file_element(1, "true") +
                         "</module>" + kPerFile + file_element(2, "true") + "</module></r>",
                     "hal", 1, 0, with({{0, 1}, {2, 1}}),
                     per_file_lines({"set_log_value: file " + file_name(0) + ", log enable true",
                                     "set_log_value: set logging to true for value 0",
                                     "value of index is 0",
                                     "set_log_value: file " + file_name(1) + ", log enable true",
                                     "set_log_value: ERROR: SHOULD NOT BE HERE",
                                     "set_log_value: log mode set to FILE",
                                     "set_log_value: logging file level, parse module further",
                                     "set_log_value: file " + file_name(2) + ", log enable true",
                                     "set_log_value: set logging to true for value 0",
                                     "value of index is 2"})},
        DocumentCase{"count_zero_sets_nothing",
                     "<r><module name=\"hal\" log_mode=\"MOD\"/>" + kPerFile +
                         file_element(0, "true") + "</module></r>",
                     "hal", 0, 0, all(0),
                     {"set_log_value: log mode set to MOD",
                      "set_log_value: logging module level,do not parse module",
                      "set_log_value: log mode set to FILE",
                      "set_log_value: logging file level, parse module further",
                      "set_log_value: file " + file_name(0) + ", log enable true",
                      "set_log_value: ERROR: SHOULD NOT BE HERE"}},
        DocumentCase{"nested_module_ends_per_file_mode",
                     kPerFile + file_element(0, "true") +
                         "<module name=\"hal\" log_mode=\"MOD\"></module>" +
                         file_element(1, "true") + "</module>",
                     "hal", 51, 0, with({{0, 1}}),
                     per_file_lines({"set_log_value: file " + file_name(0) + ", log enable true",
                                     "set_log_value: set logging to true for value 0",
                                     "value of index is 0",
                                     "set_log_value: 'file' not found under module tag"})},
        DocumentCase{"module_without_name_first",
                     "<r><module/><module log_mode=\"MOD\" name=\"hal\"/></r>", "hal", 51, 0,
                     all(0),
                     {"set_log_value: 'name' not found for module tag",
                      "set_log_value: 'name' not found for module tag"}},
        DocumentCase{"module_without_log_mode_is_silent",
                     "<r><module name=\"hal\">" + file_element(0, "true") +
                         "</module><module name=\"hal\" mode=\"MOD\"/></r>",
                     "hal", 51, 0, all(0), {}},
        DocumentCase{"other_modules_are_passed_over",
                     "<r><module name=\"ryn\" log_mode=\"MOD\"/>"
                     "<module name=\"HAL\" log_mode=\"MOD\"/>"
                     "<module name=\"halx\" log_mode=\"MOD\"/>"
                     "<module name=\"ryn\" log_mode=\"FILE\">" +
                         file_element(0, "true") + "</module></r>",
                     "hal", 51, 0, all(0),
                     {"set_log_value: module name does not match attr ryn, mod name hal",
                      "set_log_value: module name does not match attr HAL, mod name hal",
                      "set_log_value: module name does not match attr halx, mod name hal",
                      "set_log_value: module name does not match attr ryn, mod name hal"}},
        DocumentCase{"ryn_reads_hal_files_too",
                     "<module name=\"ryn\" log_mode=\"FILE\">" + file_element(3, "true") +
                         file_element(45, "true") + "</module>",
                     "ryn", 51, 0, with({{3, 1}, {45, 1}}),
                     per_file_lines({"set_log_value: file " + file_name(3) + ", log enable true",
                                     "set_log_value: set logging to true for value 0",
                                     "value of index is 3",
                                     "set_log_value: file " + file_name(45) + ", log enable true",
                                     "set_log_value: set logging to true for value 1",
                                     "value of index is 45"})},
        DocumentCase{"unknown_module_has_no_file_table",
                     "<r><module name=\"dsp\" log_mode=\"FILE\">" + file_element(3, "true") +
                         "<file log_enable=\"true\"/></module>"
                         "<module name=\"dsp\" log_mode=\"MOD\"/></r>",
                     "dsp", 2, 0, with({{0, 1}, {1, 1}}),
                     {"set_log_value: log mode set to FILE",
                      "set_log_value: logging file level, parse module further",
                      "Module name does not match", "set_log_value: log mode set to MOD",
                      "set_log_value: logging module level,do not parse module"}},
        DocumentCase{"module_name_compared_over_eight_characters",
                     "<module name=\"ryn_longXX\" log_mode=\"FILE\">" + file_element(9, "true") +
                         "</module>",
                     "ryn_long_name", 51, 0, with({{9, 1}}),
                     per_file_lines({"set_log_value: file " + file_name(9) + ", log enable true",
                                     "set_log_value: set logging to true for value 0",
                                     "value of index is 9"})},
        DocumentCase{"attribute_text_is_never_a_format",
                     "<r><module name=\"%s%n%x\" log_mode=\"MOD\"/>"
                     "<module name=\"hal\" log_mode=\"%n%s\">"
                     "<file name=\"%s%n.c\" log_enable=\"true\"/></module></r>",
                     "hal", 51, 0, all(0),
                     {"set_log_value: module name does not match attr %s%n%x, mod name hal",
                      "set_log_value: log mode set to %n%s",
                      "set_log_value: logging file level, parse module further",
                      "error in value of file returned"}},
        DocumentCase{"elements_outside_modules_are_ignored",
                     "<r><file name=\"audio_hw.c\" log_enable=\"true\"/><x><y/></x></r>", "hal",
                     51, 0, all(0), {}},
        DocumentCase{"empty_file_is_not_well_formed", "", "hal", 51, -22, all(0),
                     {"parse_log_xml: XML_ParseBuffer failed, err 3"}},
        DocumentCase{"cut_inside_an_element_keeps_earlier_flags",
                     kPerFile + file_element(7, "true") + "<file name=\"" + file_name(8), "hal",
                     51, -22, with({{7, 1}}),
                     per_file_lines({"set_log_value: file " + file_name(7) + ", log enable true",
                                     "set_log_value: set logging to true for value 0",
                                     "value of index is 7",
                                     "parse_log_xml: XML_ParseBuffer failed, err 5"})},
        DocumentCase{"nul_byte_is_not_well_formed",
                     std::string("<module name=\"hal\" log_mode=\"MOD\"/>\0", 37), "hal", 51, -22,
                     all(1),
                     {"set_log_value: log mode set to MOD",
                      "set_log_value: logging module level,do not parse module",
                      "parse_log_xml: XML_ParseBuffer failed, err 4"}},
        DocumentCase{"invalid_utf8_is_not_well_formed",
                     "<module name=\"\xff\xfe\" log_mode=\"MOD\"/>", "hal", 51, -22, all(0),
                     {"parse_log_xml: XML_ParseBuffer failed, err 4"}}),
    [](const auto &info) { return std::string(info.param.label); });

// Expat must carry a tag left incomplete at the end of one piece over to the next, and the
// handlers must see it whole.
TEST_F(ConfigReader, PiecesSplitAcrossTheBufferGiveTheSameFlags) {
    // Padding with a comment puts element boundaries at every offset around
    // the 1024-byte piece edge.
    for (size_t padding = 1000; padding < 1040; padding += 3) {
        // The markup around the padding takes 10 bytes. With 1000 dots the module tag starts at
        // offset 1010 and is cut 14 bytes in; with 1012 only its first two characters fall in the
        // first piece; from 1015 on it starts beyond the edge and the cut falls before it.
        const std::string document = "<r><!--" + std::string(padding, '.') + "-->" + kPerFile + file_element(11, "true") +
                                     file_element(44, "true") + "</module></r>";
        // Flags from the previous padding would otherwise satisfy the check even if this read
        // stored nothing.
        mask_.fill(0);
        ASSERT_EQ(read(document), 0) << padding;
        EXPECT_EQ(mask_, with({{11, 1}, {44, 1}})) << padding;
    }
}

// The reader writes only the flags a document names. After the first read sets everything to 1,
// the second changes row 12 alone, since row 13 is on already; a caller that wants a fresh state
// must clear the array first.
TEST_F(ConfigReader, ReloadWithoutClearingKeepsEarlierFlags) {
    ASSERT_EQ(read("<module name=\"hal\" log_mode=\"MOD\"/>"), 0);
    ASSERT_EQ(read(kPerFile + file_element(12, "false") + file_element(13, "true") + "</module>"),
              0);
    EXPECT_EQ(mask_, with({{12, 0}}, 1));
}

TEST_F(ConfigReader, NullArgumentsAreRefusedBeforeTheFileIsOpened) {
    // A valid document that would switch every flag on is in place, so the untouched mask shows
    // that the arguments were checked before any of it was applied.
    dir_.write("config.xml", "<module name=\"hal\" log_mode=\"MOD\"/>");
    // The reader stores only 0 or 1, so any write would show against 7.
    mask_.fill(7);
    EXPECT_EQ(parse_log_xml(nullptr, mask_.data(), 51), -19);
    EXPECT_EQ(parse_log_xml("hal", nullptr, 51), -19);
    EXPECT_EQ(mask_, all(7));
    const std::vector<LogLine> lines = log_.lines();
    ASSERT_EQ(lines.size(), 2u);
    for (const LogLine &line : lines) {
        EXPECT_EQ(line.priority, 3);
        EXPECT_EQ(line.tag, kTag);
        EXPECT_THAT(line.text, StartsWith("parse_log_xml: Invalid module name "));
    }
    // The text that %p gives for a null pointer depends on the C library, so the expected line is
    // formatted here instead of being spelled out.
    char expected[128];
    snprintf(expected, sizeof expected, "parse_log_xml: Invalid module name %p or log value %p",
             static_cast<void *>(nullptr), static_cast<void *>(mask_.data()));
    EXPECT_EQ(lines[0].text, expected);
}

TEST_F(ConfigReader, MissingFileIsRefusedAndLeavesFlags) {
    // This path is only named, never written, so opening it fails. The status is the same -19 as
    // for null arguments; the message is what tells the two apart.
    const std::string missing = dir_.file("absent.xml");
    use_files(missing, dir_.file("dictionary.xml"));
    mask_.fill(5);
    EXPECT_EQ(parse_log_xml("hal", mask_.data(), 51), -19);
    EXPECT_EQ(mask_, all(5));
    EXPECT_THAT(log_.lines(),
                ElementsAre(LogLine{3, kTag, "parse_log_xml: Failed to open file " + missing}));
}

// The entity stands in the module's name, which expat must expand before it can report the
// element. The refusal therefore comes before the MOD switch is seen, and no flag changes. Only
// the start of the message is matched, which leaves expat's error number open.
TEST_F(ConfigReader, EntityExpansionBombIsRefusedByExpat) {
    const std::string bomb = billion_laughs("<module name=\"&l10;\" log_mode=\"MOD\"/>");
    EXPECT_EQ(read(bomb), -22);
    EXPECT_EQ(mask_, all(0));
    EXPECT_THAT(texts(), Contains(StartsWith("parse_log_xml: XML_ParseBuffer failed, err ")));
}

TEST_F(ConfigReader, DeepNestingAndLongNamesAreHandled) {
    const int depth = 100000;
    std::string document;
    for (int i = 0; i < depth; ++i) document += "<d>";
    // The name of 100000 characters covers about 98 pieces of 1024 bytes, so expat has to gather
    // it before the element is reported. It matches no row and is refused with a message; the
    // entry for row 20 after it shows that reading goes on normally.
    document += "<module name=\"hal\" log_mode=\"FILE\"><file name=\"" + std::string(100000, 'a') +
                "\" log_enable=\"true\"/>" + file_element(20, "true") + "</module>";
    for (int i = 0; i < depth; ++i) document += "</d>";
    EXPECT_EQ(read(document), 0);
    EXPECT_EQ(mask_, with({{20, 1}}));
    EXPECT_THAT(texts(), Contains("error in value of file returned"));
}

TEST_F(ConfigReader, ManyMegabytesAreStreamed) {
    // Tens of thousands of per-file entries in a file of several megabytes:
    // the last one wins for its flag.
    std::string document = "<r>";
    // Each entry gets a module of its own, which restarts the cursor. In a single module, entries
    // would be refused once HAL_MOD_FILE_COUNT of them had been accepted.
    for (int i = 0; i < 60000; ++i) {
        document += kPerFile + file_element(i % HAL_MOD_FILE_COUNT, i % 2 ? "true" : "false") +
                    "</module>\n";
    }
    document += "</r>";
    // Guards the premise of the test: 60000 entries must average about 70 bytes to pass 4 MiB, so
    // shorter file names or markup could bring the document below it.
    ASSERT_GT(document.size(), 4u << 20);
    EXPECT_EQ(read(document), 0);
    for (int index = 0; index < HAL_MOD_FILE_COUNT; ++index) {
        // Replays the loop that built the document, so the value left is that of the last entry
        // naming this row: 1 for an odd i, 0 for an even one.
        int last = 0;
        for (int i = 0; i < 60000; ++i) {
            if (i % HAL_MOD_FILE_COUNT == index) last = i % 2;
        }
        EXPECT_EQ(mask_[index], last) << index;
    }
    // Lines with this prefix report a failed read. The set_log_value lines, logged for every
    // entry, are expected here in great number.
    EXPECT_THAT(texts(), Not(Contains(StartsWith("parse_log_xml:"))));
}

TEST_F(ConfigReader, UsesOnlyItsOwnTag) {
    // The document produces both progress lines and a refusal, so both kinds are checked for their
    // tag.
    read("<r><module name=\"hal\" log_mode=\"MOD\"/><module/></r>");
    // This goes through lines() because texts() already filters by tag and would hide a stray one.
    for (const LogLine &line : log_.lines()) EXPECT_EQ(line.tag, kTag);
    // The loop above passes on an empty log, so this makes sure there was something to check.
    EXPECT_THAT(log_.lines(), Not(IsEmpty()));
}

}  // namespace
}  // namespace morvane::test
