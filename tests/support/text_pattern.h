// SPDX-License-Identifier: Apache-2.0
// A regular expression (std::regex's ECMAScript grammar) for the tests that
// pick lines or parts out of a tool's output. std::regex is compiled here,
// in support/text_pattern.cpp, once: its templates cost every source that
// uses it directly well over a second of compile time.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace morvane::test {

// The parts of one match: [0] the whole match, [n] what group n matched
// ("" where the group took no part).
using PatternGroups = std::vector<std::string>;

class TextPattern {
  public:
    explicit TextPattern(const std::string &expression);
    ~TextPattern();
    TextPattern(const TextPattern &) = delete;
    TextPattern &operator=(const TextPattern &) = delete;

    // The groups when the whole text matches (std::regex_match).
    std::optional<PatternGroups> match(const std::string &text) const;
    bool matches(const std::string &text) const { return match(text).has_value(); }

    // The groups of the first match within the text (std::regex_search).
    std::optional<PatternGroups> search(const std::string &text) const;
    bool found_in(const std::string &text) const { return search(text).has_value(); }

    // The groups of every match within the text, in order.
    std::vector<PatternGroups> search_all(const std::string &text) const;

    // The text with every match replaced (std::regex_replace: "$1" is group 1).
    std::string replace(const std::string &text, const std::string &replacement) const;

  private:
    struct Compiled;
    std::unique_ptr<const Compiled> compiled_;
};

}  // namespace morvane::test
