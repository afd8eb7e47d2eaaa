// What the lookups name, returned instead of logged.
//
//   const kv_data *record = morvane::complete_dictionary();
//   morvane::GraphValueName found;
//   if (record != nullptr && morvane::find_graph_value(*record, key, value, found))
//       show(found.key->name, found.value);   // what gkv2str(key, value) logs
//
// gkv2str and mod2str log exactly what these find and nothing when they find
// nothing, so a caller that asks here (the command-line tool) names what the
// library names, by the library's own rules. Hidden: no client of
// libmorvane.so reaches them.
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

}  // namespace morvane
