// SPDX-License-Identifier: Apache-2.0
// Arbitrary bytes as the key-vector dictionary file, read by parse_kv_xml,
// then every lookup run on what it loaded: gkv2str for each key with a few
// values, mod2str for each tag, ids the dictionary may not know, ckv2str and
// kv_dump.
//
// Besides what the sanitizers catch, the target checks the reader's promises
// for any file: a status of 0 or -22 (the file exists and memory suffices);
// after a success a complete record whose counts lie within the lists and
// whose completed entries all have a set and a terminated name; after a
// failure no record in `data`; mod2str names the first tag with its id;
// gkv2str writes at most one line; kv_dump writes one line for the record
// and one per completed entry.
//
// Each input starts in the section none: the section carries over between
// parses, so a short failing document resets it first, which keeps every
// input's outcome its own.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <atomic>

#include "fuzz/fuzz_support.h"
#include "log_control/atomic_ref.h"
#include "log_control/file_paths.h"
#include "morvane.h"

namespace {

using morvane::fuzz::fail;
using morvane::fuzz::lines_with_tag;

constexpr const char kKvTag[] = "kv_xml_parser";
// Ends any section, then fails: the record of a failed parse is not kept.
constexpr char kSectionReset[] = "<r><PLATFORMS/></r><";

kv_data *published() { return morvane::AtomicRef<kv_data *>(data).load(std::memory_order_acquire); }

uint32_t loaded_of(kv_data *record) {
    return morvane::AtomicRef<uint32_t>(record->loaded).load(std::memory_order_acquire);
}

void check_entries(const kv_entry *entries, int32_t count) {
    if (count < 0 || count > KV_MAX_ENTRIES) fail("a count outside its list");
    for (int32_t i = 0; i < count; ++i) {
        if (entries[i].parms == nullptr) fail("a completed entry without a set");
        if (strnlen(entries[i].name, KV_NAME_LEN) == KV_NAME_LEN) fail("a name without its NUL");
    }
}

// Runs one lookup and returns the number of dictionary lines it wrote.
template <typename Lookup>
size_t lines_of(Lookup lookup) {
    const size_t before = lines_with_tag(kKvTag);
    lookup();
    return lines_with_tag(kKvTag) - before;
}

void check_lookups(const kv_data &record, uint32_t extra_key, uint32_t extra_value) {
    const uint32_t values[] = {0, 1, 5, 0xffffffffu, extra_value};
    for (int32_t i = 0; i < record.key_idx; ++i) {
        for (uint32_t value : values) {
            if (lines_of([&] { gkv2str(record.key_list[i].id, value); }) > 1) {
                fail("gkv2str wrote more than one line");
            }
        }
    }
    for (int32_t i = 0; i < record.tag_idx; ++i) {
        if (lines_of([&] { mod2str(record.mod_tags[i].id); }) != 1) fail("mod2str missed a tag");
        // The first tag with this id is the one named.
        int32_t first = 0;
        while (record.mod_tags[first].id != record.mod_tags[i].id) ++first;
        char expected[KV_NAME_LEN + 64];
        snprintf(expected, sizeof expected, "graph_open:                        tag %s",
                 record.mod_tags[first].name);
        if (strcmp(morvane::fuzz::last_dictionary_line(), expected) != 0) {
            fail("mod2str named another tag than the first with its id");
        }
    }
    if (lines_of([&] { gkv2str(extra_key, extra_value); }) > 1) fail("gkv2str wrote two lines");
    if (lines_of([&] { mod2str(extra_key); }) > 1) fail("mod2str wrote two lines");
    if (lines_of([&] { ckv2str(extra_key, extra_value); }) != 0) fail("ckv2str wrote a line");
    const size_t dump_lines = lines_of([] { kv_dump(); });
    if (dump_lines != 1 + static_cast<size_t>(record.key_idx) + static_cast<size_t>(record.tag_idx)) {
        fail("kv_dump wrote another number of lines than its record has entries");
    }
}

uint32_t word_at_end(const uint8_t *bytes, size_t size, size_t from_end) {
    uint32_t word = 0;
    if (size >= from_end) memcpy(&word, bytes + size - from_end, sizeof word);
    return word;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    morvane::fuzz::install_checking_logger();
    morvane::set_file_paths(nullptr, morvane::fuzz::input_path());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
    morvane::fuzz::write_input(reinterpret_cast<const uint8_t *>(kSectionReset),
                               sizeof kSectionReset - 1);
    if (parse_kv_xml() != -EINVAL) fail("the section reset parsed");

    morvane::fuzz::write_input(bytes, size);
    const int32_t status = parse_kv_xml();
    kv_data *record = published();
    if (status == 0) {
        if (record == nullptr || loaded_of(record) != 1) fail("a success without a complete record");
        check_entries(record->key_list, record->key_idx);
        check_entries(record->mod_tags, record->tag_idx);
        if (record->graph_key_parms == nullptr || record->cal_key_parms == nullptr) {
            fail("a section set missing with memory to spare");
        }
        check_lookups(*record, word_at_end(bytes, size, 8), word_at_end(bytes, size, 4));
    } else {
        if (status != -EINVAL) fail("status other than 0 or -22");
        if (record != nullptr) fail("a failed parse left a record in data");
        // Nothing to look up: every lookup must stay silent.
        if (lines_of([] { kv_dump(); }) != 0) fail("kv_dump printed a failed parse");
        if (lines_of([&] { mod2str(word_at_end(bytes, size, 4)); }) != 0) {
            fail("mod2str printed a failed parse");
        }
    }
    return 0;
}
