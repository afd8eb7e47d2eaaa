// SPDX-License-Identifier: Apache-2.0
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kv_dictionary/dictionary_fixture.h"
#include "log_control/atomic_ref.h"
#include "morvane.h"

namespace morvane::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Longer than the 31 characters a printed value name can hold, so gkv2str must cut it, while
// kv_dump is expected to print all 40. It has to stay above kDictionary, which is built from it
// when the globals of this file are initialised in order.
const std::string kFortyCharacterName = "A_NAME_OF_FORTY_CHARACTERS_0123456789ABC";

// Each VALUE under STREAMRX spells its id differently, because the lookup compares text and not
// numbers. Ids that repeat (0xA2000000 and 0xC0000004) test which entry answers, and the key id
// "-1" must be read as 0xffffffff. Changing an entry here also changes the expected dump and the
// lookup cases further down.
const std::string kDictionary = R"(<d>
  <KEY_LIST>
    <KEY name="STREAMRX" id="0xA1000000">
      <VALUE id="0x00000001" name="PADDED_ONE"/>
      <VALUE id="0x1" name="PLAIN_ONE"/>
      <VALUE id="0x2" name="PLAIN_TWO"/>
      <VALUE id="0x00000003" name="PADDED_THREE"/>
      <VALUE id="0X4" name="CAPITAL_PREFIX"/>
      <VALUE id="5" name="NO_PREFIX"/>
      <VALUE id="0x006" name="OTHER_ZEROS"/>
      <VALUE id="0xab" name="SMALL_DIGITS"/>
      <VALUE id="0xCD" name="CAPITAL_DIGITS"/>
      <VALUE id="0x12345678" name="ALL_EIGHT"/>
      <VALUE id="0x0" name="ZERO"/>
      <VALUE id="0x7" name=")" + kFortyCharacterName + R"("/>
    </KEY>
    <KEY name="DUP_FIRST" id="0xA2000000"><VALUE id="0x1" name="FIRST_ONE"/></KEY>
    <KEY name="DUP_SECOND" id="0xA2000000">
      <VALUE id="0x1" name="SECOND_ONE"/><VALUE id="0x2" name="SECOND_TWO"/>
    </KEY>
    <KEY name="ALL_ONES" id="-1"><VALUE id="0xffffffff" name="MAX"/></KEY>
  </KEY_LIST>
  <GRAPH_KEY><KEY name="STREAMRX" value="0x1"/></GRAPH_KEY>
  <CAL_KEY><KEY name="VOLUME" value="0x2"/><KEY name="GAIN" value="0x3"/></CAL_KEY>
  <MODULE_TAGS>
    <TAG id="0xC0000004" name="DEVICE_HW_ENDPOINT_RX"><KEY name="DIRECTION" value="0x1"/></TAG>
    <TAG id="0xC0000004" name="SHADOWED"/>
    <TAG id="0" name="ZERO_TAG"/>
  </MODULE_TAGS>
</d>)";

// Starts each test with kDictionary loaded and an empty log.
class Lookups : public DictionaryTest {
  protected:
    // The base SetUp has to run first, since parse() and the log belong to the fixture it
    // prepares. The log is cleared last so that the lines written by parsing are not counted as
    // lookup output. A failed assertion here makes gtest skip the test body.
    void SetUp() override {
        DictionaryTest::SetUp();
        ASSERT_EQ(parse(kDictionary), 0);
        log_.clear();
    }
};

// Calls every lookup once with numbers the dictionary names.
void call_every_lookup() {
    // On a complete record with these ids, every call but ckv2str would write something, which
    // gives meaning to a log that stays empty.
    gkv2str(0xA1000000, 1);
    ckv2str(0xA1000000, 1);
    mod2str(0xC0000004);
    kv_dump();
}

// ---- gkv2str ------------------------------------------------------------------

struct PairCase {
    // Used as the suffix of the gtest test name, so it may hold only letters, digits and
    // underscores and must be unique within the suite.
    const char *label;
    uint32_t key;
    uint32_t value;
    std::string line;  // empty: no line at all
};

// gtest finds this by argument-dependent lookup, so it has to live in the namespace of the type.
// Without it a failing case would be shown as raw bytes instead of its label.
void PrintTo(const PairCase &c, std::ostream *os) { *os << c.label; }

class GraphKeyValues : public Lookups, public ::testing::WithParamInterface<PairCase> {};

// ElementsAre with one element also fails on an extra line, so a lookup that printed both the
// padded and the short match would be caught.
TEST_P(GraphKeyValues, PrintTheFirstKnownNameOrNothing) {
    const PairCase &c = GetParam();
    gkv2str(c.key, c.value);
    if (c.line.empty()) {
        EXPECT_THAT(log_.lines(), IsEmpty());
    } else {
        // Priority 3 is the debug level of the Android log.
        EXPECT_THAT(log_.lines(), ElementsAre(LogLine{3, kKvTag, c.line}));
    }
}

