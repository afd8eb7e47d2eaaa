// SPDX-License-Identifier: Apache-2.0
#include "support/dictionary_files.h"

#include <stdio.h>

#include "log_control/handles.h"

namespace morvane::bench {
namespace {

// Text beyond 63 characters would be cut silently. The longest pattern used here, the PLATFORM
// line, needs 48 characters plus its hex digits. A pattern with one conversion ignores b.
std::string format(const char *pattern, int a, int b = 0) {
    char text[64];
    snprintf(text, sizeof text, pattern, a, b);
    return text;
}

std::string hex(uint32_t id) {
    char text[16];
    snprintf(text, sizeof text, "0x%x", id);
    return text;
}

std::string value_id_text(int value) {
    char text[16];
    // Value 10 becomes "0x0000000a" and value 11 becomes "0xb".
    snprintf(text, sizeof text, value % 2 == 0 ? "0x%08x" : "0x%x", static_cast<unsigned>(value));
    return text;
}

}  // namespace

uint32_t key_id(int key) { return 0xA1000000u + static_cast<uint32_t>(key); }
std::string key_name(int key) { return format("GRAPH_KEY_%03d", key); }
std::string value_name(int key, int value) { return format("KEY_%03d_VALUE_%02d", key, value); }
uint32_t tag_id(int tag) { return 0xC0000001u + static_cast<uint32_t>(tag); }
std::string tag_name(int tag) { return format("MODULE_TAG_%03d", tag); }

bool write_dictionary(const std::string &path, const DictionaryShape &shape, size_t pad_to_bytes,
                      std::vector<PairSet> *sets) {
    UniqueFile file(fopen(path.c_str(), "w"));
    if (!file) return false;
    size_t written = 0;
    // Adds to written before the write is known to succeed, so the count is right only as long as
    // every caller returns on false.
    auto put = [&](const std::string &text) {
        written += text.size();
        return fwrite(text.data(), 1, text.size(), file.get()) == text.size();
    };
    // Slots 0 and 1 are filled after the keys but must come first in the result. Key k then lands
    // at 2 + k and tag t at 2 + keys + t: in the full shape, key 5 is built[7] and tag 5 is
    // built[135].
    std::vector<PairSet> built(2);  // GRAPH_KEY, CAL_KEY
    built.reserve(2 + static_cast<size_t>(shape.keys + shape.tags));  // references stay valid
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<dravix>\n  <KEY_LIST>\n";
    for (int key = 0; key < shape.keys; ++key) {
        out += "    <KEY name=\"" + key_name(key) + "\" id=\"" + hex(key_id(key)) + "\">\n";
        PairSet &set = built.emplace_back();
        for (int value = 0; value < shape.values_per_key; ++value) {
            // A key's pairs hold the id first and the name second, whereas the graph, calibration
            // and tag pairs below hold the name first and the value second.
            set.emplace_back(value_id_text(value), value_name(key, value));
            out += "      <VALUE id=\"" + set.back().first + "\" name=\"" + set.back().second +
                   "\"/>\n";
        }
        out += "    </KEY>\n";
        if (!put(out)) return false;
        out.clear();
    }
    out += "  </KEY_LIST>\n";
    const struct {
        const char *element;
        const char *pair_name;
        int pairs;
        // A reference, so filling a section fills built itself even though the array is const.
        PairSet &set;
    } sections[] = {{"GRAPH_KEY", "GRAPH_PAIR_%02d", shape.graph_pairs, built[0]},
                    {"CAL_KEY", "CAL_PAIR_%02d", shape.cal_pairs, built[1]}};
    for (const auto &section : sections) {
        out += std::string("  <") + section.element + ">\n";
        for (int pair = 0; pair < section.pairs; ++pair) {
            section.set.emplace_back(format(section.pair_name, pair),
                                     hex(static_cast<uint32_t>(pair)));
            out += "    <KEY name=\"" + section.set.back().first + "\" value=\"" +
                   section.set.back().second + "\"/>\n";
        }
        out += std::string("  </") + section.element + ">\n";
    }
    out += "  <MODULE_TAGS>\n";
    for (int tag = 0; tag < shape.tags; ++tag) {
        out += "    <TAG id=\"" + hex(tag_id(tag)) + "\" name=\"" + tag_name(tag) + "\">\n";
        PairSet &set = built.emplace_back();
        for (int pair = 0; pair < shape.pairs_per_tag; ++pair) {
            // A tag's pairs come as KEY and as VALUE elements alike.
            set.emplace_back(format("TAG_%03d_PARAM_%d", tag, pair),
                             hex(static_cast<uint32_t>(pair)));
            out += std::string(pair % 2 == 0 ? "      <KEY name=\"" : "      <VALUE name=\"") +
                   set.back().first + "\" value=\"" + set.back().second + "\"/>\n";
        }
        out += "    </TAG>\n";
        // The first tag's write also carries the end of the key list and both pair sections, which
        // are still in the buffer. With no tags, the write after the loop carries them.
        if (!put(out)) return false;
        out.clear();
    }
    out += "  </MODULE_TAGS>\n";
    if (!put(out)) return false;
    constexpr char kFooter[] = "</dravix>\n";
    // The 11 bytes of kFooter, its terminator included, plus 32 make 43, which covers the 25
    // characters of the two closing lines still to come.
    const size_t footer_and_section = sizeof kFooter + 32;
    if (pad_to_bytes > written + footer_and_section) {
        if (!put("  <PLATFORMS>\n")) return false;
        out.clear();
        // Text waiting in out is not yet part of written, so both are added to judge the length
        // reached.
        for (int platform = 0; written + out.size() + footer_and_section < pad_to_bytes;
             ++platform) {
            out += format("    <PLATFORM name=\"platform_%07d\" id=\"0x%x\"/>\n", platform,
                          platform);
            // Writing in pieces of about 64 KiB bounds the memory used, however large pad_to_bytes
            // is.
            if (out.size() >= 64 * 1024) {
                if (!put(out)) return false;
                out.clear();
            }
        }
        out += "  </PLATFORMS>\n";
        if (!put(out)) return false;
    }
    if (!put(kFooter)) return false;
    // Handed over only after every put has succeeded, so an earlier failure leaves the caller's
    // sets untouched. A failure of the final flush returns false with sets already replaced.
    if (sets != nullptr) *sets = std::move(built);
    return fflush(file.get()) == 0;
}

}  // namespace morvane::bench
