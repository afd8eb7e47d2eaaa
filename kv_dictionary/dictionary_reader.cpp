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
// first two; their names are never compared). Other elements are passed over
// while the elements inside them are read. parse_kv_xml() streams the file
// through expat in 1024-byte pieces into a new record and publishes it in
// `data`; see dictionary_reader.h for who may touch what.
#include "kv_dictionary/dictionary_reader.h"

#include <cutils/str_parms.h>
#include <errno.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <type_traits>

#include "log_control/file_paths.h"
#include "log_control/system_log.h"
#include "log_control/xml_input.h"

kv_data *data = nullptr;

namespace morvane {

KvSection kv_section = KvSection::none;

namespace {

constexpr const char kParseLabel[] = "parse_kv_xml";
constexpr const char kElementLabel[] = "start_tag";

// ---- The record's life ----------------------------------------------------

// The allocation behind a record. Every record that ever became complete is
// linked here, so the library keeps owning it (a pointer taken from `data`
// stays valid for the life of the process, and a leak checker sees a kept
// record, not a lost one). The link lies outside kv_data, whose layout is
// fixed by the exported header.
struct record_block {
    record_block *next_complete;
    kv_data record;
};

static_assert(offsetof(kv_data, loaded) == 0 && offsetof(kv_data, key_idx) == sizeof(uint32_t),
              "a reused record is cleared from key_idx on, leaving loaded alone");
static_assert(std::is_trivially_copyable_v<record_block>, "records are calloc'ed and cleared");
static_assert(std::atomic_ref<uint32_t>::required_alignment <= alignof(kv_data));
static_assert(std::atomic_ref<kv_data *>::required_alignment <= alignof(kv_data *));

// Guards everything below and kv_section: parse_kv_xml runs one call at a time.
std::mutex parse_mutex;
record_block *complete_records = nullptr;
// The record of the last failed parse. It was reachable through `data`, so a
// lookup that loaded `data` just before the failure may still be about to load
// its `loaded` word. Its memory therefore never goes back to the allocator; the
// next parse clears and reuses it instead (see publish_new_record).
record_block *withdrawn_record = nullptr;

std::atomic_ref<kv_data *> published() { return std::atomic_ref<kv_data *>(data); }

std::atomic_ref<uint32_t> loaded_word(kv_data *record) {
    return std::atomic_ref<uint32_t>(record->loaded);
}

// Returns a zero-filled record published in `data` with loaded 0, or null
// (then `data` is null too) when there is no memory. Allocates only when no
// withdrawn record is at hand.
record_block *publish_new_record() {
    record_block *block = withdrawn_record;
    if (block != nullptr) {
        withdrawn_record = nullptr;
        // `loaded` stays 0 throughout: it is the one field a late lookup may
        // still load, and it is only ever written atomically.
        char *rest = reinterpret_cast<char *>(&block->record) + offsetof(kv_data, key_idx);
        memset(rest, 0, sizeof(kv_data) - offsetof(kv_data, key_idx));
    } else {
        block = static_cast<record_block *>(calloc(1, sizeof(record_block)));
    }
    published().store(block != nullptr ? &block->record : nullptr, std::memory_order_release);
    return block;
}

// Keeps the record for good and publishes it complete: `loaded` = 1 with
// release order is the last write of a successful parse.
void complete_record(record_block *block) {
    block->next_complete = complete_records;
    complete_records = block;
    loaded_word(&block->record).store(1, std::memory_order_release);
}

void release_set(str_parms *&set) {
    if (set != nullptr) str_parms_destroy(set);
    set = nullptr;
}

// Takes a failed parse's record out of `data` and releases its sets. No
// lookup can reach the sets: a lookup reads nothing of a record but `loaded`
// until it has seen it 1, and this record never got there.
void withdraw_record(record_block *block) {
    published().store(nullptr, std::memory_order_release);
    kv_data &record = block->record;
    release_set(record.graph_key_parms);
    release_set(record.cal_key_parms);
    for (kv_entry &entry : record.key_list) release_set(entry.parms);
    for (kv_entry &entry : record.mod_tags) release_set(entry.parms);
    withdrawn_record = block;
}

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

struct SectionElement {
    const char *name;
    KvSection after_start;
    KvSection after_end;
};

// The section state machine, whole: the section is one value, not a stack.
// clang-format off
constexpr SectionElement kSectionElements[] = {
    {"PLATFORMS",   KvSection::platforms,   KvSection::none},
    {"PLATFORM",    KvSection::platform,    KvSection::platforms},
    {"KEY_LIST",    KvSection::key_list,    KvSection::none},
    {"GRAPH_KEY",   KvSection::graph_key,   KvSection::none},
    {"CAL_KEY",     KvSection::cal_key,     KvSection::none},
    {"MODULE_TAGS", KvSection::module_tags, KvSection::none},
};
// clang-format on

const SectionElement *find_section_element(const char *element) {
    for (const SectionElement &section : kSectionElements) {
        if (equals_keyword(element, section.name)) return &section;
    }
    return nullptr;
}

// The first and second attribute, by position. A missing attribute reads as
// empty text, its name included, so every element has both values.
struct Attributes {
    const char *first_name = "";
    const char *first_value = "";
    const char *second_name = "";
    const char *second_value = "";