// Builds the whole text expected from gkv2str, spacing included; the comparisons are exact.
std::string named(const std::string &key, const std::string &value) {
    return "metadata_print:    key[" + key + "] value[" + value + "]";
}

// For value 1 the lookup tries "0x00000001" and then "0x1", so PADDED_ONE wins although both
// exist. For value 6 it tries "0x00000006" and "0x6", and the entry spelled "0x006" matches
// neither. The same textual match rules out "0X4", "5" and "0xCD". Under the shared id 0xA2000000,
// value 2 is unknown to DUP_FIRST, so the search goes on to DUP_SECOND.
INSTANTIATE_TEST_SUITE_P(
    Cases, GraphKeyValues,
    ::testing::Values(
        PairCase{"eight_digits_asked_first", 0xA1000000, 1, named("STREAMRX", "PADDED_ONE")},
        PairCase{"short_form_asked_second", 0xA1000000, 2, named("STREAMRX", "PLAIN_TWO")},
        PairCase{"eight_digits_alone", 0xA1000000, 3, named("STREAMRX", "PADDED_THREE")},
        PairCase{"small_hex_digits", 0xA1000000, 0xab, named("STREAMRX", "SMALL_DIGITS")},
        PairCase{"all_eight_digits_in_both_forms", 0xA1000000, 0x12345678,
                 named("STREAMRX", "ALL_EIGHT")},
        PairCase{"zero_is_a_single_digit", 0xA1000000, 0, named("STREAMRX", "ZERO")},
        PairCase{"long_value_name_cut_to_31", 0xA1000000, 7,
                 named("STREAMRX", kFortyCharacterName.substr(0, 31))},
        PairCase{"capital_prefix_never_found", 0xA1000000, 4, ""},
        PairCase{"missing_prefix_never_found", 0xA1000000, 5, ""},
        PairCase{"other_zeros_never_found", 0xA1000000, 6, ""},
        PairCase{"capital_digits_never_found", 0xA1000000, 0xcd, ""},
        PairCase{"unknown_value", 0xA1000000, 8, ""},
        PairCase{"unknown_key", 0xA3000000, 1, ""},
        PairCase{"first_entry_that_knows_wins", 0xA2000000, 1, named("DUP_FIRST", "FIRST_ONE")},
        PairCase{"later_entry_with_the_same_id_is_asked", 0xA2000000, 2,
                 named("DUP_SECOND", "SECOND_TWO")},
        PairCase{"largest_ids", 0xffffffff, 0xffffffff, named("ALL_ONES", "MAX")},
        PairCase{"tags_are_not_keys", 0xC0000004, 1, ""}),
    [](const auto &info) { return std::string(info.param.label); });

