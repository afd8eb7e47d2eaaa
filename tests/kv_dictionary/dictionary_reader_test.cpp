// SPDX-License-Identifier: Apache-2.0
#include "kv_dictionary/dictionary_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "kv_dictionary/dictionary_fixture.h"
#include "morvane.h"
#include "support/hostile_xml.h"

namespace morvane::test {
namespace {

// The section in force between parses.
KvSection section_now() {
    // kv_section is shared with the parser, so it is read under record_lock. The return value is
    // copied out before the lock's destructor runs.
    MutexLock parse(record_lock);
    return kv_section;
}

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::SizeIs;
using ::testing::StartsWith;

// Has every section once, and one id without the 0x prefix. It must stay within 1024 bytes: the
// tests that compare its log expect a single piece line carrying the whole size, and kSecondRoot
// adds four more bytes to it. The KEY inside PLATFORM is there to show that it reaches no set.
const std::string kDictionary = R"(<?xml version="1.0" encoding="UTF-8"?>
<!-- the device's graph -->
<dictionary>
  <KEY_LIST>
    <KEY name="STREAMRX" id="0xA1000000">
      <VALUE id="0x1" name="PCM_DEEP_BUFFER"/>
      <VALUE id="0x00000002" name="PCM_LOW_LATENCY"/>
    </KEY>
    <KEY name="DEVICERX" id="A2000000"/>
  </KEY_LIST>
  <GRAPH_KEY><KEY name="STREAMRX" value="0x1"/></GRAPH_KEY>
  <CAL_KEY><KEY name="VOLUME" value="0x2"/></CAL_KEY>
  <MODULE_TAGS>
    <TAG id="0xC0000004" name="DEVICE_HW_ENDPOINT_RX">
      <KEY name="DIRECTION" value="0x1"/>
      <VALUE name="PORT" value="0x2"/>
    </TAG>
    <TAG id="0xC0000005" name="STREAM_INPUT"/>
  </MODULE_TAGS>
  <PLATFORMS><PLATFORM name="board"><KEY name="ignored" id="9"/></PLATFORM></PLATFORMS>
</dictionary>
)";

// What describe() gives for kDictionary. Ids are numbers, so A2000000 comes out as 0xa2000000, but
// the keys of a set stay text: 0x00000002 and 0x1 keep their spelling, and they are listed in that
// order although the document has them the other way round.
const std::vector<std::string> kDictionaryRecord = {
    "key_idx=2 tag_idx=2",
    "key[0] STREAMRX 0xa1000000 {0x00000002=PCM_LOW_LATENCY,0x1=PCM_DEEP_BUFFER}",
    "key[1] DEVICERX 0xa2000000 {}",
    "graph {STREAMRX=0x1}",
    "cal {VOLUME=0x2}",
    "tag[0] DEVICE_HW_ENDPOINT_RX 0xc0000004 {DIRECTION=0x1,PORT=0x2}",
    "tag[1] STREAM_INPUT 0xc0000005 {}",
};

// The reader's line for one piece. A count of 0 stands for the empty read that ends the file.
std::string bytes_read(size_t count) {
    return "parse_kv_xml: bytes read = " + std::to_string(count);
}

// Keeps the lines about elements in their order and drops the entry, piece and error lines, so
// that cases about content need not know how the document was cut into pieces.
std::vector<std::string> element_lines(const std::vector<std::string> &texts) {
    std::vector<std::string> lines;
    for (const std::string &text : texts) {
        // rfind with start position 0 can match only at the beginning, which makes this a prefix
        // test.
        if (text.rfind("start_tag:", 0) == 0) lines.push_back(text);
    }
    return lines;
}

using DictionaryReader = DictionaryTest;

// Compares the whole log, priority and tag included, so an extra line fails too. Only the two keys
// of KEY_LIST have element lines; the pairs of the other sections and the tags are read without
// one.
TEST_F(DictionaryReader, ReadsEverySectionIntoACompleteRecord) {
    ASSERT_EQ(parse(kDictionary), 0);
    kv_data *record = current_record();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(loaded_of(record), 1u);
    EXPECT_EQ(describe(*record), kDictionaryRecord);

    const std::vector<LogLine> expected = {
        {3, kKvTag, "parse_kv_xml:  E"},
        // A piece's line comes before the parser reads the elements in it.
        {3, kKvTag, bytes_read(kDictionary.size())},
        {3, kKvTag, "start_tag: KEY_LIST parsing [KEY] name STREAMRX - id 0xA1000000"},
        {3, kKvTag, "start_tag: KEY_LIST parsing [KEY] name DEVICERX - id A2000000"},
        {3, kKvTag, bytes_read(0)},
    };
    EXPECT_THAT(log_.lines(), ElementsAreArray(expected));
}

// ---- Pieces ---------------------------------------------------------------

// A well-formed document of exactly `size` bytes (size >= 4).
std::string document_of_size(size_t size) {
    // One '<', size - 3 letters and "/>" add up to size: 4 gives "<a/>". A smaller size would
    // leave no letter for the name.
    if (size < 14) return "<" + std::string(size - 3, 'a') + "/>";
    // The text around the dots is 7 + 7 = 14 bytes, so 14 gives an empty comment and 1024 gives
    // 1010 dots. The filler must not be hyphens, since XML forbids "--" inside a comment.
    return "<r><!--" + std::string(size - 14, '.') + "--></r>";
}

// The parameter is the size of the document in bytes.
class PieceLines : public DictionaryReader, public ::testing::WithParamInterface<size_t> {};

// The documents hold no section elements, so apart from the entry line the log consists of piece
// lines alone.
TEST_P(PieceLines, OneLinePerPieceAndOneForTheEnd) {
    const size_t size = GetParam();
    const std::string document = document_of_size(size);
    ASSERT_EQ(document.size(), size);
    ASSERT_EQ(parse(document), 0);

    std::vector<std::string> expected = {"parse_kv_xml:  E"};
    // A size of 1025 gives pieces of 1024 and 1 bytes, and 9000 gives eight full ones and one of
    // 808. At exactly 1024 there is one piece, with no short one after it.
    for (size_t done = 0; done < size; done += 1024) {
        // The loop condition keeps size - done above zero, so the unsigned subtraction cannot
        // wrap. The template argument is needed because 1024 is an int and the difference a
        // size_t.
        expected.push_back(bytes_read(std::min<size_t>(1024, size - done)));
    }
    // Expected even when the last piece was short: the end is reported by a separate empty read.
    expected.push_back(bytes_read(0));
    EXPECT_THAT(texts(), ElementsAreArray(expected));
}

// Sizes around a piece and around the 4096-byte blocks the file is read in:
// the pieces do not depend on the blocks.
INSTANTIATE_TEST_SUITE_P(Sizes, PieceLines, ::testing::Values(4, 1023, 1024, 1025, 3072, 4095, 4096,
                                                               4097, 5000, 9000));

// ---- What the document puts into the record -------------------------------

struct DocumentCase {
    // Becomes part of the test's name through the lambda at the end of the table, so it must be
    // unique and hold only letters, digits and underscores.
    const char *label;
    std::string body;                        // inside a root element
    std::vector<std::string> record;         // describe() of the complete record
    std::vector<std::string> element_lines;  // the reader's "start_tag:" lines
};

// googletest finds this by argument-dependent lookup and prints the label in failure messages
// instead of the bytes of the struct.
void PrintTo(const DocumentCase &c, std::ostream *os) { *os << c.label; }

class Documents : public DictionaryReader, public ::testing::WithParamInterface<DocumentCase> {};

// The body is wrapped in one root element because a case may hold several sections side by side,
// and XML allows a single root. The root's own name is not a section, so it leaves the section
// alone.
TEST_P(Documents, FillTheRecordByTheSections) {
    const DocumentCase &c = GetParam();
    ASSERT_EQ(parse("<d>" + c.body + "</d>"), 0);
    ASSERT_NE(current_record(), nullptr);
    EXPECT_EQ(describe(*current_record()), c.record);
    EXPECT_THAT(element_lines(texts()), ElementsAreArray(c.element_lines));
}

// The first line of describe() when no entry was counted. It can still be followed by a key marked
// "uncounted", which was filled but whose end did not advance the index.
const char kEmptySets[] = "key_idx=0 tag_idx=0";

// The cases assume that no section is in force when a document starts; otherwise the KEY that
// opens the second case would be stored. In the case of a key inside a key, the inner KEY is
// logged but gets no slot, so its pair 0x2=b joins the outer set and the next key becomes key[1].
// With no attributes at all the log line keeps only its fixed blanks, hence three spaces before
// the dash and two after it.
INSTANTIATE_TEST_SUITE_P(
    Cases, Documents,
    ::testing::Values(
        DocumentCase{"names_compare_exactly_and_in_case",
                     R"(<key_list><KEY n="a" id="1"/></key_list>)"
                     R"(<KEY_LISTS><KEY n="b" id="2"/></KEY_LISTS>)"
                     R"(<KEY_LIST><Key n="c" id="3"/><KEYS n="d" id="4"/><KEY n="e" id="5"/>)"
                     R"(<VALUES id="0x1" n="v"/></KEY_LIST>)",
                     {"key_idx=1 tag_idx=0", "key[0] e 0x5 {}", "graph {}", "cal {}"},
                     {"start_tag: KEY_LIST parsing [KEY] n e - id 5"}},
        DocumentCase{"entry_elements_outside_their_sections_do_nothing",
                     R"(<KEY n="a" id="1"/><VALUE id="0x1" n="v"/><TAG id="1" n="t"/>)"
                     R"(<GRAPH_KEY><TAG id="2" n="t2"/><VALUE id="x" n="y"/></GRAPH_KEY>)"
                     R"(<KEY_LIST><TAG id="3" n="t3"/></KEY_LIST>)"
                     R"(<PLATFORMS><KEY n="p" id="1"/><PLATFORM><KEY n="q" id="1"/>)"
                     R"(<TAG id="4" n="t4"/></PLATFORM></PLATFORMS>)",
                     {kEmptySets, "graph {}", "cal {}"},
                     {}},
        DocumentCase{"attributes_count_by_position_only",
                     R"(<KEY_LIST><KEY id="N1" name="0x10"/><KEY a="N2" b="0x11" c="0x99"/>)"
                     R"(</KEY_LIST><MODULE_TAGS><TAG name="0x7" id="T1" third="x"/></MODULE_TAGS>)",
                     {"key_idx=2 tag_idx=1", "key[0] N1 0x10 {}", "key[1] N2 0x11 {}",
                      "graph {}", "cal {}", "tag[0] T1 0x7 {}"},
                     {"start_tag: KEY_LIST parsing [KEY] id N1 - name 0x10",
                      "start_tag: KEY_LIST parsing [KEY] a N2 - b 0x11"}},
        DocumentCase{"section_pairs_change_no_count",
                     R"(<GRAPH_KEY><KEY name="g1" value="1"/><KEY name="g2" value="2"/>)"
                     R"(</GRAPH_KEY><CAL_KEY><KEY a="c1" b="3"/></CAL_KEY>)",
                     {kEmptySets, "graph {g1=1,g2=2}", "cal {c1=3}"},
                     {}},
        DocumentCase{"key_and_value_inside_a_tag_join_its_set",
                     R"(<MODULE_TAGS><TAG id="0xC1" name="first"><KEY name="k" value="1"/>)"
                     R"(<VALUE name="v" value="2"/></TAG><TAG id="0xC2" name="second">)"
                     R"(<VALUE name="w" value="3"/></TAG></MODULE_TAGS>)",
                     {"key_idx=0 tag_idx=2", "graph {}", "cal {}", "tag[0] first 0xc1 {k=1,v=2}",
                      "tag[1] second 0xc2 {w=3}"},
                     {}},
        // A section element inside an entry ends the section: the entry is
        // filled but never counted, and the next KEY fills it again (its
        // first set is released; the leak checker of the sanitizer build
        // sees to that).
        DocumentCase{"key_ending_outside_key_list_is_filled_again",
                     R"(<KEY_LIST><KEY name="lost" id="1"><VALUE id="0x1" name="v"/>)"
                     R"(<GRAPH_KEY><KEY name="g" value="1"/></GRAPH_KEY>)"
                     R"(<VALUE id="0x2" name="w"/></KEY></KEY_LIST>)"
                     R"(<KEY_LIST><KEY name="kept" id="2"/></KEY_LIST>)",
                     {"key_idx=1 tag_idx=0", "key[0] kept 0x2 {}", "graph {g=1}", "cal {}"},
                     {"start_tag: KEY_LIST parsing [KEY] name lost - id 1",
                      "start_tag: KEY_LIST parsing [KEY] name kept - id 2"}},
        DocumentCase{"key_ending_outside_key_list_stays_uncounted",
                     R"(<KEY_LIST><KEY name="lost" id="1"><VALUE id="0x1" name="v"/>)"
                     R"(<CAL_KEY/></KEY></KEY_LIST>)",
                     {kEmptySets, "key[0] uncounted lost 0x1 {0x1=v}", "graph {}", "cal {}"},
                     {"start_tag: KEY_LIST parsing [KEY] name lost - id 1"}},
        // Entries without a set: pairs go only to the entry being read.
        DocumentCase{"value_outside_every_key_is_dropped",
                     R"(<KEY_LIST><VALUE id="0x1" name="early"/><KEY name="k" id="1"/>)"
                     R"(<VALUE id="0x2" name="between"/></KEY_LIST>)",
                     {"key_idx=1 tag_idx=0", "key[0] k 0x1 {}", "graph {}", "cal {}"},
                     {"start_tag: KEY_LIST parsing [KEY] name k - id 1"}},
        DocumentCase{"pairs_outside_every_tag_are_dropped",
                     R"(<MODULE_TAGS><KEY name="k" value="1"/><VALUE name="v" value="2"/>)"
                     R"(<TAG id="0x5" name="t"/><KEY name="after" value="3"/></MODULE_TAGS>)",
                     {"key_idx=0 tag_idx=1", "graph {}", "cal {}", "tag[0] t 0x5 {}"},
                     {}},
        DocumentCase{"key_inside_a_key_is_passed_over",
                     R"(<KEY_LIST><KEY name="outer" id="1"><VALUE id="0x1" name="a"/>)"
                     R"(<KEY name="inner" id="2"><VALUE id="0x2" name="b"/></KEY>)"
                     R"(<VALUE id="0x3" name="c"/></KEY><KEY name="next" id="3"/></KEY_LIST>)",
                     {"key_idx=2 tag_idx=0", "key[0] outer 0x1 {0x1=a,0x2=b,0x3=c}",
                      "key[1] next 0x3 {}", "graph {}", "cal {}"},
                     {"start_tag: KEY_LIST parsing [KEY] name outer - id 1",
                      "start_tag: KEY_LIST parsing [KEY] name inner - id 2",
                      "start_tag: KEY_LIST parsing [KEY] name next - id 3"}},
        DocumentCase{"tag_inside_a_tag_is_passed_over",
                     R"(<MODULE_TAGS><TAG id="0x1" name="outer"><TAG id="0x2" name="inner">)"
                     R"(<KEY name="k" value="1"/></TAG><KEY name="l" value="2"/></TAG>)"
                     R"(<TAG id="0x3" name="next"/></MODULE_TAGS>)",
                     {"key_idx=0 tag_idx=2", "graph {}", "cal {}",
                      "tag[0] outer 0x1 {k=1,l=2}", "tag[1] next 0x3 {}"},
                     {}},
        // Fewer than two attributes: a missing attribute reads as empty text,
        // in the entry, in the pair and in the KEY_LIST line alike.
        DocumentCase{"missing_attributes_read_as_empty_text",
                     R"(<KEY_LIST><KEY/><KEY name="only_name"><VALUE id="0x1"/><VALUE/></KEY>)"
                     R"(</KEY_LIST><GRAPH_KEY><KEY name="g"/></GRAPH_KEY>)"
                     R"(<MODULE_TAGS><TAG/><TAG id="0x9"><KEY/></TAG></MODULE_TAGS>)",
                     {"key_idx=2 tag_idx=2", "key[0]  0x0 {}", "key[1] only_name 0x0 {0x1=,=}",
                      "graph {g=}", "cal {}", "tag[0]  0x0 {}", "tag[1]  0x9 {=}"},
                     {"start_tag: KEY_LIST parsing [KEY]   -  ",
                      "start_tag: KEY_LIST parsing [KEY] name only_name -  "}},
        DocumentCase{"attribute_text_is_never_a_format",
                     R"(<KEY_LIST><KEY name="%s%n" id="%x"/></KEY_LIST>)",
                     {"key_idx=1 tag_idx=0", "key[0] %s%n 0x0 {}", "graph {}", "cal {}"},
                     {"start_tag: KEY_LIST parsing [KEY] name %s%n - id %x"}}),
    [](const auto &info) { return std::string(info.param.label); });

// ---- Ids and names ----------------------------------------------------------

struct IdCase {
    const char *text;
    uint32_t id;
};

// The quotes make leading blanks and the empty text visible in a failure message.
void PrintTo(const IdCase &c, std::ostream *os) { *os << '"' << c.text << '"'; }

class Ids : public DictionaryReader, public ::testing::WithParamInterface<IdCase> {};

// The same text goes through a KEY, where the id is the second attribute, and through a TAG, where
// it is the first, so both ways of storing an id are held to the same rules.
TEST_P(Ids, ReadAsBase16KeepingTheLow32Bits) {
    const IdCase &c = GetParam();
    const std::string text = c.text;
    ASSERT_EQ(parse("<d><KEY_LIST><KEY name=\"k\" id=\"" + text +
                    "\"/></KEY_LIST><MODULE_TAGS><TAG id=\"" + text +
                    "\" name=\"t\"/></MODULE_TAGS></d>"),
              0);
    kv_data *record = current_record();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->key_list[0].id, c.id);
    EXPECT_EQ(record->mod_tags[0].id, c.id);
}

