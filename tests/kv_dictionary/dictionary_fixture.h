// SPDX-License-Identifier: Apache-2.0
// Shared by the dictionary tests: a fixture that writes a dictionary file and
// reads it, and a readable summary of a record.
//
//   EXPECT_EQ(parse("<KEY_LIST><KEY n=\"A\" id=\"1\"/></KEY_LIST>"), 0);
//   EXPECT_THAT(describe(*data), ElementsAre("key_idx=1 tag_idx=0",
//                                            "key[0] A 0x1 {}", "graph {}", "cal {}"));
#pragma once

#include <cutils/str_parms.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <sstream>
#include <string>
#include <vector>

#include "log_control/atomic_ref.h"
#include "morvane.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace morvane::test {

inline constexpr const char kKvTag[] = "kv_xml_parser";
inline constexpr const char kSetTag[] = "str_params";

// The pairs of a set, sorted, as "{k=v,k2=v2}"; "(no set)" for a null one.
inline std::string describe_set(str_parms *set) {
    if (set == nullptr) return "(no set)";
    char *flat = str_parms_to_str(set);  // "k=v;k2=v2", in no particular order
    std::vector<std::string> pairs;
    std::stringstream stream(flat ? flat : "");
    for (std::string pair; std::getline(stream, pair, ';');) pairs.push_back(pair);
    free(flat);
    std::sort(pairs.begin(), pairs.end());
    std::string text = "{";
    for (size_t i = 0; i < pairs.size(); ++i) text += (i ? "," : "") + pairs[i];
    return text + "}";
}

inline std::string hex(uint32_t id) {
    char text[16];
    snprintf(text, sizeof text, "0x%x", id);
    return text;
}

// A record, one line per entry and set:
//   "key_idx=K tag_idx=T", "key[i] NAME 0xID {pairs}", "graph {pairs}",
//   "cal {pairs}", "tag[i] NAME 0xID {pairs}".
// An entry past its count that is not all zero shows as "key[i] uncounted ...".
inline std::vector<std::string> describe(const kv_data &record) {
    std::vector<std::string> lines;
    lines.push_back("key_idx=" + std::to_string(record.key_idx) +
                    " tag_idx=" + std::to_string(record.tag_idx));
    auto entries = [&](const char *kind, const kv_entry *list, int32_t count) {
        for (int32_t i = 0; i < KV_MAX_ENTRIES; ++i) {
            const kv_entry &entry = list[i];
            const bool filled = entry.name[0] != '\0' || entry.id != 0 || entry.parms != nullptr;
            if (i >= count && !filled) continue;
            lines.push_back(std::string(kind) + "[" + std::to_string(i) + "] " +
                            (i < count ? "" : "uncounted ") + entry.name + " " + hex(entry.id) +
                            " " + describe_set(entry.parms));
        }
    };
    entries("key", record.key_list, record.key_idx);
    lines.push_back("graph " + describe_set(record.graph_key_parms));
    lines.push_back("cal " + describe_set(record.cal_key_parms));
    entries("tag", record.mod_tags, record.tag_idx);
    return lines;
}

inline kv_data *current_record() {
    return AtomicRef<kv_data *>(data).load(std::memory_order_acquire);
}

inline uint32_t loaded_of(kv_data *record) {
    return AtomicRef<uint32_t>(record->loaded).load(std::memory_order_acquire);
}

class DictionaryTest : public ::testing::Test {
  protected:
    void SetUp() override { use_files(dir_.file("config.xml"), dictionary_path_); }

    // Writes the dictionary file, clears the log and reads the file.
    int32_t parse(const std::string &document) {
        dir_.write("dictionary.xml", document);
        log_.clear();
        return parse_kv_xml();
    }

    // The texts of the library's own lines (tag kv_xml_parser), in order.
    std::vector<std::string> texts() const { return log_.texts(kKvTag); }

    TempDir dir_;
    const std::string dictionary_path_ = dir_.file("dictionary.xml");
    LogCapture log_;
};

}  // namespace morvane::test