// Each value written in both forms, under a key of each form: gkv2str must
// write both texts right for every count of hex digits.
TEST_F(DictionaryTest, GraphKeyValueTextsHaveTheRightDigitsAtEveryLength) {
    // Covers every length from one to eight hex digits, with both ends of the 32-bit range. At
    // eight digits the padded and the plain form are the same text.
    const uint32_t values[] = {0x0,     0xf,      0x10,      0xabc,      0x1000,    0xfffff,
                               0x100000, 0x9abcdef, 0x10000000, 0xfedcba98, 0xffffffff};
    // The two forms are kept under separate keys so that one cannot hide a mistake in the other:
    // PADDED is answered only by the eight-digit text, and PLAIN only by the short one for values
    // below 0x10000000.
    std::string padded_key = R"(<KEY name="PADDED" id="0x1">)";
    std::string plain_key = R"(<KEY name="PLAIN" id="0x2">)";
    for (uint32_t value : values) {
        // The longest text, such as "0xffffffff", takes 11 bytes with its terminator.
        char padded[16];
        char plain[16];
        snprintf(padded, sizeof padded, "0x%08x", value);
        snprintf(plain, sizeof plain, "0x%x", value);
        padded_key += std::string(R"(<VALUE id=")") + padded + R"(" name="P_)" + plain + R"("/>)";
        plain_key += std::string(R"(<VALUE id=")") + plain + R"(" name="S_)" + plain + R"("/>)";
    }
    ASSERT_EQ(parse("<d><KEY_LIST>" + padded_key + "</KEY>" + plain_key + "</KEY></KEY_LIST></d>"),
              0);
    for (uint32_t value : values) {
        log_.clear();
        gkv2str(0x1, value);
        gkv2str(0x2, value);
        char plain[16];
        snprintf(plain, sizeof plain, "0x%x", value);
        // The name carries the value it was written for, so a lookup that found a neighbouring
        // entry would print the wrong suffix and fail, not just one that found nothing.
        EXPECT_THAT(texts(), ElementsAre(named("PADDED", std::string("P_") + plain),
                                         named("PLAIN", std::string("S_") + plain)))
            << plain;
    }
}

// ---- Packed ids ------------------------------------------------------------

// What a walk of the exported entries prints for gkv2str and mod2str: the
// rule that the lookups' walk of the packed ids must keep.
std::vector<std::string> walked_key_line(const kv_data &record, uint32_t key, uint32_t value) {
    // Bounded by key_idx and not by the size of the array, so an entry that was filled but not
    // counted is not found.
    for (int32_t i = 0; i < record.key_idx; ++i) {
        const kv_entry &entry = record.key_list[i];
        if (entry.id != key || entry.parms == nullptr) continue;
        char padded[16];
        char plain[16];
        snprintf(padded, sizeof padded, "0x%08x", value);
        snprintf(plain, sizeof plain, "0x%x", value);
        // 32 bytes hold 31 characters and the terminator, which is where the cut of long value
        // names comes from.
        char name[32];
        // str_parms_get_str gives the length of the value, or a negative error when the key is
        // absent, so zero counts as found. The padded text must be tried first. If neither is
        // known, the loop goes on to a later entry with the same id.
        if (str_parms_get_str(entry.parms, padded, name, sizeof name) >= 0 ||
            str_parms_get_str(entry.parms, plain, name, sizeof name) >= 0) {
            return {named(entry.name, name)};
        }
    }
    return {};
}

std::vector<std::string> walked_tag_line(const kv_data &record, uint32_t tag) {
    for (int32_t i = 0; i < record.tag_idx; ++i) {
        // Unlike a key, a tag has no value to be looked up, so the first entry with the id settles
        // the answer and later duplicates cannot be reached.
        if (record.mod_tags[i].id == tag) {
            return {"graph_open:" + std::string(24, ' ') + "tag " + record.mod_tags[i].name};
        }
    }
    return {};
}

// A dictionary of `keys` keys whose ids repeat every `period` keys, each key
// knowing the values key % 3 and 7 + key % 5; and `tags` tags whose ids
// repeat every `period` tags. With the first id shifted by `shift`.
std::string repeating_dictionary(int keys, int tags, int period, uint32_t shift) {
    // With a period of 5, keys 0 and 5 share the id 0xA1000000. Key 0 knows values 0 and 7, key 5
    // knows 2 and 7. Asking for 2 must pass over K0 and give V5, while asking for 7 must stop at
    // K0 with W0. The names carry the index of the entry, so the printed line tells which one
    // answered.
    std::string out = "<d><KEY_LIST>";
    for (int key = 0; key < keys; ++key) {
        out += "<KEY name=\"K" + std::to_string(key) + "\" id=\"" +
               hex(0xA1000000u + shift + static_cast<uint32_t>(key % period)) + "\">";
        out += "<VALUE id=\"" + hex(static_cast<uint32_t>(key % 3)) + "\" name=\"V" +
               std::to_string(key) + "\"/>";
        out += "<VALUE id=\"" + hex(static_cast<uint32_t>(7 + key % 5)) + "\" name=\"W" +
               std::to_string(key) + "\"/></KEY>";
    }
    out += "</KEY_LIST><MODULE_TAGS>";
    for (int tag = 0; tag < tags; ++tag) {
        out += "<TAG id=\"" + hex(0xC0000000u + shift + static_cast<uint32_t>(tag % period)) +
               "\" name=\"T" + std::to_string(tag) + "\"/>";
    }
    return out + "</MODULE_TAGS></d>";
}

struct PackedIdCase {
    const char *label;
    // Read in turn (an earlier one may fail to parse); the last one must
    // parse, and its record is asked.
    std::vector<std::string> documents;
};

void PrintTo(const PackedIdCase &c, std::ostream *os) { *os << c.label; }

class PackedIds : public DictionaryTest, public ::testing::WithParamInterface<PackedIdCase> {};

// Every id the record holds (counted or not, keys and tags alike), a few it
// does not, with every value that its entries know and some they do not.
TEST_P(PackedIds, LookupsPrintWhatAWalkOfTheEntriesFinds) {
    const std::vector<std::string> &documents = GetParam().documents;
    // Only the results of the last document matter; the earlier ones are there to leave ids behind
    // that a later parse has to replace.
    for (size_t i = 0; i + 1 < documents.size(); ++i) parse(documents[i]);
    ASSERT_EQ(parse(documents.back()), 0);
    const kv_data *record = current_record();
    ASSERT_NE(record, nullptr);
    // 0 and 0xFFFFFFFF are the ends of the id range, and 0xA0FFFFFF lies just below the first
    // generated key id, where a comparison that is off by one would show.
    std::set<uint32_t> ids = {0, 1, 0xA0FFFFFF, 0xFFFFFFFF};
    // Walks the whole array, past key_idx, so that ids left in uncounted entries are asked for as
    // well and must print nothing.
    for (const kv_entry &entry : record->key_list) ids.insert(entry.id);
    for (const kv_entry &entry : record->mod_tags) ids.insert(entry.id);
    for (uint32_t id : ids) {
        // The generated keys know values from 0 to 2 and from 7 to 11, so 0 to 12 takes in all of
        // them together with 3 to 6 and 12, which no generated key knows.
        for (uint32_t value = 0; value < 13; ++value) {
            log_.clear();
            gkv2str(id, value);
            ASSERT_EQ(texts(), walked_key_line(*record, id, value))
                << "key " << hex(id) << " value " << hex(value);
        }
        log_.clear();
        // Key ids are asked as tags too, and tag ids as keys above, so a mix-up of the two lists
        // would show.
        mod2str(id);
        ASSERT_EQ(texts(), walked_tag_line(*record, id)) << "tag " << hex(id);
    }
}

// A KEY (TAG) whose end falls outside its section fills an entry that is not
// counted; the next one fills it again.
const std::string kUncountedEntries = R"(<d><KEY_LIST>
  <KEY name="COUNTED" id="0x10"><VALUE id="0x1" name="ONE"/></KEY>
  <KEY name="UNCOUNTED" id="0x20"><VALUE id="0x1" name="LOST"/><GRAPH_KEY/></KEY>
</KEY_LIST>
<MODULE_TAGS><TAG id="0x30" name="UNCOUNTED_TAG"><CAL_KEY/></TAG></MODULE_TAGS>
</d>)";

// UNCOUNTED fills the first entry without advancing the count, and REFILLED then takes the same
// place. Id 0x21 must be found and 0x20 must not, so the packed id has to be overwritten along
// with the entry. The tags 0x30 and 0x31 repeat this for the other list.
const std::string kRefilledEntries = R"(<d><KEY_LIST>
  <KEY name="UNCOUNTED" id="0x20"><VALUE id="0x1" name="LOST"/><GRAPH_KEY/></KEY>
  <KEY name="REFILLED" id="0x21"><VALUE id="0x1" name="FOUND"/></KEY>
</KEY_LIST>
<MODULE_TAGS><TAG id="0x30" name="UNCOUNTED_TAG"><CAL_KEY/></TAG>
  <TAG id="0x31" name="REFILLED_TAG"/></MODULE_TAGS>
</d>)";