// Leading blanks, a sign and an optional 0x are accepted, and reading stops at the first character
// that is no hex digit: "1azz" gives 0x1a = 26, "zz" gives 0. Of a longer number the low half is
// kept, so 123456789 loses its leading 1. The saturated values are 0x7fffffffffffffff, whose low
// 32 bits are all ones, and 0x8000000000000000, whose low 32 bits are zero.
INSTANTIATE_TEST_SUITE_P(
    Texts, Ids,
    ::testing::Values(IdCase{"0x1A", 26}, IdCase{"1a", 26}, IdCase{"0X1a", 26},
                      IdCase{"  +1A", 26}, IdCase{"1azz", 26}, IdCase{"zz", 0}, IdCase{"", 0},
                      IdCase{"0x", 0}, IdCase{"-1", 0xffffffffu}, IdCase{"-0x10", 0xfffffff0u},
                      IdCase{"123456789", 0x23456789u}, IdCase{"0xA1000000", 0xa1000000u},
                      // Beyond the signed 64-bit range: saturated, then cut.
                      IdCase{"ffffffffffffffffffff", 0xffffffffu},
                      IdCase{"-ffffffffffffffffffff", 0}));

class Names : public DictionaryReader, public ::testing::WithParamInterface<std::string> {};

// The limit counts bytes, not characters, and applies to key and tag names alike. A name that is
// too long is shortened without failing the parse.
TEST_P(Names, KeepAtMost127Bytes) {
    const std::string name = GetParam();
    ASSERT_EQ(parse("<d><KEY_LIST><KEY name=\"" + name +
                    "\" id=\"1\"/></KEY_LIST><MODULE_TAGS><TAG id=\"2\" name=\"" + name +
                    "\"/></MODULE_TAGS></d>"),
              0);
    kv_data *record = current_record();
    ASSERT_NE(record, nullptr);
    // substr returns the whole text when it is shorter or equal, so 127 bytes come back unchanged
    // and 128 lose their last one.
    const std::string kept = name.substr(0, 127);
    EXPECT_EQ(std::string(record->key_list[0].name), kept);
    EXPECT_EQ(std::string(record->mod_tags[0].name), kept);
    // The KEY_LIST line shows the whole text.
    EXPECT_THAT(element_lines(texts()),
                ElementsAre("start_tag: KEY_LIST parsing [KEY] name " + name + " - id 1"));
}

