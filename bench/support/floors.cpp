// SPDX-License-Identifier: Apache-2.0
#include "support/floors.h"

#include <android/log.h>
#include <cutils/str_parms.h>
#include <expat.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "log_control/handles.h"
#include "log_mask/mod_file_table.h"
#include "morvane.h"

namespace morvane::bench {
namespace {

constexpr int kPieceSize = 1024;

// Expat calls nothing where a handler is null, so these empty functions keep the cost of one call
// per start and end tag in the measurement.
void XMLCALL ignore_start(void * /*user_data*/, const XML_Char * /*element*/,
                          const XML_Char ** /*attributes*/) {}
void XMLCALL ignore_end(void * /*user_data*/, const XML_Char * /*element*/) {}

// How a floor streams its file.
struct Stream {
    XML_StartElementHandler on_start = ignore_start;
    XML_EndElementHandler on_end = ignore_end;
    // Handed as it is to on_ready and to both element handlers. It points at a local of the
    // caller, which works because stream_file finishes before it returns.
    void *user_data = nullptr;
    // Called once the parser exists, before the first piece.
    void (*on_ready)(void *user_data) = nullptr;
    // When set, each piece is logged as the dictionary reader logs it.
    const char *piece_tag = nullptr;
    // Switches the piece logging on, so piece_tag must be set along with it.
    const char *piece_label = nullptr;
};

// Streams the file through a parser in the readers' pieces, opened as the
// plainest reader of a file opens it: fopen(path, "r"), with stdio's reads.
bool stream_file(const char *path, const Stream &stream) {
    UniqueFile file(fopen(path, "r"));
    if (!file) return false;
    UniqueParser parser(XML_ParserCreate(nullptr));
    if (!parser) return false;
    // Runs before any input is parsed, so what it creates exists when the first start handler
    // needs it.
    if (stream.on_ready != nullptr) stream.on_ready(stream.user_data);
    XML_SetUserData(parser.get(), stream.user_data);
    XML_SetElementHandler(parser.get(), stream.on_start, stream.on_end);
    for (;;) {
        void *buffer = XML_GetBuffer(parser.get(), kPieceSize);
        if (buffer == nullptr) return false;
        // Reads straight into expat's own buffer, which XML_ParseBuffer then consumes, so each
        // round needs a fresh XML_GetBuffer. A file of 2500 bytes gives pieces of 1024, 1024, 452
        // and 0 bytes.
        const size_t bytes_read = fread(buffer, 1, kPieceSize, file.get());
        if (stream.piece_label != nullptr) {
            // With piece logging on, a failed read ends the run before its piece is logged or
            // parsed.
            if (ferror(file.get())) return false;
            __android_log_print(ANDROID_LOG_DEBUG, stream.piece_tag, "%s: bytes read = %d",
                                stream.piece_label, static_cast<int>(bytes_read));
        }
        // Only an empty read ends the loop, not a short one. Passing it on as the final piece lets
        // expat report a document that stops too early, such as one with an element still open.
        const bool is_final = bytes_read == 0;
        if (XML_ParseBuffer(parser.get(), static_cast<int>(bytes_read), is_final) ==
            XML_STATUS_ERROR) {
            return false;
        }
        if (is_final) return true;
    }
}

bool is(const char *text, const char *keyword) { return strcmp(text, keyword) == 0; }

// Follows a plan from the start handler: the calls of each start tag.
struct PlanCursor {
    // The first call not yet made. Entries are sorted by element, since the planners append them
    // while the ordinal only grows, so one forward pass finds them all.
    const PlannedCall *next;
    const PlannedCall *end;
    // Ordinal of the latest start tag. The handlers raise it before they compare, so the root is
    // 1, as in the planners.
    uint32_t element = 0;

