// SPDX-License-Identifier: Apache-2.0
// The life of a dictionary record: allocate, publish, complete, withdraw,
// reuse, and who may read what, when.
//
//   MutexLock parse(record_lock);
//   kv_data *record = publish_new_record();      // zero-filled, in `data`, loaded 0
//   ... fill record ...
//   ok ? complete_record() : withdraw_record();  // kept for good / taken back
//
// The rules, for the parse that holds record_lock and for the lookups that
// hold nothing:
//   - `data` is written only here, through AtomicRef with release
//     order; readers load it with acquire order.
//   - A record's `loaded` word is written only here, atomically, and only
//     ever 1 as the last write of a complete record: a lookup may load it at
//     any time, even from a record that was withdrawn.
//   - Everything else in a record is written only while its `loaded` is 0 (by
//     the parse holding record_lock) and read only after a lookup has seen it
//     1 (acquire), so it needs no atomics.
//   - No record's memory ever goes back to the allocator. A complete record
//     never changes again, so a pointer taken from `data` stays valid and
//     readable for the life of the process; a withdrawn record is kept as the
//     spare that the next publish_new_record clears and reuses, because a
//     lookup that loaded `data` just before the withdrawal may still load its
//     `loaded` word.
#pragma once

#include <cutils/str_parms.h>

#include <algorithm>

#include "../log_control/thread_annotations.h"
#include "morvane.h"

namespace morvane {

// Held by the one parse that fills a record, from publish_new_record to
// complete_record or withdraw_record; parses therefore run one at a time.
extern Mutex record_lock;

// Publishes a zero-filled record (loaded 0) in `data` and returns it, or null
// (then `data` is null too) when there is no memory. Reuses the withdrawn
// record if there is one, else allocates.
kv_data *publish_new_record() MORVANE_REQUIRES(record_lock);

// Keeps the record published last (publish_new_record gave a record) for
// good and marks it complete: its `loaded` becomes 1 with release order. No
// allocation.
void complete_record() MORVANE_REQUIRES(record_lock);

// Takes the record published last (as above) out of `data` (null, release),
// releases its sets and keeps its memory as the spare for the next record.
// No lookup can reach the sets: it never saw this record's `loaded` 1.
void withdraw_record() MORVANE_REQUIRES(record_lock);

// Destroys the set, if any, and clears the pointer.
void release_set(str_parms *&set);

// The completed entries of a list. The reader keeps its counts within the
// array; the clamp keeps every walk inside it whatever the record holds.
inline int32_t counted_entries(int32_t count) {
    return std::clamp<int32_t>(count, 0, KV_MAX_ENTRIES);
}

// A complete record's entry ids, packed in entry order: key_ids[i] is
// key_list[i].id and tag_ids[i] is mod_tags[i].id for every counted entry
// (the rest are 0). They live in the library's own part of the record's
// allocation, beside the exported layout, so that a lookup walks 4-byte ids
// on a few cache lines instead of entries 144 bytes apart. complete_record()
// fills them before the record becomes complete; they never change after.
struct PackedIds {
    uint32_t key_ids[KV_MAX_ENTRIES];
    uint32_t tag_ids[KV_MAX_ENTRIES];
};

// The packed ids of `record` when it is the record the library completed
// last, else null: `data` may point at a record the client built, or at an
// earlier one of the library's, and those are walked entry by entry. A
// record is only compared with the library's own pointer, never stepped out
// of. No allocation, no lock; any thread.
const PackedIds *packed_ids(const kv_data *record);

// The record that `data` points to if it is complete (`loaded` is 1), else
// null. Loads `data` once and `loaded` with acquire order, so every entry of a
// returned record is visible; a complete record never changes or goes away.
// No allocation, no lock; any thread.
kv_data *complete_dictionary();

}  // namespace morvane
