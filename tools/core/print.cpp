// SPDX-License-Identifier: Apache-2.0
#include "tools/core/print.h"

#include <errno.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>

namespace morvanectl {
namespace {

bool continuation(std::string_view text, size_t at) {
    return at < text.size() && (static_cast<unsigned char>(text[at]) & 0xc0) == 0x80;
}

// Code points a terminal acts on rather than shows, beyond the C0 controls.
bool reorders_or_controls(char32_t code) {
    return (code >= 0x80 && code <= 0x9f) || (code >= 0x202a && code <= 0x202e) ||
           (code >= 0x2066 && code <= 0x2069);
}

void append_hex_byte(std::string *out, unsigned char byte) {
    static constexpr char kHex[] = "0123456789abcdef";
    *out += "\\x";
    *out += kHex[byte >> 4];
    *out += kHex[byte & 0xf];
}

void append_escaped(std::string *out, std::string_view bytes) {
    size_t i = 0;
    while (i < bytes.size()) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        if (byte >= 0x80) {
            char32_t code;
            const size_t length = utf8_sequence(bytes, i, &code);
            if (length == 0) {
                append_hex_byte(out, byte);
                ++i;
            } else if (reorders_or_controls(code)) {
                for (size_t k = 0; k < length; ++k) {
                    append_hex_byte(out, static_cast<unsigned char>(bytes[i + k]));
                }
                i += length;
            } else {
                out->append(bytes.substr(i, length));
                i += length;
            }
            continue;
        }
        switch (byte) {
            case '\n': *out += "\\n"; break;
            case '\t': *out += "\\t"; break;
            case '\r': *out += "\\r"; break;
            case 0x1b: *out += "\\e"; break;
            case '\\': *out += "\\\\"; break;
            default:
                if (byte < 0x20 || byte == 0x7f) {
                    append_hex_byte(out, byte);
                } else {
                    *out += static_cast<char>(byte);
                }
        }
        ++i;
    }
}

// One conversion with its value, through the C library's own formatting.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
template <typename T>
void append_formatted(std::string *out, const std::string &directive, T value) {
    char small[64];
    const int length = snprintf(small, sizeof(small), directive.c_str(), value);
    if (length < 0) return;
    if (static_cast<size_t>(length) < sizeof(small)) {
        out->append(small, static_cast<size_t>(length));
        return;
    }
    std::string large(static_cast<size_t>(length) + 1, '\0');
    snprintf(large.data(), large.size(), directive.c_str(), value);
    out->append(large.data(), static_cast<size_t>(length));
}
#pragma GCC diagnostic pop

bool is_one_of(char c, const char *set) { return c != '\0' && strchr(set, c) != nullptr; }

void append_number(std::string *out, const char **p) {
    while (**p >= '0' && **p <= '9') *out += *(*p)++;
}

std::string format_escaped(const char *format, va_list args) {
    const int error = errno;  // for %m
    std::string out;
    const char *p = format;
    while (*p != '\0') {
        if (*p != '%') {
            const char *next = strchr(p, '%');
            const size_t count = next ? static_cast<size_t>(next - p) : strlen(p);
            out.append(p, count);
            p += count;
            continue;
        }
        ++p;
        if (*p == '%') {
            out += '%';
            ++p;
            continue;
        }
        std::string directive = "%";
        const char *const conversion_start = p - 1;
        while (is_one_of(*p, "-+ #0'")) directive += *p++;
        bool left = directive.find('-') != std::string::npos;
        int width = -1;
        if (*p == '*') {
            ++p;
            width = va_arg(args, int);
            if (width < 0) {
                left = true;
                directive += '-';
                width = -width;
            }
            directive += std::to_string(width);
        } else if (*p >= '0' && *p <= '9') {
            const char *digits = p;
            append_number(&directive, &p);
            width = atoi(digits);
        }
        int precision = -1;
        if (*p == '.') {
            ++p;
            if (*p == '*') {
                ++p;
                precision = va_arg(args, int);
            } else {
                const char *digits = p;
                std::string ignored;
                append_number(&ignored, &p);
                precision = atoi(digits);
            }
            if (precision >= 0) directive += "." + std::to_string(precision);
        }
        std::string length;
        while (is_one_of(*p, "hlzjtL")) length += *p++;
        const char conversion = *p;
        if (conversion == '\0') break;
        ++p;
        directive += length;
        directive += conversion;
        switch (conversion) {
            case 'd':
            case 'i':
                if (length == "l") {
                    append_formatted(&out, directive, va_arg(args, long));
                } else if (length == "ll") {
                    append_formatted(&out, directive, va_arg(args, long long));
                } else if (length == "z") {
                    append_formatted(&out, directive, va_arg(args, ssize_t));
                } else if (length == "j") {
                    append_formatted(&out, directive, va_arg(args, intmax_t));
                } else if (length == "t") {
                    append_formatted(&out, directive, va_arg(args, ptrdiff_t));
                } else {
                    append_formatted(&out, directive, va_arg(args, int));  // hh, h: promoted
                }
                break;
            case 'u':
            case 'x':
            case 'X':
            case 'o':
                if (length == "l") {
                    append_formatted(&out, directive, va_arg(args, unsigned long));
                } else if (length == "ll") {
                    append_formatted(&out, directive, va_arg(args, unsigned long long));
                } else if (length == "z") {
                    append_formatted(&out, directive, va_arg(args, size_t));
                } else if (length == "j") {
                    append_formatted(&out, directive, va_arg(args, uintmax_t));
                } else if (length == "t") {
                    append_formatted(&out, directive, va_arg(args, ptrdiff_t));
                } else {
                    append_formatted(&out, directive, va_arg(args, unsigned int));
                }
                break;
            case 'c': append_formatted(&out, directive, va_arg(args, int)); break;
            case 'p': append_formatted(&out, directive, va_arg(args, void *)); break;
            case 'f':
            case 'F':
            case 'e':
            case 'E':
            case 'g':
            case 'G':
            case 'a':
            case 'A':
                if (length == "L") {
                    append_formatted(&out, directive, va_arg(args, long double));
                } else {
                    append_formatted(&out, directive, va_arg(args, double));
                }
                break;
            case 'm': {
                std::string shown;
                append_escaped(&shown, strerror(error));
                out += shown;
                break;
            }
            case 's': {
                const char *text = va_arg(args, const char *);
                if (text == nullptr) text = "(null)";
                // The precision bounds the bytes taken, as printf's does;
                // the width pads what is written.
                const size_t taken =
                    precision >= 0 ? strnlen(text, static_cast<size_t>(precision)) : strlen(text);
                std::string shown;
                append_escaped(&shown, std::string_view(text, taken));
                const size_t pad =
                    width > 0 && shown.size() < static_cast<size_t>(width)
                        ? static_cast<size_t>(width) - shown.size()
                        : 0;
                if (!left) out.append(pad, ' ');
                out += shown;
                if (left) out.append(pad, ' ');
                break;
            }
            default:
                // %n, a positional argument and what else this printer does
                // not take: the rest of the format as it is, and no argument
                // taken, rather than a guess at its type.
                out += conversion_start;
                return out;
        }
    }
    return out;
}

void vprint(FILE *stream, const char *format, va_list args) {
    write_own(stream, format_escaped(format, args));
}

}  // namespace

