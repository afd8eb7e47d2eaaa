// SPDX-License-Identifier: Apache-2.0
// Key-vector dictionaries for the benchmarks, written the way an integrator
// writes them: keys with their values, graph and calibration pairs, and
// module tags with their pairs.
//
//   std::vector<PairSet> sets;
//   write_dictionary(path, kFullDictionary, 0, &sets);
//   gkv2str(key_id(0), 0);   // logs key_name(0) and value_name(0, 0)
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

namespace morvane::bench {

struct DictionaryShape {
    int keys;
    int values_per_key;
    int graph_pairs;
    int cal_pairs;
    int tags;
    int pairs_per_tag;
};

// The dictionary the record is sized for: 128 keys of 32 values, 64 graph
// and 64 calibration pairs, 128 tags of 8 pairs.
inline constexpr DictionaryShape kFullDictionary{128, 32, 64, 64, 128, 8};

// Names and ids that the generator gives. Value v of a key has the id v,
// written "0x%08x" in the file when v is even and "0x%x" when it is odd, so
// a lookup of an odd value needs both of gkv2str's questions.
uint32_t key_id(int key);
std::string key_name(int key);
std::string value_name(int key, int value);
uint32_t tag_id(int tag);
std::string tag_name(int tag);

// One key/value set as the dictionary reader builds it from the file.
using PairSet = std::vector<std::pair<std::string, std::string>>;

// Writes a dictionary of this shape; when pad_to_bytes is larger than the
// document, a PLATFORMS section (which the reader passes over) makes the
// file that long. False on a write failure. When sets is given it receives
// the sets that a reader builds: the GRAPH_KEY and CAL_KEY sets, then one per
// key and one per tag.
bool write_dictionary(const std::string &path, const DictionaryShape &shape,
                      size_t pad_to_bytes = 0, std::vector<PairSet> *sets = nullptr);

}  // namespace morvane::bench
