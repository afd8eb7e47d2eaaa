// morvanectl dict: names from the key-vector dictionary, by number or by
// name, as the library's lookups give them.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <cutils/str_parms.h>
#include <optional>
#include <string>
#include <vector>

#include "kv_dictionary/dictionary_reader.h"
#include "morvane.h"
#include "tools/commands/commands.h"
#include "tools/support/errors.h"
#include "tools/config/library_log.h"
#include "tools/support/output.h"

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

std::string hex(uint32_t value) {
    char text[16];
    snprintf(text, sizeof(text), "0x%08x", value);
    return text;
}

struct NamedValue {
    uint32_t id;
    std::string name;
    bool padded;  // written with all eight digits in the set ("0x0000bb80")
};

// The pairs of an entry's set, by number; where the set holds a number in
// both forms, the eight-digit one first, as the lookup tries it first.
std::vector<NamedValue> values_of(str_parms *set) {
    std::vector<NamedValue> values;
    if (set == nullptr) return values;
    char *text = str_parms_to_str(set);
    if (text == nullptr) return values;
    const std::string pairs = text;
    free(text);
    size_t at = 0;
    while (at < pairs.size()) {
        size_t end = pairs.find(';', at);
        if (end == std::string::npos) end = pairs.size();
        const std::string pair = pairs.substr(at, end - at);
        at = end + 1;
        const size_t equals = pair.find('=');
        if (equals == std::string::npos) continue;
        const std::string number = pair.substr(0, equals);
        const std::optional<uint32_t> id = parse_number(number);
        if (!id) continue;
        values.push_back({*id, pair.substr(equals + 1), number.size() == 10});
    }
    std::sort(values.begin(), values.end(), [](const NamedValue &a, const NamedValue &b) {
        return a.id != b.id ? a.id < b.id : a.padded > b.padded;
    });
    return values;
}

// One pair per number, in the form the lookup takes.
std::vector<NamedValue> distinct_values(str_parms *set) {
    std::vector<NamedValue> values = values_of(set);
    values.erase(std::unique(values.begin(), values.end(),
                             [](const NamedValue &a, const NamedValue &b) { return a.id == b.id; }),
                 values.end());
    return values;
}

// An argument that begins with a digit is a number, anything else a name.
bool is_number_text(const std::string &text) {
    return !text.empty() && isdigit(static_cast<unsigned char>(text[0]));
}

const kv_entry *entry_by(const kv_entry *entries, int32_t count, const std::string &text,
                         uint32_t number) {
    for (int32_t i = 0; i < std::clamp<int32_t>(count, 0, KV_MAX_ENTRIES); ++i) {
        if (is_number_text(text) ? entries[i].id == number : text == entries[i].name) {
            return &entries[i];
        }
    }
    return nullptr;
}

// The name gkv2str gives: the first entry of the key that names the value.
std::optional<NamedValue> value_name(const kv_data &record, uint32_t key, const std::string &text,
                                     uint32_t number) {
    for (int32_t i = 0; i < std::clamp<int32_t>(record.key_idx, 0, KV_MAX_ENTRIES); ++i) {
        if (record.key_list[i].id != key) continue;
        for (const NamedValue &value : values_of(record.key_list[i].parms)) {
            if (is_number_text(text) ? value.id == number : value.name == text) return value;
        }
    }
    return std::nullopt;
}

// Runs one lookup and prints the lines it writes; a kv_dump of a set comes
// from libcutils under its own tag, so every tag is taken.
void print_lookup(void (*lookup)(uint32_t, uint32_t), uint32_t first, uint32_t second) {
    take_library_lines();
    lookup(first, second);
    for (const LibraryLine &line : take_library_lines()) printf("%s\n", line.text.c_str());
}

std::string json_named(uint32_t id, const std::string &name) {
    return "{\"id\": \"" + hex(id) + "\", \"name\": " + json_string(name) + "}";
}

std::string json_values(str_parms *set) {
    std::string text = "[";
    for (const NamedValue &value : distinct_values(set)) {
        text += (text.size() > 1 ? ", " : "") + json_named(value.id, value.name);
    }
    return text + "]";
}