// 127 is the longest name that is kept whole, and 128 the shortest that is cut.
INSTANTIATE_TEST_SUITE_P(Lengths, Names,
                         ::testing::Values(std::string(127, 'a'), std::string(128, 'b'),
                                           std::string(200, 'c'),
                                           // 100 two-byte characters: cut inside the 64th.
                                           [] {
                                               std::string text;
                                               // Each round adds one character of two bytes. Of the
                                               // 200 bytes 127 are kept: 63 whole characters, which
                                               // take 126, and the first byte of the next, so the
                                               // stored name does not end on a character boundary.
                                               for (int i = 0; i < 100; ++i) text += "\xc3\xa9";
                                               return text;
                                           }()),
                         [](const auto &info) {
                             // Two of the parameters are 200 bytes long, so the size alone would
                             // give the same test name twice; the index keeps them apart.
                             return "case" + std::to_string(info.index) + "_bytes_" +
                                    std::to_string(info.param.size());
                         });

// ---- Sections ---------------------------------------------------------------

struct SectionCase {
    const char *label;
    std::string document;
    // The section in force after the parse has returned, whether it succeeded or not.
    KvSection after;
};

void PrintTo(const SectionCase &c, std::ostream *os) { *os << c.label; }

class Sections : public DictionaryReader, public ::testing::WithParamInterface<SectionCase> {};

