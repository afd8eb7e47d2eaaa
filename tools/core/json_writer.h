// SPDX-License-Identifier: Apache-2.0
// The one writer of morvanectl's JSON (docs/json.md): it places the commas,
// the colons and the line breaks, and every string it writes is valid UTF-8,
// whatever bytes it is given.
//
//   JsonWriter json;
//   json.begin_object(Wrap::kLines);
//   json.string_member("config", path);
//   json.member("modules").begin_array(Wrap::kLines);
//   for (...) {
//       json.begin_object();
//       json.string_member("name", name);       // a name another user chose
//       json.number_member("reads", count);
//       json.end_object();
//   }
//   json.end_array();
//   json.end_object();
//   print_json(json);                          // the document and a newline, on stdout
//
// Strings: valid UTF-8 is copied, with `"`, `\` and the control characters
// escaped (\n, \t, \u001b ...). A byte that is not part of valid UTF-8
// (a stray continuation byte, a cut or overlong sequence, a surrogate, a
// value above U+10FFFF) becomes U+FFFD; and where the string is the value of
// an object member KEY, a member KEY_raw follows it with the original bytes
// in lowercase hex, so that nothing is lost:
//
//   {"command": "a\ufffd", "command_raw": "61ff"}
#pragma once

#include <stdint.h>

#include <concepts>
#include <string>
#include <string_view>
#include <vector>

namespace morvanectl {

// How a container lays out its members: one line for all of it, or each
// member on a line of its own, indented two spaces a level. Inside a one-line
// container every container is on that line.
enum class Wrap { kOneLine, kLines };

class JsonWriter {
  public:
    JsonWriter &begin_object(Wrap wrap = Wrap::kOneLine);
    JsonWriter &end_object();
    JsonWriter &begin_array(Wrap wrap = Wrap::kOneLine);
    JsonWriter &end_array();

    // The key of the next value, in an object. Keys are the tool's own words
    // (written as given, escaped as strings are).
    JsonWriter &member(std::string_view key);

    // A value: an element of an array, the value of the member named last,
    // or the whole document.
    JsonWriter &string(std::string_view text);
    JsonWriter &boolean(bool value);
    JsonWriter &null();
    template <std::integral T>
    JsonWriter &number(T value) {
        if constexpr (std::is_same_v<T, bool>) {
            return boolean(value);
        } else if constexpr (std::is_signed_v<T>) {
            return signed_number(static_cast<int64_t>(value));
        } else {
            return unsigned_number(static_cast<uint64_t>(value));
        }
    }

    // A finite number with `decimals` digits after the point ("0.412");
    // null when it is not finite (JSON has no NaN or infinity).
    JsonWriter &decimal(double value, int decimals);

    // member(key) and the value in one call.
    JsonWriter &string_member(std::string_view key, std::string_view text) {
        return member(key).string(text);
    }
    // A string, or null for a null pointer.
    JsonWriter &string_or_null_member(std::string_view key, const char *text) {
        member(key);
        return text ? string(text) : null();
    }
    template <std::integral T>
    JsonWriter &number_member(std::string_view key, T value) {
        return member(key).number(value);
    }
    JsonWriter &bool_member(std::string_view key, bool value) { return member(key).boolean(value); }
    JsonWriter &null_member(std::string_view key) { return member(key).null(); }

    // The document so far; whole once every container is closed.
    const std::string &text() const { return text_; }
    // Whether every container opened is closed and one value was written.
    bool complete() const { return open_.empty() && !text_.empty(); }

  private:
    struct Open {
        bool object;
        bool lines;
        bool empty = true;
    };
    void begin_value();
    void begin(char bracket, bool object, Wrap wrap);
    void end(char bracket);
    void line_break(size_t depth);
    JsonWriter &signed_number(int64_t value);
    JsonWriter &unsigned_number(uint64_t value);

    std::string text_;
    std::vector<Open> open_;
    std::string key_;       // the member whose value comes next, for KEY_raw
    bool have_key_ = false;
};

// Appends the text as the body of a JSON string (no quotes): valid UTF-8 as
// it is, invalid bytes as U+FFFD, `"`, `\` and control characters escaped.
// Returns whether the text was valid UTF-8.
bool append_json_string_body(std::string *out, std::string_view text);

// Whether the bytes are valid UTF-8 (no overlong form, no surrogate, nothing
// above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Writes the document and a newline to stdout.
void print_json(const JsonWriter &json);

}  // namespace morvanectl
