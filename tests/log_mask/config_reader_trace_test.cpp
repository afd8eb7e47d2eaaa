// SPDX-License-Identifier: Apache-2.0
// The traced read: the same flags, status and log lines as parse_log_xml(),
// and an account of every element that matches what the reader did.
#include <gtest/gtest.h>

#include <errno.h>
#include <expat.h>

#include <array>
#include <string>
#include <vector>

#include "log_control/file_paths.h"
#include "log_mask/config_reader.h"
#include "morvane.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace morvane::test {
namespace {

using Mask = std::array<int32_t, HAL_MOD_FILE_COUNT>;

// Owns copies of the strings and attributes, so a test can examine an element after the read has
// returned without relying on how long the pointers in TracedElement stay good.
struct Event {
    bool is_end;
    std::string name;
    std::vector<std::string> attributes;
    int specified_count;
    int64_t byte_index;
    int32_t byte_count;
    uint64_t line;
    uint64_t column;
    bool from_entity;
    ReadStep step;
    int32_t row;
    int32_t flag;
};

// The callback read_log_xml() runs for each traced element. It depends on user being the address
// of a std::vector<Event>, which traced() passes as &result.events; the cast below checks nothing.
void record(void *user, const TracedElement &element) {
    Event event{element.is_end, element.name, {}, element.specified_count, element.byte_index,
                element.byte_count, element.line, element.column, element.from_entity,
                element.step, element.row, element.flag};
    // The list is flat, name then value, and ends at a null pointer. is_end is tested first so
    // that the attributes of an end are never looked at.
    for (int i = 0; !element.is_end && element.attributes[i] != nullptr; ++i) {
        event.attributes.push_back(element.attributes[i]);
    }
    static_cast<std::vector<Event> *>(user)->push_back(std::move(event));
}

// What one read left behind. plain() has no trace to fill events and fault, so they stay empty and
// zero there; comparisons between the two reads use status, mask and lines.
struct Traced {
    int32_t status;
    Mask mask;
    std::vector<Event> events;
    ReadFault fault;
    std::vector<LogLine> lines;
};

class TracedRead : public ::testing::Test {
  protected:
    // parse_log_xml() takes no path, so the files have to be set here for it to read the
    // config.xml that the helpers below write.
    void SetUp() override { use_files(dir_.file("config.xml"), dir_.file("dictionary.xml")); }

    // count must not exceed the size of the mask, since the reader is handed a bare pointer to it.
    // The default, 51, takes in the last row, 50.
    Traced traced(const std::string &document, const char *module = "hal", uint32_t count = 51) {
        dir_.write("config.xml", document);
        // Value-initialised, so the mask starts at zero and a 1 found in it later was stored by
        // this read.
        Traced result{};
        // The trace keeps a pointer into result, which therefore has to stay where it is until the
        // read is over.
        ReadTrace trace{record, &result.events, {}};
        // Drops the lines of earlier reads in the same test, so that result.lines belongs to this
        // call alone.
        log_.clear();
        result.status = read_log_xml(config_path(), module, result.mask.data(), count, &trace);
        // The reader reports the fault in the local trace, so it is copied out before that goes
        // away.
        result.fault = trace.fault;
        result.lines = log_.lines();
        return result;
    }

    Traced plain(const std::string &document, const char *module = "hal", uint32_t count = 51) {
        dir_.write("config.xml", document);
        Traced result{};
        log_.clear();
        result.status = parse_log_xml(module, result.mask.data(), count);
        result.lines = log_.lines();
        return result;
    }

    // The starts only, in order.
    static std::vector<Event> starts(const Traced &t) {
        // Collects copies, not references: callers may pass a temporary, as starts(traced(...))
        // does, and still use the events afterwards.
        std::vector<Event> found;
        for (const Event &event : t.events) {
            if (!event.is_end) found.push_back(event);
        }
        return found;
    }

