// SPDX-License-Identifier: Apache-2.0
// morvanectl dict: names from the key-vector dictionary, by number or by
// name, as the library's lookups give them.
//
// Whether a key's value or a module tag is named, and by which name, is
// asked of the library's own searches (kv_dictionary/lookups.h), the ones
// gkv2str and mod2str log from; the text shown for a found name is the line
// the lookup itself logs. So dict names exactly what the library names, and
// exits 1 exactly when the lookup would log nothing. What the tool adds is
// only the way in by name, and an account of the pairs the lookups never
// reach (a value written in another form, a calibration key).
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <cutils/str_parms.h>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "morvane_seams.h"
#include "morvane.h"
#include "tools/commands/commands.h"
#include "tools/core/library_log.h"
#include "tools/config/input_files.h"
#include "tools/core/errors.h"
#include "tools/core/json_writer.h"
#include "tools/core/nearest_names.h"
#include "tools/core/output.h"
#include "tools/core/print.h"
#include "tools/core/text_width.h"

namespace morvanectl {
namespace {

// Accepts 0x-prefixed hexadecimal or decimal, whole, within 32 bits.
std::optional<uint32_t> parse_number(const std::string &text) {
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = hex ? text.substr(2) : text;
    if (digits.empty() || digits.size() > 20) return std::nullopt;
    for (const char c : digits) {
        if (hex ? !isxdigit(static_cast<unsigned char>(c))
                : !isdigit(static_cast<unsigned char>(c))) {
            return std::nullopt;
        }
    }
    errno = 0;
    const unsigned long long value = strtoull(digits.c_str(), nullptr, hex ? 16 : 10);
    if (errno != 0 || value > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(value);
}

// The number a dictionary text stands for, read as the dictionary writes
// numbers: hexadecimal, with or without 0x, in either letter case. Only a
// candidate to ask the lookup with; the lookup decides what it names.
std::optional<uint32_t> dictionary_number(const std::string &text) {
    const bool prefixed = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    return parse_number(prefixed ? text : "0x" + text);
}

std::string hex(uint32_t value) {
    char text[16];
    snprintf(text, sizeof(text), "0x%08x", value);
    return text;
}

struct Pair {
    std::string first;
    std::string second;
};

// The pairs of a set, in the order libcutils gives them.
std::vector<Pair> pairs_of(str_parms *set) {
    std::vector<Pair> pairs;
    if (set == nullptr) return pairs;
    char *text = str_parms_to_str(set);
    if (text == nullptr) return pairs;
    const std::string flat = text;
    free(text);
    size_t at = 0;
    while (at < flat.size()) {
        size_t end = flat.find(';', at);
        if (end == std::string::npos) end = flat.size();
        const std::string pair = flat.substr(at, end - at);
        at = end + 1;
        const size_t equals = pair.find('=');
        if (equals != std::string::npos) {
            pairs.push_back({pair.substr(0, equals), pair.substr(equals + 1)});
        }
    }
    return pairs;
}

// A pair of a section (GRAPH_KEY, CAL_KEY) as a number and a name, whichever
// side holds the number.
struct SectionKey {
    uint32_t id;
    std::string name;
};

std::vector<SectionKey> section_keys(str_parms *set) {
    std::vector<SectionKey> keys;
    for (const Pair &pair : pairs_of(set)) {
        if (const std::optional<uint32_t> id = dictionary_number(pair.first)) {
            keys.push_back({*id, pair.second});
        } else if (const std::optional<uint32_t> other = dictionary_number(pair.second)) {
            keys.push_back({*other, pair.first});
        }
    }
    std::sort(keys.begin(), keys.end(),
              [](const SectionKey &a, const SectionKey &b) { return a.id < b.id; });
    return keys;
}

// A value the library names for a key: gkv2str(key, id) logs `name`.
struct NamedValue {
    uint32_t id;
    std::string name;
};

// A pair of the key's sets that no gkv2str call for this key logs.
struct UnnamedValue {
    std::string written;  // the value's number as the dictionary writes it
    std::string name;
    std::string reason;
};

// A value's name as the lookup gives it: cut to the room of its buffer.
std::string as_logged(const std::string &name) {
    return name.substr(0, morvane::kValueNameSize - 1);
}

struct KeyValues {
    std::vector<NamedValue> named;      // by number, one per number
    std::vector<UnnamedValue> unnamed;  // in the entries' order
};

// Every pair of every entry with the key's id, sorted into what the lookup
// names (asked with the number each pair's text stands for) and what it
// never logs. A pair is named when the lookup, asked for its number, answers
// with this very entry and name.
KeyValues values_of_key(const kv_data &record, uint32_t key) {
    KeyValues values;
    std::map<uint32_t, std::string> named;
    for (int32_t i = 0; i < morvane::counted_entries(record.key_idx); ++i) {
        const kv_entry &entry = record.key_list[i];
        if (entry.id != key) continue;
        for (const Pair &pair : pairs_of(entry.parms)) {
            const std::optional<uint32_t> number = dictionary_number(pair.first);
            morvane::GraphValueName found;
            if (!number || !morvane::find_graph_value(record, key, *number, found)) {
                values.unnamed.push_back(
                    {pair.first, pair.second, "the library's lookup never finds it so written"});
            } else if (found.key == &entry && as_logged(pair.second) == found.value) {
                named.emplace(*number, found.value);
            } else {
                values.unnamed.push_back({pair.first, pair.second,
                                          "the library names " + hex(*number) + " " +
                                              found.value + " instead"});
            }
        }
    }
    for (const auto &[id, name] : named) values.named.push_back({id, name});
    // libcutils gives a set's pairs in no particular order.
    std::sort(values.unnamed.begin(), values.unnamed.end(),
              [](const UnnamedValue &a, const UnnamedValue &b) {
                  return a.written != b.written ? a.written < b.written : a.name < b.name;
              });
    return values;
}

// An argument that begins with a digit is a number, anything else a name.
bool is_number_text(const std::string &text) {
    return !text.empty() && isdigit(static_cast<unsigned char>(text[0]));
}

// The first counted entry with this name, or null.
const kv_entry *entry_named(const kv_entry *entries, int32_t count, const std::string &name) {
    for (int32_t i = 0; i < morvane::counted_entries(count); ++i) {
        if (name == entries[i].name) return &entries[i];
    }
    return nullptr;
}

// The first counted entry with this id, or null.
const kv_entry *entry_with_id(const kv_entry *entries, int32_t count, uint32_t id) {
    for (int32_t i = 0; i < morvane::counted_entries(count); ++i) {
        if (entries[i].id == id) return &entries[i];
    }
    return nullptr;
}

// Runs one lookup and prints the lines it writes; a dump of a set comes from
// libcutils under its own tag, so every tag is taken.
template <typename Lookup>
void print_lookup(Lookup lookup) {
    take_library_lines();
    lookup();
    for (const LibraryLine &line : take_library_lines()) print_out("%s\n", line.text.c_str());
}

void write_named(JsonWriter &json, uint32_t id, std::string_view name) {
    json.begin_object().string_member("id", hex(id)).string_member("name", name).end_object();
}

void write_named_values(JsonWriter &json, const std::vector<NamedValue> &values) {
    json.begin_array();
    for (const NamedValue &value : values) write_named(json, value.id, value.name);
    json.end_array();
}

void write_unnamed_values(JsonWriter &json, const std::vector<UnnamedValue> &values) {
    json.begin_array();
    for (const UnnamedValue &value : values) {
        json.begin_object();
        json.string_member("written", value.written);
        json.string_member("name", value.name);
        json.string_member("reason", value.reason);
        json.end_object();
    }
    json.end_array();
}

// The pairs of a section; calibration keys marked as not named, since no
// lookup names one.
void write_section_keys(JsonWriter &json, str_parms *set, bool calibration) {
    json.begin_array();
    for (const SectionKey &key : section_keys(set)) {
        json.begin_object().string_member("id", hex(key.id)).string_member("name", key.name);
        if (calibration) json.bool_member("named_by_library", false);
        json.end_object();
    }
    json.end_array();
}

void write_pairs(JsonWriter &json, str_parms *set) {
    std::vector<Pair> pairs = pairs_of(set);
    std::sort(pairs.begin(), pairs.end(),
              [](const Pair &a, const Pair &b) { return a.first < b.first; });
    json.begin_array();
    for (const Pair &pair : pairs) {
        json.begin_object().string_member("key", pair.first).string_member("value", pair.second);
        json.end_object();
    }
    json.end_array();
}

int nothing_named(const std::string &what) {
    print_err("morvanectl: the library names no %s\n", what.c_str());
    return kExitFileError;
}

// What a text that names nothing where it was given may have meant, as the
// command that asks for it: the number written without 0x, a value given as
// a key (by name, in any letter case, or by number), a tag given as a key or
// the other way round, else the nearest key, value or tag name. "" when
// nothing is near. Only the dictionary's own names are offered.
std::string hint_for(const kv_data &record, const std::string &text, bool as_tag) {
    const std::optional<uint32_t> given = is_number_text(text) ? parse_number(text) : std::nullopt;
    // "b3000000": a hexadecimal number that begins with a letter.
    const std::optional<uint32_t> hexadecimal =
        !is_number_text(text) && text.size() >= 2 ? dictionary_number(text) : std::nullopt;
    const bool have_number = given.has_value() || hexadecimal.has_value();
    const uint32_t value_of_text = given.value_or(hexadecimal.value_or(0));
    const uint32_t *number = have_number ? &value_of_text : nullptr;
    const std::string number_note =
        hexadecimal ? "a number that begins with a letter is taken as a name: write " +
                          hex(*hexadecimal) + "; "
                    : "";
    if (number) {
        if (const kv_entry *key = entry_with_id(record.key_list, record.key_idx, *number)) {
            return number_note + hex(*number) + " is key " + key->name + ": morvanectl dict key " +
                   hex(*number);
        }
        if (const kv_entry *tag = entry_with_id(record.mod_tags, record.tag_idx, *number)) {
            return number_note + hex(*number) + " is module tag " + tag->name +
                   ": morvanectl dict tag " + hex(*number);
        }
        for (int32_t i = 0; i < morvane::counted_entries(record.key_idx); ++i) {
            const kv_entry &key = record.key_list[i];
            for (const NamedValue &value : values_of_key(record, key.id).named) {
                if (value.id != *number) continue;
                return number_note + hex(*number) + " is a value of key " + key.name + " (" +
                       value.name + "): morvanectl dict key " + key.name + " " + hex(*number);
            }
        }
        // A number that names nothing; a text that only looks like one
        // may still be a name mistyped.
        if (given) return "";
    }
    std::vector<std::string> names;
    for (int32_t i = 0; i < morvane::counted_entries(record.key_idx); ++i) {
        const kv_entry &key = record.key_list[i];
        if (as_tag && lower_case(text) == lower_case(key.name)) {
            return text + " is a key: morvanectl dict key " + key.name;
        }
        names.push_back(key.name);
        for (const NamedValue &value : values_of_key(record, key.id).named) {
            if (lower_case(text) == lower_case(value.name)) {
                return text + " is a value of key " + key.name + ": morvanectl dict key " +
                       key.name + " " + value.name;
            }
            names.push_back(value.name);
        }
    }
    for (int32_t i = 0; i < morvane::counted_entries(record.tag_idx); ++i) {
        const kv_entry &tag = record.mod_tags[i];
        if (!as_tag && lower_case(text) == lower_case(tag.name)) {
            return text + " is a module tag: morvanectl dict tag " + tag.name;
        }
        names.push_back(tag.name);
    }
    return nearest_names(text, names);
}

int nothing_named(const std::string &what, const std::string &hint) {
    nothing_named(what);
    if (!hint.empty()) print_wrapped(stderr, "morvanectl: ", "  ", hint);
    return kExitFileError;
}

constexpr const char kCalibrationNote[] =
    "a calibration key (CAL_KEY): the library names no calibration key";

// A calibration key given by name or number, shown from the CAL_KEY pairs;
// the lookups never name one (ckv2str logs nothing), so the status is 1.
std::optional<int> run_calibration_key(const CommandLine &command_line, const kv_data &record,
                                       const std::string &text) {
    const std::optional<uint32_t> number =
        is_number_text(text) ? parse_number(text) : std::nullopt;
    for (const SectionKey &key : section_keys(record.cal_key_parms)) {
        if (number ? key.id != *number : key.name != text) continue;
        if (command_line.json) {
            JsonWriter json;
            json.begin_object();
            write_named(json.member("calibration_key"), key.id, key.name);
            json.bool_member("named_by_library", false);
            json.end_object();
            print_json(json);
        } else {
            print_out("%s %s  calibration key, not named by the library\n", hex(key.id).c_str(),
                      key.name.c_str());
        }
        print_err("morvanectl: %s is %s\n", text.c_str(), kCalibrationNote);
        return kExitFileError;
    }
    return std::nullopt;
}

int run_key_values(const CommandLine &command_line, const kv_data &record, const kv_entry &key) {
    const KeyValues values = values_of_key(record, key.id);
    if (command_line.json) {
        JsonWriter json;
        json.begin_object();
        write_named(json.member("key"), key.id, key.name);
        write_named_values(json.member("values"), values.named);
        write_unnamed_values(json.member("unnamed_values"), values.unnamed);
        json.end_object();
        print_json(json);
        return kExitSuccess;
    }
    print_out("%s %s\n", hex(key.id).c_str(), key.name);
    for (const NamedValue &value : values.named) {
        print_out("  %s  %s\n", hex(value.id).c_str(), value.name.c_str());
    }
    if (!values.unnamed.empty()) {
        print_out("  not named by the library:\n");
        for (const UnnamedValue &value : values.unnamed) {
            print_out("    %s  %s  (%s)\n", value.written.c_str(), value.name.c_str(),
                      value.reason.c_str());
        }
    }
    return kExitSuccess;
}

// The number of the key's value given by name: one that the lookup names so.
std::optional<uint32_t> value_number_named(const kv_data &record, uint32_t key,
                                           const std::string &name) {
    for (const NamedValue &value : values_of_key(record, key).named) {
        if (value.name == as_logged(name)) return value.id;
    }
    return std::nullopt;
}

int run_key(const CommandLine &command_line, const kv_data &record) {
    const std::vector<std::string> &operands = command_line.operands;
    const std::string &key_text = operands[1];
    const kv_entry *key =
        is_number_text(key_text)
            ? entry_with_id(record.key_list, record.key_idx, *parse_number(key_text))
            : entry_named(record.key_list, record.key_idx, key_text);
    if (key == nullptr) {
        if (const std::optional<int> status = run_calibration_key(command_line, record, key_text)) {
            return *status;
        }
        return nothing_named("key " + key_text, hint_for(record, key_text, false));
    }
    if (operands.size() == 2) return run_key_values(command_line, record, *key);

    const std::string &value_text = operands[2];
    const std::optional<uint32_t> value = is_number_text(value_text)
                                              ? parse_number(value_text)
                                              : value_number_named(record, key->id, value_text);
    morvane::GraphValueName found;
    if (!value || !morvane::find_graph_value(record, key->id, *value, found)) {
        // Pairs the lookup passes over, for this number or this name.
        for (const UnnamedValue &unnamed : values_of_key(record, key->id).unnamed) {
            const std::optional<uint32_t> written = dictionary_number(unnamed.written);
            if (value ? written == value : unnamed.name == value_text) {
                print_err("morvanectl: the dictionary writes %s %s under key %s: %s\n",
                          unnamed.written.c_str(), unnamed.name.c_str(), key_text.c_str(),
                          unnamed.reason.c_str());
            }
        }
        return nothing_named("value " + value_text + " of key " + key_text,
                             hint_for(record, value_text, false));
    }
    if (command_line.json) {
        JsonWriter json;
        json.begin_object();
        write_named(json.member("key"), key->id, found.key->name);
        write_named(json.member("value"), *value, found.value);
        json.end_object();
        print_json(json);
    } else {
        print_lookup([&] { gkv2str(key->id, *value); });
    }
    return kExitSuccess;
}

int run_tag(const CommandLine &command_line, const kv_data &record) {
    const std::string &text = command_line.operands[1];
    const kv_entry *given = is_number_text(text)
                                ? entry_with_id(record.mod_tags, record.tag_idx, *parse_number(text))
                                : entry_named(record.mod_tags, record.tag_idx, text);
    const kv_entry *named = given != nullptr ? morvane::find_module_tag(record, given->id) : nullptr;
    if (named == nullptr) return nothing_named("module tag " + text, hint_for(record, text, true));
    if (!is_number_text(text) && named != given) {
        // An earlier tag with the same id shadows this one.
        print_err("morvanectl: module tag %s has the id %s, which the library names %s\n",
                  text.c_str(), hex(given->id).c_str(), named->name);
        return nothing_named("module tag " + text);
    }
    if (command_line.json) {
        JsonWriter json;
        json.begin_object();
        write_named(json.member("tag"), named->id, named->name);
        write_pairs(json.member("pairs"), named->parms);
        json.end_object();
        print_json(json);
    } else {
        print_lookup([&] { mod2str(named->id); });
    }
    return kExitSuccess;
}

// The tool's own dump: kv_dump's lines as the library logs them, part by
// part, with a heading of the tool's before each section's pairs, which
// kv_dump logs with no line of their own.
void print_dump(const kv_data &record) {
    using morvane::DumpPart;
    print_lookup([&] { morvane::dump_part(record, DumpPart::kCounts); });
    print_lookup([&] { morvane::dump_part(record, DumpPart::kKeys); });
    print_out("GRAPH_KEY pairs:\n");
    print_lookup([&] { morvane::dump_part(record, DumpPart::kGraphKeyPairs); });
    print_out("CAL_KEY pairs (%s):\n", "calibration keys, not named by the library");
    print_lookup([&] { morvane::dump_part(record, DumpPart::kCalKeyPairs); });
    print_lookup([&] { morvane::dump_part(record, DumpPart::kTags); });
}

int run_dump(const CommandLine &command_line, const kv_data &record) {
    const int32_t keys = morvane::counted_entries(record.key_idx);
    const int32_t tags = morvane::counted_entries(record.tag_idx);
    if (keys == 0 && tags == 0) {
        print_err("morvanectl: the dictionary names no key and no module tag\n");
        return kExitFileError;
    }
    if (!command_line.json) {
        print_dump(record);
        return kExitSuccess;
    }
    JsonWriter json;
    json.begin_object(Wrap::kLines);
    json.member("keys").begin_array(Wrap::kLines);
    for (int32_t i = 0; i < keys; ++i) {
        const kv_entry &key = record.key_list[i];
        const KeyValues values = values_of_key(record, key.id);
        json.begin_object().string_member("id", hex(key.id)).string_member("name", key.name);
        write_named_values(json.member("values"), values.named);
        write_unnamed_values(json.member("unnamed_values"), values.unnamed);
        json.end_object();
    }
    json.end_array();
    write_section_keys(json.member("graph_key"), record.graph_key_parms, false);
    write_section_keys(json.member("cal_key"), record.cal_key_parms, true);
    json.member("tags").begin_array(Wrap::kLines);
    for (int32_t i = 0; i < tags; ++i) {
        const kv_entry &tag = record.mod_tags[i];
        json.begin_object().string_member("id", hex(tag.id)).string_member("name", tag.name);
        write_pairs(json.member("pairs"), tag.parms);
        json.end_object();
    }
    json.end_array();
    json.end_object();
    print_json(json);
    return kExitSuccess;
}

}  // namespace

int run_dict(const CommandLine &command_line) {
    const std::vector<std::string> &operands = command_line.operands;
    if (operands.empty()) {
        return usage_error(command_line, "give dump, key KEY [VALUE] or tag TAG");
    }
    const std::string &request = operands[0];
    if (request != "dump" && request != "key" && request != "tag") {
        return usage_error(command_line, "unknown request '" + request + "'");
    }
    const size_t arguments = operands.size() - 1;
    if ((request == "dump" && arguments != 0) || (request == "tag" && arguments != 1) ||
        (request == "key" && (arguments < 1 || arguments > 2))) {
        return usage_error(command_line, "'" + request + "' takes " +
                                             (request == "dump"  ? "no argument"
                                              : request == "tag" ? "1 argument"
                                                                 : "1 or 2 arguments"));
    }
    for (size_t i = 1; i < operands.size(); ++i) {
        if (is_number_text(operands[i]) && !parse_number(operands[i])) {
            return usage_error(command_line, "'" + operands[i] +
                                                 "' is not a 32-bit number (write 0x1f or 31) "
                                                 "nor a name");
        }
    }

    const std::string &path = command_line.dictionary;
    if (check_readable(path) != kExitSuccess) return kExitFileError;
    if (const int32_t status = parse_kv_xml(); status != 0) return reader_failure(path, status);
    const kv_data *record = morvane::complete_dictionary();
    if (record == nullptr) return reader_failure(path, -EINVAL);

    if (request == "key") return run_key(command_line, *record);
    if (request == "tag") return run_tag(command_line, *record);
    return run_dump(command_line, *record);
}

}  // namespace morvanectl
