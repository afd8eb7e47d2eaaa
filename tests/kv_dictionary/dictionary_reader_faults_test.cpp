// SPDX-License-Identifier: Apache-2.0
// Fault injection for the dictionary reader. This executable defines the
// libcutils set functions and XML_GetBuffer itself; the library objects it
// links resolve to these definitions, which count the calls, fail the ones a
// test asks for and forward the rest to the real libraries.
#include <cutils/str_parms.h>
#include <dlfcn.h>
#include <expat.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "kv_dictionary/dictionary_fixture.h"
#include "morvane.h"

namespace {

// Looks up the definition that the wrapper of the same name hides. RTLD_NEXT starts the search
// after the object making the call, so it passes over this executable's own function; calling the
// name directly would recurse into the wrapper. Function is a plain function type such as
// str_parms *(), written out by each caller, and the cast is unchecked, so it must match the
// library's declaration.
template <typename Function>
Function *real(const char *name) {
    void *symbol = dlsym(RTLD_NEXT, name);
    // Without a real function to forward to, no result would mean anything, so the whole run stops
    // here.
    if (symbol == nullptr) abort();
    return reinterpret_cast<Function *>(symbol);
}

// The two set totals run for the life of the process and SetUp leaves them alone, so a test takes
// a reading before its parse and compares differences.
std::atomic<int> sets_created{0};
std::atomic<int> sets_destroyed{0};
// Counted here and asserted in TearDown, so a null set fails the test without the wrapper having
// to know which test is running.
std::atomic<int> calls_with_a_null_set{0};
std::atomic<int> failing_create_call{0};  // 1-based; 0: none fails
// Position of the latest call, compared with failing_create_call. The two are reset together,
// otherwise "the third call" would be counted from an earlier test.
std::atomic<int> create_calls{0};
std::atomic<int> failing_buffer_call{0};
std::atomic<int> buffer_calls{0};

}  // namespace

extern "C" {

str_parms *str_parms_create(void) {
    // A function-local static, so the lookup runs once, on the first call.
    static auto *forward = real<str_parms *()>("str_parms_create");
    // The increment comes first, so the first call compares as 1 and a setting of 0 matches
    // nothing. Equality fails that single call: with 3, calls 1, 2 and 4 onwards are forwarded.
    // The failed call leaves sets_created as it was, since there is no set to release later.
    if (++create_calls == failing_create_call.load()) return nullptr;
    str_parms *set = forward();
    if (set != nullptr) ++sets_created;
    return set;
}

void str_parms_destroy(str_parms *set) {
    static auto *forward = real<void(str_parms *)>("str_parms_destroy");
    // Returns before sets_destroyed is touched; counting a null here would upset the balance
    // between sets created and sets destroyed.
    if (set == nullptr) {
        ++calls_with_a_null_set;
        return;
    }
    ++sets_destroyed;
    forward(set);
}

int str_parms_add_str(str_parms *set, const char *key, const char *value) {
    static auto *forward = real<int(str_parms *, const char *, const char *)>("str_parms_add_str");
    if (set == nullptr) {
        ++calls_with_a_null_set;
        return -EINVAL;
    }
    return forward(set, key, value);
}

int str_parms_get_str(str_parms *set, const char *key, char *out, int length) {
    static auto *forward = real<int(str_parms *, const char *, char *, int)>("str_parms_get_str");
    // A null set is answered like a missing key, so the lookup carries on and the mistake surfaces
    // in TearDown.
    if (set == nullptr) {
        ++calls_with_a_null_set;
        return -ENOENT;
    }
    return forward(set, key, out, length);
}

void str_parms_dump(str_parms *set) {
    static auto *forward = real<void(str_parms *)>("str_parms_dump");
    if (set == nullptr) {
        ++calls_with_a_null_set;
        return;
    }
    forward(set);
}

void *XML_GetBuffer(XML_Parser parser, int length) {
    static auto *forward = real<void *(XML_Parser, int)>("XML_GetBuffer");
    // A null result is how expat itself reports that it has no buffer to give, so the reader takes
    // its ordinary failure path.
    if (++buffer_calls == failing_buffer_call.load()) return nullptr;
    return forward(parser, length);
}

}  // extern "C"

namespace morvane::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Sets are created in this order: GRAPH_KEY, CAL_KEY, key a, key b, tag t, tag u.
const std::string kDictionary =
    R"(<d><KEY_LIST><KEY name="a" id="1"><VALUE id="0x1" name="one"/></KEY>)"
    R"(<KEY name="b" id="2"><VALUE id="0x1" name="uno"/></KEY></KEY_LIST>)"
    R"(<GRAPH_KEY><KEY name="g" value="1"/></GRAPH_KEY><CAL_KEY><KEY name="c" value="2"/></CAL_KEY>)"
    R"(<MODULE_TAGS><TAG id="0x5" name="t"><KEY name="p" value="1"/></TAG>)"
    R"(<TAG id="0x6" name="u"/></MODULE_TAGS></d>)";

