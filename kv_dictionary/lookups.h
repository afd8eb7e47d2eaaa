// SPDX-License-Identifier: Apache-2.0
// What the lookups name, returned instead of logged.
//
//   const kv_data *record = morvane::complete_dictionary();
//   morvane::GraphValueName found;
//   if (record != nullptr && morvane::find_graph_value(*record, key, value, found))
//       show(found.key->name, found.value);   // what gkv2str(key, value) logs
//
// gkv2str and mod2str log exactly what these find and nothing when they find
// nothing, and kv_dump is dump_part for every part, so a caller that asks
// here (the command-line tool) names what the library names, by the
// library's own rules. Hidden: no client of libmorvane.so reaches them.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "morvane.h"

namespace morvane {

// Room for the name a set gives a value: at most 31 characters and a NUL.
inline constexpr size_t kValueNameSize = 32;

struct GraphValueName {
    const kv_entry *key = nullptr;  // the first entry with the key's id that names the value
    char value[kValueNameSize] = {};
};

// True, with `found` filled, when gkv2str(key, value) logs a line for the
// record: the value asked as "0x%08x", then "0x%x", entry by entry. No
// allocation, no lock; any thread.
bool find_graph_value(const kv_data &record, uint32_t key, uint32_t value,
                      GraphValueName &found);

// The entry mod2str(tag) names for the record (the first with the tag's id),
// or null when it logs nothing. No allocation, no lock; any thread.
const kv_entry *find_module_tag(const kv_data &record, uint32_t tag);

// The parts of what kv_dump logs, in its order: the counts line; each key's
// line and its set's pairs; the GRAPH_KEY pairs; the CAL_KEY pairs; each
// tag's line and its set's pairs.
enum class DumpPart { kCounts, kKeys, kGraphKeyPairs, kCalKeyPairs, kTags };

// Logs one part of kv_dump for the record, exactly as kv_dump logs it
// (kv_dump logs every part in turn), so that a caller can set parts apart.
// Allocates nothing of its own (libcutils' dump of a set may); no lock.
void dump_part(const kv_data &record, DumpPart part);

}  // namespace morvane
