// SPDX-License-Identifier: Apache-2.0
#include "tools/core/json_writer.h"

#include <inttypes.h>
#include <math.h>
#include <stdio.h>

#include "tools/core/print.h"

namespace morvanectl {

bool append_json_string_body(std::string *out, std::string_view text) {
    bool valid = true;
    size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x80) {
            char32_t code;
            const size_t length = utf8_sequence(text, i, &code);
            if (length == 0) {
                *out += "\\ufffd";
                valid = false;
                ++i;
            } else {
                out->append(text.substr(i, length));
                i += length;
            }
            continue;
        }
        switch (byte) {
            case '"': *out += "\\\""; break;
            case '\\': *out += "\\\\"; break;
            case '\n': *out += "\\n"; break;
            case '\r': *out += "\\r"; break;
            case '\t': *out += "\\t"; break;
            case '\b': *out += "\\b"; break;
            case '\f': *out += "\\f"; break;
            default:
                if (byte < 0x20 || byte == 0x7f) {
                    char escape[8];
                    snprintf(escape, sizeof(escape), "\\u%04x", byte);
                    *out += escape;
                } else {
                    *out += static_cast<char>(byte);
                }
        }
        ++i;
    }
    return valid;
}

bool is_valid_utf8(std::string_view bytes) {
    for (size_t i = 0; i < bytes.size();) {
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        char32_t code;
        const size_t length = utf8_sequence(bytes, i, &code);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

void JsonWriter::line_break(size_t depth) {
    text_ += '\n';
    text_.append(2 * depth, ' ');
}

// Before any value: the comma after the previous element of an array, and
// the line break of a container laid out in lines. (A member's comma and
// break come with its key.)
void JsonWriter::begin_value() {
    if (have_key_) {
        have_key_ = false;
        return;
    }
    if (open_.empty()) return;
    Open &container = open_.back();
    if (!container.empty) text_ += container.lines ? "," : ", ";
    if (container.lines) line_break(open_.size());
    container.empty = false;
}

JsonWriter &JsonWriter::member(std::string_view key) {
    Open &container = open_.back();
    if (!container.empty) text_ += container.lines ? "," : ", ";
    if (container.lines) line_break(open_.size());
    container.empty = false;
    text_ += '"';
    append_json_string_body(&text_, key);
    text_ += "\": ";
    key_.assign(key);
    have_key_ = true;
    return *this;
}

void JsonWriter::begin(char bracket, bool object, Wrap wrap) {
    begin_value();
    // A container inside one on one line stays on that line.
    const bool lines = wrap == Wrap::kLines && (open_.empty() || open_.back().lines);
    text_ += bracket;
    open_.push_back({object, lines});
}

void JsonWriter::end(char bracket) {
    const Open container = open_.back();
    open_.pop_back();
    if (container.lines && !container.empty) line_break(open_.size());
    text_ += bracket;
}

JsonWriter &JsonWriter::begin_object(Wrap wrap) {
    begin('{', true, wrap);
    return *this;
}

JsonWriter &JsonWriter::end_object() {
    end('}');
    return *this;
}

JsonWriter &JsonWriter::begin_array(Wrap wrap) {
    begin('[', false, wrap);
    return *this;
}

JsonWriter &JsonWriter::end_array() {
    end(']');
    return *this;
}

JsonWriter &JsonWriter::string(std::string_view text) {
    const bool in_member = have_key_;
    std::string key;
    if (in_member) key = key_;
    begin_value();
    text_ += '"';
    const bool valid = append_json_string_body(&text_, text);
    text_ += '"';
    if (!valid && in_member) {
        // The original bytes beside the replaced text, as KEY_raw.
        static constexpr char kHex[] = "0123456789abcdef";
        std::string hex;
        hex.reserve(2 * text.size());
        for (const char c : text) {
            hex += kHex[static_cast<unsigned char>(c) >> 4];
            hex += kHex[static_cast<unsigned char>(c) & 0xf];
        }
        member(key + "_raw");
        begin_value();
        text_ += '"' + hex + '"';
    }
    return *this;
}

JsonWriter &JsonWriter::boolean(bool value) {
    begin_value();
    text_ += value ? "true" : "false";
    return *this;
}

JsonWriter &JsonWriter::null() {
    begin_value();
    text_ += "null";
    return *this;
}

JsonWriter &JsonWriter::signed_number(int64_t value) {
    begin_value();
    char digits[24];
    snprintf(digits, sizeof(digits), "%" PRId64, value);
    text_ += digits;
    return *this;
}

JsonWriter &JsonWriter::decimal(double value, int decimals) {
    if (!isfinite(value)) return null();
    begin_value();
    char digits[400];  // room for any double in fixed notation
    snprintf(digits, sizeof(digits), "%.*f", decimals, value);
    text_ += digits;
    return *this;
}

JsonWriter &JsonWriter::unsigned_number(uint64_t value) {
    begin_value();
    char digits[24];
    snprintf(digits, sizeof(digits), "%" PRIu64, value);
    text_ += digits;
    return *this;
}

void print_json(const JsonWriter &json) {
    write_own(stdout, json.text());
    write_own(stdout, "\n");
}

}  // namespace morvanectl
