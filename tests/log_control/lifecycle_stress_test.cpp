// SPDX-License-Identifier: Apache-2.0
// Client threads read flags and call the lookups while the configuration file
// is rewritten over and over and the library is started and stopped. Bounded
// by counts (rewrites, starts, stop-start cycles), never by the clock: a slow
// machine, an emulator or a sanitizer takes longer, and the run says how long
// (the "seconds" property and a line on stdout). Its main use is under
// ThreadSanitizer, which fails the run on any data race.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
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
// Starts while the monitor runs go on for this many rewrites of the file.
constexpr int kRewritesWhileRunning = 300;
constexpr int kStopStartCycles = 30;
constexpr int kMaxRewrites = 20000;

constexpr const char kDictionary[] =
    "<dravix><KEY_LIST><KEY name=\"STREAM\" id=\"0xA1000000\">"
    "<VALUE id=\"0x1\" name=\"PCM\"/></KEY></KEY_LIST>"
    "<MODULE_TAGS><TAG id=\"0xC0000004\" name=\"HW_ENDPOINT\"/></MODULE_TAGS></dravix>";

TEST(LifecycleStress, ClientsReadWhileTheFileChangesAndTheLibraryRestarts) {
    TempDir dir;
    LogCapture log;
    const std::string config = dir.write("config.xml", module_wide_config());
    use_files(config, dir.write("dictionary.xml", kDictionary));
    const int baseline_descriptors = open_descriptor_count();
    std::string name = "hal";
    register_for_dynamic_logging(name.data());

    const auto started = std::chrono::steady_clock::now();
    std::atomic<bool> controller_done{false};
    std::atomic<bool> writer_done{false};
    std::atomic<int> rewrites{0};
    bool monitor_reloaded = false;  // written by the controller before it is joined

    std::vector<std::thread> clients;
    for (int client = 0; client < kClients; ++client) {
        // What a client does before it logs; the sanitizer checks every
        // access against the reloads' stores.
        clients.emplace_back([&] {
            while (!writer_done.load()) {
                for (size_t index = 0; index < HAL_MOD_FILE_COUNT; ++index) {
                    const int32_t file = stringToValue(halModFiles, HAL_MOD_FILE_COUNT,
                                                       halModFiles[index].file_name);
                    static_cast<void>(load_flag(hal_log_mask, static_cast<size_t>(file)));
                }
                gkv2str(0xA1000000u, 1);
                mod2str(0xC0000004u);
            }
        });
    }

    // The way integrators change the file: truncate and rewrite in place.
    std::thread writer([&] {
        for (int round = 0; round < kMaxRewrites; ++round) {
            rewrite_in_place(config, round % 2 ? module_wide_config()
                                               : per_file_config({{round % 51, true}}));
            rewrites.fetch_add(1);
            if (controller_done.load()) break;
        }
        writer_done.store(true);
    });

    std::thread controller([&] {
        morvane_init();
        // The writer began first and may be hundreds of rewrites ahead, so
        // the count of rewrites during which further starts run begins once
        // the monitor has reloaded.
        monitor_reloaded = log.wait_for_text(kLifecycleTag, "monitor_mod_file_change: read data");
        const int first_reload = rewrites.load();
        // Starts while the monitor reloads: no second monitor, reads in turn.
        while (rewrites.load() - first_reload < kRewritesWhileRunning && !writer_done.load()) {
            morvane_init();
        }
        morvane_deinit();
        // Later starts reload once and their monitors end at once.
        for (int cycle = 0; cycle < kStopStartCycles; ++cycle) {
            morvane_init();
            morvane_deinit();
        }
        controller_done.store(true);
    });

    controller.join();
    writer.join();
    for (std::thread &client : clients) client.join();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    RecordProperty("rewrites", std::to_string(rewrites.load()));
    RecordProperty("seconds", std::to_string(took.count()));
    std::printf("%d rewrites, %d stop-start cycles in %.2f s\n", rewrites.load(),
                kStopStartCycles, took.count());

    EXPECT_TRUE(monitor_reloaded) << "the monitor never reloaded during the run";
    EXPECT_TRUE(reloads_never_overlap(log));
    // The clients' lookups found the names while the dictionary was re-read.
    const std::vector<std::string> lookups = log.texts("kv_xml_parser");
    EXPECT_NE(std::find(lookups.begin(), lookups.end(), "metadata_print:    key[STREAM] value[PCM]"),
              lookups.end());

    // One last start reads the final file; its monitor ends at once.
    const std::string last = per_file_config({{0, true}, {50, true}});
    rewrite_in_place(config, last);
    morvane_init();
    for (size_t index = 0; index < HAL_MOD_FILE_COUNT; ++index) {
        EXPECT_EQ(load_flag(hal_log_mask, index), index == 0 || index == 50 ? 1 : 0)
            << "flag " << index;
    }
    morvane_deinit();
    EXPECT_FALSE(monitor_active.load());
    EXPECT_EQ(count_lifecycle_text(log, "monitor_mod_file_change"),
              count_lifecycle_text(log, "monitor_mod_file_change: exit"));
    EXPECT_EQ(wake_fd.load(), -1);
    EXPECT_EQ(open_descriptor_count(), baseline_descriptors);
}

}  // namespace
}  // namespace morvane::test