    TempDir dir_;
    LogCapture log_;
};

const std::string kEntityDocument =
    "<?xml version=\"1.0\"?>\n"
    "<!DOCTYPE c [<!ENTITY m '<module name=\"hal\" log_mode=\"FILE\">"
    "<file name=\"audio_hw.c\" log_enable=\"true\"/></module>'>]>\n"
    "<c>\n  &m;\n</c>\n";

// Whatever the document, the traced read stores, returns and logs exactly
// what parse_log_xml does.
TEST_F(TracedRead, ReadsAsTheReaderDoes) {
    // The first document mixes prefix names, swapped attributes, an unknown element and a nested
    // module; the last two are not well-formed, so failing reads are compared as well.
    const std::vector<std::string> documents = {
        "<c><module name=\"hal\" log_mode=\"FILE\"><file name=\"a2dp\" log_enable=\"true\"/>"
        "<file log_enable=\"true\" name=\"usb.c\"/><bad/><module name=\"hal\" log_mode=\"x\"/>"
        "<file name=\"nothing.c\" log_enable=\"true\"/></module>"
        "<file name=\"audio_hw.c\" log_enable=\"true\"/></c>",
        "<module name=\"ryn\" log_mode=\"MOD\"/>",
        kEntityDocument,
        "<c><module name=\"hal\" log_mode=\"FILE\"><file name=\"usb.c\" log_enable=\"true\"/>",
        "",
    };
    for (const std::string &document : documents) {
        // "other" is named by no module in these documents, which covers the read where nothing
        // applies.
        for (const char *module : {"hal", "ryn", "other"}) {
            const Traced a = traced(document, module);
            const Traced b = plain(document, module);
            EXPECT_EQ(a.status, b.status) << document << " / " << module;
            EXPECT_EQ(a.mask, b.mask) << document << " / " << module;
            EXPECT_EQ(a.lines, b.lines) << document << " / " << module;
        }
    }
}

// Each step of the reader, as the trace names it, with the row and value of
// the one that stores.
TEST_F(TracedRead, NamesTheStepThatAppliedOrRefusedEachElement) {
    struct Case {
        const char *document;
        const char *module;
        uint32_t count;
        std::vector<ReadStep> steps;  // of the starts, in order
    };
    using S = ReadStep;
    // Attribute order matters: a name that is not the first attribute counts as missing. Module
    // names match whole, so "hal_and_more" is not "hal". Any log_enable value applies, even "yes".
    // With count 1 the second usb.c is refused though its row is the same as the first, so count
    // limits the files taken, not the row. The unclosed module still gets its step, as status is
    // not compared here.
    const Case cases[] = {
        {"<module name=\"hal\" log_mode=\"MOD\"/>", "hal", 51, {S::module_wide}},
        {"<module name=\"hal\" log_mode=\"FILE\"/>", "hal", 51, {S::module_per_file}},
        {"<c><module name=\"hal\" log_mode=\"FILE\"/><module name=\"hal\" log_mode=\"MOD\"/></c>",
         "hal", 51, {S::none, S::module_per_file, S::module_wide}},
        {"<module name=\"ryn\" log_mode=\"MOD\"/>", "hal", 51, {S::module_other}},
        {"<module name=\"hal_and_more\" log_mode=\"MOD\"/>", "hal", 51, {S::module_other}},
        {"<module log_mode=\"MOD\" name=\"hal\"/>", "hal", 51, {S::module_no_name}},
        {"<module/>", "hal", 51, {S::module_no_name}},
        {"<module name=\"hal\"/>", "hal", 51, {S::module_no_mode}},
        {"<module name=\"hal\" log_mode=\"MOD\">", "hal", 51, {S::module_wide}},
        {"<module name=\"hal\" log_mode=\"FILE\"><x/><file log_enable=\"true\" name=\"usb.c\"/>"
         "<file name=\"nope.c\" log_enable=\"true\"/><file name=\"usb.c\"/>"
         "<file name=\"usb.c\" log_enable=\"yes\"/></module>",
         "hal", 51,
         {S::module_per_file, S::not_file, S::file_no_name, S::file_unknown, S::file_no_enable,
          S::file_applied}},
        {"<module name=\"hal\" log_mode=\"FILE\"><file name=\"usb.c\" log_enable=\"true\"/>"
         "</module>",
         "other", 51, {S::module_other, S::none}},
        {"<module name=\"other\" log_mode=\"FILE\"><file name=\"usb.c\" log_enable=\"true\"/>"
         "</module>",
         "other", 51, {S::module_per_file, S::file_no_table}},
        {"<module name=\"hal\" log_mode=\"FILE\"><file name=\"usb.c\" log_enable=\"true\"/>"
         "<file name=\"usb.c\" log_enable=\"true\"/></module>",
         "hal", 1, {S::module_per_file, S::file_applied, S::file_over_count}},
        // A nested module's end ends the outer list: the last file is not read.
        {"<module name=\"hal\" log_mode=\"FILE\"><module name=\"hal\" log_mode=\"FILE\"/>"
         "<file name=\"usb.c\" log_enable=\"true\"/></module>",
         "hal", 51, {S::module_per_file, S::not_file, S::none}},
    };
    for (const Case &c : cases) {
        const Traced t = traced(c.document, c.module, c.count);
        std::vector<ReadStep> steps;
        for (const Event &event : starts(t)) steps.push_back(event.step);
        // Comparing whole vectors also catches a start that is missing, extra or out of order,
        // including elements the reader passes over, which appear as none.
        EXPECT_EQ(steps, c.steps) << c.document << " / " << c.module;
    }
    const std::vector<Event> applied =
        starts(traced("<module name=\"hal\" log_mode=\"FILE\"><file name=\"usb\" "
                      "log_enable=\"true\"/><file name=\"a2dp.c\" log_enable=\"TRUE\"/></module>"));
    ASSERT_EQ(applied.size(), 3u);
    // rfind with position 0 can match at the beginning only, so this asks whether the row found
    // for "usb" has a name starting with it.
    EXPECT_EQ(std::string(halModFiles[applied[1].row].file_name).rfind("usb", 0), 0u);
    EXPECT_EQ(applied[1].flag, 1);
    EXPECT_EQ(halModFiles[applied[2].row].file_name, std::string("a2dp.c"));
    // The value is compared with case: "TRUE" stores 0, where "true" stores 1.
    EXPECT_EQ(applied[2].flag, 0);
    // A module element stores no single row, and -1 says so.
    EXPECT_EQ(applied[0].row, -1);
}

// Byte ranges, lines and columns are those of the tags in the file; an empty
// element's end has no bytes; a file longer than one piece keeps them exact.
TEST_F(TracedRead, GivesEachTagsPlaceInTheFile) {
    std::string document = "<?xml version=\"1.0\"?>\n<c>\n";
    // Pushes the tags below past the first 3000 bytes, so their places come out right only if
    // offsets carry over from one piece to the next.
    document += "<!--" + std::string(3000, 'x') + "-->\n";
    // Skips the two spaces of indentation that the next line adds, to land on the '<'.
    const size_t module_at = document.size() + 2;
    document += "  <module name=\"hal\" log_mode=\"FILE\">\n";
    const size_t file_at = document.size() + 4;
    document += "    <file name=\"usb.c\" log_enable=\"true\"/>\n  </module>\n</c>\n";
    const Traced t = traced(document);
    ASSERT_EQ(t.status, 0);
    // Three starts and three ends: c, module and file open, then file, module and c close. The
    // indices below rely on this order.
    ASSERT_EQ(t.events.size(), 6u);
    const Event &module = t.events[1];
    EXPECT_EQ(module.byte_index, static_cast<int64_t>(module_at));
    EXPECT_EQ(document.substr(module_at, static_cast<size_t>(module.byte_count)),
              "<module name=\"hal\" log_mode=\"FILE\">");
    EXPECT_EQ(module.line, 4u);
    // Columns count from 1 here, so two spaces put the tag at 3; expat's own column numbers start
    // at 0.
    EXPECT_EQ(module.column, 3u);
    const Event &file = t.events[2];
    EXPECT_EQ(file.byte_index, static_cast<int64_t>(file_at));
    EXPECT_EQ(file.line, 5u);
    EXPECT_EQ(file.column, 5u);
    EXPECT_FALSE(file.from_entity);
    const Event &file_end = t.events[3];
    EXPECT_TRUE(file_end.is_end);
    EXPECT_EQ(file_end.byte_count, 0);
    EXPECT_EQ(file_end.byte_index, file.byte_index + file.byte_count);
    const Event &module_end = t.events[4];
    EXPECT_EQ(document.substr(static_cast<size_t>(module_end.byte_index),
                              static_cast<size_t>(module_end.byte_count)),
              "</module>");
}

// Markup from an internal entity applies as the reader reads it, marked as
// from the entity and placed at the reference.
TEST_F(TracedRead, MarksElementsOfAnEntityAtTheReference) {
    const Traced t = traced(kEntityDocument);
    ASSERT_EQ(t.status, 0);
    const std::vector<Event> s = starts(t);
    ASSERT_EQ(s.size(), 3u);
    EXPECT_FALSE(s[0].from_entity);
    const size_t reference = kEntityDocument.find("&m;");
    // Both elements come from the one reference, so they share its place; s[0] is the c element,
    // written in the file itself.
    for (size_t i = 1; i < 3; ++i) {
        EXPECT_TRUE(s[i].from_entity) << i;
        EXPECT_EQ(s[i].byte_index, static_cast<int64_t>(reference));
        EXPECT_EQ(s[i].line, 4u);
        EXPECT_EQ(s[i].column, 3u);
    }
    EXPECT_EQ(s[1].step, ReadStep::module_per_file);
    EXPECT_EQ(s[2].step, ReadStep::file_applied);
    EXPECT_EQ(t.mask[s[2].row], 1);
}

// A DTD's default attribute is in the list the reader takes, after those the
// tag specifies.
TEST_F(TracedRead, CountsTheAttributesTheTagSpecifies) {
    const Traced t = traced(
        "<!DOCTYPE c [<!ATTLIST file log_enable CDATA \"true\">]>\n"
        "<c><module name=\"hal\" log_mode=\"FILE\"><file name=\"usb.c\"/></module></c>");
    const std::vector<Event> s = starts(t);
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[2].attributes, (std::vector<std::string>{"name", "usb.c", "log_enable", "true"}));
    // Names and values are counted separately: one specified attribute gives 2, though the list
    // holds 4 strings with the default. The module's two attributes give 4.
    EXPECT_EQ(s[2].specified_count, 2);
    EXPECT_EQ(s[2].step, ReadStep::file_applied);
    EXPECT_EQ(s[1].specified_count, 4);
}