// The section is a single value, not a stack: a start element overwrites it, and an end element
// sets a fixed successor without looking at what is still open.
TEST_P(Sections, AreOneValueSetByTheLastSectionElement) {
    const SectionCase &c = GetParam();
    // The status is left unchecked because stopping early is the means of observation: had the
    // outer elements been closed, their ends would have changed the section again.
    parse(c.document);  // most documents stop inside, on purpose
    EXPECT_EQ(section_now(), c.after);
}

// In the first case PLATFORM is still open when KEY_LIST ends, yet the section becomes none and
// does not go back to platform. The end of PLATFORM likewise sets platforms, although no PLATFORMS
// was ever opened.
INSTANTIATE_TEST_SUITE_P(
    Cases, Sections,
    ::testing::Values(
        SectionCase{"key_list_inside_platform_ends_in_none",
                    "<d><PLATFORM><KEY_LIST></KEY_LIST>", KvSection::none},
        SectionCase{"platform_end_gives_platforms_without_platforms",
                    "<d><PLATFORM></PLATFORM>", KvSection::platforms},
        SectionCase{"platform_inside_platforms", "<d><PLATFORMS><PLATFORM>",
                    KvSection::platform},
        SectionCase{"inner_section_end_leaves_no_outer_section",
                    "<d><MODULE_TAGS><CAL_KEY></CAL_KEY>", KvSection::none},
        SectionCase{"entry_elements_keep_the_section",
                    "<d><KEY_LIST><KEY name='k' id='1'/><TAG id='1' name='t'/><VALUE/>",
                    KvSection::key_list},
        SectionCase{"latest_start_wins", "<d><KEY_LIST><GRAPH_KEY>", KvSection::graph_key},
        SectionCase{"complete_document_ends_in_none", kDictionary, KvSection::none}),
    [](const auto &info) { return std::string(info.param.label); });