    explicit PlanCursor(const CallPlan &plan)
        : next(plan.calls.data()), end(plan.calls.data() + plan.calls.size()) {}
};

// ---- The configuration reader's calls -------------------------------------

constexpr const char kConfigTag[] = "log_xml_parser";
constexpr const char kElementLabel[] = "set_log_value";

// The value is stored in PlannedCall::call by the planner and switched on by make_config_call, so
// a new call needs both an entry in the plan and a case there.
enum ConfigCall : uint8_t {
    kNameNotFound,
    kModuleMismatch,
    kLogMode,
    kModuleLevel,
    kFileLevel,
    kFileNotFound,
    kNoFileTable,
    kBadFileValue,
    kFileLine,
    kCursorOverflow,
    kSetTrue,
    kValueOfIndex,
    kSetFalse,
};

// The reader's own call for this entry of the plan: attributes[1] is the
// first attribute's value, attributes[3] the second's, as the reader takes
// them by position.
void make_config_call(const PlannedCall &call, const XML_Char **attributes,
                      const char *module_name) {
    // The attribute positions are read without a check, because the planner added an entry only
    // after it had seen the attributes it uses. For name="hal" log_mode="MOD" expat passes name,
    // hal, log_mode, MOD and a null, so positions 1 and 3 hold the two values.
    switch (call.call) {
        case kNameNotFound:
            __android_log_print(ANDROID_LOG_ERROR, kConfigTag,
                                "%s: 'name' not found for module tag", kElementLabel);
            break;
        case kModuleMismatch:
            __android_log_print(ANDROID_LOG_DEBUG, kConfigTag,
                                "%s: module name does not match attr %s, mod name %s",
                                kElementLabel, attributes[1], module_name);
            break;
        case kLogMode:
            __android_log_print(ANDROID_LOG_DEBUG, kConfigTag, "%s: log mode set to %s",
                                kElementLabel, attributes[3]);
            break;
        case kModuleLevel:
            __android_log_print(ANDROID_LOG_DEBUG, kConfigTag,
                                "%s: logging module level,do not parse module", kElementLabel);
            break;
        case kFileLevel:
            __android_log_print(ANDROID_LOG_DEBUG, kConfigTag,
                                "%s: logging file level, parse module further", kElementLabel);
            break;
        case kFileNotFound:
            __android_log_print(ANDROID_LOG_ERROR, kConfigTag,
                                "%s: 'file' not found under module tag", kElementLabel);
            break;
        case kNoFileTable:
            __android_log_print(ANDROID_LOG_ERROR, kConfigTag, "Module name does not match");
            break;
        case kBadFileValue:
            __android_log_print(ANDROID_LOG_ERROR, kConfigTag, "error in value of file returned");
            break;
        case kFileLine:
            __android_log_print(ANDROID_LOG_DEBUG, kConfigTag, "%s: file %s, log enable %s",
                                kElementLabel, attributes[1], attributes[3]);
            break;
        case kCursorOverflow:
            __android_log_print(ANDROID_LOG_ERROR, kConfigTag, "%s: ERROR: SHOULD NOT BE HERE",
                                kElementLabel);
            break;
        case kSetTrue:
            __android_log_print(ANDROID_LOG_DEBUG, kConfigTag,
                                "%s: set logging to true for value %d", kElementLabel,
                                static_cast<int>(call.number));
            break;
        case kValueOfIndex:
            __android_log_print(ANDROID_LOG_DEBUG, kConfigTag, "value of index is %d",
                                static_cast<int>(call.number));
            break;
        case kSetFalse:
            __android_log_print(ANDROID_LOG_DEBUG, kConfigTag,
                                "%s: set logging to false for value %d", kElementLabel,
                                static_cast<int>(call.number));
            break;
    }
}

struct ConfigFloorRun {
    PlanCursor cursor;
    const char *module_name;
    // Only for the storing floor.
    int32_t *mask = nullptr;
    // Both ends stay null without a mask; with one they span the plan's stores, which are in
    // element order like the calls.
    const PlannedStore *next_store = nullptr;
    const PlannedStore *end_store = nullptr;
};

void XMLCALL config_floor_start(void *user_data, const XML_Char * /*element*/,
                                const XML_Char **attributes) {
    auto &run = *static_cast<ConfigFloorRun *>(user_data);
    PlanCursor &cursor = run.cursor;
    ++cursor.element;
    // Makes every call planned for this tag and stops at the first entry of a later one. If the
    // next entry belongs to element 3, tags 1 and 2 make no call and leave the cursor where it is.
    for (; cursor.next != cursor.end && cursor.next->element == cursor.element; ++cursor.next) {
        make_config_call(*cursor.next, attributes, run.module_name);
    }
}

// The same, then the element's flag stores.
void XMLCALL config_storing_floor_start(void *user_data, const XML_Char *element,
                                        const XML_Char **attributes) {
    // Must come first: it raises the element ordinal that the store loop below compares against.
    // After the loop it would leave the stores one tag behind.
    config_floor_start(user_data, element, attributes);
    auto &run = *static_cast<ConfigFloorRun *>(user_data);
    for (; run.next_store != run.end_store && run.next_store->element == run.cursor.element;
         ++run.next_store) {
        const PlannedStore &store = *run.next_store;
        // A negative index stands for the whole array, which is what plan_module records for the
        // MOD mode. The mask must therefore have room for HAL_MOD_FILE_COUNT flags.
        if (store.index >= 0) {
            store_flag(run.mask, static_cast<size_t>(store.index), store.flag);
        } else {
            for (size_t i = 0; i < HAL_MOD_FILE_COUNT; ++i) store_flag(run.mask, i, store.flag);
        }
    }
}

// The reader's decisions, taken once per file to make the plan.
struct ConfigPlanner {
    CallPlan *plan;
    const char *module_name;
    uint32_t element = 0;
    // True from a module tag whose log_mode is not MOD until the next module end tag. While it is
    // true, every start tag goes to plan_file, even a nested module.
    bool file_level = false;
    // Counts the file tags accepted in this module. It is the number logged for a flag, while the
    // flag's place in the mask comes from the name table.
    uint32_t cursor = 0;

