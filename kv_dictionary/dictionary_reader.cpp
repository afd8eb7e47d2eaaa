// SPDX-License-Identifier: Apache-2.0
// Reader of the key-vector dictionary file.
//
// The file gives the numbers of the audio graph their names:
//
//   <KEY_LIST>
//       <KEY name="STREAMRX" id="0xA1000000">       name first, id second
//           <VALUE id="0x1" name="PCM_DEEP_BUFFER"/> value text, value name
//       </KEY>
//   </KEY_LIST>
//   <GRAPH_KEY><KEY name="STREAMRX" value="0x1"/></GRAPH_KEY>    one pair each
//   <CAL_KEY><KEY name="VOLUME" value="0x2"/></CAL_KEY>
//   <MODULE_TAGS>
//       <TAG id="0xC0000004" name="DEVICE_HW_ENDPOINT"> id first, name second
//           <KEY name="DIRECTION" value="0x1"/>      pairs of the tag
//       </TAG>
//   </MODULE_TAGS>
//
// Element names are compared exactly; attributes are taken by position (the
// first two; their names are never compared; a missing one reads as empty
// text). Other elements are passed over while the elements inside them are
// read. parse_kv_xml() streams the file through expat in 1024-byte pieces into
// a new record; record_store.h says how that record is published, kept or
// taken back, and who may read it when.
#include "kv_dictionary/dictionary_reader.h"

#include <cutils/str_parms.h>
#include <errno.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <iterator>

#include "log_control/file_paths.h"
#include "log_control/lifecycle.h"
#include "log_control/system_log.h"
#include "log_control/xml_input.h"

