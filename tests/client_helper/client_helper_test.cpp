// SPDX-License-Identifier: Apache-2.0
// MORVANE_FILE_LOGS(): each call site finds its own file's flag by the base
// name of __FILE__, reads the flag live on every test, and is never on for a
// file that the table does not list; the same in C and in C++.
#include <gtest/gtest.h>

#include <latch>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "client_helper/sites.h"
#include "morvane.h"

namespace {

constexpr int kNotListed = -1;

struct SiteCase {
    const char *label;
    client_site c_site;
    client_site cxx_site;
    int expected_row;  // the flag the site must read, or kNotListed
};

#define SITE_CASE(name, row) SiteCase{#name, c_site_##name, cxx_site_##name, row}

// Rows by name: 0 "audio_hw.c", 4 "platform.c", 5 "platform_info.c",
// 36 "ryn_stream.c", 50 "ryn_utils.c".
const SiteCase kSites[] = {
    SITE_CASE(audio_hw, 0),
    // Row 4 "platform.c" is no prefix of "platform_info.c": the site must
    // find row 5, not stop at the shorter name.
    SITE_CASE(platform_info, 5),
    SITE_CASE(ryn_utils, 50),
    SITE_CASE(ryn_stream, 36),  // __FILE__ without a folder
    // "audio_hw.c" is only a prefix of "audio_hw.cpp": not the same file.
    SITE_CASE(audio_hw_cpp, kNotListed),
    SITE_CASE(unlisted, kNotListed),
};

enum class Language { kC, kCxx };

void PrintTo(const SiteCase &c, std::ostream *os) { *os << c.label; }
void PrintTo(Language language, std::ostream *os) {
    *os << (language == Language::kC ? "C" : "C++");
}

using Param = std::tuple<SiteCase, Language>;

void set_all_flags(int32_t value) {
    for (int32_t &flag : hal_log_mask) flag = value;
}

class FileLogs : public ::testing::TestWithParam<Param> {
  protected:
    void SetUp() override { set_all_flags(0); }

    const SiteCase &site_case() const { return std::get<0>(GetParam()); }

    bool test_site() {
        const SiteCase &c = site_case();
        client_site site = std::get<1>(GetParam()) == Language::kC ? c.c_site : c.cxx_site;
        const int result = site(&file_);
        return result != 0;
    }

    const char *file_ = "";
};

TEST_P(FileLogs, ReadsItsOwnFlagLive) {
    const int row = site_case().expected_row;
    // The first test resolves the site while every flag is off.
    EXPECT_FALSE(test_site()) << file_;
    if (row == kNotListed) {
        set_all_flags(1);
        EXPECT_FALSE(test_site()) << file_ << " is not in the table, so it never logs";
        return;
    }
    ASSERT_EQ(std::string(file_).ends_with(halModFiles[row].file_name), true) << file_;

    // Every other flag on, its own off: the site reads its own flag only.
    set_all_flags(1);
    hal_log_mask[row] = 0;
    EXPECT_FALSE(test_site()) << file_;

    // Its own flag switched after the site was resolved: seen at once, so the
    // site caches where the flag is, not what it was.
    set_all_flags(0);
    hal_log_mask[row] = 1;
    EXPECT_TRUE(test_site()) << file_;
    hal_log_mask[row] = 0;
    EXPECT_FALSE(test_site()) << file_;
}

INSTANTIATE_TEST_SUITE_P(Sites, FileLogs,
                         ::testing::Combine(::testing::ValuesIn(kSites),
                                            ::testing::Values(Language::kC, Language::kCxx)),
                         [](const ::testing::TestParamInfo<Param> &info) {
                             return std::string(std::get<0>(info.param).label) +
                                    (std::get<1>(info.param) == Language::kC ? "_c" : "_cxx");
                         });

// Threads that reach a site for the first time together all resolve it; the
// site's cache is an atomic word, so the race is benign (ThreadSanitizer
// reports it otherwise) and every thread reads the right flag.
TEST(FileLogsThreads, FirstTestsRaceSafely) {
    constexpr int kVoiceRow = 7;  // "voice.c"
    ASSERT_STREQ(halModFiles[kVoiceRow].file_name, "voice.c");
    set_all_flags(0);
    hal_log_mask[kVoiceRow] = 1;

    constexpr int kThreads = 8;
    std::latch start(kThreads);
    std::vector<int> c_results(kThreads, -1);
    std::vector<int> cxx_results(kThreads, -1);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            const char *file = nullptr;
            start.arrive_and_wait();
            c_results[i] = c_site_voice(&file);
            cxx_results[i] = cxx_site_voice(&file);
        });
    }
    for (std::thread &thread : threads) thread.join();
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_NE(c_results[i], 0) << "thread " << i;
        EXPECT_NE(cxx_results[i], 0) << "thread " << i;
    }
}

}  // namespace