    void add(uint8_t call, int32_t number = 0) { plan->calls.push_back({element, call, number}); }
    void store(int32_t index, int32_t flag) { plan->stores.push_back({element, index, flag}); }
};

bool has_file_table(const char *module_name) {
    // Accepts exactly "hal", but any name that begins with "ryn".
    return is(module_name, "hal") || strncmp(module_name, "ryn", 3) == 0;
}

void plan_module(ConfigPlanner &p, const XML_Char **a) {
    // Attributes count by position: name must come first and log_mode second, or the tag is
    // treated as if it lacked them.
    if (a[0] == nullptr || !is(a[0], "name")) return p.add(kNameNotFound);
    // At most the first eight characters decide, so two longer names that share them match. A
    // shorter name must match to its end, because the comparison includes the terminator: "hal"
    // does not match "hal2".
    if (strncmp(a[1], p.module_name, 8) != 0) return p.add(kModuleMismatch);
    if (a[2] == nullptr || !is(a[2], "log_mode")) return;
    p.add(kLogMode);
    if (is(a[3], "MOD")) {
        p.add(kModuleLevel);
        // Leaves file_level false, so the file tags inside this module are ignored and the single
        // store covers every flag.
        return p.store(-1, 1);
    }
    p.add(kFileLevel);
    p.file_level = true;
    // Numbering starts again at 0 for each module that lists files.
    p.cursor = 0;
}

// Each early return leaves the cursor alone, so a rejected tag uses up no number. If the first
// accepted tag names table entry 7 and says "true", the plan gets kFileLine, kSetTrue with 0,
// kValueOfIndex with 7 and a store of 1 at index 7; the next accepted tag is number 1.
void plan_file(ConfigPlanner &p, const XML_Char *element, const XML_Char **a) {
    if (!is(element, "file")) return p.add(kFileNotFound);
    if (a[0] == nullptr || !is(a[0], "name")) return;
    if (!has_file_table(p.module_name)) return p.add(kNoFileTable);
    const int32_t index = stringToValue(halModFiles, HAL_MOD_FILE_COUNT, a[1]);
    // Checked before the index reaches a store, because the replay writes to the mask at that
    // index without a check of its own.
    if (index < 0 || index >= HAL_MOD_FILE_COUNT) return p.add(kBadFileValue);
    if (a[2] == nullptr || !is(a[2], "log_enable")) return;
    p.add(kFileLine);
    if (p.cursor >= HAL_MOD_FILE_COUNT) return p.add(kCursorOverflow);
    // Any value other than exactly "true" clears the flag, "TRUE" and "1" included.
    if (is(a[3], "true")) {
        p.add(kSetTrue, static_cast<int32_t>(p.cursor));
        p.add(kValueOfIndex, index);
        p.store(index, 1);
    } else {
        p.add(kSetFalse, static_cast<int32_t>(p.cursor));
        p.store(index, 0);
    }
    ++p.cursor;
}

void XMLCALL config_plan_start(void *user_data, const XML_Char *element,
                               const XML_Char **attributes) {
    auto &p = *static_cast<ConfigPlanner *>(user_data);
    ++p.element;
    // Tested before the element name, so inside a listed module the tag is judged as a file entry
    // whatever it is called. Outside one, only module tags plan anything.
    if (p.file_level) {
        plan_file(p, element, attributes);
    } else if (is(element, "module")) {
        plan_module(p, attributes);
    }
}

void XMLCALL config_plan_end(void *user_data, const XML_Char *element) {
    if (is(element, "module")) static_cast<ConfigPlanner *>(user_data)->file_level = false;
}

// ---- The dictionary reader's calls ----------------------------------------

constexpr const char kDictionaryTag[] = "kv_xml_parser";
constexpr const char kDictionaryLabel[] = "parse_kv_xml";
constexpr size_t kGraphSlot = 0;
constexpr size_t kCalSlot = 1;
constexpr size_t kFirstKeySlot = 2;
constexpr size_t kFirstTagSlot = kFirstKeySlot + KV_MAX_ENTRIES;
// Slots run in the order graph, cal, keys, tags. With 128 entries of each kind, keys take 2 to
// 129, tags 130 to 257, and there are 258 slots.
constexpr size_t kSlots = kFirstTagSlot + KV_MAX_ENTRIES;

enum DictionaryCall : uint8_t {
    kKeyListLine,  // the KEY_LIST line, with the element and its attributes
    kCreateSet,    // str_parms_create into the slot
    kAddPair,      // str_parms_add_str(slot's set, first value, second value)
};

// A missing attribute reads as empty text, as in the reader.
const char *attribute(const XML_Char **a, int position) {
    // Walks from the start because expat ends the array with a single null and nothing after it
    // may be read. With one attribute, position 3 stops at the null in place 2 and gives the empty
    // text.
    for (int i = 0; i <= position; ++i) {
        if (a[i] == nullptr) return "";
    }
    return a[position];
}

struct DictionaryFloorRun {
    PlanCursor cursor;
    // Indexed by slot and null until a set is created. It holds plain pointers, so destroying the
    // vector releases no set.
    std::vector<str_parms *> sets;
};

// A record the floor keeps, linked so that it stays reachable, as the
// reader links each complete one.
struct KeptRecord {
    KeptRecord *next;
    kv_data record;
};
KeptRecord *kept_records = nullptr;

// The record's one allocation, a zeroed block of its size, then the two
// section sets.
void create_record_and_section_sets(void *user_data) {
    // Called through on_ready. It writes slots 0 and 1, so the plan must come from
    // plan_dictionary_calls, which sets set_slots.
    auto &run = *static_cast<DictionaryFloorRun *>(user_data);
    auto *kept = static_cast<KeptRecord *>(calloc(1, sizeof(KeptRecord)));
    if (kept != nullptr) {
        kept->next = kept_records;
        kept_records = kept;
    }
    run.sets[kGraphSlot] = str_parms_create();
    run.sets[kCalSlot] = str_parms_create();
}

void XMLCALL dictionary_floor_start(void *user_data, const XML_Char *element,
                                    const XML_Char **attributes) {
    auto &run = *static_cast<DictionaryFloorRun *>(user_data);
    PlanCursor &cursor = run.cursor;
    ++cursor.element;
    for (; cursor.next != cursor.end && cursor.next->element == cursor.element; ++cursor.next) {
        const PlannedCall &call = *cursor.next;
        // A reference, so that kCreateSet writes into the vector. kKeyListLine does not use the
        // set, but its number is 0 and so still names a valid slot.
        str_parms *&set = run.sets[static_cast<size_t>(call.number)];
        switch (call.call) {
            case kKeyListLine:
                __android_log_print(ANDROID_LOG_DEBUG, kDictionaryTag,
                                    "%s: KEY_LIST parsing [%s] %s %s - %s %s", "start_tag",
                                    element, attribute(attributes, 0), attribute(attributes, 1),
                                    attribute(attributes, 2), attribute(attributes, 3));
                break;
            case kCreateSet: set = str_parms_create(); break;
            case kAddPair:
                // Null here means that str_parms_create failed, as the plan puts the creation
                // ahead of every pair for the slot.
                if (set != nullptr) {
                    str_parms_add_str(set, attribute(attributes, 1), attribute(attributes, 3));
                }
                break;
        }
    }
}

enum class Section { none, platforms, platform, key_list, graph_key, cal_key, module_tags };

struct SectionElement {
    const char *name;
    Section after_start;
    // The section in force once the element closes. It is fixed per element rather than taken from
    // a stack: the end of PLATFORM goes back to platforms, the others go to none.
    Section after_end;
};

constexpr SectionElement kSections[] = {
    {"PLATFORMS", Section::platforms, Section::none},
    {"PLATFORM", Section::platform, Section::platforms},
    {"KEY_LIST", Section::key_list, Section::none},
    {"GRAPH_KEY", Section::graph_key, Section::none},
    {"CAL_KEY", Section::cal_key, Section::none},
    {"MODULE_TAGS", Section::module_tags, Section::none},
};

const SectionElement *section_of(const char *element) {
    for (const SectionElement &section : kSections) {
        if (is(element, section.name)) return &section;
    }
    return nullptr;
}

struct DictionaryPlanner {
    CallPlan *plan;
    uint32_t element = 0;
    Section section = Section::none;
    // Number of open elements, so the root is at depth 1 and 0 is free to mean "no entry open" in
    // the two fields below.
    uint64_t depth = 0;
    uint64_t open_key_depth = 0;
    uint64_t open_tag_depth = 0;
    // Entries closed inside their section so far, and so also the index of the entry that is open
    // or comes next. The tags counter works the same way.
    size_t keys = 0;
    size_t tags = 0;
    bool filled[kSlots] = {};
    bool followed = true;  // false once the file holds what the plan leaves out