// In the case with 140 entries the period of 200 gives each entry an id of its own, so no entry
// can stand in for another. In the first reparse case the ids of the second document, offsets 3 to
// 6, also occur in the first but at other positions, so packed ids left over from it would lead to
// the wrong entry.
INSTANTIATE_TEST_SUITE_P(
    Cases, PackedIds,
    ::testing::Values(
        PackedIdCase{"every_id_once", {repeating_dictionary(128, 128, 128, 0)}},
        PackedIdCase{"ids_repeating_first_knowing_entry_wins",
                     {repeating_dictionary(128, 128, 5, 0)}},
        PackedIdCase{"one_id_for_every_entry", {repeating_dictionary(128, 128, 1, 0)}},
        PackedIdCase{"few_entries", {repeating_dictionary(3, 2, 2, 0)}},
        PackedIdCase{"entries_past_the_last_are_passed_over",
                     {repeating_dictionary(140, 140, 200, 0)}},
        PackedIdCase{"after_a_reparse_with_other_ids",
                     {repeating_dictionary(128, 128, 7, 0), repeating_dictionary(60, 30, 4, 3)}},
        PackedIdCase{"after_a_reparse_with_fewer_entries",
                     {repeating_dictionary(128, 128, 128, 0), repeating_dictionary(2, 1, 2, 0)}},
        PackedIdCase{"after_a_failed_parse", {repeating_dictionary(50, 50, 9, 0), "<d><KEY_LIST>",
                                              repeating_dictionary(20, 20, 3, 1)}},
        PackedIdCase{"uncounted_entries", {kUncountedEntries}},
        PackedIdCase{"refilled_entries", {kRefilledEntries}}),
    [](const auto &info) { return std::string(info.param.label); });

// ---- mod2str ------------------------------------------------------------------

const std::string kTagLinePrefix = "graph_open:" + std::string(24, ' ') + "tag ";

// SHADOWED has the same id as the endpoint tag but comes later, so it does not print. Tag id 0 is
// an ordinary id and must not be taken for an empty entry. The last two calls find nothing and add
// no line.
TEST_F(Lookups, ModuleTagPrintsTheFirstEntryWithItsId) {
    mod2str(0xC0000004);
    mod2str(0);
    mod2str(0xA1000000);  // a key, not a tag
    mod2str(0xC0000005);
    EXPECT_THAT(log_.lines(),
                ElementsAre(LogLine{3, kKvTag, kTagLinePrefix + "DEVICE_HW_ENDPOINT_RX"},
                            LogLine{3, kKvTag, kTagLinePrefix + "ZERO_TAG"}));
}