int nothing_named(const std::string &what) {
    fprintf(stderr, "morvanectl: the dictionary names no %s\n", what.c_str());
    return kExitFileError;
}

int run_key(const CommandLine &command_line, const kv_data &record) {
    const std::vector<std::string> &operands = command_line.operands;
    const std::string &key_text = operands[1];
    const uint32_t key_number = is_number_text(key_text) ? *parse_number(key_text) : 0;
    const kv_entry *key = entry_by(record.key_list, record.key_idx, key_text, key_number);
    if (key == nullptr) return nothing_named("key " + key_text);

    if (operands.size() == 2) {
        if (command_line.json) {
            printf("{\"key\": %s, \"values\": %s}\n", json_named(key->id, key->name).c_str(),
                   json_values(key->parms).c_str());
            return kExitSuccess;
        }
        printf("%s %s\n", hex(key->id).c_str(), key->name);
        for (const NamedValue &value : distinct_values(key->parms)) {
            printf("  %s  %s\n", hex(value.id).c_str(), value.name.c_str());
        }
        return kExitSuccess;
    }
    const std::string &value_text = operands[2];
    const uint32_t value_number = is_number_text(value_text) ? *parse_number(value_text) : 0;
    const std::optional<NamedValue> value = value_name(record, key->id, value_text, value_number);
    if (!value) return nothing_named("value " + value_text + " of key " + key_text);
    if (command_line.json) {
        printf("{\"key\": %s, \"value\": %s}\n", json_named(key->id, key->name).c_str(),
               json_named(value->id, value->name).c_str());
    } else {
        print_lookup(gkv2str, key->id, value->id);
    }
    return kExitSuccess;
}

int run_tag(const CommandLine &command_line, const kv_data &record) {
    const std::string &text = command_line.operands[1];
    const uint32_t number = is_number_text(text) ? *parse_number(text) : 0;
    const kv_entry *tag = entry_by(record.mod_tags, record.tag_idx, text, number);
    if (tag == nullptr) return nothing_named("module tag " + text);
    if (command_line.json) {
        printf("{\"tag\": %s, \"pairs\": %s}\n", json_named(tag->id, tag->name).c_str(),
               json_values(tag->parms).c_str());
    } else {
        print_lookup([](uint32_t first, uint32_t) { mod2str(first); }, tag->id, 0);
    }
    return kExitSuccess;
}

int run_dump(const CommandLine &command_line, const kv_data &record) {
    const int32_t keys = std::clamp<int32_t>(record.key_idx, 0, KV_MAX_ENTRIES);
    const int32_t tags = std::clamp<int32_t>(record.tag_idx, 0, KV_MAX_ENTRIES);
    if (keys == 0 && tags == 0) return nothing_named("key and no module tag");
    if (!command_line.json) {
        print_lookup([](uint32_t, uint32_t) { kv_dump(); }, 0, 0);
        return kExitSuccess;
    }
    printf("{\n  \"keys\": [");
    for (int32_t i = 0; i < keys; ++i) {
        const kv_entry &key = record.key_list[i];
        printf("%s\n    {\"id\": \"%s\", \"name\": %s, \"values\": %s}", i ? "," : "",
               hex(key.id).c_str(), json_string(key.name).c_str(), json_values(key.parms).c_str());
    }
    printf("\n  ],\n  \"graph_key\": %s,\n  \"cal_key\": %s,\n  \"tags\": [",
           json_values(record.graph_key_parms).c_str(), json_values(record.cal_key_parms).c_str());
    for (int32_t i = 0; i < tags; ++i) {
        const kv_entry &tag = record.mod_tags[i];
        printf("%s\n    {\"id\": \"%s\", \"name\": %s, \"pairs\": %s}", i ? "," : "",
               hex(tag.id).c_str(), json_string(tag.name).c_str(), json_values(tag.parms).c_str());
    }
    printf("\n  ]\n}\n");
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