size_t utf8_sequence(std::string_view text, size_t at, char32_t *code) {
    const auto lead = static_cast<unsigned char>(text[at]);
    size_t length;
    char32_t value;
    unsigned char low = 0x80;
    unsigned char high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        value = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        value = lead & 0x0f;
        if (lead == 0xe0) low = 0xa0;   // no overlong form
        if (lead == 0xed) high = 0x9f;  // no surrogate
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        value = lead & 0x07;
        if (lead == 0xf0) low = 0x90;   // no overlong form
        if (lead == 0xf4) high = 0x8f;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    if (at + length > text.size()) return 0;
    const auto second = static_cast<unsigned char>(text[at + 1]);
    if (second < low || second > high) return 0;
    value = (value << 6) | (second & 0x3f);
    for (size_t k = 2; k < length; ++k) {
        if (!continuation(text, at + k)) return 0;
        value = (value << 6) | (static_cast<unsigned char>(text[at + k]) & 0x3f);
    }
    *code = value;
    return length;
}

std::string escaped(std::string_view bytes) {
    std::string out;
    append_escaped(&out, bytes);
    return out;
}

void print_to(FILE *stream, const char *format, ...) {
    va_list args;
    va_start(args, format);
    vprint(stream, format, args);
    va_end(args);
}

void print_out(const char *format, ...) {
    va_list args;
    va_start(args, format);
    vprint(stdout, format, args);
    va_end(args);
}

void print_err(const char *format, ...) {
    va_list args;
    va_start(args, format);
    vprint(stderr, format, args);
    va_end(args);
}

void write_own(FILE *stream, std::string_view text) {
    if (!text.empty()) fwrite(text.data(), 1, text.size(), stream);
}

int finish_output(int status) {
    errno = 0;
    const bool out_failed = fflush(stdout) != 0 || ferror(stdout);
    const int out_errno = errno;
    if (out_failed) {
        fprintf(stderr, "morvanectl: cannot write to standard output: %s\n",
                out_errno != 0 ? strerror(out_errno) : "a write failed");
    }
    const bool err_failed = fflush(stderr) != 0 || ferror(stderr);
    return out_failed || err_failed ? 1 : status;
}

}  // namespace morvanectl