    explicit Attributes(const XML_Char **list) {
        if (list[0] == nullptr) return;
        first_name = list[0];
        first_value = list[1];
        if (list[2] == nullptr) return;
        second_name = list[2];
        second_value = list[3];
    }
};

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

void add_pair(str_parms *set, const Attributes &attrs) {
    if (set == nullptr) return;  // a set whose creation failed takes nothing
    str_parms_add_str(set, attrs.first_value, attrs.second_value);
}

str_parms *open_key_set(const kv_parse *parse) {
    return parse->open_key_depth != 0 ? parse->record->key_list[parse->record->key_idx].parms
                                      : nullptr;
}

str_parms *open_tag_set(const kv_parse *parse) {
    return parse->open_tag_depth != 0 ? parse->record->mod_tags[parse->record->tag_idx].parms
                                      : nullptr;
}

void start_key_list_key(kv_parse *parse, const XML_Char *element, const Attributes &attrs) {
    MORVANE_LOG(kLogDebug, kTagKvXml, "%s: KEY_LIST parsing [%s] %s %s - %s %s", kElementLabel,
                element, attrs.first_name, attrs.first_value, attrs.second_name,
                attrs.second_value);
    kv_data *record = parse->record;
    // A KEY inside the KEY being read, and a KEY beyond the last entry, are
    // passed over: they would refill or overrun an entry.
    if (parse->open_key_depth != 0 || record->key_idx >= KV_MAX_ENTRIES) return;
    if (fill_entry(record->key_list[record->key_idx], attrs.first_value, attrs.second_value)) {
        parse->open_key_depth = parse->depth;
    }
}

void start_module_tag(kv_parse *parse, const Attributes &attrs) {
    kv_data *record = parse->record;
    if (parse->open_tag_depth != 0 || record->tag_idx >= KV_MAX_ENTRIES) return;
    if (fill_entry(record->mod_tags[record->tag_idx], attrs.second_value, attrs.first_value)) {
        parse->open_tag_depth = parse->depth;
    }
}

void start_key(kv_parse *parse, const XML_Char *element, const Attributes &attrs) {
    switch (kv_section) {
        case KvSection::key_list: start_key_list_key(parse, element, attrs); break;
        case KvSection::graph_key: add_pair(parse->record->graph_key_parms, attrs); break;
        case KvSection::cal_key: add_pair(parse->record->cal_key_parms, attrs); break;
        case KvSection::module_tags: add_pair(open_tag_set(parse), attrs); break;
        default: break;
    }
}

void start_value(kv_parse *parse, const Attributes &attrs) {
    switch (kv_section) {
        case KvSection::key_list: add_pair(open_key_set(parse), attrs); break;
        case KvSection::module_tags: add_pair(open_tag_set(parse), attrs); break;
        default: break;
    }
}

void XMLCALL start_tag(void *user_data, const XML_Char *element, const XML_Char **attributes) {
    auto *parse = static_cast<kv_parse *>(user_data);
    ++parse->depth;
    if (const SectionElement *section = find_section_element(element)) {
        kv_section = section->after_start;
        return;
    }
    if (equals_keyword(element, "KEY")) {
        start_key(parse, element, Attributes(attributes));
    } else if (equals_keyword(element, "VALUE")) {
        start_value(parse, Attributes(attributes));
    } else if (equals_keyword(element, "TAG")) {
        if (kv_section == KvSection::module_tags) start_module_tag(parse, Attributes(attributes));
    }
}

void XMLCALL end_tag(void *user_data, const XML_Char *element) {
    auto *parse = static_cast<kv_parse *>(user_data);
    const uint64_t depth = parse->depth--;
    if (const SectionElement *section = find_section_element(element)) {
        kv_section = section->after_end;
        return;
    }
    // An entry counts as complete at the end of the element that filled it,
    // when that end lies in the entry's section; elsewhere it stays uncounted
    // and the next KEY (TAG) fills it again.
    if (depth == parse->open_key_depth && equals_keyword(element, "KEY")) {
        parse->open_key_depth = 0;
        if (kv_section == KvSection::key_list) ++parse->record->key_idx;
    } else if (depth == parse->open_tag_depth && equals_keyword(element, "TAG")) {
        parse->open_tag_depth = 0;
        if (kv_section == KvSection::module_tags) ++parse->record->tag_idx;
    }
}

}  // namespace

kv_data *complete_dictionary() {
    kv_data *record = published().load(std::memory_order_acquire);
    if (record == nullptr || loaded_word(record).load(std::memory_order_acquire) != 1) {
        return nullptr;
    }
    return record;
}

}  // namespace morvane

int32_t parse_kv_xml(void) {
    using namespace morvane;

    // Two parses would share kv_section and `data`; the second waits.
    std::lock_guard<std::mutex> one_parse_at_a_time(parse_mutex);
    MORVANE_LOG(kLogDebug, kTagKvXml, "%s:  E", kParseLabel);

    XmlInput input;
    if (const int32_t status = open_xml_input(kTagKvXml, kParseLabel, dictionary_path(), input);
        status != 0) {
        return status;
    }
    record_block *block = publish_new_record();
    if (block == nullptr) {
        MORVANE_LOG(kLogDebug, kTagKvXml, "%s: Insufficient memory to allocate for data",
                    kParseLabel);
        return -ENOMEM;
    }
    kv_data *record = &block->record;
    record->graph_key_parms = str_parms_create();
    record->cal_key_parms = str_parms_create();

    kv_parse parse{record, 0, 0, 0};
    XML_SetUserData(input.parser.get(), &parse);
    XML_SetElementHandler(input.parser.get(), start_tag, end_tag);

    const int32_t status =
        feed_xml_input(kTagKvXml, kParseLabel, input, PieceReport::each_piece);
    if (status != 0) {
        withdraw_record(block);
        return status;
    }
    complete_record(block);
    return 0;
}