// Neither a failure nor the start of a new parse resets the section. Both halves begin with a
// document that stops inside a section, and the parse after it starts in that section.
TEST_F(DictionaryReader, SectionCarriesOverFromAFailedParse) {
    EXPECT_EQ(parse("<d><KEY_LIST>"), -22);
    EXPECT_EQ(section_now(), KvSection::key_list);

    // A KEY standing before any section element is a key of KEY_LIST now.
    ASSERT_EQ(parse(R"(<KEY name="carried" id="7"><VALUE id="0x1" name="one"/></KEY>)"), 0);
    // The KEY is the root element here. Its end counts it, because the section is still key_list,
    // and its VALUE finds it open and joins its set.
    EXPECT_THAT(describe(*current_record()),
                ElementsAre("key_idx=1 tag_idx=0", "key[0] carried 0x7 {0x1=one}", "graph {}",
                            "cal {}"));

    // A file whose entries stand inside their sections reads the same anyway.
    EXPECT_EQ(parse("<d><MODULE_TAGS>"), -22);
    // The first section element overwrites the module_tags left behind, and no entry comes before
    // it, so the result equals that of a fresh start.
    ASSERT_EQ(parse(kDictionary), 0);
    EXPECT_EQ(describe(*current_record()), kDictionaryRecord);
}

