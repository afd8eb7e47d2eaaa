// SPDX-License-Identifier: Apache-2.0
// The tool's trace of a document: names and values of every element kept
// once in a store that copies share, attributes laid out in blocks that never
// move, and a trace without elements that reads as the full one does.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tools/config/document_trace.h"
#include "tools/core/library_log.h"

namespace morvanectl {
namespace {

// One hal module of `files` file elements, each naming a row in turn, with
// a third attribute of its own so that no two elements share every text.
std::string many_files(int files) {
    std::string text = "<audio_dynamic_log>\n  <module name=\"hal\" log_mode=\"FILE\">\n";
    for (int i = 0; i < files; ++i) {
        text += std::string("    <file name=\"") + halModFiles[i % kHalFileCount].file_name +
                "\" log_enable=\"" + (i % 2 ? "true" : "false") + "\" note=\"n" +
                std::to_string(i) + "\"/>\n";
    }
    return text + "  </module>\n</audio_dynamic_log>\n";
}

class DocumentTraceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        capture_library_log(false);
        capture_only_faults();
    }
};

TEST_F(DocumentTraceTest, EveryElementKeepsItsOwnAttributesAcrossBlocksAndCopies) {
    constexpr int kFiles = 9000;  // attributes fill more than one block of the store
    const std::string text = many_files(kFiles);
    std::optional<DocumentTrace> original = trace_text(text);
    ASSERT_TRUE(original->well_formed);
    const DocumentTrace copy = *original;
    original.reset();  // the copy's views must not depend on the original

    ASSERT_EQ(copy.elements.size(), static_cast<size_t>(kFiles + 2));
    EXPECT_EQ(copy.elements[0].name, "audio_dynamic_log");
    EXPECT_EQ(copy.elements[1].attributes[1].value, "FILE");
    for (int i = 0; i < kFiles; ++i) {
        const DocumentElement &element = copy.elements[static_cast<size_t>(i) + 2];
        ASSERT_EQ(element.name, "file");
        ASSERT_EQ(element.attributes.size(), 3u);
        EXPECT_EQ(element.attributes[0].name, "name");
        EXPECT_EQ(element.attributes[0].value, halModFiles[i % kHalFileCount].file_name);
        EXPECT_EQ(element.attributes[1].value, i % 2 ? "true" : "false");
        ASSERT_EQ(element.attributes[2].value, "n" + std::to_string(i));
        // The value's place in the text is where its bytes are.
        const TracedAttribute &note = element.attributes[2];
        EXPECT_EQ(text.substr(note.value_begin, note.value_end - note.value_begin), note.value);
    }
    // Past the 51 flags every file element is refused with an error line,
    // which becomes the reading's warning.
    EXPECT_EQ(copy.library_errors, kFiles - kFileCount);
    ASSERT_EQ(copy.reading.warnings.size(), static_cast<size_t>(kFiles - kFileCount));
    EXPECT_EQ(copy.reading.warnings.back().text, "set_log_value: ERROR: SHOULD NOT BE HERE");
    EXPECT_STREQ(copy.reading.warnings.back().module, "hal");
}

TEST_F(DocumentTraceTest, TraceWithoutElementsReadsAsTheFullOne) {
    const std::string texts[] = {
        many_files(120),
        "<a><module name=\"hal\" log_mode=\"MOD\"/><module name=\"ryn\" log_mode=\"FILE\">"
        "<file name=\"ryn_ipc.c\" log_enable=\"true\"/><file name=\"nowhere.c\" "
        "log_enable=\"true\"/></module></a>",
        "<a><module name=\"hal\" log_mode=\"FILE\"><file name=\"usb.c\" log_enable=\"true\"/>",
    };
    for (const std::string &text : texts) {
        SCOPED_TRACE(text.substr(0, 60));
        const DocumentTrace full = trace_text(text);
        const DocumentTrace light = trace_text(text, {"hal", "ryn"}, {}, Elements::kLeaveOut);
        EXPECT_TRUE(light.elements.empty());
        EXPECT_EQ(light.reading.status, full.reading.status);
        EXPECT_EQ(light.reading.flags, full.reading.flags);
        EXPECT_EQ(light.reading.module_wide, full.reading.module_wide);
        EXPECT_EQ(light.reading.per_file, full.reading.per_file);
        EXPECT_EQ(light.stored_alone, full.stored_alone);
        EXPECT_EQ(light.reading.warnings.size(), full.reading.warnings.size());
        EXPECT_EQ(light.library_errors, full.library_errors);
        EXPECT_EQ(light.well_formed, full.well_formed);
        EXPECT_EQ(fault_text(light), fault_text(full));
        // What each module's read alone stores, as the full trace's steps say.
        for (const Module module : kModules) {
            Flags alone{};
            for (const DocumentElement &element : full.elements) {
                const ElementRead &read = element.read[module];
                if (read.step == morvane::ReadStep::module_wide) alone.fill(1);
                if (read.step == morvane::ReadStep::file_applied) alone[read.row] = read.flag;
            }
            EXPECT_EQ(full.stored_alone[module], alone);
        }
    }
}

}  // namespace
}  // namespace morvanectl
