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
// configuration reader looks up every file element it applies, and only the
// rows that share the name's first character can match it.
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

}  // namespace

int32_t stringToValue(const hal_mod_file *table, size_t count, const char *name) {
    if (count == 0) return -EINVAL;
    // A row matches when its name begins with the first n characters of name.
    const size_t n = strnlen(name, morvane::kFileNameCompareLength);
    if (table == halModFiles && n > 0) {
        // Candidates ascend, so the first that matches is the first row in
        // table order; rows from count on are not searched.
        const auto c = static_cast<unsigned char>(name[0]);
        for (int row = kFirstCharacterIndex.first_row[c];
             row >= 0 && static_cast<size_t>(row) < count;
             row = kFirstCharacterIndex.next_row[row]) {
            if (begins_with(halModFiles[row].file_name + 1, name + 1, n - 1)) return row;
        }
        return -EINVAL;
    }
    for (size_t row = 0; row < count; ++row) {
        if (begins_with(table[row].file_name, name, n)) return table[row].value;
    }
    return -EINVAL;
}
