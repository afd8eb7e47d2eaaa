// SPDX-License-Identifier: Apache-2.0
#include "tools/core/text_width.h"

#include "tools/core/print.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include "tools/core/print.h"

namespace morvanectl {
namespace {

// The words between blanks; with `quotes`, a blank inside single quotes
// belongs to its word (a shell word is never split).
std::vector<std::string> words_of(const std::string &text, bool quotes) {
    std::vector<std::string> words;
    std::string word;
    bool quoted = false;
    for (const char c : text) {
        if (c == ' ' && !quoted) {
            if (!word.empty()) words.push_back(word);
            word.clear();
            continue;
        }
        if (quotes && c == '\'') quoted = !quoted;
        word += c;
    }
    if (!word.empty()) words.push_back(word);
    return words;
}

// Greedy filling; `tail` is what a continued line ends with, and counts
// against its width.
std::vector<std::string> fill(const std::string &text, const std::string &first,
                              const std::string &rest, int width, const std::string &tail,
                              bool cut) {
    std::vector<std::string> lines;
    std::string line = first;
    bool empty = true;
    const size_t room = static_cast<size_t>(width);
    for (std::string word : words_of(text, !cut)) {
        const size_t needed = line.size() + (empty ? 0 : 1) + word.size() + tail.size();
        if (!empty && needed > room) {
            lines.push_back(line + tail);
            line = rest;
            empty = true;
        }
        while (cut && line.size() + word.size() > room && room > line.size() + 1) {
            const size_t take = room - line.size();
            lines.push_back(line + word.substr(0, take));
            word.erase(0, take);
            line = rest;
        }
        line += (empty ? "" : " ") + word;
        empty = false;
    }
    lines.push_back(line);
    return lines;
}

}  // namespace

int text_width() {
    winsize size{};
    if (isatty(STDOUT_FILENO) && ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 &&
        size.ws_col > kTextWidth) {
        return size.ws_col;
    }
    return kTextWidth;
}

std::vector<std::string> wrap_words(const std::string &text, const std::string &first,
                                    const std::string &rest, int width) {
    return fill(text, first, rest, width, "", true);
}

std::vector<std::string> wrap_command(const std::string &command, const std::string &first,
                                      const std::string &rest, int width) {
    return fill(command, first, rest, width, " \\", false);
}

void print_wrapped(FILE *out, const std::string &first, const std::string &rest,
                   const std::string &text) {
    // What the text quotes from outside is escaped before it is wrapped.
    for (const std::string &line : wrap_words(escaped(text), first, rest, text_width())) {
        write_own(out, line + "\n");
    }
}

void print_command(FILE *out, const std::string &first, const std::string &rest,
                   const std::string &command) {
    for (const std::string &line : wrap_command(escaped(command), first, rest, text_width())) {
        write_own(out, line + "\n");
    }
}

}  // namespace morvanectl