// ---- Capacity ---------------------------------------------------------------

TEST_F(DictionaryReader, EntriesBeyondTheLastAreDroppedAndTheRecordStaysIntact) {
    // Two more than fit, for keys and for tags alike: with 128 places, entries 128 and 129 find no
    // room.
    const int count = KV_MAX_ENTRIES + 2;
    std::string document = R"(<d><GRAPH_KEY><KEY name="g" value="1"/></GRAPH_KEY><KEY_LIST>)";
    for (int i = 0; i < count; ++i) {
        document += "<KEY name=\"k" + std::to_string(i) + "\" id=\"" + hex(i) +
                    "\"><VALUE id=\"0x1\" name=\"v" + std::to_string(i) + "\"/></KEY>";
    }
    // Pairs after the last entry, outside any KEY, must not land anywhere.
    document += R"(<VALUE id="0x2" name="stray"/></KEY_LIST><CAL_KEY><KEY name="c" value="2"/>)"
                R"(</CAL_KEY><MODULE_TAGS>)";
    // Tag ids start at 0x100 so that no tag shares an id with a key, and a mix-up of the two lists
    // would show.
    for (int i = 0; i < count; ++i) {
        document += "<TAG id=\"" + hex(0x100 + i) + "\" name=\"t" + std::to_string(i) +
                    "\"><KEY name=\"p\" value=\"" + std::to_string(i) + "\"/></TAG>";
    }
    // No TAG is open at this point, and the last ones found no room, so this pair must not slip
    // into the set of tag 127.
    document += R"(<KEY name="stray" value="x"/></MODULE_TAGS></d>)";
    ASSERT_EQ(parse(document), 0);

    // The lines follow the order of describe(): counts, keys, graph, cal, tags. The first is
    // written out with 128, so a change of KV_MAX_ENTRIES has to be made here as well.
    std::vector<std::string> expected = {"key_idx=128 tag_idx=128"};
    for (int i = 0; i < KV_MAX_ENTRIES; ++i) {
        expected.push_back("key[" + std::to_string(i) + "] k" + std::to_string(i) + " " + hex(i) +
                           " {0x1=v" + std::to_string(i) + "}");
    }
    expected.push_back("graph {g=1}");
    expected.push_back("cal {c=2}");
    for (int i = 0; i < KV_MAX_ENTRIES; ++i) {
        expected.push_back("tag[" + std::to_string(i) + "] t" + std::to_string(i) + " " +
                           hex(0x100 + i) + " {p=" + std::to_string(i) + "}");
    }
    EXPECT_EQ(describe(*current_record()), expected);
    // Every KEY of KEY_LIST is logged, also those that find no room.
    const std::vector<std::string> lines = element_lines(texts());
    // An assertion rather than an expectation, because back() on an empty vector below would be
    // undefined behaviour.
    ASSERT_THAT(lines, SizeIs(count));
    // The last key has index 129, which is 0x81 in hex.
    EXPECT_EQ(lines.back(), "start_tag: KEY_LIST parsing [KEY] name k129 - id 0x81");
}

// ---- Failures ---------------------------------------------------------------

struct FailureCase {
    const char *label;
    std::string document;
    int32_t status;
    // The complete log of the failing parse, in order. Whether the line for 0 bytes is among them
    // tells if the error came up in a piece or only at the end of the file.
    std::vector<std::string> lines;
};

void PrintTo(const FailureCase &c, std::ostream *os) { *os << c.label; }

class Failures : public DictionaryReader, public ::testing::WithParamInterface<FailureCase> {};

// Starts from a good record so that two things can be told apart: the failed parse leaves no
// current record, and the earlier record, still reachable through the test's own pointer, keeps
// its content.
TEST_P(Failures, ReleaseTheRecordAndLeaveDataNull) {
    const FailureCase &c = GetParam();
    ASSERT_EQ(parse(kDictionary), 0);
    kv_data *earlier = current_record();
    // Taken before the second parse, so the comparison at the end covers the sets behind the
    // record's pointers too.
    const std::vector<std::string> earlier_record = describe(*earlier);

    EXPECT_EQ(parse(c.document), c.status);
    EXPECT_EQ(current_record(), nullptr);  // the earlier record is not restored
    EXPECT_THAT(texts(), ElementsAreArray(c.lines));
    for (const LogLine &line : log_.lines()) EXPECT_EQ(line.priority, 3) << line.text;
    // ...and it is not harmed either.
    EXPECT_EQ(loaded_of(earlier), 1u);
    EXPECT_EQ(describe(*earlier), earlier_record);
}