namespace morvane {

KvSection kv_section = KvSection::none;

namespace {

constexpr const char kParseLabel[] = "parse_kv_xml";
constexpr const char kElementLabel[] = "start_tag";

// ---- Element handlers -----------------------------------------------------

// One parse's handler state, handed to expat as user data. An entry is "open"
// from the start of the KEY (TAG) that filled it to that element's end; only
// an open entry takes pairs, so no pair is ever added to an unfilled entry.
struct kv_parse {
    kv_data *record;
    uint64_t depth;          // elements open at this point of the document
    uint64_t open_key_depth; // depth of the KEY filling key_list[key_idx]; 0: none
    uint64_t open_tag_depth; // depth of the TAG filling mod_tags[tag_idx]; 0: none
};

// What a tag is to the reader, in one byte: KEY, VALUE, TAG, a section
// element (kStartsSection with the section it starts), or anything else.
// Each start and end tag is classified once, by its first character and then
// one or two keyword comparisons, instead of being compared with every name
// in turn.
using Element = uint8_t;
constexpr Element kOtherElement = 0;
constexpr Element kKeyElement = 1;
constexpr Element kValueElement = 2;
constexpr Element kTagElement = 3;
constexpr Element kStartsSection = 0x10;
static_assert(static_cast<Element>(KvSection::module_tags) < kStartsSection);

constexpr Element starting(KvSection section) {
    return static_cast<Element>(kStartsSection | static_cast<Element>(section));
}

constexpr KvSection started_section(Element element) {
    return static_cast<KvSection>(element & (kStartsSection - 1));
}

Element classify(const XML_Char *name) {
    switch (name[0]) {
        case 'K':
            if (equals_keyword(name, "KEY")) return kKeyElement;
            return equals_keyword(name, "KEY_LIST") ? starting(KvSection::key_list) : kOtherElement;
        case 'V':
            return equals_keyword(name, "VALUE") ? kValueElement : kOtherElement;
        case 'T':
            return equals_keyword(name, "TAG") ? kTagElement : kOtherElement;
        case 'P':
            if (equals_keyword(name, "PLATFORM")) return starting(KvSection::platform);
            return equals_keyword(name, "PLATFORMS") ? starting(KvSection::platforms)
                                                     : kOtherElement;
        case 'G':
            return equals_keyword(name, "GRAPH_KEY") ? starting(KvSection::graph_key)
                                                     : kOtherElement;
        case 'C':
            return equals_keyword(name, "CAL_KEY") ? starting(KvSection::cal_key) : kOtherElement;
        case 'M':
            return equals_keyword(name, "MODULE_TAGS") ? starting(KvSection::module_tags)
                                                       : kOtherElement;
        default: return kOtherElement;
    }
}

// The section state machine, whole: the section is one value, not a stack.
// A section element starts its section (classify); at its end the section
// below is in force, listed by the section the element started.
// clang-format off
constexpr KvSection kSectionAfterEnd[] = {
    KvSection::none,       // none: started by no element
    KvSection::none,       // PLATFORMS
    KvSection::platforms,  // PLATFORM
    KvSection::none,       // KEY_LIST
    KvSection::none,       // GRAPH_KEY
    KvSection::none,       // CAL_KEY
    KvSection::none,       // MODULE_TAGS
};
// clang-format on
static_assert(std::size(kSectionAfterEnd) == static_cast<size_t>(KvSection::module_tags) + 1 &&
                  static_cast<size_t>(KvSection::platform) == 2,
              "kSectionAfterEnd is indexed by KvSection");

// An id as strtol reads base 16 with a 64-bit long: saturated at the signed
// 64-bit ends, then the low 32 bits.
uint32_t read_id(const char *text) {
    return static_cast<uint32_t>(static_cast<uint64_t>(strtoll(text, nullptr, 16)));
}

void copy_name(char (&name)[KV_NAME_LEN], const char *text) {
    const size_t length = strnlen(text, KV_NAME_LEN - 1);
    memcpy(name, text, length);
    name[length] = '\0';
}

// Fills an entry: name, id and a new empty set. An entry left filled by a
// KEY (TAG) whose end fell outside its section was never counted; its set is
// released before the entry is filled again. Returns false, with the entry
// unfilled, when no set can be created.
bool fill_entry(kv_entry &entry, const char *name, const char *id_text) {
    release_set(entry.parms);
    entry = kv_entry{};
    str_parms *set = str_parms_create();
    if (set == nullptr) return false;
    copy_name(entry.name, name);
    entry.id = read_id(id_text);
    entry.parms = set;
    return true;
}

// A missing attribute gives an empty key or value.
void add_pair(str_parms *set, const PositionalAttributes &attrs) {
    if (set == nullptr) return;  // a set whose creation failed takes nothing
    str_parms_add_str(set, or_empty(attrs.first.value), or_empty(attrs.second.value));
}

str_parms *open_key_set(const kv_parse *parse) {
    return parse->open_key_depth != 0 ? parse->record->key_list[parse->record->key_idx].parms
                                      : nullptr;
}

str_parms *open_tag_set(const kv_parse *parse) {
    return parse->open_tag_depth != 0 ? parse->record->mod_tags[parse->record->tag_idx].parms
                                      : nullptr;
}

void start_key_list_key(kv_parse *parse, const XML_Char *element,
                        const PositionalAttributes &attrs) {
    // A missing attribute logs as empty text, its name included.
    MORVANE_LOG(kLogDebug, kTagKvXml, "%s: KEY_LIST parsing [%s] %s %s - %s %s", kElementLabel,
                element, or_empty(attrs.first.name), or_empty(attrs.first.value),
                or_empty(attrs.second.name), or_empty(attrs.second.value));
    kv_data *record = parse->record;
    // A KEY inside the KEY being read, and a KEY beyond the last entry, are
    // passed over: they would refill or overrun an entry.
    if (parse->open_key_depth != 0 || record->key_idx >= KV_MAX_ENTRIES) return;
    // A missing name or id fills the entry with empty text.
    if (fill_entry(record->key_list[record->key_idx], or_empty(attrs.first.value),
                   or_empty(attrs.second.value))) {
        parse->open_key_depth = parse->depth;
    }
}

void start_module_tag(kv_parse *parse, const PositionalAttributes &attrs) {
    kv_data *record = parse->record;
    if (parse->open_tag_depth != 0 || record->tag_idx >= KV_MAX_ENTRIES) return;
    // A missing id or name fills the entry with empty text.
    if (fill_entry(record->mod_tags[record->tag_idx], or_empty(attrs.second.value),
                   or_empty(attrs.first.value))) {
        parse->open_tag_depth = parse->depth;
    }
}

void start_key(kv_parse *parse, const XML_Char *element, const PositionalAttributes &attrs)
    MORVANE_REQUIRES(record_lock) {
    switch (kv_section) {
        case KvSection::key_list: start_key_list_key(parse, element, attrs); break;
        case KvSection::graph_key: add_pair(parse->record->graph_key_parms, attrs); break;
        case KvSection::cal_key: add_pair(parse->record->cal_key_parms, attrs); break;
        case KvSection::module_tags: add_pair(open_tag_set(parse), attrs); break;
        default: break;
    }
}

void start_value(kv_parse *parse, const PositionalAttributes &attrs)
    MORVANE_REQUIRES(record_lock) {
    switch (kv_section) {
        case KvSection::key_list: add_pair(open_key_set(parse), attrs); break;
        case KvSection::module_tags: add_pair(open_tag_set(parse), attrs); break;
        default: break;
    }
}

// expat calls the two handlers inside feed_xml_input, while parse_kv_xml
// holds record_lock.
void XMLCALL start_tag(void *user_data, const XML_Char *element, const XML_Char **attributes)
    MORVANE_REQUIRES(record_lock) {
    auto *parse = static_cast<kv_parse *>(user_data);
    ++parse->depth;
    const Element what = classify(element);
    if (what >= kStartsSection) {
        kv_section = started_section(what);
        return;
    }
    switch (what) {
        case kKeyElement: start_key(parse, element, PositionalAttributes(attributes)); break;
        case kValueElement: start_value(parse, PositionalAttributes(attributes)); break;
        case kTagElement:
            if (kv_section == KvSection::module_tags) {
                start_module_tag(parse, PositionalAttributes(attributes));
            }
            break;
        default: break;
    }
}

void XMLCALL end_tag(void *user_data, const XML_Char *element)
    MORVANE_REQUIRES(record_lock) {
    auto *parse = static_cast<kv_parse *>(user_data);
    const uint64_t depth = parse->depth--;
    const Element what = classify(element);
    if (what >= kStartsSection) {
        kv_section = kSectionAfterEnd[static_cast<size_t>(started_section(what))];
        return;
    }
    // An entry counts as complete at the end of the element that filled it,
    // when that end lies in the entry's section; elsewhere it stays uncounted
    // and the next KEY (TAG) fills it again.
    if (what == kKeyElement && depth == parse->open_key_depth) {
        parse->open_key_depth = 0;
        if (kv_section == KvSection::key_list) ++parse->record->key_idx;
    } else if (what == kTagElement && depth == parse->open_tag_depth) {
        parse->open_tag_depth = 0;
        if (kv_section == KvSection::module_tags) ++parse->record->tag_idx;
    }
}

}  // namespace
}  // namespace morvane

