// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "morvane.h"

namespace {

TEST(ModFileTable, EveryRowFindsItselfByItsFullName) {
    for (int i = 0; i < HAL_MOD_FILE_COUNT; ++i) {
        EXPECT_EQ(stringToValue(halModFiles, HAL_MOD_FILE_COUNT, halModFiles[i].file_name), i)
            << halModFiles[i].file_name;
    }
}

TEST(ModFileTable, NamesAreDistinctBareCFiles) {
    std::set<std::string> seen;
    for (const hal_mod_file &row : halModFiles) {
        const std::string name = row.file_name;
        EXPECT_TRUE(seen.insert(name).second) << name;
        EXPECT_EQ(name.find('/'), std::string::npos) << name;
        EXPECT_TRUE(name.ends_with(".c")) << name;
    }
}

struct LookupCase {
    const char *label;
    std::string name;
    size_t count;
    int32_t expected;
};

// A few rows of the table that the prefix rule plays on.
const std::string kVoiceExtn = halModFiles[6].file_name;  // "voice_extn.c"
const std::string kVoice = halModFiles[7].file_name;      // "voice.c"

void PrintTo(const LookupCase &c, std::ostream *os) { *os << c.label; }

class StringToValue : public ::testing::TestWithParam<LookupCase> {};

TEST_P(StringToValue, FollowsThePrefixRule) {
    const LookupCase &c = GetParam();
    EXPECT_EQ(stringToValue(halModFiles, c.count, c.name.c_str()), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StringToValue,
    ::testing::Values(
        LookupCase{"last_row", halModFiles[50].file_name, 51, 50},
        LookupCase{"first_row", halModFiles[0].file_name, 51, 0},
        // "voice" begins "voice_extn.c" (row 6) before "voice.c" (row 7).
        LookupCase{"prefix_finds_earlier_longer_row", "voice", 51, 6},
        LookupCase{"full_name_beats_prefix", kVoice, 51, 7},
        LookupCase{"without_dot_c", "ryn_utils", 51, 50},
        LookupCase{"empty_name_is_first_row", "", 51, 0},
        LookupCase{"longer_than_every_name", std::string(200, 'a'), 51, -22},
        LookupCase{"name_plus_suffix", kVoice + "x", 51, -22},
        LookupCase{"begins_no_name", "zzz.c", 51, -22},
        LookupCase{"case_differs", "AUDIO_HW.C", 51, -22},
        LookupCase{"count_zero", halModFiles[0].file_name, 0, -22},
        LookupCase{"count_limits_search", halModFiles[40].file_name, 40, -22},
        LookupCase{"count_includes_row", halModFiles[40].file_name, 41, 40}),
    [](const auto &info) { return std::string(info.param.label); });

TEST(StringToValue, ComparesOnlyTheFirst64Characters) {
    // A table of our own with one long name: only 64 characters take part.
    const std::string long_name = std::string(64, 'x').append("_first.c");
    const hal_mod_file table[] = {{long_name.c_str(), 7}};
    EXPECT_EQ(stringToValue(table, 1, std::string(64, 'x').append("_other_tail.c").c_str()), 7);
    EXPECT_EQ(stringToValue(table, 1, std::string(63, 'x').append("y").c_str()), -22);
}

TEST(StringToValue, EmptyNameWithEmptyRowFirst) {
    const hal_mod_file table[] = {{"b.c", 3}, {"a.c", 9}};
    EXPECT_EQ(stringToValue(table, 2, "a"), 9);
    EXPECT_EQ(stringToValue(table, 2, ""), 3);
}

// Lookups in halModFiles itself go through an index by first character; a
// copy of the table takes the plain walk. Both must give the same row for
// every beginning of every name, a few names that match nothing, and every
// count.
TEST(StringToValue, LibraryTableAgreesWithAPlainWalkOfItsCopy) {
    std::vector<hal_mod_file> copy(std::begin(halModFiles), std::end(halModFiles));
    std::vector<std::string> names = {"", "zzz", "ryn_", "AUDIO", "audio_hw.cx"};
    for (const hal_mod_file &row : halModFiles) {
        const std::string full = row.file_name;
        for (size_t length = 1; length <= full.size(); ++length) {
            names.push_back(full.substr(0, length));
        }
    }
    for (size_t count = 0; count <= HAL_MOD_FILE_COUNT; ++count) {
        for (const std::string &name : names) {
            ASSERT_EQ(stringToValue(halModFiles, count, name.c_str()),
                      stringToValue(copy.data(), count, name.c_str()))
                << "name \"" << name << "\", count " << count;
        }
    }
}

// A whole name of halModFiles is looked up by a hash of the name before any
// prefix walk. The hash must give the walk's row for every whole name, and
// must leave to the walk every name that is not whole: a name with more
// characters after it, one cut short or changed at its end, and names at
// the 64-character limit.
TEST(StringToValue, WholeNameLookupAgreesWithAPlainWalkOfItsCopy) {
    std::vector<hal_mod_file> copy(std::begin(halModFiles), std::end(halModFiles));
    std::vector<std::string> names;
    for (const hal_mod_file &row : halModFiles) {
        const std::string full = row.file_name;
        names.push_back(full);
        for (const char *tail : {"x", "c", ".c", "_", "\x80", " "}) names.push_back(full + tail);
        names.push_back(full + std::string(64, 'x'));
        names.push_back(full.substr(0, full.size() - 1) + "z");
        names.push_back("z" + full.substr(1));
        names.push_back(full.substr(0, full.size() - 2));  // without ".c"
    }
    for (size_t length : {63, 64, 65}) {
        names.push_back(std::string(length, 'a'));
        names.push_back(std::string(halModFiles[0].file_name).append(length, 'a'));
    }
    for (size_t count = 0; count <= HAL_MOD_FILE_COUNT; ++count) {
        for (const std::string &name : names) {
            ASSERT_EQ(stringToValue(halModFiles, count, name.c_str()),
                      stringToValue(copy.data(), count, name.c_str()))
                << "name \"" << name << "\", count " << count;
        }
    }
}

TEST(HalLogMask, StartsZeroed) {
    for (int32_t flag : hal_log_mask) EXPECT_EQ(flag, 0);
}

}  // namespace
