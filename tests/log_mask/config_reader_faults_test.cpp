// SPDX-License-Identifier: Apache-2.0
// Out of memory at each allocation one configuration read makes, in turn:
// the read ends with the status and the one message documented for the step
// that failed (or, where the C library copes, succeeds), stores no flag the
// file did not ask for, and gives back every block it took.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <set>
#include <string>

#include "morvane.h"
#include "support/alloc_faults.h"
#include "support/temp_dir.h"

namespace morvane::test {
namespace {

using ::testing::IsSubsetOf;
using ::testing::StartsWith;

constexpr const char kTag[] = "log_xml_parser";
using Mask = std::array<int32_t, HAL_MOD_FILE_COUNT>;

// Per-file entries for every row, with comments between them, so that the
// document spans several 1024-byte pieces and elements straddle their edges.
std::string several_pieces_document() {
    std::string document = "<?xml version=\"1.0\"?>\n<config>\n";
    document += "<module name=\"hal\" log_mode=\"FILE\">\n";
    for (int index = 0; index < HAL_MOD_FILE_COUNT; ++index) {
        document += "<!-- entry " + std::to_string(index) + " -->\n";
        document += std::string("<file name=\"") + halModFiles[index].file_name +
                    "\" log_enable=\"" + (index % 2 == 0 ? "true" : "false") + "\"/>\n";
    }
    document += "</module>\n</config>\n";
    return document;
}

std::set<int> flags_on(const Mask &mask) {
    std::set<int> on;
    for (int i = 0; i < HAL_MOD_FILE_COUNT; ++i) {
        if (mask[i] != 0) on.insert(i);
    }
    return on;
}

// What a failed step must leave: its status, its message and, for the steps
// before any element was parsed, an untouched array.
struct StepFailure {
    std::string message;
    int32_t status;
    bool before_parsing;
};

class ConfigReaderFaults : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        if (!AllocFaults::available()) GTEST_SKIP() << "the allocator is not ours to fail";
        path_ = dir_.write("config.xml", several_pieces_document());
        use_files(path_, dir_.file("dictionary.xml"));
        ASSERT_GT(several_pieces_document().size(), 2048u);
        // A first read settles what the C library sets up once per process.
        Mask warm_up{};
        ASSERT_EQ(parse_log_xml("hal", warm_up.data(), HAL_MOD_FILE_COUNT), 0);
        clean_flags_ = flags_on(warm_up);
    }

    std::vector<StepFailure> failures() const {
        return {
            {"parse_log_xml: Failed to open file " + path_, -19, true},
            {"parse_log_xml: Failed to create XML parser!", -19, true},
            {"parse_log_xml: Insufficient memory to allocate for data", -12, true},
            {"parse_log_xml: XML_GetBuffer failed", -12, false},
            // expat reports its own allocation failures as a parse error
            // (XML_ERROR_NO_MEMORY).
            {"parse_log_xml: XML_ParseBuffer failed, err 1", -22, false},
        };
    }

    TempDir dir_;
    std::string path_;
    std::set<int> clean_flags_;
};

TEST_P(ConfigReaderFaults, EachAllocationFailsCleanly) {
    const bool persistent = GetParam();
    FaultSafeLog log;

    Mask mask{};
    AllocFaults::arm(0, false);
    ASSERT_EQ(parse_log_xml("hal", mask.data(), HAL_MOD_FILE_COUNT), 0);
    const size_t allocations = AllocFaults::disarm();
    ASSERT_GT(allocations, 3u) << "the read allocates a parser, a context, a buffer";

    std::set<std::string> messages_seen;
    std::map<std::string, int> outcomes;  // for the report: outcome -> allocations
    for (size_t fail_at = 1; fail_at <= allocations; ++fail_at) {
        SCOPED_TRACE("allocation " + std::to_string(fail_at) + " of " +
                     std::to_string(allocations));
        mask.fill(0);
        log.clear();
        const long live_before = AllocFaults::live_blocks();
        AllocFaults::arm(fail_at, persistent);
        const int32_t status = parse_log_xml("hal", mask.data(), HAL_MOD_FILE_COUNT);
        AllocFaults::disarm();
        ASSERT_TRUE(AllocFaults::injected());
        EXPECT_EQ(AllocFaults::live_blocks(), live_before) << "blocks leaked";

        std::vector<LogLine> reader_lines;
        for (const LogLine &line : log.lines()) {
            EXPECT_EQ(line.tag, kTag);
            if (line.text.starts_with("parse_log_xml:")) reader_lines.push_back(line);
        }
        if (status == 0) {
            // The C library copes with some failures (a stream without its
            // buffer reads unbuffered); the read is then complete.
            EXPECT_TRUE(reader_lines.empty());
            EXPECT_EQ(flags_on(mask), clean_flags_);
            ++outcomes["0 complete"];
            continue;
        }
        ASSERT_EQ(reader_lines.size(), 1u) << "one message per failed read";
        EXPECT_EQ(reader_lines[0].priority, 3);
        const std::string &message = reader_lines[0].text;
        messages_seen.insert(message);
        ++outcomes[std::to_string(status) + " " + message];
        bool known = false;
        for (const StepFailure &failure : failures()) {
            if (message != failure.message) continue;
            known = true;
            EXPECT_EQ(status, failure.status) << message;
            if (failure.before_parsing) {
                EXPECT_EQ(mask, Mask{}) << message;
            } else {
                EXPECT_THAT(flags_on(mask), IsSubsetOf(clean_flags_)) << message;
            }
        }
        EXPECT_TRUE(known) << "undocumented outcome: " << status << " " << message;
    }

    // Every allocation the reader itself makes was reached and failed.
    RecordProperty("allocations", std::to_string(allocations));
    for (const auto &[outcome, count] : outcomes) RecordProperty(outcome, std::to_string(count));
    for (const char *step : {"parse_log_xml: Failed to create XML parser!",
                             "parse_log_xml: Insufficient memory to allocate for data",
                             "parse_log_xml: XML_GetBuffer failed"}) {
        EXPECT_TRUE(messages_seen.count(step)) << step;
    }
}

INSTANTIATE_TEST_SUITE_P(OnceOrFromThenOn, ConfigReaderFaults, ::testing::Bool(),
                         [](const auto &info) {
                             return std::string(info.param ? "FromThenOn" : "Once");
                         });

}  // namespace
}  // namespace morvane::test
