// Internals of the key-vector dictionary shared by its reader, its lookups
// and their tests.
//
// Who owns what:
//   - `data` (exported) is written only by parse_kv_xml, always through
//     std::atomic_ref with release order; readers load it with acquire order.
//   - A record's `loaded` word is written only by parse_kv_xml, through
//     std::atomic_ref, and never by a plain store: a lookup may load it at any
//     time, even from a record whose parse has failed.
//   - Everything else in a record is written only while its `loaded` is 0 and
//     read only after a lookup has seen it 1 (acquire), so it needs no atomics.
//   - kv_section and the record's fill state belong to the running parse;
//     parses are serialised, so they are plain data.
#pragma once

#include <stdint.h>

#include "morvane.h"

namespace morvane {

// The dictionary file's section in force. One value for the whole process,
// carried over from one parse to the next; only the element handlers change it.
enum class KvSection : uint8_t {
    none,
    platforms,
    platform,
    key_list,
    graph_key,
    cal_key,
    module_tags,
};

extern KvSection kv_section;

// The record that `data` points to if it is complete (`loaded` is 1), else
// null. Loads `data` once and `loaded` with acquire order, so every entry of a
// returned record is visible; a complete record never changes or goes away.
// No allocation, no lock; any thread.
kv_data *complete_dictionary();

}  // namespace morvane