// Restarts the call counters for each test, so failing call numbers are relative to the test's
// first parse. A test that parses twice and wants to count afresh must zero them itself.
class ReaderFaults : public DictionaryTest {
  protected:
    void SetUp() override {
        DictionaryTest::SetUp();
        failing_create_call = 0;
        failing_buffer_call = 0;
        create_calls = 0;
        buffer_calls = 0;
    }

    void TearDown() override { EXPECT_EQ(calls_with_a_null_set.load(), 0); }
};

struct CreateFailureCase {
    const char *label;
    // Position in the creation order listed above kDictionary: 1 is the GRAPH_KEY set, 3 is key a,
    // 5 is tag t.
    int failing_call;
    // The lines describe() gives for the record that the parse leaves.
    std::vector<std::string> record;
    std::vector<std::string> lookup_lines;  // of gkv2str(1, 1), gkv2str(2, 1), mod2str(5), mod2str(6)
};

void PrintTo(const CreateFailureCase &c, std::ostream *os) { *os << c.label; }

class SetCreationFailures : public ReaderFaults,
                            public ::testing::WithParamInterface<CreateFailureCase> {};

// A set that can't be created costs its own entry or section, not the parse, which still returns
// 0. An entry that was passed over gives no lookup line: with call 3 failing, gkv2str(1, 1) prints
// nothing and the four lookups leave three lines.
TEST_P(SetCreationFailures, LeaveNoEntryWithoutASetAndNoNullSetToAnyCall) {
    const CreateFailureCase &c = GetParam();
    failing_create_call = c.failing_call;
    ASSERT_EQ(parse(kDictionary), 0);
    EXPECT_EQ(describe(*current_record()), c.record);

    // Drops the parse's own lines, which carry the same tag as the lookups'.
    log_.clear();
    gkv2str(1, 1);
    gkv2str(2, 1);
    mod2str(5);
    mod2str(6);
    EXPECT_THAT(log_.texts(kKvTag), ElementsAreArray(c.lookup_lines));
    kv_dump();  // hands every set it has to str_parms_dump; TearDown checks none was null
}

const std::string kTagLine = "graph_open:                        tag ";

// Failing call 1 or 2 loses a section's set and leaves both counts at 2. Failing call 5 loses tag
// t, so tag_idx drops to 1 and u moves into slot 0.
INSTANTIATE_TEST_SUITE_P(
    Calls, SetCreationFailures,
    ::testing::Values(
        CreateFailureCase{"graph_key_set",
                          1,
                          {"key_idx=2 tag_idx=2", "key[0] a 0x1 {0x1=one}", "key[1] b 0x2 {0x1=uno}",
                           "graph (no set)", "cal {c=2}", "tag[0] t 0x5 {p=1}", "tag[1] u 0x6 {}"},
                          {"metadata_print:    key[a] value[one]",
                           "metadata_print:    key[b] value[uno]", kTagLine + "t", kTagLine + "u"}},
        CreateFailureCase{"cal_key_set",
                          2,
                          {"key_idx=2 tag_idx=2", "key[0] a 0x1 {0x1=one}", "key[1] b 0x2 {0x1=uno}",
                           "graph {g=1}", "cal (no set)", "tag[0] t 0x5 {p=1}", "tag[1] u 0x6 {}"},
                          {"metadata_print:    key[a] value[one]",
                           "metadata_print:    key[b] value[uno]", kTagLine + "t", kTagLine + "u"}},
        // The key is passed over with its values; the next key takes its place.
        CreateFailureCase{"first_key_set",
                          3,
                          {"key_idx=1 tag_idx=2", "key[0] b 0x2 {0x1=uno}", "graph {g=1}",
                           "cal {c=2}", "tag[0] t 0x5 {p=1}", "tag[1] u 0x6 {}"},
                          {"metadata_print:    key[b] value[uno]", kTagLine + "t", kTagLine + "u"}},
        CreateFailureCase{"first_tag_set",
                          5,
                          {"key_idx=2 tag_idx=1", "key[0] a 0x1 {0x1=one}", "key[1] b 0x2 {0x1=uno}",
                           "graph {g=1}", "cal {c=2}", "tag[0] u 0x6 {}"},
                          {"metadata_print:    key[a] value[one]",
                           "metadata_print:    key[b] value[uno]", kTagLine + "u"}}),
    [](const auto &info) { return std::string(info.param.label); });

