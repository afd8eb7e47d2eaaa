// SPDX-License-Identifier: Apache-2.0
// morvanectl set on documents the example does not cover: a module missing,
// a DTD's default attribute, markup from an entity, other encodings, CRLF
// line breaks. What set writes is checked by mask (the library's reader)
// and by check.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "morvane.h"
#include "support/temp_dir.h"
#include "support/text_pattern.h"
#include "tools/tool_process.h"

namespace morvane::test {
namespace {

using ::testing::HasSubstr;
using FileSet = std::set<std::string>;

FileSet file_rows(int first, int end) {
    FileSet files;
    for (int row = first; row < end; ++row) files.insert(halModFiles[row].file_name);
    return files;
}
const FileSet kHalFiles = file_rows(0, 34);
const FileSet kAll = file_rows(0, 51);

FileSet operator+(FileSet a, const FileSet &b) {
    a.insert(b.begin(), b.end());
    return a;
}

class EditTest : public ::testing::Test {
  protected:
    TempDir dir;

    std::string write(const std::string &document) { return dir.write("config.xml", document); }

    ToolRun set(const std::vector<std::string> &settings) {
        std::vector<std::string> arguments{"set", "--config", dir.file("config.xml")};
        arguments.insert(arguments.end(), settings.begin(), settings.end());
        return run_tool(arguments);
    }

    // The files mask shows on, read for hal then ryn.
    FileSet on() {
        const ToolRun run = run_tool({"mask", "--config", dir.file("config.xml")});
        EXPECT_EQ(run.exit_code, 0) << run.err;
        static const TextPattern row_line(R"(^\s*\d+\s+\S+\s+(\S+)\s+on$)");
        FileSet files;
        for (const std::string &line : lines_of(run.out)) {
            if (const auto row = row_line.match(line)) files.insert(row->at(1));
        }
        return files;
    }