// The failing documents have names because their expected piece lines need their sizes. This one
// is well formed as far as it goes, so the error appears only when the empty last piece tells
// expat that nothing follows.
const std::string kCutInsideAKey = R"(<d><KEY_LIST><KEY name="k" id="1">)";
const std::string kMismatchedTag = "<d><KEY_LIST></d>";
// The byte 0xff occurs nowhere in valid UTF-8. The escape ends at the backslash that follows,
// since that is no hex digit.
const std::string kInvalidUtf8 = "<d><KEY_LIST><KEY name=\"\xff\" id=\"1\"/></KEY_LIST></d>";
const std::string kSecondRoot = kDictionary + "<d/>";

// The number after "err" is expat's error code: 3 means no element found, which expat also reports
// for a document cut inside an element, 4 an invalid token, 7 a mismatched tag and 9 junk after
// the root. Elements that precede the error in its piece are still handled and logged, as with the
// second root. The KEY with the bad byte has no line, because expat refuses it before any handler
// sees it.
INSTANTIATE_TEST_SUITE_P(
    Cases, Failures,
    ::testing::Values(
        FailureCase{"empty_file",
                    "",
                    -22,
                    {"parse_kv_xml:  E", bytes_read(0),
                     "parse_kv_xml: XML_ParseBuffer failed, err 3"}},
        FailureCase{"cut_inside_a_key",
                    kCutInsideAKey,
                    -22,
                    {"parse_kv_xml:  E", bytes_read(kCutInsideAKey.size()),
                     "start_tag: KEY_LIST parsing [KEY] name k - id 1", bytes_read(0),
                     "parse_kv_xml: XML_ParseBuffer failed, err 3"}},
        FailureCase{"mismatched_tag_fails_in_its_piece",
                    kMismatchedTag,
                    -22,
                    {"parse_kv_xml:  E", bytes_read(kMismatchedTag.size()),
                     "parse_kv_xml: XML_ParseBuffer failed, err 7"}},
        FailureCase{"invalid_utf8",
                    kInvalidUtf8,
                    -22,
                    {"parse_kv_xml:  E", bytes_read(kInvalidUtf8.size()),
                     "parse_kv_xml: XML_ParseBuffer failed, err 4"}},
        FailureCase{"junk_after_the_root_element",
                    kSecondRoot,
                    -22,
                    {"parse_kv_xml:  E", bytes_read(kSecondRoot.size()),
                     "start_tag: KEY_LIST parsing [KEY] name STREAMRX - id 0xA1000000",
                     "start_tag: KEY_LIST parsing [KEY] name DEVICERX - id A2000000",
                     "parse_kv_xml: XML_ParseBuffer failed, err 9"}}),
    [](const auto &info) { return std::string(info.param.label); });

// Opening comes before the current record is given up, so this failure, unlike a parse error,
// changes nothing that readers can see.
TEST_F(DictionaryReader, MissingFileKeepsTheEarlierRecord) {
    ASSERT_EQ(parse(kDictionary), 0);
    kv_data *earlier = current_record();
    const std::string missing = dir_.file("absent.xml");
    use_files(dir_.file("config.xml"), missing);
    // Drops the lines of the first parse, so that the comparison below sees only the failing call.
    log_.clear();

    EXPECT_EQ(parse_kv_xml(), -19);
    EXPECT_EQ(current_record(), earlier);
    EXPECT_THAT(log_.lines(),
                ElementsAre(LogLine{3, kKvTag, "parse_kv_xml:  E"},
                            LogLine{3, kKvTag, "parse_kv_xml: Failed to open file " + missing}));
}

// A failed read and the end of a file both deliver no bytes. Were the failure taken for the end,
// the status would be the -22 of an empty document and the log would show an expat error.
TEST_F(DictionaryReader, ReadErrorIsNotTheEndOfTheFile) {
    ASSERT_EQ(parse(kDictionary), 0);
    use_files(dir_.file("config.xml"), kReadErrorFile);
    log_.clear();

    EXPECT_EQ(parse_kv_xml(), -EIO);
    // The file could be opened, so by now the earlier record is no longer current, in contrast to
    // the missing file above.
    EXPECT_EQ(current_record(), nullptr);
    EXPECT_THAT(log_.lines(),
                ElementsAre(LogLine{3, kKvTag, "parse_kv_xml:  E"},
                            LogLine{3, kKvTag, "parse_kv_xml: fread failed, bytes read = 0"}));
}

