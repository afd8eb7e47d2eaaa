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

struct PlanCase {
    const char *name;
    std::string text;
    std::vector<std::string> settings;
    std::vector<FollowingService> services;
    bool text_changes;
    bool rewrite;
};

void PrintTo(const PlanCase &c, std::ostream *os) { *os << c.name; }

class LiveTargetTest : public ::testing::TestWithParam<PlanCase> {
  protected:
    void SetUp() override { capture_library_log(false); }
};

TEST_P(LiveTargetTest, EveryServicesReloadGivesItsFreshStart) {
    const PlanCase &c = GetParam();
    std::vector<Setting> settings;
    for (const std::string &argument : c.settings) {
        std::string error;
        const std::optional<Setting> setting = parse_setting(argument, &error);
        ASSERT_TRUE(setting) << error;
        settings.push_back(*setting);
    }
    const LiveTarget target = plan_live_target(c.text, settings, c.services);
    ASSERT_EQ(target.edit.error, "");
    EXPECT_EQ(target.edit.text != c.text, c.text_changes) << target.edit.text;
    EXPECT_EQ(target.rewrite, c.rewrite);
    ASSERT_EQ(target.asked.size(), c.services.size());
    for (size_t i = 0; i < c.services.size(); ++i) {
        const FollowingService &service = c.services[i];
        const ConfigReading fresh = read_document(target.edit.text, service.modules);
        const ConfigReading reload = read_document(target.edit.text, service.modules, service.live);
        EXPECT_EQ(reload.flags, fresh.flags) << "service " << i << "\n" << target.edit.text;
        EXPECT_EQ(target.asked[i], fresh.flags) << "service " << i;
    }
    // What was asked is what the file gives at a fresh start.
    const EditResult plain = edit_config(c.text, settings);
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
                 true, true}),
    [](const auto &info) { return std::string(info.param.name); });

// What no text can do: a service that reads hal's module alone never reads
// ryn's, so ryn's flags that a module-wide switch once set stay. The plan
// settles hal's files, ends, and says that the service will still differ
// (set then names it as not live; restarting it is the fix).
TEST_F(LiveTargetTest, LeavesWhatTheServicesReloadNeverReads) {
    std::string error;
    const std::optional<Setting> setting = parse_setting("all=off", &error);
    ASSERT_TRUE(setting) << error;
    const FollowingService service{all_on(), {"hal"}};
    const LiveTarget target = plan_live_target(kStaleRyn, {*setting}, {service});
    ASSERT_EQ(target.edit.error, "");
    ASSERT_EQ(target.asked.size(), 1u);
    const Flags reload = read_document(target.edit.text, {"hal"}, service.live).flags;
    for (int row = 0; row < kFileCount; ++row) {
        EXPECT_EQ(target.asked[0][row], 0) << row;
        EXPECT_EQ(reload[row], row < kHalFileCount ? 0 : 1) << row;
    }
    EXPECT_TRUE(target.rewrite);
}

}  // namespace
}  // namespace morvanectl
