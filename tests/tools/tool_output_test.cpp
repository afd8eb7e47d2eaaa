// SPDX-License-Identifier: Apache-2.0
// The tool's one JSON writer and its text printer: commas and layout placed
// by the writer, strings valid UTF-8 whatever the bytes, and every byte from
// outside escaped before it reaches a terminal.
#include <gtest/gtest.h>
#include <stdio.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <string_view>
#include <vector>

#include "tools/core/json_writer.h"
#include "tools/core/print.h"
#include "tools/json_document.h"

namespace morvanectl {
namespace {

using namespace std::string_literals;
using morvane::test::is_json;
using morvane::test::parse_json;

TEST(JsonWriterTest, PlacesCommasAndLinesOfNestedContainers) {
    JsonWriter json;
    json.begin_object(Wrap::kLines);
    json.string_member("config", "my.xml");
    json.member("modules").begin_array(Wrap::kLines);
    json.begin_object().string_member("name", "hal").null_member("reads").end_object();
    json.begin_object().string_member("name", "ryn").number_member("reads", 3u).end_object();
    json.end_array();
    json.member("empty").begin_array(Wrap::kLines).end_array();
    json.member("flags").begin_array();
    json.number(-1).boolean(true).begin_array().end_array().begin_object().end_object();
    json.end_array();
    json.bool_member("on", false);
    json.end_object();
    EXPECT_TRUE(json.complete());
    EXPECT_EQ(json.text(),
              "{\n"
              "  \"config\": \"my.xml\",\n"
              "  \"modules\": [\n"
              "    {\"name\": \"hal\", \"reads\": null},\n"
              "    {\"name\": \"ryn\", \"reads\": 3}\n"
              "  ],\n"
              "  \"empty\": [],\n"
              "  \"flags\": [-1, true, [], {}],\n"
              "  \"on\": false\n"
              "}");
    EXPECT_TRUE(is_json(json.text()));
}

TEST(JsonWriterTest, OneLineContainerKeepsWhatItHoldsOnItsLine) {
    JsonWriter json;
    json.begin_object();
    json.member("a").begin_array(Wrap::kLines).number(1).number(2).end_array();
    json.member("b").begin_object(Wrap::kLines).number_member("c", int64_t{-9000000000}).end_object();
    json.end_object();
    EXPECT_EQ(json.text(), R"({"a": [1, 2], "b": {"c": -9000000000}})");
}

struct StringCase {
    const char *what;
    std::string bytes;
    std::string body;  // between the quotes
    bool valid;
};

TEST(JsonWriterTest, StringsAreValidUtf8WithTheRuleForInvalidBytes) {
    const StringCase cases[] = {
        {"plain", "audio_hw.c", "audio_hw.c", true},
        {"quote and backslash", "a\"b\\c", "a\\\"b\\\\c", true},
        {"line breaks and tab", "a\nb\r\tc", "a\\nb\\r\\tc", true},
        {"escape and NUL", "\x1b[31m"s + '\0', "\\u001b[31m\\u0000", true},
        {"DEL", "\x7f", "\\u007f", true},
        {"two, three and four bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\xb5",
         "\xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\xb5", true},
        {"bytes 0xff 0xfe", "a\xff\xfe", "a\\ufffd\\ufffd", false},
        {"stray continuation", "\x80x", "\\ufffdx", false},
        {"cut sequence", "\xe2\x82", "\\ufffd\\ufffd", false},
        {"cut at the end", "ok\xf0\x9f\x8e", "ok\\ufffd\\ufffd\\ufffd", false},
        {"overlong slash", "\xc0\xaf", "\\ufffd\\ufffd", false},
        {"overlong three bytes", "\xe0\x80\xaf", "\\ufffd\\ufffd\\ufffd", false},
        {"surrogate", "\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd", false},
        {"above U+10FFFF", "\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd", false},
    };
    for (const StringCase &c : cases) {
        SCOPED_TRACE(c.what);
        std::string body;
        EXPECT_EQ(append_json_string_body(&body, c.bytes), c.valid);
        EXPECT_EQ(body, c.body);
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);

        JsonWriter json;
        json.begin_object().string_member("command", c.bytes).end_object();
        // nlohmann's parser refuses a document that is not UTF-8.
        const nlohmann::json parsed = parse_json(json.text());
        if (c.valid) {
            EXPECT_EQ(parsed.at("command").get<std::string>(), c.bytes);
            EXPECT_FALSE(parsed.contains("command_raw"));
        } else {
            // The raw bytes, in hex, give back exactly what was read.
            const std::string hex = parsed.at("command_raw").get<std::string>();
            std::string raw;
            for (size_t i = 0; i + 1 < hex.size(); i += 2) {
                raw += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
            }
            EXPECT_EQ(raw, c.bytes);
        }
    }
}

TEST(JsonWriterTest, RawBytesOfAnArrayElementCannotBeNamedAndAreReplacedOnly) {
    JsonWriter json;
    json.begin_array().string("\xff").string("ok").end_array();
    EXPECT_EQ(json.text(), R"(["\ufffd", "ok"])");
}

struct EscapeCase {
    const char *what;
    std::string bytes;
    std::string shown;
};

TEST(EscapedTest, NoControlByteReachesTheTerminal) {
    const EscapeCase cases[] = {
        {"plain", "audio-hal", "audio-hal"},
        {"forged line", "i\nprocess 1 (i), 64-bit", "i\\nprocess 1 (i), 64-bit"},
        {"colour and cursor", "\x1b[2J\x1b]0;title\x07", "\\e[2J\\e]0;title\\x07"},
        {"carriage return and tab", "a\rb\tc", "a\\rb\\tc"},
        {"backslash stays unambiguous", "a\\nb", "a\\\\nb"},
        {"NUL and DEL", "a"s + '\0' + "\x7f", "a\\x00\\x7f"},
        {"valid UTF-8 is shown", "caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
        {"invalid bytes", "\xff\xfe", "\\xff\\xfe"},
        {"cut sequence", "\xe2\x82", "\\xe2\\x82"},
        {"C1 control (CSI)", "\xc2\x9b" "2J", "\\xc2\\x9b" "2J"},
        {"right-to-left override", "a\xe2\x80\xae" "b", "a\\xe2\\x80\\xae" "b"},
        {"isolate", "\xe2\x81\xa6", "\\xe2\\x81\\xa6"},
    };
    for (const EscapeCase &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string shown = escaped(c.bytes);
        EXPECT_EQ(shown, c.shown);
        for (const char byte : shown) {
            const auto value = static_cast<unsigned char>(byte);
            EXPECT_FALSE(value < 0x20 || value == 0x7f) << "control byte " << int(value);
        }
    }
}

// What print_to writes, through a memory stream.
class PrintTest : public testing::Test {
  protected:
    void SetUp() override {
        stream_ = open_memstream(&buffer_, &size_);
        ASSERT_NE(stream_, nullptr);
    }
    void TearDown() override {
        if (stream_) fclose(stream_);
        free(buffer_);
    }
    // What was written since the last call; the stream starts again empty.
    std::string take() {
        fclose(stream_);
        std::string text(buffer_, size_);
        free(buffer_);
        buffer_ = nullptr;
        size_ = 0;
        stream_ = open_memstream(&buffer_, &size_);
        return text;
    }

    FILE *stream_ = nullptr;
    char *buffer_ = nullptr;
    size_t size_ = 0;
};

// Every conversion but %s as printf itself writes it.
#define EXPECT_AS_PRINTF(...)                                 \
    do {                                                      \
        char expected[256];                                   \
        snprintf(expected, sizeof(expected), __VA_ARGS__);    \
        print_to(stream_, __VA_ARGS__);                       \
        EXPECT_EQ(take(), std::string(expected)) << #__VA_ARGS__; \
    } while (0)

TEST_F(PrintTest, NumbersAndCharactersAsPrintfWritesThem) {
    EXPECT_AS_PRINTF("%d|%5d|%-5d|%05d|%+d|% d", -42, 42, 42, 42, 42, 42);
    EXPECT_AS_PRINTF("%i %u %x %X %#x %o %#o", -7, 4000000000u, 0xbeefu, 0xbeefu, 255u, 8u, 8u);
    EXPECT_AS_PRINTF("%ld %lu %lld %llu %llx", -5L, 5UL, -9000000000LL, 18000000000ULL,
                     0xb300000400000001ULL);
    EXPECT_AS_PRINTF("%zu %zd %jd %ju %td", sizeof(int), static_cast<ssize_t>(-3),
                     static_cast<intmax_t>(-4), static_cast<uintmax_t>(4),
                     static_cast<ptrdiff_t>(-6));
    // An int for %hhd and %hd, converted as printf converts it; clang before
    // release 16 warns on that (-Wformat), though C allows it.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wformat"
#endif
    EXPECT_AS_PRINTF("%hhd %hd %hu %c%c", 300, 70000, 70000, 'a', 'z');
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
    EXPECT_AS_PRINTF("%*d|%-*d|%.*d|%*.*d", 6, 1, 6, 2, 4, 3, 7, 5, 4);
    EXPECT_AS_PRINTF("%*d|", -6, 1);
    EXPECT_AS_PRINTF("%.3f %e %g %10.2f %Lf", 3.14159, 1e-9, 0.5, -2.5, 1.25L);
    EXPECT_AS_PRINTF("100%% of %d", 51);
    EXPECT_AS_PRINTF("%p", static_cast<void *>(nullptr));
    EXPECT_AS_PRINTF("%'d", 1234567);
}

TEST_F(PrintTest, ErrnoTextAndConversionsItDoesNotTake) {
    errno = ENOENT;
    print_to(stream_, "open: %m");
    EXPECT_EQ(take(), std::string("open: ") + strerror(ENOENT));
    // No argument is guessed at past a conversion it does not take.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
    print_to(stream_, "%d then %1$d and %s", 7, 8);
#pragma GCC diagnostic pop
    EXPECT_EQ(take(), "7 then %1$d and %s");
}

TEST_F(PrintTest, StringArgumentsAreEscapedAndTheFormatIsNot) {
    print_to(stream_, "line one\n%s\n", "comm\nprocess 1 (i), 64-bit\x1b[0m");
    EXPECT_EQ(take(), "line one\ncomm\\nprocess 1 (i), 64-bit\\e[0m\n");
    // The width pads the escaped text; the precision bounds the bytes read.
    print_to(stream_, "[%-8s][%8s][%.2s][%.*s]", "a\nb", "\x1b", "\x1b[31m", 1, "\nrest");
    EXPECT_EQ(take(), "[a\\nb    ][      \\e][\\e[][\\n]");
    const std::string long_text(300, 'x');
    print_to(stream_, "%s|%d", long_text.c_str(), 7);
    EXPECT_EQ(take(), long_text + "|7");
}

}  // namespace
}  // namespace morvanectl