// Includes 0xA1000000 with value 1, a pair gkv2str would name, so the silence does not come from
// unknown ids.
TEST_F(Lookups, CalibrationLookupWritesNothing) {
    for (uint32_t key : {0u, 0xA1000000u, 0xffffffffu}) {
        for (uint32_t value : {0u, 1u, 2u, 0xffffffffu}) ckv2str(key, value);
    }
    EXPECT_THAT(log_.lines(), IsEmpty());
}

// ---- kv_dump --------------------------------------------------------------------

// One line of kv_dump and the pairs that follow it, as groups of the sets
// dumped in turn; within a group the order is the set's own.
struct DumpBlock {
    std::string line;
    // A str_parms set is a hash map, so the order of its pairs is not fixed and each group is
    // compared as a multiset, which still notices a repeated pair. The order of the groups
    // themselves is checked.
    std::vector<std::multiset<std::string>> groups;
};

// The newline is part of the logged text, as libcutils writes it.
std::string pair_line(const std::string &key, const std::string &value) {
    return "key: '" + key + "' value: '" + value + "'\n";
}

// Splits what kv_dump logged into its own lines, each with the set lines that
// follow it until the next of its lines, and checks them against `expected`.
void expect_dump(const std::vector<LogLine> &lines, const std::vector<DumpBlock> &expected) {
    // Each block is one line of kv_dump's own with the pair texts logged after it, in log order.
    std::vector<std::pair<std::string, std::vector<std::string>>> blocks;
    for (const LogLine &line : lines) {
        if (line.tag == kKvTag) {
            EXPECT_EQ(line.priority, 3) << line.text;
            blocks.push_back({line.text, {}});
        } else {
            // The ASSERT macros return from the enclosing function, which must therefore return
            // void; they end this helper and not the calling test.
            ASSERT_EQ(line.tag, kSetTag) << line.text;
            EXPECT_EQ(line.priority, 4) << line.text;  // libcutils logs the pairs as info
            ASSERT_FALSE(blocks.empty()) << "a pair before the first line: " << line.text;
            blocks.back().second.push_back(line.text);
        }
    }
    // Must be fatal, since the loop below indexes both vectors with the same counter.
    ASSERT_EQ(blocks.size(), expected.size());
    for (size_t i = 0; i < blocks.size(); ++i) {
        EXPECT_EQ(blocks[i].first, expected[i].line);
        const std::vector<std::string> &pairs = blocks[i].second;
        size_t next = 0;
        // For the last key of kDictionary the groups hold 1, 1 and 2 pairs, so `next` moves from 0
        // to 1, 2 and 4, and four pairs must have been logged.
        for (const std::multiset<std::string> &group : expected[i].groups) {
            // Stops before the iterators below could run past the end of `pairs`.
            ASSERT_LE(next + group.size(), pairs.size()) << expected[i].line;
            const std::multiset<std::string> actual(pairs.begin() + next,
                                                    pairs.begin() + next + group.size());
            EXPECT_EQ(actual, group) << expected[i].line;
            next += group.size();
        }
        // Pairs left over would belong to a set nobody expected.
        EXPECT_EQ(next, pairs.size()) << "more pairs after " << expected[i].line;
    }
}

TEST_F(Lookups, DumpWritesEveryEntryWithItsPairsInOrder) {
    kv_dump();
    expect_dump(
        log_.lines(),
        {
            {"kv_dump: key_idx = 4, tag_idx = 3.", {}},
            {"key_list[0]: STREAMRX, 0xa1000000",
             {{pair_line("0x00000001", "PADDED_ONE"), pair_line("0x1", "PLAIN_ONE"),
               pair_line("0x2", "PLAIN_TWO"), pair_line("0x00000003", "PADDED_THREE"),
               pair_line("0X4", "CAPITAL_PREFIX"), pair_line("5", "NO_PREFIX"),
               pair_line("0x006", "OTHER_ZEROS"), pair_line("0xab", "SMALL_DIGITS"),
               pair_line("0xCD", "CAPITAL_DIGITS"), pair_line("0x12345678", "ALL_EIGHT"),
               pair_line("0x0", "ZERO"), pair_line("0x7", kFortyCharacterName)}}},
            {"key_list[1]: DUP_FIRST, 0xa2000000", {{pair_line("0x1", "FIRST_ONE")}}},
            {"key_list[2]: DUP_SECOND, 0xa2000000",
             {{pair_line("0x1", "SECOND_ONE"), pair_line("0x2", "SECOND_TWO")}}},
            // The GRAPH_KEY and CAL_KEY sets follow the last key, with no
            // line of their own.
            {"key_list[3]: ALL_ONES, 0xffffffff",
             {{pair_line("0xffffffff", "MAX")},
              {pair_line("STREAMRX", "0x1")},
              {pair_line("VOLUME", "0x2"), pair_line("GAIN", "0x3")}}},
            {"kv_dump: mod_tags[0]: DEVICE_HW_ENDPOINT_RX, 0xc0000004",
             {{pair_line("DIRECTION", "0x1")}}},
            {"kv_dump: mod_tags[1]: SHADOWED, 0xc0000004", {}},
            {"kv_dump: mod_tags[2]: ZERO_TAG, 0x00000000", {}},
        });
}

