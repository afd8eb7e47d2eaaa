// SPDX-License-Identifier: Apache-2.0
// Lookups of the key-vector dictionary: numbers in, names out to the log.
//
// Each call takes the complete record that `data` points to once, at its
// start, and only reads it; a number the dictionary does not name writes
// nothing. The calls keep no state, take no lock and allocate nothing (every
// buffer is on the caller's stack), so any thread may call them at any time,
// also while parse_kv_xml runs.
#include "kv_dictionary/lookups.h"

#include <cutils/str_parms.h>
#include <stdio.h>
#include <string.h>

#include "kv_dictionary/record_store.h"
#include "log_control/system_log.h"
#include "morvane.h"

namespace morvane {
namespace {

constexpr const char kDumpLabel[] = "kv_dump";
// Room for "0x" and eight hex digits, and the length of a name found in a set.
constexpr int kTextSize = kValueNameSize;

// Writes "0x" and the value's hex digits in small letters: all eight when
// padded (what "0x%08x" prints), else without leading zeros (what "0x%x"
// prints; 0 gives "0x0"). Written out because snprintf cost a hit more than
// the rest of the lookup, its log line aside.
void write_hex(char (&text)[kTextSize], uint32_t value, bool padded) {
    static constexpr char kDigits[] = "0123456789abcdef";
    int digits = 8;
    if (!padded) {
        digits = 1;
        while (digits < 8 && (value >> (4 * digits)) != 0) ++digits;
    }
    text[0] = '0';
    text[1] = 'x';
    for (int i = 0; i < digits; ++i) {
        text[2 + i] = kDigits[(value >> (4 * (digits - 1 - i))) & 0xf];
    }
    text[2 + digits] = '\0';
}

// Looks the value up in an entry's set, written first "0x%08x", then "0x%x".
bool find_value_name(str_parms *set, uint32_t value, char (&name)[kTextSize]) {
    char padded[kTextSize];
    char plain[kTextSize];
    write_hex(padded, value, true);
    write_hex(plain, value, false);
    return str_parms_get_str(set, padded, name, kTextSize) >= 0 ||
           str_parms_get_str(set, plain, name, kTextSize) >= 0;
}

// The first index from `from` on whose id is `id`, or `count`. Where the
// target has 128-bit vectors (SSE2 on x86, NEON on ARM), eight ids are
// compared per step with one branch, as two vectors of four (GCC and Clang
// vector types), then one by one within the step that holds the match and
// after the last whole step. Elsewhere (i686 without SSE, ARM without NEON)
// the compilers would split the vectors into scalar code, and a vector
// passed by value would change the ABI there, so all ids go one by one.
// No vector crosses a function boundary.
int32_t find_id(const uint32_t *ids, int32_t from, int32_t count, uint32_t id) {
    int32_t i = from;
#if defined(__SSE2__) || defined(__ARM_NEON)
    typedef uint32_t IdVector __attribute__((vector_size(16)));
    constexpr int32_t kIdsPerStep = 8;
    const IdVector wanted = {id, id, id, id};
    for (; i + kIdsPerStep <= count; i += kIdsPerStep) {
        IdVector low;
        IdVector high;
        memcpy(&low, ids + i, sizeof low);
        memcpy(&high, ids + i + 4, sizeof high);
        const IdVector match = (low == wanted) | (high == wanted);
        uint64_t halves[2];
        memcpy(halves, &match, sizeof halves);
        if ((halves[0] | halves[1]) != 0) break;
    }
#endif
    for (; i < count; ++i) {
        if (ids[i] == id) return i;
    }
    return count;
}

// One list of a record, searched by id: through the packed ids when the
// record is the one the library completed last, else entry by entry (a
// record a client built, or an earlier one of the library's).
struct IdSearch {
    const uint32_t *packed;  // null: walk the entries
    const kv_entry *entries;
    int32_t count;
};

IdSearch keys_of(const kv_data &record) {
    const PackedIds *ids = packed_ids(&record);
    return {ids != nullptr ? ids->key_ids : nullptr, record.key_list,
            counted_entries(record.key_idx)};
}

IdSearch tags_of(const kv_data &record) {
    const PackedIds *ids = packed_ids(&record);
    return {ids != nullptr ? ids->tag_ids : nullptr, record.mod_tags,
            counted_entries(record.tag_idx)};
}

// The first index from `from` on whose entry has `id`, or the count.
int32_t next_with_id(const IdSearch &search, int32_t from, uint32_t id) {
    if (search.packed != nullptr) return find_id(search.packed, from, search.count, id);
    for (int32_t i = from; i < search.count; ++i) {
        if (search.entries[i].id == id) return i;
    }
    return search.count;
}

void dump_set(str_parms *set) {
    if (set != nullptr) str_parms_dump(set);  // a set whose creation failed holds nothing
}

}  // namespace

bool find_graph_value(const kv_data &record, uint32_t key, uint32_t value,
                      GraphValueName &found) {
    const IdSearch keys = keys_of(record);
    for (int32_t i = next_with_id(keys, 0, key); i < keys.count;
         i = next_with_id(keys, i + 1, key)) {
        const kv_entry &entry = record.key_list[i];
        if (entry.parms == nullptr) continue;
        // The first entry that knows the value wins; a later entry with the
        // same id may know a value that an earlier one does not.
        if (find_value_name(entry.parms, value, found.value)) {
            found.key = &entry;
            return true;
        }
    }
    return false;
}

const kv_entry *find_module_tag(const kv_data &record, uint32_t tag) {
    const IdSearch tags = tags_of(record);
    const int32_t i = next_with_id(tags, 0, tag);
    return i < tags.count ? &record.mod_tags[i] : nullptr;
}

void dump_part(const kv_data &record, DumpPart part) {
    switch (part) {
        case DumpPart::kCounts:
            MORVANE_LOG(kLogDebug, kTagKvXml, "%s: key_idx = %d, tag_idx = %d.", kDumpLabel,
                        static_cast<int>(record.key_idx), static_cast<int>(record.tag_idx));
            break;
        case DumpPart::kKeys:
            for (int32_t i = 0; i < counted_entries(record.key_idx); ++i) {
                const kv_entry &entry = record.key_list[i];
                MORVANE_LOG(kLogDebug, kTagKvXml, "key_list[%d]: %s, 0x%x", static_cast<int>(i),
                            entry.name, entry.id);
                dump_set(entry.parms);
            }
            break;
        // No line of their own introduces the two section sets.
        case DumpPart::kGraphKeyPairs: dump_set(record.graph_key_parms); break;
        case DumpPart::kCalKeyPairs: dump_set(record.cal_key_parms); break;
        case DumpPart::kTags:
            for (int32_t i = 0; i < counted_entries(record.tag_idx); ++i) {
                const kv_entry &entry = record.mod_tags[i];
                MORVANE_LOG(kLogDebug, kTagKvXml, "%s: mod_tags[%d]: %s, 0x%08x", kDumpLabel,
                            static_cast<int>(i), entry.name, entry.id);
                dump_set(entry.parms);
            }
            break;
    }
}

}  // namespace morvane

void gkv2str(uint32_t key, uint32_t value) {
    using namespace morvane;
    const kv_data *record = complete_dictionary();
    GraphValueName found;
    if (record != nullptr && find_graph_value(*record, key, value, found)) {
        MORVANE_LOG(kLogDebug, kTagKvXml, "metadata_print:    key[%s] value[%s]", found.key->name,
                    found.value);
    }
}

void ckv2str(uint32_t key, uint32_t value) {
    static_cast<void>(key);
    static_cast<void>(value);
}

void mod2str(uint32_t tag) {
    using namespace morvane;
    const kv_data *record = complete_dictionary();
    if (record == nullptr) return;
    if (const kv_entry *entry = find_module_tag(*record, tag); entry != nullptr) {
        MORVANE_LOG(kLogDebug, kTagKvXml, "graph_open:                        tag %s",
                    entry->name);
    }
}

void kv_dump(void) {
    using namespace morvane;
    const kv_data *record = complete_dictionary();
    if (record == nullptr) return;
    for (const DumpPart part : {DumpPart::kCounts, DumpPart::kKeys, DumpPart::kGraphKeyPairs,
                                DumpPart::kCalKeyPairs, DumpPart::kTags}) {
        dump_part(*record, part);
    }
}
