// SPDX-License-Identifier: Apache-2.0
// The registry of client modules and the reload that walks it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_control/lifecycle.h"
#include "log_control/monitor_support.h"
#include "log_mask/mod_file_table.h"
#include "morvane.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace morvane::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

class Registry : public ::testing::Test {
  protected:
    // The configuration file does not exist unless a test writes it, so each
    // module's read ends in a message that names the module it was read for.
    void SetUp() override { use_files(dir_.file("config.xml"), dir_.file("dictionary.xml")); }

    void enroll(const std::string &name) {
        std::string text = name;
        register_for_dynamic_logging(text.data());
    }

    std::vector<std::string> slots() const {
        std::vector<std::string> names;
        for (int32_t slot = 0; slot < registered_module_count.load(); ++slot) {
            names.emplace_back(registered_modules[slot]);
        }
        return names;
    }

    std::vector<std::string> reload() {
        log_.clear();
        read_module();
        return lifecycle_texts(log_);
    }

    TempDir dir_;
    LogCapture log_;
};

TEST_F(Registry, NamesAreKeptInRegistrationOrder) {
    enroll("hal");
    enroll("ryn");
    EXPECT_THAT(slots(), ElementsAre("hal", "ryn"));
    EXPECT_THAT(lifecycle_lines(log_), ElementsAre(LogLine{3, kLifecycleTag, "registered, module hal"},
                                                   LogLine{3, kLifecycleTag, "registered, module ryn"}));
}

TEST_F(Registry, SixthNameIsRefusedAndTheFiveStay) {
    const std::vector<std::string> five = {"hal", "ryn", "a", "b", "c"};
    for (const std::string &name : five) enroll(name);
    log_.clear();
    enroll("d");
    // A full registry is reported before any search for a duplicate.
    enroll("hal");
    const LogLine full{6, kLifecycleTag, ", error registering module, no more free indexes!"};
    EXPECT_THAT(lifecycle_lines(log_), ElementsAre(full, full));
    EXPECT_THAT(slots(), ElementsAreArray(five));
}

TEST_F(Registry, DuplicateNameUsesOneSlot) {
    enroll("hal");
    log_.clear();
    enroll("hal");
    EXPECT_THAT(lifecycle_lines(log_),
                ElementsAre(LogLine{3, kLifecycleTag, "mod hal, already registered"}));
    EXPECT_THAT(slots(), ElementsAre("hal"));
}

TEST_F(Registry, LongNamesAreCutToSixtyThreeCharacters) {
    const std::string exact(63, 'x');
    enroll(exact);
    enroll(exact);
    EXPECT_THAT(slots(), ElementsAre(exact));

    // The cut copy no longer equals the name over 64 characters, so the same
    // long name takes a second slot; both lines show the whole name.
    const std::string longer(70, 'y');
    log_.clear();
    enroll(longer);
    enroll(longer);
    EXPECT_THAT(slots(), ElementsAre(exact, longer.substr(0, 63), longer.substr(0, 63)));
    EXPECT_THAT(lifecycle_texts(log_),
                ElementsAre("registered, module " + longer, "registered, module " + longer));
}

TEST_F(Registry, NullNameIsRefusedAndChangesNothing) {
    enroll("hal");
    log_.clear();
    register_for_dynamic_logging(nullptr);
    EXPECT_THAT(lifecycle_lines(log_),
                ElementsAre(LogLine{6, kLifecycleTag,
                                    "register_for_dynamic_logging: null module name, nothing "
                                    "registered"}));
    EXPECT_THAT(slots(), ElementsAre("hal"));
}

// Which module a registered name makes the reload read, seen in the message
// that the failed read of the missing file logs.
struct SelectionCase {
    const char *name;
    std::vector<std::string> reload_lines;
};

void PrintTo(const SelectionCase &selection, std::ostream *os) {
    *os << '"' << selection.name << '"';
}

const std::vector<std::string> kReadsHal = {"read_module: parse hal log mask",
                                            "read_module: could not parse hal logmask",
                                            "read_module: exit"};
const std::vector<std::string> kReadsRyn = {"read_module: could not parse ryn logmask",
                                            "read_module: exit"};
const std::vector<std::string> kReadsNothing = {"read_module: exit"};

class ModuleSelection : public Registry, public ::testing::WithParamInterface<SelectionCase> {};

TEST_P(ModuleSelection, ReloadReadsTheSelectedModule) {
    enroll(GetParam().name);
    EXPECT_THAT(reload(), ElementsAreArray(GetParam().reload_lines));
}

INSTANTIATE_TEST_SUITE_P(Names, ModuleSelection,
                         ::testing::Values(SelectionCase{"hal", kReadsHal},
                                           SelectionCase{"ryn", kReadsRyn},
                                           SelectionCase{"ry", kReadsRyn},
                                           SelectionCase{"r", kReadsRyn},
                                           SelectionCase{"", kReadsRyn},
                                           SelectionCase{"HAL", kReadsNothing},
                                           SelectionCase{"hal2", kReadsNothing},
                                           SelectionCase{"ryn2", kReadsNothing},
                                           SelectionCase{"rx", kReadsNothing},
                                           SelectionCase{"ha", kReadsNothing}));

TEST_F(Registry, ReloadWalksEverySlotInOrder) {
    // A name that selects nothing does not stop the walk; two names that
    // select "ryn" read the file for it twice.
    enroll("hal");
    enroll("other");
    enroll("ryn");
    enroll("r");
    EXPECT_THAT(reload(), ElementsAre("read_module: parse hal log mask",
                                      "read_module: could not parse hal logmask",
                                      "read_module: could not parse ryn logmask",
                                      "read_module: could not parse ryn logmask",
                                      "read_module: exit"));
}

TEST_F(Registry, ReloadReadsForTheLibrarysModuleNameNotTheRegisteredText) {
    // The reader matches module elements over 8 characters: given "r" it
    // would skip this element; given "ryn" it switches every flag on.
    dir_.write("config.xml", "<module name=\"ryn\" log_mode=\"MOD\"/>");
    enroll("r");
    EXPECT_THAT(reload(), ElementsAre("read_module: exit"));
    for (size_t index = 0; index < HAL_MOD_FILE_COUNT; ++index) {
        EXPECT_EQ(load_flag(hal_log_mask, index), 1) << "flag " << index;
    }
}

TEST_F(Registry, ReloadWithoutNamesReadsNothing) {
    EXPECT_THAT(reload(), ElementsAre("read_module: exit"));
    EXPECT_THAT(log_.texts("log_xml_parser"), IsEmpty());
}

}  // namespace
}  // namespace morvane::test
