// SPDX-License-Identifier: Apache-2.0
// morvanectl check: each hand-edit mistake found at its line and column, and
// what check says the reload does agreeing with the library's own reader.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_control/system_log.h"
#include "morvane.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "tools/json_flags.h"
#include "tools/tool_process.h"

namespace morvane::test {
namespace {

using ::testing::HasSubstr;

// Every mistake of a hand edit that the library takes silently or rejects.
constexpr const char kMistakes[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<audio_dynamic_log>
    <module name="hal" log_mode="FILE">
        <file name="audio_hw.c" log_enable="TRUE"/>
        <file name="a2dp.c" log_enable="yes"/>
        <file name="hfp.c" log_enable="1"/>
        <file name="usb.c" log_enable="on"/>
        <file name="voice" log_enable="true"/>
        <file name="audio_hw_util" log_enable="true"/>
        <file name="audio_hx.c" log_enable="true"/>
        <file log_enable="true" name="fm.c"/>
        <file nmae="gef.c" log_enable="true"/>
        <file name="ffv.c"/>
        <fiel name="acdb.c" log_enable="true"/>
    </module>
    <module name="HAL" log_mode="FILE"/>
    <module name="ryn" log_mode="mod">
        <module name="hal" log_mode="MOD"/>
        <file name="ryn_ipc.c" log_enable="true"/>
    </module>
    <module name="hal_extended" log_mode="FILE"/>
    <module name="voice" log_mode="MOD"/>
    <module log_mode="FILE" name="ryn"/>
    <file name="platform.c" log_enable="true"/>
    <module name="ryn" log_mode="file" extra="1">
        <file name="ryn_clock.c" log_enable="false"/>
        <file name="ryn_clock.c" log_enable="FALSE"/>
    </module>
</audio_dynamic_log>
)";

// A per-file module with one file element more than there are flags.
std::string over_count_document() {
    // The header takes two lines, so the element for index i sits on line i + 3, four spaces in. A
    // test that expects a position in this text depends on that layout.
    std::string text = "<audio_dynamic_log>\n  <module name=\"hal\" log_mode=\"FILE\">\n";
    // The bound is inclusive on purpose: with 51 flags, i runs from 0 to 51 and writes 52 file
    // elements, one more than a caller's array has room for. With < the document would just fill
    // the array and the limit would go untested.
    for (int i = 0; i <= HAL_MOD_FILE_COUNT; ++i) {
        // The modulo keeps the extra element inside halModFiles: i = 51 wraps to row 0, so the
        // last element repeats the first file's name. The surplus is thus a known file and not an
        // unknown name, which would be a different mistake.
        text += std::string("    <file name=\"") + halModFiles[i % HAL_MOD_FILE_COUNT].file_name +
                "\" log_enable=\"true\"/>\n";
    }
    return text + "  </module>\n</audio_dynamic_log>\n";
}

// One finding as check prints it. Line and column count from 1, and a test compares them as text
// in the form ":line:column: severity: ".
struct Expected {
    int line;
    int column;
    const char *severity;
    const char *text;  // a part of the finding's text and suggestion
};

// GoogleTest builds a new fixture for each test, so dir is not shared between tests. Within one
// test, repeated calls of check() write to the same config.xml.
class CheckTest : public ::testing::Test {
  protected:
    TempDir dir;