TEST_F(ReaderFaults, NoBufferFromTheParserFailsWithNoMemory) {
    // The document fits in the first piece, as the "bytes read" line below confirms, so all six
    // sets exist when the second request fails. Each must be released and no record left behind.
    failing_buffer_call = 2;  // after the first piece has been parsed
    const int created_before = sets_created;
    const int destroyed_before = sets_destroyed;
    EXPECT_EQ(parse(kDictionary), -ENOMEM);
    EXPECT_EQ(current_record(), nullptr);
    const std::vector<std::string> lines = texts();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[1], "parse_kv_xml: bytes read = " + std::to_string(kDictionary.size()));
    EXPECT_EQ(lines.back(), "parse_kv_xml: XML_GetBuffer failed");
    EXPECT_EQ(sets_created - created_before, 6);
    EXPECT_EQ(sets_destroyed - destroyed_before, 6);

    // The counter stands at 2 by now; without this reset the next request would be number 3 and a
    // setting of 1 would not match.
    buffer_calls = 0;
    failing_buffer_call = 1;
    EXPECT_EQ(parse(kDictionary), -ENOMEM);
    EXPECT_THAT(texts(), ElementsAre("parse_kv_xml:  E", "parse_kv_xml: XML_GetBuffer failed"));
    EXPECT_EQ(current_record(), nullptr);
}

struct ReleaseCase {
    const char *label;
    std::string document;  // empty: the dictionary path gives a read error
    int32_t status;
    // Sets destroyed during the parse: for a failed one, as many as it had created by then. An
    // error inside key a comes after GRAPH_KEY, CAL_KEY and a, hence 3; a read error leaves just
    // the two section sets, hence 2.
    int sets_released;
};

void PrintTo(const ReleaseCase &c, std::ostream *os) { *os << c.label; }

class SetsOfAParse : public ReaderFaults, public ::testing::WithParamInterface<ReleaseCase> {};

TEST_P(SetsOfAParse, AreReleasedExactlyWhenItFails) {
    const ReleaseCase &c = GetParam();
    int32_t status;
    const int created_before = sets_created;
    const int destroyed_before = sets_destroyed;
    if (c.document.empty()) {
        // Replaces the dictionary path chosen in SetUp. parse() is bypassed because it would write
        // a document that this case doesn't read.
        use_files(dir_.file("config.xml"), kReadErrorFile);
        status = parse_kv_xml();
    } else {
        status = parse(c.document);
    }
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(sets_destroyed - destroyed_before, c.sets_released);
    // A successful parse is left out because its sets stay alive in the record: six created, none
    // destroyed.
    if (c.status != 0) {
        EXPECT_EQ(sets_destroyed - destroyed_before, sets_created - created_before);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SetsOfAParse,
    ::testing::Values(
        ReleaseCase{"success_keeps_every_set", kDictionary, 0, 0},
        ReleaseCase{"document_error_after_every_entry", kDictionary + "<junk/>", -EINVAL, 6},
        ReleaseCase{"document_error_inside_a_key",
                    R"(<d><KEY_LIST><KEY name="a" id="1"><VALUE id="0x1" name="one"/>)", -EINVAL,
                    3},
        // Also the set of an entry filled but never counted.
        ReleaseCase{"uncounted_entry", R"(<d><KEY_LIST><KEY name="a" id="1"><CAL_KEY/></KEY>)",
                    -EINVAL, 3},
        ReleaseCase{"read_error", "", -EIO, 2}),
    [](const auto &info) { return std::string(info.param.label); });

// The CAL_KEY nested in "lost" keeps that key from being counted, though its set already exists.
// "kept" then fills the same slot 0, and the old set must be destroyed before its pointer is
// overwritten, or it would leak. That is the one release expected.
TEST_F(ReaderFaults, RefilledEntryReleasesTheSetOfItsUncountedKey) {
    const int destroyed_before = sets_destroyed;
    ASSERT_EQ(parse(R"(<d><KEY_LIST><KEY name="lost" id="1"><CAL_KEY/></KEY></KEY_LIST>)"
                    R"(<KEY_LIST><KEY name="kept" id="2"/></KEY_LIST></d>)"),
              0);
    EXPECT_EQ(sets_destroyed - destroyed_before, 1);
    EXPECT_THAT(describe(*current_record()),
                ElementsAre("key_idx=1 tag_idx=0", "key[0] kept 0x2 {}", "graph {}", "cal {}"));
}

}  // namespace
}  // namespace morvane::test
