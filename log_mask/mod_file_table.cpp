// SPDX-License-Identifier: Apache-2.0
// The table of the 51 source files whose logging the library switches, the
// flag array that holds one switch per file, and the lookup of a file's index.
//
// The names are the integrator's: this table is the one place to edit them.
// Rows 0 to 33 are the "hal" module's files, rows 34 to 50 the "ryn" module's;
// a row's position is its flag's index, and clients rely on that order.
#include "log_mask/mod_file_table.h"

#include <errno.h>
#include <string.h>

#include <cstddef>
#include <type_traits>

// clang-format off
constexpr hal_mod_file halModFiles[HAL_MOD_FILE_COUNT] = {
    // module "hal"
    {"audio_hw.c",            0},
    {"audio_hw_utils.c",      1},
    {"audio_extn.c",          2},
    {"audio_route.c",         3},
    {"platform.c",            4},
    {"platform_info.c",       5},
    {"voice_extn.c",          6},
    {"voice.c",               7},
    {"compress_voip.c",       8},
    {"spkr_protection.c",     9},
    {"hfp.c",                10},
    {"fm.c",                 11},
    {"a2dp.c",               12},
    {"usb.c",                13},
    {"hdmi_edid.c",          14},
    {"passthru.c",           15},
    {"dolby_mixer.c",        16},
    {"source_track.c",       17},
    {"sound_trigger.c",      18},
    {"keep_alive.c",         19},
    {"acdb.c",               20},
    {"gef.c",                21},
    {"ffv.c",                22},
    {"battery_listener.c",   23},
    {"audio_perf.c",         24},
    {"hw_info.c",            25},
    {"ext_hw_plugin.c",      26},
    {"audio_power_policy.c", 27},
    {"sndmonitor.c",         28},
    {"adsp_loader.c",        29},
    {"pcm_offload.c",        30},
    {"dsp_session.c",        31},
    {"mic_capture.c",        32},
    {"ultrasound.c",         33},
    // module "ryn"
    {"ryn_service.c",        34},
    {"ryn_session.c",        35},
    {"ryn_stream.c",         36},
    {"ryn_graph.c",          37},
    {"ryn_device.c",         38},
    {"ryn_mixer.c",          39},
    {"ryn_policy.c",         40},
    {"ryn_effects.c",        41},
    {"ryn_volume.c",         42},
    {"ryn_routing.c",        43},
    {"ryn_calibration.c",    44},
    {"ryn_ipc.c",            45},
    {"ryn_buffer.c",         46},
    {"ryn_clock.c",          47},
    {"ryn_recorder.c",       48},
    {"ryn_playback.c",       49},
    {"ryn_utils.c",          50},
};
// clang-format on

int32_t hal_log_mask[HAL_MOD_FILE_COUNT];

namespace {

constexpr bool ends_with_dot_c(std::string_view name) {
    return name.size() > 2 && name.substr(name.size() - 2) == ".c";
}

constexpr bool table_is_sound() {
    for (int i = 0; i < HAL_MOD_FILE_COUNT; ++i) {
        const std::string_view name = halModFiles[i].file_name;
        if (halModFiles[i].value != i || !ends_with_dot_c(name)) return false;
        if (name.size() > morvane::kFileNameCompareLength) return false;
        for (int j = 0; j < HAL_MOD_FILE_COUNT; ++j) {
            // Distinct, and no name begins with another whole name, so the
            // full name of a file always finds its own row.
            if (i != j && std::string_view(halModFiles[j].file_name).starts_with(name)) {
                return false;
            }
        }
    }
    return true;
}

static_assert(std::size(halModFiles) == 51);
static_assert(table_is_sound(),
              "every row i has value i, names end in .c, are at most 64 "
              "characters, distinct, and none begins with another whole name");

// True when file_name begins with the n characters of name, none of which is
// NUL: what strncmp(file_name, name, n) == 0 decides here, written out since
// a library call per row cost more than the comparisons themselves.
inline bool begins_with(const char *file_name, const char *name, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (file_name[i] != name[i]) return false;  // also stops at file_name's NUL
    }
    return true;
}

// The rows of halModFiles by their first character, in table order: the
// prefix walk for a name that is not a whole file name of the table.
struct FirstCharacterIndex {
    int8_t first_row[256];                // -1: no row begins with this character
    int8_t next_row[HAL_MOD_FILE_COUNT];  // the next row with the same first character
};

constexpr FirstCharacterIndex make_first_character_index() {
    FirstCharacterIndex index{};
    int8_t last_row[256]{};
    for (int c = 0; c < 256; ++c) index.first_row[c] = last_row[c] = -1;
    for (int row = 0; row < HAL_MOD_FILE_COUNT; ++row) {
        const auto c = static_cast<unsigned char>(halModFiles[row].file_name[0]);
        index.next_row[row] = -1;
        if (index.first_row[c] < 0) {
            index.first_row[c] = static_cast<int8_t>(row);
        } else {
            index.next_row[last_row[c]] = static_cast<int8_t>(row);
        }
        last_row[c] = static_cast<int8_t>(row);
    }
    return index;
}

constexpr FirstCharacterIndex kFirstCharacterIndex = make_first_character_index();

// The rows of halModFiles by a hash of their whole name. The configuration
// reader looks up a whole file name at every file element; since no name
// begins with another (table_is_sound), the row whose whole name equals the
// looked-up name is also the first row that the prefix walk would find, so
// this lookup answers such names without the walk.
constexpr size_t kNameSlots = 128;  // a power of two, over twice the rows
static_assert(kNameSlots >= 2 * HAL_MOD_FILE_COUNT && (kNameSlots & (kNameSlots - 1)) == 0);

