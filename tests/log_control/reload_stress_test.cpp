// SPDX-License-Identifier: Apache-2.0
// Thousands of in-place rewrites of the configuration while the monitor
// reloads it and client threads read every flag and call the lookups. The
// work is bounded by the number of rewrites, never by the clock: a slow
// machine, an emulator or a sanitizer takes longer, and the run says how long
// (the "seconds" property and a line on stdout). Under ThreadSanitizer any
// race between the reloads' stores and the clients' loads fails it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "log_control/lifecycle.h"
#include "log_control/monitor_support.h"
#include "log_mask/mod_file_table.h"
#include "morvane.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace morvane::test {
namespace {

constexpr int kClients = 4;
constexpr int kRewrites = 3000;

constexpr const char kDictionary[] =
    "<dravix><KEY_LIST><KEY name=\"STREAM\" id=\"0xA1\"><VALUE id=\"0x1\" name=\"PCM\"/>"
    "</KEY></KEY_LIST><MODULE_TAGS><TAG id=\"0xC1\" name=\"ENDPOINT\"/></MODULE_TAGS></dravix>";

TEST(ReloadStress, ThousandsOfRewritesWhileClientsReadEveryFlag) {
    TempDir dir;
    LogCapture log;
    const std::string config = dir.write("config.xml", per_file_config({}));
    use_files(config, dir.write("dictionary.xml", kDictionary));
    const int baseline_descriptors = open_descriptor_count();
    std::string name = "hal";
    register_for_dynamic_logging(name.data());
    morvane_init();
    ASSERT_TRUE(wait_until_monitor_waits());
    log.clear();

    const auto started = std::chrono::steady_clock::now();
    std::atomic<bool> writer_done{false};
    std::atomic<int> bad_flags{0};
    std::atomic<long> flag_reads{0};
    std::vector<std::thread> clients;
    for (int client = 0; client < kClients; ++client) {
        clients.emplace_back([&] {
            for (unsigned round = 0; !writer_done.load(); ++round) {
                for (size_t index = 0; index < HAL_MOD_FILE_COUNT; ++index) {
                    const int32_t flag = load_flag(hal_log_mask, index);
                    if (flag != 0 && flag != 1) bad_flags.fetch_add(1);
                }
                flag_reads.fetch_add(HAL_MOD_FILE_COUNT);
                // Names the dictionary does not know: the walk, no line.
                gkv2str(0xA1, 0x2);
                mod2str(0xC2);
                if (round % 512 == 0) gkv2str(0xA1, 0x1);
            }
        });
    }

    // Two documents that switch the same files opposite ways, rewritten in
    // place the way integrators must: each reload sees one or the other,
    // a half-written one, or an empty file, never anything else.
    const std::string even = per_file_config({{3, true}, {4, false}, {40, true}});
    const std::string odd = per_file_config({{3, false}, {4, true}, {40, false}});
    int rewrites = 0;
    while (rewrites < kRewrites) {
        rewrite_in_place(config, rewrites % 2 ? odd : even);
        ++rewrites;
    }
    const std::string last = per_file_config({{3, true}, {4, true}, {40, false}, {50, true}});
    rewrite_in_place(config, last);
    const bool settled = log.wait_for(
        [](const LogLine &) {
            return load_flag(hal_log_mask, 3) == 1 && load_flag(hal_log_mask, 4) == 1 &&
                   load_flag(hal_log_mask, 40) == 0 && load_flag(hal_log_mask, 50) == 1;
        },
        std::chrono::seconds(30));
    writer_done = true;
    for (std::thread &client : clients) client.join();
    EXPECT_TRUE(settled) << "the last reload did not read the finished file";

    EXPECT_EQ(bad_flags.load(), 0);
    EXPECT_GT(flag_reads.load(), 0);
    EXPECT_TRUE(reloads_never_overlap(log));
    const size_t reloads = count_lifecycle_text(log, "read_module: exit");
    EXPECT_GE(reloads, 2u);
    EXPECT_THAT(lifecycle_texts(log),
                ::testing::Not(::testing::Contains(::testing::StartsWith("Couldn't poll"))));
    const std::vector<std::string> lookups = log.texts("kv_xml_parser");
    EXPECT_THAT(lookups, ::testing::Each(std::string("metadata_print:    key[STREAM] value[PCM]")));
    EXPECT_FALSE(lookups.empty());

    morvane_deinit();
    EXPECT_FALSE(monitor_active.load());
    EXPECT_EQ(wake_fd.load(), -1);
    EXPECT_EQ(open_descriptor_count(), baseline_descriptors);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    RecordProperty("reloads", std::to_string(reloads));
    RecordProperty("seconds", std::to_string(took.count()));
    std::printf("%d rewrites, %zu reloads in %.2f s\n", rewrites, reloads, took.count());
}

}  // namespace
}  // namespace morvane::test