    std::string text() { return read_file(dir.file("config.xml")); }
};

// ---- a module missing ----------------------------------------------------

struct MissingModuleCase {
    const char *name;
    std::string document;
    std::vector<std::string> settings;
    FileSet expected_on;
};

void PrintTo(const MissingModuleCase &test_case, std::ostream *os) { *os << test_case.name; }

class MissingModuleTest : public EditTest,
                          public ::testing::WithParamInterface<MissingModuleCase> {};

// A module the document lacks is added only where a setting needs it, and
// the result reads as asked and checks clean.
TEST_P(MissingModuleTest, EditsAndAddsTheModuleWhereNeeded) {
    write(GetParam().document);
    const ToolRun run = set(GetParam().settings);
    ASSERT_EQ(run.exit_code, 0) << run.err << run.out;
    EXPECT_EQ(on(), GetParam().expected_on) << text();
    const ToolRun check = run_tool({"check", "--config", dir.file("config.xml")});
    EXPECT_EQ(check.exit_code, 0) << check.out << text();
}

const std::string kHalOnly =
    "<audio_dynamic_log>\n  <module name=\"hal\" log_mode=\"FILE\">\n"
    "    <file name=\"a2dp.c\" log_enable=\"true\"/>\n  </module>\n</audio_dynamic_log>\n";
const std::string kRynOnly =
    "<audio_dynamic_log>\n  <module name=\"ryn\" log_mode=\"FILE\">\n"
    "    <file name=\"ryn_ipc.c\" log_enable=\"true\"/>\n  </module>\n</audio_dynamic_log>\n";
const std::string kNeither =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- switches of the audio services -->\n"
    "<audio_dynamic_log>\n  <!-- nothing yet -->\n</audio_dynamic_log>\n";

INSTANTIATE_TEST_SUITE_P(
    Documents, MissingModuleTest,
    ::testing::Values(
        MissingModuleCase{"NoRynFileOff", kHalOnly, {"a2dp.c=off"}, {}},
        MissingModuleCase{"NoRynHalOn", kHalOnly, {"hal=on"}, kHalFiles},
        MissingModuleCase{"NoRynRynFileOn", kHalOnly, {"ryn_ipc.c=on"}, {"a2dp.c", "ryn_ipc.c"}},
        MissingModuleCase{"NoRynRynModuleWide", kHalOnly, {"ryn=module"}, kAll},
        MissingModuleCase{"NoHalFileOn", kRynOnly, {"usb.c=on"}, {"usb.c", "ryn_ipc.c"}},
        MissingModuleCase{"NoHalHalOff", kRynOnly, {"hal=off"}, {"ryn_ipc.c"}},
        MissingModuleCase{"NeitherFileOn", kNeither, {"usb.c=on"}, {"usb.c"}},
        MissingModuleCase{"NeitherAllOn", kNeither, {"all=on"}, kAll},
        MissingModuleCase{"SelfClosingRoot", "<audio_dynamic_log/>",
                          {"hal=on", "ryn_ipc.c=on"}, kHalFiles + FileSet{"ryn_ipc.c"}},
        MissingModuleCase{"SelfClosingRootNothingToDo", "<audio_dynamic_log/>\n", {"ryn=off"}, {}},
        MissingModuleCase{"EmptyRootOnOneLine", "<audio_dynamic_log></audio_dynamic_log>",
                          {"hal=module"}, kAll}),
    [](const auto &info) { return info.param.name; });

TEST_F(EditTest, NothingToAddLeavesTheFileAlone) {
    const std::string document = "<audio_dynamic_log/>\n";
    write(document);
    const ToolRun run = set({"ryn=off", "hal=files"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr("nothing to change"));
    EXPECT_EQ(text(), document);
}

// A root that is itself a module element can take no sibling: refused with
// that reason, while edits inside it still work.
TEST_F(EditTest, ARootModuleTakesNoSibling) {
    const std::string document =
        "<module name=\"hal\" log_mode=\"FILE\">\n  <file name=\"usb.c\" log_enable=\"true\"/>\n"
        "</module>\n";
    write(document);
    const ToolRun refused = set({"ryn_ipc.c=on"});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_THAT(refused.err, HasSubstr("the root element is a module element"));
    EXPECT_EQ(text(), document);
    const ToolRun edited = set({"usb.c=off", "a2dp.c=on"});
    EXPECT_EQ(edited.exit_code, 0) << edited.err;
    EXPECT_EQ(on(), FileSet{"a2dp.c"});
}

// ---- line breaks ---------------------------------------------------------

TEST_F(EditTest, InsertedLinesKeepTheFilesLineBreaks) {
    struct Case {
        const char *name;
        std::string eol;
    };
    for (const Case &c : {Case{"CRLF", "\r\n"}, Case{"LF", "\n"}}) {
        std::string document = "<?xml version=\"1.0\"?>" + c.eol + "<audio_dynamic_log>" + c.eol +
                               "  <module name=\"hal\" log_mode=\"FILE\">" + c.eol +
                               "    <file name=\"usb.c\" log_enable=\"true\"/>" + c.eol +
                               "  </module>" + c.eol + "</audio_dynamic_log>" + c.eol;
        write(document);
        // Files are listed in the hal module, and a ryn module is added.
        ASSERT_EQ(set({"a2dp.c=on", "ryn_ipc.c=on"}).exit_code, 0) << c.name;
        const std::string result = text();
        size_t line_breaks = 0;
        for (size_t at = 0; at < result.size(); ++at) {
            if (result[at] != '\n') continue;
            ++line_breaks;
            EXPECT_EQ(at > 0 && result[at - 1] == '\r', c.eol == "\r\n") << c.name << " at " << at;
        }
        EXPECT_GT(line_breaks, 6u + 17u) << c.name;
        EXPECT_EQ(result.find("\r\r"), std::string::npos) << c.name;
        EXPECT_EQ(on(), (FileSet{"usb.c", "a2dp.c", "ryn_ipc.c"})) << c.name;
    }
}

// ---- what set edits, and what it refuses ---------------------------------

const std::string kEntityDocument =
    "<?xml version=\"1.0\"?>\n"
    "<!DOCTYPE c [<!ENTITY m '<module name=\"hal\" log_mode=\"FILE\">"
    "<file name=\"audio_hw.c\" log_enable=\"true\"/></module>'>]>\n"
    "<c>\n  &m;\n</c>\n";

// Markup from an entity is read by the library, but is no text set can edit.
TEST_F(EditTest, RefusesToEditMarkupFromAnEntity) {
    write(kEntityDocument);
    EXPECT_EQ(on(), FileSet{"audio_hw.c"});
    const ToolRun refused = set({"audio_hw.c=off"});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_THAT(refused.err,
                HasSubstr("the file element of audio_hw.c comes from the entity reference on "
                          "line 4, column 3"));
    EXPECT_EQ(text(), kEntityDocument);
    const ToolRun mode = set({"hal=module"});
    EXPECT_EQ(mode.exit_code, 1);
    EXPECT_THAT(mode.err, HasSubstr("the hal module element comes from the entity reference"));
    // What is not the entity's can still be edited.
    const ToolRun other = set({"ryn_ipc.c=on"});
    EXPECT_EQ(other.exit_code, 0) << other.err;
    EXPECT_EQ(on(), (FileSet{"audio_hw.c", "ryn_ipc.c"}));
}

// A DTD's default attribute is in no tag: set writes it out.
TEST_F(EditTest, WritesOutADefaultedAttribute) {
    write("<!DOCTYPE c [<!ATTLIST file log_enable CDATA \"true\">"
          "<!ATTLIST module log_mode CDATA \"MOD\">]>\n<c>\n"
          "  <module name=\"ryn\">\n    <file name=\"ryn_ipc.c\"/>\n  </module>\n"
          "  <module name=\"hal\" log_mode=\"FILE\">\n    <file name=\"usb.c\"/>\n  </module>\n"
          "</c>\n");
    EXPECT_EQ(on(), kAll);  // ryn is module-wide by the default
    ASSERT_EQ(set({"ryn=files", "usb.c=off"}).exit_code, 0);
    const std::string result = text();
    EXPECT_THAT(result, HasSubstr("<module name=\"ryn\" log_mode=\"FILE\">"));
    EXPECT_THAT(result, HasSubstr("<file name=\"usb.c\" log_enable=\"false\"/>"));
    // ryn's kept file (on by the default) is read now; usb.c is off, and
    // the other hal files are listed off as ryn leaves module-wide.
    EXPECT_EQ(on(), FileSet{"ryn_ipc.c"}) << result;
}

// Encodings whose bytes are ASCII's are edited in place, other bytes kept;
// UTF-16 is refused with that reason.
TEST_F(EditTest, EditsAsciiCompatibleEncodingsAndRefusesUtf16) {
    const std::string latin1 =
        "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<!-- r\xe9glages -->\n<c>\n"
        "  <module name=\"hal\" log_mode=\"FILE\">\n"
        "    <file name=\"usb.c\" log_enable=\"false\"/>\n  </module>\n</c>\n";
    write(latin1);
    ASSERT_EQ(set({"usb.c=on"}).exit_code, 0);
    EXPECT_THAT(text(), HasSubstr("<!-- r\xe9glages -->"));
    EXPECT_THAT(text(), HasSubstr("<file name=\"usb.c\" log_enable=\"true\"/>"));
    EXPECT_EQ(on(), FileSet{"usb.c"});

    std::string utf16 = "\xff\xfe";
    for (char c : std::string("<c><module name=\"hal\" log_mode=\"MOD\"/></c>")) {
        utf16 += std::string{c, '\0'};
    }
    write(utf16);
    EXPECT_EQ(on(), kAll);
    const ToolRun refused = set({"hal=off"});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_THAT(refused.err, HasSubstr("the document is in UTF-16"));
    EXPECT_EQ(text(), utf16);
}

}  // namespace
}  // namespace morvane::test