// A name's slot from its length and three of its characters: the first,
// the middle one and the one before the ".c" that ends every row. Cheaper
// than hashing every character, and it spreads the table's names over the
// slots (collisions are probed linearly, so any spread is correct). The
// length is at least 3.
constexpr uint32_t mix(uint32_t hash, char c) {
    return (hash ^ static_cast<unsigned char>(c)) * 16777619u;
}

constexpr size_t name_slot(const char *name, size_t length) {
    const uint32_t hash =
        mix(mix(mix(static_cast<uint32_t>(length), name[0]), name[length / 2]), name[length - 3]);
    return (hash ^ (hash >> 15)) & (kNameSlots - 1);
}

// The shortest name a row can have: one character and ".c".
constexpr size_t kShortestName = 3;

struct NameIndex {
    int8_t row[kNameSlots];     // -1: empty slot
    uint8_t length[HAL_MOD_FILE_COUNT];
};

constexpr NameIndex make_name_index() {
    NameIndex index{};
    for (size_t slot = 0; slot < kNameSlots; ++slot) index.row[slot] = -1;
    for (int row = 0; row < HAL_MOD_FILE_COUNT; ++row) {
        const std::string_view name = halModFiles[row].file_name;
        size_t slot = name_slot(name.data(), name.size());
        while (index.row[slot] >= 0) slot = (slot + 1) & (kNameSlots - 1);
        index.row[slot] = static_cast<int8_t>(row);
        index.length[row] = static_cast<uint8_t>(name.size());
    }
    return index;
}

constexpr NameIndex kNameIndex = make_name_index();

template <typename Word>
Word load_word(const char *at) {
    Word word;
    memcpy(&word, at, sizeof word);
    return word;
}

// Whether the n characters at a and at b are the same, 3 <= n, when both
// hold at least n characters: 4 or 8 bytes at a time, the last load
// overlapping the one before, instead of a call of memcmp for a dozen bytes.
constexpr bool same_characters(const char *a, const char *b, size_t n) {
    if (std::is_constant_evaluated()) return std::string_view(a, n) == std::string_view(b, n);
    if (n < 4) return a[0] == b[0] && a[1] == b[1] && a[2] == b[2];
    if (n < 8) {
        return load_word<uint32_t>(a) == load_word<uint32_t>(b) &&
               load_word<uint32_t>(a + n - 4) == load_word<uint32_t>(b + n - 4);
    }
    for (size_t i = 0; i + 8 < n; i += 8) {
        if (load_word<uint64_t>(a + i) != load_word<uint64_t>(b + i)) return false;
    }
    return load_word<uint64_t>(a + n - 8) == load_word<uint64_t>(b + n - 8);
}

// The row of halModFiles whose whole name is exactly name, or -1. Reads name
// up to its NUL, but never more than kFileNameCompareLength + 1 characters.
constexpr int whole_name_row(const char *name) {
    // strnlen is not constexpr; the table's own names are checked at compile time.
    size_t length = 0;
    if (std::is_constant_evaluated()) {
        length = std::string_view(name).size();
    } else {
        length = strnlen(name, morvane::kFileNameCompareLength + 1);
    }
    if (length < kShortestName || length > morvane::kFileNameCompareLength) return -1;
    for (size_t slot = name_slot(name, length); kNameIndex.row[slot] >= 0;
         slot = (slot + 1) & (kNameSlots - 1)) {
        const int row = kNameIndex.row[slot];
        if (kNameIndex.length[row] == length &&
            same_characters(halModFiles[row].file_name, name, length)) {
            return row;
        }
    }
    return -1;
}

constexpr bool every_row_found_by_its_whole_name() {
    for (int row = 0; row < HAL_MOD_FILE_COUNT; ++row) {
        if (whole_name_row(halModFiles[row].file_name) != row) return false;
    }
    return true;
}

static_assert(every_row_found_by_its_whole_name(),
              "the whole-name index maps every name of halModFiles to its own row");

// The first row of halModFiles, below count, whose name begins with the
// first n characters of name (n = strnlen(name, 64)), or -EINVAL; count > 0.
int32_t find_in_file_table(const char *name, size_t count) {
    // A whole name is its own row (see kNameIndex); a row from count on is
    // not searched, and no earlier row can match such a name.
    if (const int row = whole_name_row(name); row >= 0) {
        return static_cast<size_t>(row) < count ? row : -EINVAL;
    }
    const size_t n = strnlen(name, morvane::kFileNameCompareLength);
    if (n == 0) return 0;  // every row begins with no characters
    // Candidates ascend, so the first that matches is the first row in table
    // order; rows from count on are not searched.
    const auto c = static_cast<unsigned char>(name[0]);
    for (int row = kFirstCharacterIndex.first_row[c]; row >= 0 && static_cast<size_t>(row) < count;
         row = kFirstCharacterIndex.next_row[row]) {
        if (begins_with(halModFiles[row].file_name + 1, name + 1, n - 1)) return row;
    }
    return -EINVAL;
}

}  // namespace

int32_t morvane::file_table_row(const char *name) {
    return find_in_file_table(name, HAL_MOD_FILE_COUNT);
}

int32_t stringToValue(const hal_mod_file *table, size_t count, const char *name) {
    if (count == 0) return -EINVAL;
    if (table == halModFiles) return find_in_file_table(name, count);
    // A row matches when its name begins with the first n characters of name.
    const size_t n = strnlen(name, morvane::kFileNameCompareLength);
    for (size_t row = 0; row < count; ++row) {
        if (begins_with(table[row].file_name, name, n)) return table[row].value;
    }
    return -EINVAL;
}