// CAL_KEY comes first in this document, yet the graph pair must be dumped first: the order is that
// of kv_dump and not of the file. With no keys, both sets follow the header line directly. The
// second parse, of an empty root, shows that they do not carry over into the next record.
TEST_F(Lookups, DumpOfADictionaryWithoutEntriesStillDumpsTheSectionSets) {
    ASSERT_EQ(parse(R"(<d><CAL_KEY><KEY name="c" value="2"/></CAL_KEY>)"
                    R"(<GRAPH_KEY><KEY name="g" value="1"/></GRAPH_KEY></d>)"),
              0);
    log_.clear();
    kv_dump();
    expect_dump(log_.lines(), {{"kv_dump: key_idx = 0, tag_idx = 0.",
                                {{pair_line("g", "1")}, {pair_line("c", "2")}}}});

    ASSERT_EQ(parse("<d/>"), 0);
    log_.clear();
    kv_dump();
    expect_dump(log_.lines(), {{"kv_dump: key_idx = 0, tag_idx = 0.", {}}});
}

// ---- No complete record -----------------------------------------------------

struct SilenceCase {
    const char *label;
    // Gets only the temporary directory, as the cases are built outside any fixture object. It
    // returns void so that the ASSERT macros can be used inside.
    std::function<void(TempDir &)> arrange;  // brings the library into the state
};

void PrintTo(const SilenceCase &c, std::ostream *os) { *os << c.label; }

class WithoutACompleteRecord : public DictionaryTest,
                               public ::testing::WithParamInterface<SilenceCase> {};

TEST_P(WithoutACompleteRecord, EveryLookupIsSilent) {
    GetParam().arrange(dir_);
    // Drops whatever the parses in `arrange` logged, which is not lookup output.
    log_.clear();
    call_every_lookup();
    EXPECT_THAT(log_.lines(), IsEmpty());
}

// Takes the directory as an argument so that the case lambdas, which have no fixture, can use it
// too.
int32_t parse_file(TempDir &dir, const std::string &document) {
    dir.write("dictionary.xml", document);
    return parse_kv_xml();
}

INSTANTIATE_TEST_SUITE_P(
    States, WithoutACompleteRecord,
    ::testing::Values(
        SilenceCase{"before_any_parse",
                    [](TempDir &) {
                        // Library state is process-wide: ctest runs each case alone.
                        ASSERT_EQ(current_record(), nullptr) << "run this case in its own process";
                    }},
        SilenceCase{"after_a_parse_that_failed_in_the_document",
                    [](TempDir &dir) {
                        // A good parse comes first, so the silence afterwards also shows that the
                        // earlier dictionary no longer answers.
                        ASSERT_EQ(parse_file(dir, kDictionary), 0);
                        // The extra element follows a finished root element, so the error comes
                        // after all the entries have been read; a record full of entries is still
                        // not a complete one. -22 is -EINVAL.
                        ASSERT_EQ(parse_file(dir, kDictionary + "<junk/>"), -22);
                    }},
        SilenceCase{"after_a_read_error",
                    [](TempDir &dir) {
                        ASSERT_EQ(parse_file(dir, kDictionary), 0);
                        use_files(dir.file("config.xml"), kReadErrorFile);
                        // A read error silences the lookups despite the good parse before it,
                        // whereas a file that cannot be found leaves the earlier dictionary in
                        // use.
                        ASSERT_EQ(parse_kv_xml(), -EIO);
                    }},
        SilenceCase{"after_a_missing_file_with_no_earlier_record",
                    [](TempDir &dir) {
                        // Depends on no dictionary having been parsed earlier in the process,
                        // because a record from before would go on answering after -19.
                        use_files(dir.file("config.xml"), dir.file("absent.xml"));
                        ASSERT_EQ(parse_kv_xml(), -19);
                    }}),
    [](const auto &info) { return std::string(info.param.label); });

// Counterpart of the silent case with no earlier record: SetUp has loaded kDictionary, and a parse
// that finds no file leaves that record in place.
TEST_F(Lookups, EarlierDictionaryAnswersAfterAMissingFile) {
    use_files(dir_.file("config.xml"), dir_.file("absent.xml"));
    ASSERT_EQ(parse_kv_xml(), -19);
    log_.clear();
    gkv2str(0xA1000000, 2);
    mod2str(0);
    EXPECT_THAT(log_.texts(kKvTag),
                ElementsAre(named("STREAMRX", "PLAIN_TWO"), kTagLinePrefix + "ZERO_TAG"));
}