// Other encodings: names and values arrive in UTF-8, places in the file's
// bytes, and a reference is still told from a tag.
TEST_F(TracedRead, ReadsOtherEncodings) {
    const std::string body =
        "<!DOCTYPE c [<!ENTITY m '<file name=\"usb.c\" log_enable=\"true\"/>'>]>\n<c>"
        "<module name=\"hal\" log_mode=\"FILE\">&m;<file name=\"a2dp.c\" log_enable=\"true\"/>"
        "</module></c>";
    std::string utf16le = "\xff\xfe";
    // The braces build a two-character string, so the zero byte is kept; a literal converted from
    // a char pointer would stop at it.
    for (char c : body) utf16le += std::string{c, '\0'};
    std::string utf16be = "\xfe\xff";
    for (char c : body) utf16be += std::string{'\0', c};
    // A lone \xe9 followed by a space is not valid UTF-8, so this document parses only if its
    // declared encoding is followed.
    const std::string latin1 = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<!-- \xe9 -->" + body;
    for (const std::string &document : {utf16le, utf16be, latin1}) {
        const Traced t = traced(document);
        ASSERT_EQ(t.status, 0);
        const std::vector<Event> s = starts(t);
        // The c element, the module, the entity's file and the file written out, in that order.
        ASSERT_EQ(s.size(), 4u);
        EXPECT_EQ(s[1].name, "module");
        EXPECT_EQ(s[1].attributes[1], "hal");
        EXPECT_TRUE(s[2].from_entity);
        EXPECT_FALSE(s[3].from_entity);
        EXPECT_EQ(s[3].step, ReadStep::file_applied);
        EXPECT_EQ(t.mask[s[2].row], 1);
        EXPECT_EQ(t.mask[s[3].row], 1);
        // The bytes at the file element's place are its tag, in the document's encoding.
        const size_t width = document == latin1 ? 1 : 2;
        // The tag has 39 characters, all ASCII: 39 bytes in Latin-1 and 78 in UTF-16.
        EXPECT_EQ(static_cast<size_t>(s[3].byte_count), width * std::string("<file name=\"a2dp.c\" log_enable=\"true\"/>").size());
    }
}

