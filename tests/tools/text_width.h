// SPDX-License-Identifier: Apache-2.0
// The check every command's text output must pass: no line wider than 80
// columns (characters, not bytes: a UTF-8 sequence is one column).
//
//   EXPECT_FITS_80_COLUMNS(run.out);
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace morvane::test {

// The lines of the text wider than `width` columns, each with its width,
// one a line; "" when every line fits.
inline std::string lines_wider_than(const std::string &text, size_t width = 80) {
    std::string wide;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        size_t columns = 0;
        for (size_t at = start; at < end; ++at) {
            columns += (static_cast<unsigned char>(text[at]) & 0xc0) != 0x80;
        }
        if (columns > width) {
            wide += std::to_string(columns) + ": " + text.substr(start, end - start) + "\n";
        }
        start = end + 1;
    }
    return wide;
}

// The text with each run of blanks and line ends as one blank, and the
// backslash that continues a command line dropped: a wrapped text compares
// with the sentence it was made from.
inline std::string one_spaced(const std::string &text) {
    std::string spaced;
    for (size_t at = 0; at < text.size(); ++at) {
        if (text.compare(at, 2, "\\\n") == 0) continue;
        const bool blank = text[at] == ' ' || text[at] == '\n';
        if (blank && (spaced.empty() || spaced.back() == ' ')) continue;
        spaced += blank ? ' ' : text[at];
    }
    return spaced;
}

}  // namespace morvane::test

#define EXPECT_FITS_80_COLUMNS(text) \
    EXPECT_EQ(::morvane::test::lines_wider_than(text), "") << "lines wider than 80 columns"