TEST_F(Lookups, SilentWhileANewRecordIsBeingFilled) {
    // Kept to show that the parse publishes a different record and does not fill this one again.
    kv_data *earlier = current_record();
    // Two full pieces: once the second is read, the first has been parsed.
    const std::string head =
        R"(<d><KEY_LIST><KEY name="NEW" id="0xA1000000"><VALUE id="0x1" name="NEW_ONE"/>)"
        R"(</KEY></KEY_LIST><!--)";
    // Dots inside an XML comment stretch the text to exactly 2048 bytes, two reads of 1024. The
    // key ends well within the first piece, and the closing "--></d>" is left for a third read, so
    // the document is still unfinished at the hold.
    dir_.write("dictionary.xml", head + std::string(2048 - head.size(), '.') + "--></d>");
    log_.clear();
    // The reader stops in its log call for the second piece.
    log_.hold_at(kKvTag, "parse_kv_xml: bytes read = 1024", 2);

    // Starts at a value that is not success, so the check after the join fails if the thread did
    // not store a result. It is read only after join(), which makes the access free of a data
    // race.
    int32_t status = 1;
    std::thread reader([&] { status = parse_kv_xml(); });
    if (log_.wait_until_held()) {
        kv_data *filling = current_record();
        // Checks in this stretch must not be fatal: an early return would destroy a thread that is
        // still joinable, and that ends the process through std::terminate.
        EXPECT_NE(filling, nullptr);
        EXPECT_NE(filling, earlier);
        if (filling != nullptr) {
            // The entries are already visible through `data`, and this zero is what must keep the
            // lookups from using them.
            EXPECT_EQ(loaded_of(filling), 0u);
            EXPECT_EQ(filling->key_idx, 1);  // it holds a key already
        }
        // The lookups log on this thread, which the hold does not stop.
        const size_t before = log_.lines().size();
        call_every_lookup();
        gkv2str(0xA1000000, 1);
        EXPECT_EQ(log_.lines().size(), before);
    } else {
        ADD_FAILURE() << "the reader never read the second piece";
    }
    // Has to come before join(), or the reader would stay in its log call and the join would wait
    // for ever.
    log_.release();
    reader.join();
    EXPECT_EQ(status, 0);
    log_.clear();
    // The same call that was silent during the hold now answers, with the name from the new
    // document.
    gkv2str(0xA1000000, 1);
    EXPECT_THAT(log_.texts(kKvTag), ElementsAre(named("NEW", "NEW_ONE")));
}


// ---- data pointed at another record -------------------------------------------

namespace other_record {

// One dictionary, as a file and as the record a client would build for it.
const std::string kDocument = R"(<d>
  <KEY_LIST>
    <KEY name="CLIENT_KEY" id="0xA1000000"><VALUE id="0x00000001" name="CLIENT_ONE"/></KEY>
    <KEY name="CLIENT_DUP" id="0xA1000000"><VALUE id="0x2" name="CLIENT_TWO"/></KEY>
  </KEY_LIST>
  <GRAPH_KEY><KEY name="CLIENT_KEY" value="0x1"/></GRAPH_KEY>
  <CAL_KEY><KEY name="CAL" value="0x3"/></CAL_KEY>
  <MODULE_TAGS><TAG id="0xC0000009" name="CLIENT_TAG"><KEY name="DIRECTION" value="0x2"/></TAG>
  </MODULE_TAGS>
</d>)";

// Each call makes a new set and hands it to the caller, who stores it in a record.
str_parms *set_of(std::initializer_list<std::pair<const char *, const char *>> pairs) {
    str_parms *set = str_parms_create();
    for (const auto &[key, value] : pairs) str_parms_add_str(set, key, value);
    return set;
}

// snprintf cuts a name that is too long and still terminates it.
void fill_entry(kv_entry &entry, const char *name, uint32_t id, str_parms *set) {
    snprintf(entry.name, sizeof entry.name, "%s", name);
    entry.id = id;
    entry.parms = set;
}

// A record built by the client, in memory of its own. The 4 KiB before it
// hold no id of the dictionary: a lookup that took ids from anywhere but the
// record's own entries would name nothing. The sets are the process's for
// good, as the library's are.
struct ClientRecord {
    // Declared ahead of `record` so that it lies at the lower addresses; 1024 words of 4 bytes
    // make up the 4 KiB.
    uint32_t before[1024];
    kv_data record;
};

kv_data *client_built_record() {
    static ClientRecord *client = new ClientRecord{};
    std::fill(std::begin(client->before), std::end(client->before), 0x5A5A5A5Au);
    kv_data &record = client->record;
    fill_entry(record.key_list[0], "CLIENT_KEY", 0xA1000000, set_of({{"0x00000001", "CLIENT_ONE"}}));
    fill_entry(record.key_list[1], "CLIENT_DUP", 0xA1000000, set_of({{"0x2", "CLIENT_TWO"}}));
    record.key_idx = 2;
    record.graph_key_parms = set_of({{"CLIENT_KEY", "0x1"}});
    record.cal_key_parms = set_of({{"CAL", "0x3"}});
    fill_entry(record.mod_tags[0], "CLIENT_TAG", 0xC0000009, set_of({{"DIRECTION", "0x2"}}));
    record.tag_idx = 1;
    AtomicRef<uint32_t>(record.loaded).store(1, std::memory_order_release);
    return &record;
}