int32_t parse_kv_xml(void) {
    using namespace morvane;

    // A fork during a parse waits for it (lifecycle.h), also when a client
    // reads the dictionary without ever starting the library.
    ensure_fork_handlers();
    // Two parses would share kv_section and the record; the second waits.
    MutexLock one_parse_at_a_time(record_lock);
    MORVANE_LOG(kLogDebug, kTagKvXml, "%s:  E", kParseLabel);

    XmlInput input;
    if (const int32_t status = open_xml_input(kTagKvXml, kParseLabel, dictionary_path(), input);
        status != 0) {
        return status;
    }
    kv_data *record = publish_new_record();
    if (record == nullptr) {
        MORVANE_LOG(kLogDebug, kTagKvXml, "%s: Insufficient memory to allocate for data",
                    kParseLabel);
        return -ENOMEM;
    }
    record->graph_key_parms = str_parms_create();
    record->cal_key_parms = str_parms_create();

    kv_parse parse{record, 0, 0, 0};
    XML_SetUserData(input.parser.get(), &parse);
    XML_SetElementHandler(input.parser.get(), start_tag, end_tag);

    const int32_t status = feed_xml_input(kTagKvXml, kParseLabel, input, PieceLog::each_piece,
                                          ReadError::fails_input);
    if (status != 0) {
        withdraw_record();
        return status;
    }
    complete_record();
    return 0;
}
