// Lookups of the key-vector dictionary: numbers in, names out to the log.
//
// Each call takes the complete record that `data` points to once, at its
// start, and only reads it; a number the dictionary does not name writes
// nothing. The calls keep no state, take no lock and allocate nothing (every
// buffer is on the caller's stack), so any thread may call them at any time,
// also while parse_kv_xml runs.
#include <cutils/str_parms.h>
#include <stdio.h>

#include <algorithm>

#include "kv_dictionary/dictionary_reader.h"
#include "log_control/system_log.h"
#include "morvane.h"

namespace morvane {
namespace {

constexpr const char kDumpLabel[] = "kv_dump";
// Room for "0x" and eight hex digits, and the length of a name found in a set.
constexpr int kTextSize = 32;

// The completed entries of a list. The reader keeps its counts within the
// array; the clamp keeps every walk inside it whatever the record holds.
int32_t completed(int32_t count) { return std::clamp<int32_t>(count, 0, KV_MAX_ENTRIES); }

// Looks the value up in an entry's set, written first "0x%08x", then "0x%x".
bool find_value_name(str_parms *set, uint32_t value, char (&name)[kTextSize]) {
    char padded[kTextSize];
    char plain[kTextSize];
    snprintf(padded, sizeof padded, "0x%08x", value);
    snprintf(plain, sizeof plain, "0x%x", value);
    return str_parms_get_str(set, padded, name, kTextSize) >= 0 ||
           str_parms_get_str(set, plain, name, kTextSize) >= 0;
}

void dump_set(str_parms *set) {
    if (set != nullptr) str_parms_dump(set);  // a set whose creation failed holds nothing
}

}  // namespace
}  // namespace morvane

void gkv2str(uint32_t key, uint32_t value) {
    using namespace morvane;
    const kv_data *record = complete_dictionary();
    if (record == nullptr) return;
    for (int32_t i = 0; i < completed(record->key_idx); ++i) {
        const kv_entry &entry = record->key_list[i];
        if (entry.id != key || entry.parms == nullptr) continue;
        char name[kTextSize];
        // The first entry that knows the value wins; a later entry with the
        // same id may know a value that an earlier one does not.
        if (find_value_name(entry.parms, value, name)) {
            MORVANE_LOG(kLogDebug, kTagKvXml, "metadata_print:    key[%s] value[%s]", entry.name,
                        name);
            return;
        }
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
    for (int32_t i = 0; i < completed(record->tag_idx); ++i) {
        const kv_entry &entry = record->mod_tags[i];
        if (entry.id == tag) {
            MORVANE_LOG(kLogDebug, kTagKvXml, "graph_open:                        tag %s",
                        entry.name);
            return;
        }
    }
}

void kv_dump(void) {
    using namespace morvane;
    const kv_data *record = complete_dictionary();
    if (record == nullptr) return;
    MORVANE_LOG(kLogDebug, kTagKvXml, "%s: key_idx = %d, tag_idx = %d.", kDumpLabel,
                static_cast<int>(record->key_idx), static_cast<int>(record->tag_idx));
    for (int32_t i = 0; i < completed(record->key_idx); ++i) {
        const kv_entry &entry = record->key_list[i];
        MORVANE_LOG(kLogDebug, kTagKvXml, "key_list[%d]: %s, 0x%x", static_cast<int>(i),
                    entry.name, entry.id);
        dump_set(entry.parms);
    }
    dump_set(record->graph_key_parms);
    dump_set(record->cal_key_parms);
    for (int32_t i = 0; i < completed(record->tag_idx); ++i) {
        const kv_entry &entry = record->mod_tags[i];
        MORVANE_LOG(kLogDebug, kTagKvXml, "%s: mod_tags[%d]: %s, 0x%08x", kDumpLabel,
                    static_cast<int>(i), entry.name, entry.id);
        dump_set(entry.parms);
    }
}