struct TargetCase {
    const char *label;
    // Brings the library into the state and returns the record for `data`.
    std::function<kv_data *(TempDir &)> target;
};

void PrintTo(const TargetCase &c, std::ostream *os) { *os << c.label; }

// Points `data` at a record for the life of the object, then back.
class DataPointedAt {
  public:
    // saved_ is initialised before the body runs, so it holds the old pointer and not the new one.
    explicit DataPointedAt(kv_data *record) : saved_(current_record()) { point(record); }
    ~DataPointedAt() { point(saved_); }
    // A copy would restore the pointer a second time, possibly after another record had been put
    // in place.
    DataPointedAt(const DataPointedAt &) = delete;
    DataPointedAt &operator=(const DataPointedAt &) = delete;

  private:
    static void point(kv_data *record) {
        AtomicRef<kv_data *>(data).store(record, std::memory_order_release);
    }
    kv_data *saved_;
};

}  // namespace other_record

// Builds on Lookups so that the library has parsed kDictionary itself and holds ids of its own,
// which must not leak into the answers for another record.
class DataPointedAtAnotherRecord
    : public Lookups,
      public ::testing::WithParamInterface<other_record::TargetCase> {};

// `data` is a writable exported pointer: whatever complete record it points
// at, the four lookups answer from that record's entries alone.
TEST_P(DataPointedAtAnotherRecord, EveryLookupAnswersFromThatRecord) {
    // Runs before `data` is redirected, because a target may parse documents and each successful
    // parse moves the pointer.
    kv_data *target = GetParam().target(dir_);
    ASSERT_NE(target, nullptr);
    // Needs a name: a temporary would restore the old pointer at the end of this statement, before
    // any lookup ran.
    const other_record::DataPointedAt pointed(target);
    log_.clear();

    // Of these seven calls only three may print. Value 3 is unknown to both entries, 0xab and
    // 0xC0000004 exist only in kDictionary, and ckv2str writes nothing.
    gkv2str(0xA1000000, 1);
    gkv2str(0xA1000000, 2);  // known to the second entry with the id only
    gkv2str(0xA1000000, 3);
    gkv2str(0xA1000000, 0xab);  // a value of the library's other dictionary
    mod2str(0xC0000009);
    mod2str(0xC0000004);  // a tag of the library's other dictionary
    ckv2str(0xA1000000, 1);
    EXPECT_THAT(log_.lines(),
                ElementsAre(LogLine{3, kKvTag, named("CLIENT_KEY", "CLIENT_ONE")},
                            LogLine{3, kKvTag, named("CLIENT_DUP", "CLIENT_TWO")},
                            LogLine{3, kKvTag, kTagLinePrefix + "CLIENT_TAG"}));

    log_.clear();
    kv_dump();
    // The graph and calibration pairs come after the last key, here key_list[1], so they are
    // further groups of its block.
    expect_dump(log_.lines(),
                {{"kv_dump: key_idx = 2, tag_idx = 1.", {}},
                 {"key_list[0]: CLIENT_KEY, 0xa1000000", {{pair_line("0x00000001", "CLIENT_ONE")}}},
                 {"key_list[1]: CLIENT_DUP, 0xa1000000",
                  {{pair_line("0x2", "CLIENT_TWO")},
                   {pair_line("CLIENT_KEY", "0x1")},
                   {pair_line("CAL", "0x3")}}},
                 {"kv_dump: mod_tags[0]: CLIENT_TAG, 0xc0000009",
                  {{pair_line("DIRECTION", "0x2")}}}});
}

INSTANTIATE_TEST_SUITE_P(
    Targets, DataPointedAtAnotherRecord,
    ::testing::Values(
        other_record::TargetCase{"a_record_the_client_built",
                                 [](TempDir &) { return other_record::client_built_record(); }},
        other_record::TargetCase{"an_earlier_record_of_the_library",
                                 [](TempDir &dir) -> kv_data * {
                                     // An ASSERT cannot be used in a lambda that returns a
                                     // pointer, so failure is passed on as null and caught by the
                                     // test's check of the target.
                                     if (parse_file(dir, other_record::kDocument) != 0) {
                                         return nullptr;
                                     }
                                     kv_data *earlier = current_record();
                                     // The library's last record is another one.
                                     if (parse_file(dir, kDictionary) != 0) return nullptr;
                                     // The test goes on reading this record after a later parse
                                     // has replaced it, so it relies on the library keeping
                                     // earlier records alive and unchanged.
                                     return earlier;
                                 }}),
    [](const auto &info) { return std::string(info.param.label); });

}  // namespace
}  // namespace morvane::test