// A document that is not well-formed: the elements before the fault apply,
// and the fault's place is given.
TEST_F(TracedRead, GivesWhereADocumentBreaks) {
    struct Case {
        std::string document;
        uint64_t line;
        uint64_t column;
        int error;
    };
    // The mismatch is placed at the name inside "</c>", two characters in, hence column 3. In the
    // last case '<' is at column 2001 after the 2000 spaces, and the second b, nine characters on,
    // is at 2010.
    const Case cases[] = {
        {"", 1, 1, XML_ERROR_NO_ELEMENTS},
        {"<c>\n  <module name=\"hal\" log_mode=\"MOD\">\n</c>\n", 3, 3, XML_ERROR_TAG_MISMATCH},
        {"<c>\n" + std::string(2000, ' ') + "<a b=\"1\" b=\"2\"/></c>", 2, 2010,
         XML_ERROR_DUPLICATE_ATTRIBUTE},
    };
    for (const Case &c : cases) {
        const Traced t = traced(c.document);
        EXPECT_EQ(t.status, -EINVAL) << c.document;
        EXPECT_EQ(t.fault.line, c.line) << c.document;
        EXPECT_EQ(t.fault.column, c.column) << c.document;
        EXPECT_EQ(t.fault.error_code, c.error) << c.document;
    }
    // MOD sets the flags when the start tag is read, and the later mismatch does not undo them; 50
    // is the last row.
    EXPECT_EQ(traced("<c>\n  <module name=\"hal\" log_mode=\"MOD\">\n</c>\n").mask[50], 1);
}

}  // namespace
}  // namespace morvane::test
