// SPDX-License-Identifier: Apache-2.0
#include "kv_dictionary/record_store.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <type_traits>

#include "log_control/atomic_ref.h"

constinit kv_data *data = nullptr;

namespace morvane {

constinit Mutex record_lock;

namespace {

// The allocation behind a record. Every record that ever became complete is
// linked here, so the library keeps owning it (a leak checker sees a kept
// record, not a lost one). The link lies outside kv_data, whose layout is
// fixed by the exported header.
struct record_block {
    record_block *next_complete;
    PackedIds ids;
    kv_data record;
};

static_assert(offsetof(kv_data, loaded) == 0 && offsetof(kv_data, key_idx) == sizeof(uint32_t),
              "a reused record is cleared from key_idx on, leaving loaded alone");
static_assert(std::is_trivially_copyable_v<record_block>, "records are calloc'ed and cleared");
static_assert(AtomicRef<uint32_t>::required_alignment <= alignof(kv_data));
static_assert(AtomicRef<kv_data *>::required_alignment <= alignof(kv_data *));

constinit record_block *complete_records MORVANE_GUARDED_BY(record_lock) = nullptr;
// The record being filled: published, not yet completed or withdrawn.
constinit record_block *filling MORVANE_GUARDED_BY(record_lock) = nullptr;
// The record of the last failed parse, kept for reuse.
constinit record_block *withdrawn_record MORVANE_GUARDED_BY(record_lock) = nullptr;
// The record completed last, stored (release) after its ids: the one record
// whose ids a lookup may use, since only it is known to be the library's.
constinit std::atomic<const record_block *> last_completed{nullptr};

AtomicRef<kv_data *> published() { return AtomicRef<kv_data *>(data); }

AtomicRef<uint32_t> loaded_word(kv_data *record) {
    return AtomicRef<uint32_t>(record->loaded);
}

}  // namespace

kv_data *publish_new_record() {
    record_block *block = withdrawn_record;
    if (block != nullptr) {
        withdrawn_record = nullptr;
        // `loaded` stays 0 throughout: it is the one field a late lookup may
        // still load, and it is only ever written atomically.
        char *rest = reinterpret_cast<char *>(&block->record) + offsetof(kv_data, key_idx);
        memset(rest, 0, sizeof(kv_data) - offsetof(kv_data, key_idx));
    } else {
        block = static_cast<record_block *>(calloc(1, sizeof(record_block)));
    }
    filling = block;
    kv_data *record = block != nullptr ? &block->record : nullptr;
    published().store(record, std::memory_order_release);
    return record;
}

void complete_record() {
    record_block *block = filling;
    filling = nullptr;
    // Written before `loaded` with release order, so a lookup that sees the
    // record complete sees its ids too.
    const kv_data &record = block->record;
    block->ids = PackedIds{};
    for (int32_t i = 0; i < counted_entries(record.key_idx); ++i) {
        block->ids.key_ids[i] = record.key_list[i].id;
    }
    for (int32_t i = 0; i < counted_entries(record.tag_idx); ++i) {
        block->ids.tag_ids[i] = record.mod_tags[i].id;
    }
    block->next_complete = complete_records;
    complete_records = block;
    last_completed.store(block, std::memory_order_release);
    loaded_word(&block->record).store(1, std::memory_order_release);
}

void release_set(str_parms *&set) {
    if (set != nullptr) str_parms_destroy(set);
    set = nullptr;
}

void withdraw_record() {
    record_block *block = filling;
    filling = nullptr;
    published().store(nullptr, std::memory_order_release);
    kv_data &record = block->record;
    release_set(record.graph_key_parms);
    release_set(record.cal_key_parms);
    for (kv_entry &entry : record.key_list) release_set(entry.parms);
    for (kv_entry &entry : record.mod_tags) release_set(entry.parms);
    withdrawn_record = block;
}

const PackedIds *packed_ids(const kv_data *record) {
    // Compared, never derived from `record`: `data` is a writable exported
    // pointer, and a client may point it at a kv_data of its own.
    const record_block *block = last_completed.load(std::memory_order_acquire);
    return block != nullptr && &block->record == record ? &block->ids : nullptr;
}

kv_data *complete_dictionary() {
    kv_data *record = published().load(std::memory_order_acquire);
    if (record == nullptr || loaded_word(record).load(std::memory_order_acquire) != 1) {
        return nullptr;
    }
    return record;
}

}  // namespace morvane