TEST_F(DictionaryReader, LaterParsePublishesANewRecordAndLeavesTheFirstAlone) {
    ASSERT_EQ(parse(kDictionary), 0);
    kv_data *first = current_record();
    kv_data snapshot;
    // A raw copy of the struct, including its pointers to the sets. Comparing it later reveals a
    // changed byte in the record itself, while describe() follows the pointers and checks what the
    // sets hold; neither check replaces the other.
    memcpy(&snapshot, first, sizeof snapshot);

    ASSERT_EQ(parse(R"(<d><KEY_LIST><KEY name="other" id="0x5"/></KEY_LIST></d>)"), 0);
    kv_data *second = current_record();
    // The first record is still in use by whoever fetched it, so the new one has to live
    // elsewhere.
    EXPECT_NE(second, first);
    EXPECT_EQ(memcmp(&snapshot, first, sizeof snapshot), 0);
    EXPECT_EQ(describe(*first), kDictionaryRecord);
    EXPECT_THAT(describe(*second),
                ElementsAre("key_idx=1 tag_idx=0", "key[0] other 0x5 {}", "graph {}", "cal {}"));

    // A failure in between does not touch either.
    EXPECT_EQ(parse("<d>"), -22);
    ASSERT_EQ(parse(kDictionary), 0);
    EXPECT_EQ(memcmp(&snapshot, first, sizeof snapshot), 0);
    EXPECT_THAT(describe(*second),
                ElementsAre("key_idx=1 tag_idx=0", "key[0] other 0x5 {}", "graph {}", "cal {}"));
}

TEST_F(DictionaryReader, RecordOfAFailedParseIsClearedBeforeItIsFilledAgain) {
    // The memory of a failed parse's record is reused by the next parse; the
    // next record must start zero-filled all the same.
    EXPECT_EQ(parse(kDictionary + "<junk/>"), -22);
    ASSERT_EQ(parse(R"(<d><MODULE_TAGS><TAG id="0x1" name="only"/></MODULE_TAGS></d>)"), 0);
    // Leftovers of the failed parse would show here as higher counts, as a key marked uncounted or
    // as pairs in the graph and cal sets.
    EXPECT_THAT(describe(*current_record()),
                ElementsAre("key_idx=0 tag_idx=1", "graph {}", "cal {}", "tag[0] only 0x1 {}"));
}

// ---- Hostile documents ------------------------------------------------------

TEST_F(DictionaryReader, EntityExpansionBombIsRefused) {
    const std::string bomb =
        billion_laughs("<d><KEY_LIST><KEY name=\"&l10;\" id=\"1\"/></KEY_LIST></d>");
    EXPECT_EQ(parse(bomb), -22);
    EXPECT_EQ(current_record(), nullptr);
    // Only the start of the line is compared, so this test accepts whichever error code expat
    // gives for the refusal.
    EXPECT_THAT(texts().back(), StartsWith("parse_kv_xml: XML_ParseBuffer failed, err "));
}

// Puts several extremes into one document: depth, a long token, keys nested in a key, and far more
// keys than there are places.
TEST_F(DictionaryReader, DeepNestingHugeNamesAndThousandsOfKeysAreHandled) {
    const int depth = 100000;
    std::string document;
    for (int i = 0; i < depth; ++i) document += "<n>";
    // A 1 MB name: expat rescans an unfinished token at every piece, so the
    // cost of a long attribute grows with its square; 1 MB stays quick.
    document += "<KEY_LIST><KEY name=\"" + std::string(1 << 20, 'x') + "\" id=\"1\">";
    // Keys nested in the first one, thousands deep: all passed over.
    for (int i = 0; i < 5000; ++i) document += "<KEY name=\"in\" id=\"2\">";
    // Stands inside 5000 passed-over keys, yet the only key being filled is the outermost, so the
    // pair must end up in key_list[0].
    document += "<VALUE id=\"0x1\" name=\"deep\"/>";
    for (int i = 0; i < 5000; ++i) document += "</KEY>";
    document += "</KEY>";
    // The long-named key took place 0, so the first 127 of these fill places 1 to 127 and the
    // other 4873 are dropped.
    for (int i = 0; i < 5000; ++i) document += "<KEY name=\"many\" id=\"3\"/>";
    document += "</KEY_LIST>";
    for (int i = 0; i < depth; ++i) document += "</n>";
    ASSERT_EQ(parse(document), 0);

    kv_data *record = current_record();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->key_idx, KV_MAX_ENTRIES);
    EXPECT_EQ(std::string(record->key_list[0].name), std::string(127, 'x'));
    // Exactly one pair: the nested keys left none of their own behind, and the keys that follow
    // did not add to this set.
    EXPECT_EQ(describe_set(record->key_list[0].parms), "{0x1=deep}");
    EXPECT_EQ(std::string(record->key_list[1].name), "many");
    // The last place, filled by a key that did fit; the thousands after it must not have
    // overwritten it.
    EXPECT_EQ(std::string(record->key_list[127].name), "many");
}

}  // namespace
}  // namespace morvane::test
