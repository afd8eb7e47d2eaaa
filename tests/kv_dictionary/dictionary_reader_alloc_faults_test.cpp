// SPDX-License-Identifier: Apache-2.0
// Out of memory at each allocation one dictionary read makes, in turn: the
// record, the parser and its buffer, expat's own, every set and every pair.
// The read ends with the status and the one message documented for the step
// that failed, or completes with a record whose completed entries all have a
// set; `data` holds what the failure leaves; the lookups stay safe on the
// result; and a failed read gives back every block but the one spare record
// the reader keeps for the next read.
#include <cutils/str_parms.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "kv_dictionary/dictionary_fixture.h"
#include "morvane.h"
#include "support/alloc_faults.h"

namespace morvane::test {
namespace {

// Every section, values in keys, pairs in tags, and more than one piece.
std::string dictionary_document() {
    std::string document = "<?xml version=\"1.0\"?>\n<dravix>\n<KEY_LIST>\n";
    for (int key = 1; key <= 9; ++key) {
        document += "<KEY name=\"KEY_" + std::to_string(key) + "\" id=\"0xA" +
                    std::to_string(key) + "\">\n";
        for (int value = 1; value <= 4; ++value) {
            document += "  <VALUE id=\"0x" + std::to_string(value) + "\" name=\"VALUE_" +
                        std::to_string(key) + "_" + std::to_string(value) + "\"/>\n";
        }
        document += "</KEY>\n";
    }
    document += "</KEY_LIST>\n<GRAPH_KEY><KEY name=\"G\" value=\"0x1\"/></GRAPH_KEY>\n"
                "<CAL_KEY><KEY name=\"C\" value=\"0x2\"/></CAL_KEY>\n<MODULE_TAGS>\n";
    for (int tag = 1; tag <= 4; ++tag) {
        document += "<TAG id=\"0xC" + std::to_string(tag) + "\" name=\"TAG_" +
                    std::to_string(tag) + "\"><KEY name=\"P\" value=\"" + std::to_string(tag) +
                    "\"/></TAG>\n";
    }
    return document + "</MODULE_TAGS>\n</dravix>\n";
}

// The reader's own verdict lines: every line labelled parse_kv_xml but the
// entry line and the per-piece lines.
std::vector<LogLine> verdict_lines(const std::vector<LogLine> &lines) {
    std::vector<LogLine> verdicts;
    for (const LogLine &line : lines) {
        if (line.tag != kKvTag || !line.text.starts_with("parse_kv_xml:")) continue;
        if (line.text == "parse_kv_xml:  E" || line.text.starts_with("parse_kv_xml: bytes read = "))
            continue;
        verdicts.push_back(line);
    }
    return verdicts;
}

size_t dictionary_lines(const std::vector<LogLine> &lines) {
    size_t count = 0;
    for (const LogLine &line : lines) count += line.tag == kKvTag;
    return count;
}

enum class Left { earlier_record, no_record };

struct StepFailure {
    std::string message;
    int32_t status;
    Left data;
    long blocks_kept;  // the spare record, once the record was published
};

class DictionaryAllocFaults : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        if (!AllocFaults::available()) GTEST_SKIP() << "the allocator is not ours to fail";
        path_ = dir_.write("dictionary.xml", dictionary_document());
        use_files(dir_.file("config.xml"), path_);
        ASSERT_GT(dictionary_document().size(), 2048u);
    }

    // A complete read that also takes up a spare record, so that each
    // measured read begins with an earlier record in `data` and no spare.
    void settle() {
        ASSERT_EQ(parse_kv_xml(), 0);
        settled_record_ = current_record();
    }

    std::vector<StepFailure> failures() const {
        return {
            {"parse_kv_xml: Failed to open file " + path_, -19, Left::earlier_record, 0},
            {"parse_kv_xml: Failed to create XML parser!", -19, Left::earlier_record, 0},
            {"parse_kv_xml: Insufficient memory to allocate for data", -12, Left::no_record, 0},
            {"parse_kv_xml: XML_GetBuffer failed", -12, Left::no_record, 1},
            // expat's own allocation failures are parse errors
            // (XML_ERROR_NO_MEMORY).
            {"parse_kv_xml: XML_ParseBuffer failed, err 1", -22, Left::no_record, 1},
        };
    }

    TempDir dir_;
    std::string path_;
    kv_data *settled_record_ = nullptr;
};