    void add(uint8_t call, size_t slot) {
        plan->calls.push_back({element, call, static_cast<int32_t>(slot)});
    }
    void add_pair_if_open(uint64_t open_depth, size_t slot) {
        // An entry is opened only while its counter is below KV_MAX_ENTRIES. When the counter
        // reaches that limit nothing is open, and the slot past the range is never added.
        if (open_depth != 0) add(kAddPair, slot);
    }
    // The reader refills an entry whose end fell outside its section, after
    // releasing its set; the floor does not follow that.
    bool fill(size_t slot) {
        // A slot comes up twice when its entry closed outside its section, since the counter then
        // did not move. The mark makes plan_dictionary_calls return false.
        if (filled[slot]) followed = false;
        filled[slot] = true;
        add(kCreateSet, slot);
        return true;
    }
};

void XMLCALL dictionary_plan_start(void *user_data, const XML_Char *element,
                                   const XML_Char ** /*attributes*/) {
    auto &p = *static_cast<DictionaryPlanner *>(user_data);
    ++p.element;
    ++p.depth;
    // Handled after the depth is raised, since the end handler lowers it for section elements too.
    if (const SectionElement *section = section_of(element)) {
        p.section = section->after_start;
        return;
    }
    if (is(element, "KEY")) {
        switch (p.section) {
            case Section::key_list:
                p.add(kKeyListLine, 0);
                // A KEY nested in an open one is logged but creates no set. For a first KEY at
                // depth 3, the plan gets the line and a new set in slot 2; a VALUE inside adds its
                // pair there, and once the KEY closes the next one uses slot 3.
                if (p.open_key_depth == 0 && p.keys < KV_MAX_ENTRIES &&
                    p.fill(kFirstKeySlot + p.keys)) {
                    p.open_key_depth = p.depth;
                }
                break;
            // Needs no check for an open entry, because the two section sets are created before
            // parsing starts.
            case Section::graph_key: p.add(kAddPair, kGraphSlot); break;
            case Section::cal_key: p.add(kAddPair, kCalSlot); break;
            case Section::module_tags:
                p.add_pair_if_open(p.open_tag_depth, kFirstTagSlot + p.tags);
                break;
            default: break;
        }
    } else if (is(element, "VALUE")) {
        if (p.section == Section::key_list) {
            p.add_pair_if_open(p.open_key_depth, kFirstKeySlot + p.keys);
        } else if (p.section == Section::module_tags) {
            p.add_pair_if_open(p.open_tag_depth, kFirstTagSlot + p.tags);
        }
    } else if (is(element, "TAG") && p.section == Section::module_tags) {
        if (p.open_tag_depth == 0 && p.tags < KV_MAX_ENTRIES && p.fill(kFirstTagSlot + p.tags)) {
            p.open_tag_depth = p.depth;
        }
    }
}

void XMLCALL dictionary_plan_end(void *user_data, const XML_Char *element) {
    auto &p = *static_cast<DictionaryPlanner *>(user_data);
    // Takes the depth of the closing element before lowering it, which is the value its start
    // handler saw. Comparing it with the open depth keeps a nested KEY or TAG from closing the
    // outer one.
    const uint64_t depth = p.depth--;
    if (const SectionElement *section = section_of(element)) {
        p.section = section->after_end;
        return;
    }
    if (depth == p.open_key_depth && is(element, "KEY")) {
        p.open_key_depth = 0;
        // The entry is closed in either case, but it counts only if its section is still the
        // current one.
        if (p.section == Section::key_list) ++p.keys;
    } else if (depth == p.open_tag_depth && is(element, "TAG")) {
        p.open_tag_depth = 0;
        if (p.section == Section::module_tags) ++p.tags;
    }
}

// The pairs of a set in a fixed order: "k=v" texts, sorted.
std::vector<std::string> pairs_of(str_parms *set) {
    std::vector<std::string> pairs;
    // A null set and an empty one both give no pairs, so callers that care about the difference
    // must test for null themselves.
    if (set == nullptr) return pairs;
    char *text = str_parms_to_str(set);
    if (text == nullptr) return pairs;
    // strtok cuts the text in place and keeps its position in hidden state, so each pair is copied
    // out before the text is freed.
    for (char *pair = strtok(text, ";"); pair != nullptr; pair = strtok(nullptr, ";")) {
        pairs.emplace_back(pair);
    }
    free(text);
    std::sort(pairs.begin(), pairs.end());
    return pairs;
}

}  // namespace

bool expat_read_with_empty_handlers(const char *path) { return stream_file(path, Stream{}); }

void build_pair_sets(const std::vector<PairSet> &sets) {
    for (const PairSet &pairs : sets) {
        str_parms *set = str_parms_create();
        if (set == nullptr) continue;
        for (const auto &[key, value] : pairs) str_parms_add_str(set, key.c_str(), value.c_str());
    }
}

bool plan_config_calls(const char *path, const char *module_name, CallPlan &plan) {
    // Clears what an earlier run left, so a plan object can be reused. After a failure it holds
    // the entries recorded up to that point.
    plan = CallPlan{};
    ConfigPlanner planner{&plan, module_name};
    Stream stream;
    stream.on_start = config_plan_start;
    stream.on_end = config_plan_end;
    stream.user_data = &planner;
    return stream_file(path, stream);
}

bool config_exact_floor(const char *path, const char *module_name, const CallPlan &plan,
                        int32_t *mask) {
    ConfigFloorRun run{PlanCursor(plan), module_name};
    Stream stream;
    // The end handler stays empty: what end tags decide is already in the plan.
    stream.on_start = config_floor_start;
    if (mask != nullptr) {
        run.mask = mask;
        run.next_store = plan.stores.data();
        run.end_store = plan.stores.data() + plan.stores.size();
        stream.on_start = config_storing_floor_start;
    }
    stream.user_data = &run;
    return stream_file(path, stream);
}

bool plan_dictionary_calls(const char *path, CallPlan &plan) {
    plan = CallPlan{};
    plan.set_slots = kSlots;
    DictionaryPlanner planner{&plan};
    Stream stream;
    stream.on_start = dictionary_plan_start;
    stream.on_end = dictionary_plan_end;
    stream.user_data = &planner;
    // The file is streamed first, so followed has its final value when it is read.
    return stream_file(path, stream) && planner.followed;
}

bool dictionary_exact_floor(const char *path, const CallPlan &plan,
                            std::vector<str_parms *> *sets) {
    // Logged before the file is opened, so the line appears even when the open fails.
    __android_log_print(ANDROID_LOG_DEBUG, kDictionaryTag, "%s:  E", kDictionaryLabel);
    DictionaryFloorRun run{PlanCursor(plan), std::vector<str_parms *>(plan.set_slots)};
    Stream stream;
    stream.on_start = dictionary_floor_start;
    stream.user_data = &run;
    stream.on_ready = create_record_and_section_sets;
    stream.piece_tag = kDictionaryTag;
    stream.piece_label = kDictionaryLabel;
    const bool ok = stream_file(path, stream);
    // The sets are handed over even when the parse failed, holding what was built until then.
    if (sets != nullptr) *sets = std::move(run.sets);
    return ok;
}

bool same_sets_as_record(const std::vector<str_parms *> &floor_sets, std::string &difference) {
    // The acquire load pairs with a release store of the pointer, so that the fields read below
    // are the ones written before it was published.
    const kv_data *record = __atomic_load_n(&data, __ATOMIC_ACQUIRE);
    if (record == nullptr || floor_sets.size() != kSlots) {
        difference = "no record to compare";
        return false;
    }
    std::vector<str_parms *> reader_sets(kSlots);
    reader_sets[kGraphSlot] = record->graph_key_parms;
    reader_sets[kCalSlot] = record->cal_key_parms;
    // The two indexes serve as entry counts. Slots beyond them stay null and must be null on the
    // floor's side too.
    for (int32_t i = 0; i < record->key_idx; ++i) {
        reader_sets[kFirstKeySlot + static_cast<size_t>(i)] = record->key_list[i].parms;
    }
    for (int32_t i = 0; i < record->tag_idx; ++i) {
        reader_sets[kFirstTagSlot + static_cast<size_t>(i)] = record->mod_tags[i].parms;
    }
    for (size_t slot = 0; slot < kSlots; ++slot) {
        // Null is compared separately because pairs_of cannot tell a missing set from an empty
        // one.
        if ((reader_sets[slot] == nullptr) != (floor_sets[slot] == nullptr) ||
            pairs_of(reader_sets[slot]) != pairs_of(floor_sets[slot])) {
            difference = "the sets of slot " + std::to_string(slot) + " differ";
            return false;
        }
    }
    return true;
}

}  // namespace morvane::bench
