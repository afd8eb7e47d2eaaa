// SPDX-License-Identifier: Apache-2.0
// The text set writes when running services follow the file: whatever the
// services' live flags, each one's next reload of the planned text gives
// what a fresh start of it gives, and the file is written (the same text
// again, if need be) exactly when a service does not hold that yet.
#include "tools/config/live_target.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/config/config_file.h"
#include "tools/core/library_log.h"
#include "tools/config/settings.h"
#include "tools/live_documents.h"

namespace morvanectl {
namespace {

const std::vector<std::string> kBoth = {"hal", "ryn"};
constexpr int kRynIpc = 45;
constexpr int kUsb = 13;

Flags all_on() {
    Flags flags;
    flags.fill(1);
    return flags;
}

// The flags a fresh start of the text gives, with these rows turned over.
Flags fresh_with(const std::string &text, const std::vector<int> &turned) {
    Flags flags = read_document(text, kBoth).flags;
    for (const int row : turned) flags[row] = flags[row] == 1 ? 0 : 1;
    return flags;
}

RowSet rows_of(const std::vector<int> &rows) {
    RowSet set{};
    for (const int row : rows) set[row] = true;
    return set;
}

Flags flags_on(const std::vector<int> &rows) {
    Flags flags{};
    for (const int row : rows) flags[row] = 1;
    return flags;
}

RowSet ryn_rows() {
    RowSet set{};
    for (int row = kHalFileCount; row < kFileCount; ++row) set[row] = true;
    return set;
}

std::vector<Setting> parsed(const std::vector<std::string> &arguments) {
    std::vector<Setting> settings;
    for (const std::string &argument : arguments) {
        std::string error;
        const std::optional<Setting> setting = parse_setting(argument, &error);
        EXPECT_TRUE(setting) << error;
        if (setting) settings.push_back(*setting);
    }
    return settings;
}

// ryn_ipc.c listed off inside hal's element as well as ryn's.
constexpr char kRynListedOffInsideHal[] = R"(<audio_dynamic_log>
    <module name="hal" log_mode="FILE">
        <file name="audio_hw.c" log_enable="true"/>
        <file name="ryn_ipc.c" log_enable="false"/>
    </module>
    <module name="ryn" log_mode="FILE">
        <file name="ryn_ipc.c" log_enable="false"/>
    </module>
</audio_dynamic_log>
)";

struct PlanCase {
    const char *name;
    std::string text;
    std::vector<std::string> settings;
    std::vector<FollowingService> services;
    bool text_changes;
    bool rewrite;
    // Per service: the files of a module it does not read that the text
    // lists off for it (none when not given).
    std::vector<RowSet> cleared = std::vector<RowSet>(2);
};

void PrintTo(const PlanCase &c, std::ostream *os) { *os << c.name; }

class LiveTargetTest : public ::testing::TestWithParam<PlanCase> {
  protected:
    void SetUp() override { capture_library_log(false); }
};

TEST_P(LiveTargetTest, EveryServicesReloadGivesItsFreshStart) {
    const PlanCase &c = GetParam();
    const std::vector<Setting> settings = parsed(c.settings);
    const LiveTarget target = plan_live_target(c.text, settings, c.services);
    ASSERT_EQ(target.edit.error, "");
    EXPECT_EQ(target.edit.text != c.text, c.text_changes) << target.edit.text;
    EXPECT_EQ(target.rewrite, c.rewrite);
    ASSERT_EQ(target.services.size(), c.services.size());
    const EditResult plain = edit_config(c.text, settings);
    for (size_t i = 0; i < c.services.size(); ++i) {
        const FollowingService &service = c.services[i];
        const ServicePlan &plan = target.services[i];
        const ConfigReading fresh = read_document(target.edit.text, service.modules);
        const ConfigReading reload = read_document(target.edit.text, service.modules, service.live);
        EXPECT_EQ(reload.flags, fresh.flags) << "service " << i << "\n" << target.edit.text;
        EXPECT_EQ(plan.asked, fresh.flags) << "service " << i;
        // What a fresh start of the service gives is what the settings
        // alone make of the text: listing files off changes no fresh start.
        EXPECT_EQ(fresh.flags, read_document(plain.text, service.modules).flags) << i;
        EXPECT_EQ(plan.unsettled, RowSet{}) << "service " << i;
        EXPECT_EQ(plan.cleared, c.cleared[i]) << "service " << i << "\n" << target.edit.text;
        for (int row = 0; row < kFileCount; ++row) {
            EXPECT_EQ(plan.judged[row], (reload.flags[row] == 1) != (service.live[row] == 1) ||
                                            rows_named(settings)[row])
                << "service " << i << ", row " << row;
        }
    }
    EXPECT_EQ(read_document(target.edit.text, kBoth).flags, read_document(plain.text, kBoth).flags);
}

INSTANTIATE_TEST_SUITE_P(
    Plans, LiveTargetTest,
    ::testing::Values(
        // No service: as the file alone says (nothing to write here).
        PlanCase{"NoService", kStaleRyn, {"ryn=off"}, {}, false, false},
        // A service that still logs the files the text leaves out: they are
        // listed off, hal's and ryn's.
        PlanCase{"StaleModuleWide", kStaleRyn, {"ryn=off"}, {{all_on(), kBoth}}, true, true},
        // The text already says it, the service differs: the same text again.
        PlanCase{"ListedOffButLogged",
                 kIpcListedOff,
                 {"ryn_ipc.c=off"},
                 {{fresh_with(kIpcListedOff, {kRynIpc}), kBoth}},
                 false,
                 true},
        // The service holds what the text says: nothing to write.
        PlanCase{"AlreadyHeld",
                 kIpcListedOff,
                 {"ryn_ipc.c=off"},
                 {{fresh_with(kIpcListedOff, {}), kBoth}},
                 false,
                 false},
        // Two services that differ in different files: both settled.
        PlanCase{"TwoServices",
                 kIpcListedOff,
                 {"hal=files"},
                 {{fresh_with(kIpcListedOff, {kUsb}), kBoth},
                  {fresh_with(kIpcListedOff, {kRynIpc, kUsb + 1}), kBoth}},
                 true,
                 true},
        // Module-wide keeps all 51 on for every service: the text changes
        // only where asked.
        PlanCase{"ModuleWideStays", kRynModuleWide, {"audio_hw.c=off"}, {{all_on(), kBoth}},
                 true, true},
        // A service that registered hal alone: its reload reads hal's module,
        // which lists hal's files.
        PlanCase{"HalAlone", kStaleRyn, {"hal=on"}, {{fresh_with(kStaleRyn, {kUsb}), {"hal"}}},
                 true, true},
        // hal alone, after a module-wide switch: it never reads ryn's element,
        // so ryn's 17 files are listed off inside hal's, and a service that
        // reads both gets what it got before.
        PlanCase{"HalAloneStaleRyn",
                 kStaleRyn,
                 {"all=off"},
                 {{all_on(), {"hal"}}, {all_on(), kBoth}},
                 true,
                 true,
                 {ryn_rows(), {}}},
        // The same for ryn alone, whose element lists hal's files off.
        PlanCase{"RynAloneStaleHal",
                 kIpcListedOff,
                 {"ryn_ipc.c=off"},
                 {{flags_on({kUsb, kRynIpc}), {"ryn"}}},
                 true,
                 true,
                 {rows_of({kUsb})}},
        // A file already listed off inside hal's element: nothing more to
        // add, the same text again so that the service reloads.
        PlanCase{"AlreadyListedOffInside",
                 kRynListedOffInsideHal,
                 {"ryn_ipc.c=off"},
                 {{flags_on({0, kRynIpc}), {"hal"}}},
                 false,
                 true}),
    [](const auto &info) { return std::string(info.param.name); });

// What no text can do: a service that reads ryn and then hal gets ryn's
// module-wide switch first, so listing ryn's files off inside hal's element
// would turn them off for it too. For the service that reads hal alone those
// files stay as they are: unsettled, never judged, and nothing is written
// for them.
TEST_F(LiveTargetTest, LeavesWhatNoTextCanClear) {
    const std::vector<FollowingService> services{{all_on(), {"hal"}},
                                                 {all_on(), {"ryn", "hal"}}};
    const LiveTarget target = plan_live_target(kRynModuleWide, parsed({"audio_hw.c=on"}), services);
    ASSERT_EQ(target.edit.error, "");
    ASSERT_EQ(target.services.size(), 2u);
    const ServicePlan &alone = target.services[0];
    EXPECT_EQ(alone.unsettled, ryn_rows());
    EXPECT_EQ(alone.cleared, RowSet{});
    for (int row = 0; row < kFileCount; ++row) {
        EXPECT_EQ(alone.asked[row], row == 0 ? 1 : 0) << row;
        // Asked (audio_hw.c), or turned off by its reload (hal's others).
        EXPECT_EQ(alone.judged[row], row < kHalFileCount) << row;
    }
    EXPECT_EQ(target.services[1].unsettled, RowSet{});
    // No ryn file is listed inside hal's element: ryn's switch still gives
    // the service that reads ryn first all of ryn's files.
    const Flags ryn_first = read_document(target.edit.text, {"ryn", "hal"}).flags;
    for (int row = kHalFileCount; row < kFileCount; ++row) EXPECT_EQ(ryn_first[row], 1) << row;
    EXPECT_TRUE(target.rewrite);
}

// A module element applies at most 51 file elements: when hal's already
// applies that many (its 34 files and 17 repeats), no file is listed inside
// it, which would make the reader complain; the row stays unsettled.
TEST_F(LiveTargetTest, KeepsTheReadersBoundOnFileElements) {
    std::string text = "<audio_dynamic_log>\n    <module name=\"hal\" log_mode=\"FILE\">\n";
    for (int i = 0; i < kFileCount; ++i) {
        text += std::string("        <file name=\"") +
                halModFiles[i < kHalFileCount ? i : 0].file_name + "\" log_enable=\"false\"/>\n";
    }
    text += "    </module>\n</audio_dynamic_log>\n";
    Flags live{};
    live[kRynIpc] = 1;
    const LiveTarget target = plan_live_target(text, parsed({"audio_hw.c=off"}), {{live, {"hal"}}});
    ASSERT_EQ(target.edit.error, "");
    ASSERT_EQ(target.services.size(), 1u);
    EXPECT_EQ(target.services[0].unsettled, rows_of({kRynIpc}));
    EXPECT_EQ(read_document(target.edit.text, {"hal"}).warnings.size(),
              read_document(text, {"hal"}).warnings.size());
}

}  // namespace
}  // namespace morvanectl