TEST_P(DictionaryAllocFaults, EachAllocationFailsCleanly) {
    const bool persistent = GetParam();
    FaultSafeLog log;

    settle();
    AllocFaults::arm(0, false);
    ASSERT_EQ(parse_kv_xml(), 0);
    const size_t allocations = AllocFaults::disarm();
    ASSERT_GT(allocations, 40u) << "a record, a parser, a buffer, sets and pairs";
    kv_data *clean = current_record();
    const size_t clean_dump_lines = 1 + clean->key_idx + clean->tag_idx;

    std::set<std::string> messages_seen;
    std::map<std::string, int> outcomes;  // for the report: outcome -> allocations
    size_t completed_with_loss = 0;
    for (size_t fail_at = 1; fail_at <= allocations; ++fail_at) {
        SCOPED_TRACE("allocation " + std::to_string(fail_at) + " of " +
                     std::to_string(allocations));
        settle();
        log.clear();
        const long live_before = AllocFaults::live_blocks();
        AllocFaults::arm(fail_at, persistent);
        const int32_t status = parse_kv_xml();
        AllocFaults::disarm();
        const long blocks_kept = AllocFaults::live_blocks() - live_before;
        ASSERT_TRUE(AllocFaults::injected());
        const std::vector<LogLine> verdicts = verdict_lines(log.lines());

        if (status == 0) {
            // A set or a pair that could not be made is left out; what is
            // kept must be whole.
            EXPECT_TRUE(verdicts.empty());
            kv_data *record = current_record();
            ASSERT_NE(record, nullptr);
            EXPECT_EQ(loaded_of(record), 1u);
            ASSERT_GE(record->key_idx, 0);
            ASSERT_LE(record->key_idx, clean->key_idx);
            ASSERT_GE(record->tag_idx, 0);
            ASSERT_LE(record->tag_idx, clean->tag_idx);
            for (int32_t i = 0; i < record->key_idx; ++i) EXPECT_NE(record->key_list[i].parms, nullptr);
            for (int32_t i = 0; i < record->tag_idx; ++i) EXPECT_NE(record->mod_tags[i].parms, nullptr);
            const bool lost = describe(*record) != describe(*clean);
            completed_with_loss += lost;
            ++outcomes[lost ? "0 with entries or pairs left out" : "0 complete"];
            log.clear();
            kv_dump();
            EXPECT_EQ(dictionary_lines(log.lines()), 1u + record->key_idx + record->tag_idx);
            continue;
        }

        ASSERT_EQ(verdicts.size(), 1u) << "one message per failed read";
        EXPECT_EQ(verdicts[0].priority, 3);
        const std::string &message = verdicts[0].text;
        messages_seen.insert(message);
        ++outcomes[std::to_string(status) + " " + message];
        bool known = false;
        for (const StepFailure &failure : failures()) {
            if (message != failure.message) continue;
            known = true;
            EXPECT_EQ(status, failure.status) << message;
            EXPECT_EQ(current_record(),
                      failure.data == Left::earlier_record ? settled_record_ : nullptr)
                << message;
            EXPECT_EQ(blocks_kept, failure.blocks_kept) << message << ": blocks leaked";
        }
        EXPECT_TRUE(known) << "undocumented outcome: " << status << " " << message;

        // The lookups answer from what the failure left: the earlier record,
        // or nothing.
        log.clear();
        kv_dump();
        gkv2str(0xA1, 1);
        mod2str(0xC1);
        EXPECT_EQ(dictionary_lines(log.lines()),
                  current_record() != nullptr ? clean_dump_lines + 2 : 0u);
    }

    RecordProperty("allocations", std::to_string(allocations));
    for (const auto &[outcome, count] : outcomes) RecordProperty(outcome, std::to_string(count));
    for (const char *step : {"parse_kv_xml: Failed to create XML parser!",
                             "parse_kv_xml: Insufficient memory to allocate for data",
                             "parse_kv_xml: XML_GetBuffer failed"}) {
        EXPECT_TRUE(messages_seen.count(step)) << step;
    }
    if (!persistent) {
        // Failures of a set or a pair alone end in a complete, smaller record.
        EXPECT_GT(completed_with_loss, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(OnceOrFromThenOn, DictionaryAllocFaults, ::testing::Bool(),
                         [](const auto &info) {
                             return std::string(info.param ? "FromThenOn" : "Once");
                         });

}  // namespace
}  // namespace morvane::test