    // Writes the document to config.xml and runs the tool on it. The file stays there afterwards,
    // which lets a derived test hand the same bytes to the library's reader. The exit code is
    // returned unjudged, since callers expect 0 for some documents and 1 for others.
    ToolRun check(const std::string &document, bool json = false) {
        const std::string path = dir.write("config.xml", document);
        std::vector<std::string> arguments{"check", "--config", path};
        if (json) arguments.push_back("--json");
        return run_tool(arguments);
    }
};

TEST_F(CheckTest, FindsEveryMistakeAtItsLineAndColumn) {
    const ToolRun run = check(kMistakes);
    EXPECT_EQ(run.exit_code, 1) << run.err;
    const std::vector<Expected> expected = {
        {4, 45, "error", "log_enable=\"TRUE\" switches audio_hw.c off"},
        {5, 41, "error", "log_enable=\"yes\" switches a2dp.c off"},
        {6, 40, "error", "log_enable=\"1\" switches hfp.c off"},
        {7, 40, "error", "log_enable=\"on\" switches usb.c off"},
        {8, 21, "error", "the library switches voice_extn.c, the first of the 2 files"},
        {9, 21, "warning", "is read as audio_hw_utils.c (the library matches a prefix)"},
        {10, 21, "error", "did you mean 'audio_hw.c'?"},
        {11, 9, "error", "attributes swapped"},
        {12, 9, "error", "the first attribute is 'nmae', not 'name'"},
        {13, 9, "error", "no log_enable attribute"},
        {14, 9, "error", "<fiel> inside a per-file module"},
        {16, 19, "error", "names compare case-sensitively: write 'hal'"},
        {17, 34, "error", "log_mode=\"mod\" makes ryn log per file"},
        {18, 9, "error", "module nested in the per-file module on line 17"},
        {18, 9, "warning", "a second hal module element (the first is on line 3)"},
        {19, 9, "error", "ended at the end tag of a nested module element"},
        {21, 19, "error", "module 'hal_extended' is read for no module"},
        {22, 19, "error", "module 'voice' is read for no module"},
        {23, 5, "error", "attributes swapped"},
        {24, 5, "error", "file outside any module element"},
        {25, 5, "warning", "a second ryn module element (the first is on line 17)"},
        {25, 34, "warning", "log_mode=\"file\" makes ryn log per file"},
        {25, 47, "warning", "attribute 'extra' is ignored"},
        {27, 9, "warning", "ryn_clock.c is switched again (first on line 26)"},
        {27, 46, "warning", "log_enable=\"FALSE\" switches ryn_clock.c off"},
    };
    const std::vector<std::string> lines = lines_of(run.out);
    // One line for each finding plus the closing summary. This has to be an ASSERT, because the
    // loop below indexes lines by the expected findings and would run past the end of a shorter
    // output.
    ASSERT_EQ(lines.size(), expected.size() + 1) << run.out;
    const std::string path = dir.file("config.xml");
    for (size_t i = 0; i < expected.size(); ++i) {
        const std::string prefix = path + ":" + std::to_string(expected[i].line) + ":" +
                                   std::to_string(expected[i].column) + ": " +
                                   expected[i].severity + ": ";
        // The whole prefix must match from the start of the line, so a finding that is right but
        // printed out of order fails here.
        EXPECT_TRUE(lines[i].starts_with(prefix)) << lines[i] << "\nwanted " << prefix;
        EXPECT_THAT(lines[i], HasSubstr(expected[i].text));
    }
    // The totals must agree with the table above: 18 error rows and 7 warning rows make its 25
    // entries. Adding a mistake to kMistakes means changing the table and this line together.
    EXPECT_EQ(lines.back(), path + ": 18 errors, 7 warnings, 0 notes");
}

TEST_F(CheckTest, CountsTheFileElementBeyondTheFlags) {
    const ToolRun run = check(over_count_document());
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_THAT(run.out, HasSubstr(":54:5: error: more than 51 file elements in one module"));
}

TEST_F(CheckTest, CleanFilesExitZero) {
    // Reads the example from the source tree, so an edit that puts a mistake into that file fails
    // this test.
    const ToolRun example = check(read_file(source_file("examples/audio_dynamic_log.xml")));
    EXPECT_EQ(example.exit_code, 0) << example.out;
    EXPECT_THAT(example.out, HasSubstr(": no problem found\n"));
    // Files kept in a module-wide module are a note, not a fault.
    const ToolRun kept = check(
        "<audio_dynamic_log>\n  <module name=\"hal\" log_mode=\"MOD\">\n"
        "    <file name=\"usb.c\" log_enable=\"false\"/>\n  </module>\n</audio_dynamic_log>\n");
    EXPECT_EQ(kept.exit_code, 0) << kept.out;
    EXPECT_THAT(kept.out, HasSubstr(":3:5: note: kept for when hal logs per file"));
}

TEST_F(CheckTest, PointsAtWhereTheDocumentBreaks) {
    const ToolRun run = check("<audio_dynamic_log>\n  <module name=\"hal\" log_mode=\"FILE\">\n"
                              "    <file name=\"usb.c\" log_enable=\"true\">\n</audio_dynamic_log>\n");
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_THAT(run.out, HasSubstr(":4:3: error: not well-formed (mismatched tag)"));
}

// Documents that read well in ways a scan of the text misses: markup from an
// entity, encodings other than UTF-8, a DTD's default attributes. check
// reports what the library does with them, where it meets them.
std::string utf16le(const std::string &ascii) {
    // The byte order mark FF FE comes first, then each character as its byte followed by a zero
    // byte. That is right for ASCII input alone, whose high byte is zero.
    std::string text = "\xff\xfe";
    // The braces build a two-character string that includes the zero byte. Appending a C string
    // instead would stop at that zero and lose it.
    for (char c : ascii) text += std::string{c, '\0'};
    return text;
}

const std::string kEntityDocument =
    "<?xml version=\"1.0\"?>\n"
    "<!DOCTYPE c [<!ENTITY m '<module name=\"hal\" log_mode=\"FILE\">"
    "<file name=\"audio_hw.c\" log_enable=\"true\"/></module>'>]>\n"
    "<c>\n  &m;\n</c>\n";

TEST_F(CheckTest, ReportsEntitiesEncodingsAndDefaultsAsTheLibraryReadsThem) {
    struct Case {
        const char *name;
        std::string document;
        int exit_code;
        std::vector<Expected> findings;
        std::vector<int> rows_on;  // in check --json's flags
    };
    const Case cases[] = {
        {"Entity", kEntityDocument, 0,
         {{4, 3, "note", "the library reads the module and file elements of this entity"}}, {0}},
        {"EntityWithAMistake",
         "<!DOCTYPE c [<!ENTITY f '<file name=\"usb.c\" log_enable=\"TRUE\"/>'>]>\n<c>\n"
         "  <module name=\"hal\" log_mode=\"FILE\">\n    &f;\n  </module>\n</c>\n",
         1,
         {{4, 5, "note", "this entity reference"},
          {4, 5, "error", "switches usb.c off: only \"true\""}},
         {}},
        {"Latin1",
         "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<!-- r\xe9glages -->\n<c>\n"
         "  <module name=\"hal\" log_mode=\"FILE\">\n"
         "    <file name=\"usb.c\" log_enable=\"TRUE\"/>\n"
         "    <file name=\"a2dp.c\" log_enable=\"true\"/>\n  </module>\n</c>\n",
         1, {{5, 36, "error", "log_enable=\"TRUE\" switches usb.c off"}}, {12}},
        {"Utf16",
         utf16le("<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n<c>\n"
                 "  <module name=\"hal\" log_mode=\"FILE\">\n"
                 "    <file name=\"a2dp.c\" log_enable=\"true\"/>\n"
                 "    <fiel name=\"usb.c\" log_enable=\"true\"/>\n  </module>\n</c>\n"),
         1, {{5, 5, "error", "<fiel> inside a per-file module"}}, {12}},
        {"DtdDefault",
         "<!DOCTYPE c [<!ATTLIST file log_enable CDATA \"true\">]>\n<c>\n"
         "  <module name=\"hal\" log_mode=\"FILE\">\n    <file name=\"usb.c\"/>\n"
         "  </module>\n</c>\n",
         0, {}, {13}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ToolRun run = check(c.document);
        EXPECT_EQ(run.exit_code, c.exit_code) << run.out << run.err;
        const std::vector<std::string> lines = lines_of(run.out);
        ASSERT_EQ(lines.size(), c.findings.size() + 1) << run.out;
        for (size_t i = 0; i < c.findings.size(); ++i) {
            const Expected &expected = c.findings[i];
            EXPECT_THAT(lines[i], HasSubstr(":" + std::to_string(expected.line) + ":" +
                                            std::to_string(expected.column) + ": " +
                                            expected.severity + ": "));
            EXPECT_THAT(lines[i], HasSubstr(expected.text));
        }
        const nlohmann::json report = parse_json(check(c.document, true).out);
        std::string flags(HAL_MOD_FILE_COUNT, '0');
        for (const int row : c.rows_on) flags[static_cast<size_t>(row)] = '1';
        EXPECT_EQ(flag_string(report["flags"]), flags);
        EXPECT_TRUE(report["well_formed"].get<bool>());
    }
}

// What check says a reload does, against the reader itself: the flags a
// reload for hal then ryn leaves from all off, and the error lines it logs.
struct AgreementCase {
    const char *name;
    std::string document;
};

// GoogleTest finds this by argument lookup and uses it to print the parameter, so a failure shows
// the case's name and not the whole document.
void PrintTo(const AgreementCase &test_case, std::ostream *os) { *os << test_case.name; }

// CheckTest already derives from testing::Test, so the parameter comes in through
// WithParamInterface. TestWithParam would add a second Test base.
class CheckAgreesWithReaderTest : public CheckTest,
                                  public ::testing::WithParamInterface<AgreementCase> {};

TEST_P(CheckAgreesWithReaderTest, SameFlagsAndSameErrorLines) {
    const ToolRun run = check(GetParam().document, true);
    ASSERT_NE(run.exit_code, 2) << run.err;
    const nlohmann::json report = parse_json(run.out);

    use_files(dir.file("config.xml"), dir.file("no-dictionary.xml"));
    LogCapture log;
    std::vector<int32_t> flags(HAL_MOD_FILE_COUNT, 0);
    const int32_t hal = parse_log_xml("hal", flags.data(), HAL_MOD_FILE_COUNT);
    const int32_t ryn = parse_log_xml("ryn", flags.data(), HAL_MOD_FILE_COUNT);
    int errors = 0;
    for (const LogLine &line : log.lines()) {
        errors += line.tag == kTagLogXml && line.priority == kLogError;
    }
    std::string expected_flags;
    for (const int32_t flag : flags) expected_flags += flag == 1 ? '1' : '0';
    EXPECT_EQ(flag_string(report["flags"]), expected_flags);
    EXPECT_EQ(report["library_errors"].get<int>(), errors);
    EXPECT_EQ(report["well_formed"].get<bool>(), hal == 0 && ryn == 0);
}

// The names become part of the test names, so they must be unique and made of letters and digits.
// A new document needs no expected result here: the reader's own flags, error count and return
// values supply it.
INSTANTIATE_TEST_SUITE_P(
    Documents, CheckAgreesWithReaderTest,
    ::testing::Values(
        AgreementCase{"Mistakes", kMistakes},
        AgreementCase{"Example", read_file(source_file("examples/audio_dynamic_log.xml"))},
        AgreementCase{"OverCount", over_count_document()},
        // A nested module's end tag ends the outer list; the file after it is not read.
        AgreementCase{"NestedEndsList",
                      "<r><module name=\"hal\" log_mode=\"FILE\"><module name=\"x\"></module>"
                      "<file name=\"usb.c\" log_enable=\"true\"/></module></r>"},
        // Read for ryn, a hal element nested in ryn's list is an error; read
        // for hal it switches every file on.
        AgreementCase{"NestedOtherModule",
                      "<r><module name=\"ryn\" log_mode=\"FILE\"><module name=\"hal\" "
                      "log_mode=\"MOD\"/><file name=\"ryn_ipc.c\" log_enable=\"false\"/>"
                      "</module></r>"},
        // Values with references are compared after expat replaces them.
        AgreementCase{"References",
                      "<r><module name=\"h&#97;l\" log_mode=\"FILE\"><file name=\"usb&#46;c\" "
                      "log_enable=\"&#116;rue\"/></module></r>"},
        // An empty file name matches the first row.
        AgreementCase{"EmptyName",
                      "<r><module name=\"hal\" log_mode=\"FILE\"><file name=\"\" "
                      "log_enable=\"true\"/></module></r>"},
        // Modules apply in order: ryn's later off switch survives hal's MOD.
        AgreementCase{"OrderOfModules",
                      "<r><module name=\"hal\" log_mode=\"MOD\"/><module name=\"ryn\" "
                      "log_mode=\"FILE\"><file name=\"ryn_ipc.c\" log_enable=\"false\"/>"
                      "<file name=\"audio_hw.c\" log_enable=\"false\"/></module></r>"},
        // Only the first 8 characters of a module name are compared.
        AgreementCase{"LongModuleName",
                      "<r><module name=\"ryn_service_x\" log_mode=\"MOD\"/><module "
                      "name=\"hal\" log_mode=\"FILE\" x=\"1\"><file name=\"voice\" "
                      "log_enable=\"true\"/></module></r>"},
        // Cut inside an element: what came before still applies.
        AgreementCase{"Cut",
                      "<r><module name=\"hal\" log_mode=\"FILE\"><file name=\"usb.c\" "
                      "log_enable=\"true\"/><file name=\"hfp"},
        AgreementCase{"Empty", ""},
        AgreementCase{"Entity", kEntityDocument},
        AgreementCase{"Utf16Cut", utf16le("<c><module name=\"ryn\" log_mode=\"MOD\"/>")},
        AgreementCase{"NoAttributes", "<r><module/><module name=\"hal\"/><file/></r>"}),
    [](const auto &info) { return info.param.name; });

}  // namespace
}  // namespace morvane::test
