// SPDX-License-Identifier: Apache-2.0
// The record's life on its own: what `data` and complete_dictionary() show
// after each step, that no record's memory is ever given back, and that a
// lookup running beside the steps sees only complete records.
#include "kv_dictionary/record_store.h"

#include <cutils/str_parms.h>
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "log_control/atomic_ref.h"
#include "morvane.h"

namespace morvane::test {
namespace {

kv_data *published() { return AtomicRef<kv_data *>(data).load(std::memory_order_acquire); }

uint32_t loaded_of(kv_data *record) {
    return AtomicRef<uint32_t>(record->loaded).load(std::memory_order_acquire);
}

bool all_zero(const kv_data &record) {
    static const kv_data zero{};
    return memcmp(&record, &zero, sizeof(kv_data)) == 0;
}

// Gives the record content that withdrawing has to take back.
void fill(kv_data *record, int32_t stamp) {
    record->key_idx = stamp;
    record->key_list[0].id = static_cast<uint32_t>(stamp);
    record->key_list[0].parms = str_parms_create();
    record->mod_tags[KV_MAX_ENTRIES - 1].parms = str_parms_create();
    record->graph_key_parms = str_parms_create();
    record->tag_idx = stamp;
}

TEST(RecordStore, PublishedRecordIsZeroFilledAndNotYetComplete) {
    MutexLock parse(record_lock);  // as a parse holds it
    ASSERT_EQ(published(), nullptr) << "run this case in its own process";
    kv_data *record = publish_new_record();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(published(), record);
    EXPECT_TRUE(all_zero(*record));
    EXPECT_EQ(complete_dictionary(), nullptr);
}

TEST(RecordStore, CompleteRecordIsKeptUnchangedWhenTheNextIsPublished) {
    MutexLock parse(record_lock);  // as a parse holds it
    kv_data *first = publish_new_record();
    ASSERT_NE(first, nullptr);
    fill(first, 7);
    complete_record();
    EXPECT_EQ(loaded_of(first), 1u);
    EXPECT_EQ(complete_dictionary(), first);

    kv_data snapshot;
    memcpy(&snapshot, first, sizeof snapshot);
    kv_data *second = publish_new_record();
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    EXPECT_EQ(published(), second);
    EXPECT_EQ(complete_dictionary(), nullptr);  // the new one is being filled
    EXPECT_EQ(memcmp(&snapshot, first, sizeof snapshot), 0);
}

TEST(RecordStore, WithdrawnRecordLeavesDataReleasesItsSetsAndIsReusedCleared) {
    MutexLock parse(record_lock);  // as a parse holds it
    kv_data *complete = publish_new_record();
    ASSERT_NE(complete, nullptr);
    complete_record();

    kv_data *failed = publish_new_record();
    ASSERT_NE(failed, nullptr);
    fill(failed, 3);
    withdraw_record();
    EXPECT_EQ(published(), nullptr);
    EXPECT_EQ(complete_dictionary(), nullptr);
    // Released (a leak checker sees any set left behind) and cleared.
    EXPECT_EQ(failed->key_list[0].parms, nullptr);
    EXPECT_EQ(failed->mod_tags[KV_MAX_ENTRIES - 1].parms, nullptr);
    EXPECT_EQ(failed->graph_key_parms, nullptr);
    // Its memory stays the library's: still readable, `loaded` still 0.
    EXPECT_EQ(loaded_of(failed), 0u);

    kv_data *reused = publish_new_record();
    EXPECT_EQ(reused, failed);
    EXPECT_TRUE(all_zero(*reused));
    EXPECT_EQ(published(), reused);
    complete_record();
    EXPECT_EQ(complete_dictionary(), reused);
    EXPECT_EQ(loaded_of(complete), 1u);  // the earlier complete record is untouched
}

TEST(RecordStoreLookups, SeeOnlyCompleteRecordsWhileRecordsAreFilledAndWithdrawn) {
    // Every complete record is stamped key_idx == tag_idx > 0 before it is
    // completed; a lookup that saw a record being filled or refilled would
    // find a partial stamp (and ThreadSanitizer a race).
    std::atomic<bool> stop{false};
    std::atomic<int> complete_seen{0};
    std::atomic<int> bad{0};
    std::thread lookup([&] {
        while (!stop.load()) {
            const kv_data *record = complete_dictionary();
            if (record == nullptr) continue;
            ++complete_seen;
            if (record->key_idx <= 0 || record->key_idx != record->tag_idx) ++bad;
        }
    });
    for (int32_t round = 1; round <= 3000; ++round) {
        MutexLock parse(record_lock);
        kv_data *record = publish_new_record();
        ASSERT_NE(record, nullptr);
        fill(record, round);
        if (round % 2 == 0) {
            complete_record();
        } else {
            withdraw_record();
        }
    }
    // The last round completed: the lookup sees it, however it was scheduled.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (complete_seen.load() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    stop = true;
    lookup.join();
    EXPECT_GT(complete_seen.load(), 0);
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace morvane::test
