// SPDX-License-Identifier: Apache-2.0
#include "support/text_pattern.h"

#include <iterator>
#include <regex>

namespace morvane::test {

struct TextPattern::Compiled {
    std::regex regex;
};

namespace {

PatternGroups groups_of(const std::smatch &match) {
    PatternGroups groups;
    groups.reserve(match.size());
    for (const std::ssub_match &group : match) groups.push_back(group.str());
    return groups;
}

}  // namespace

TextPattern::TextPattern(const std::string &expression)
    : compiled_(std::make_unique<const Compiled>(Compiled{std::regex(expression)})) {}

TextPattern::~TextPattern() = default;

std::optional<PatternGroups> TextPattern::match(const std::string &text) const {
    std::smatch match;
    if (!std::regex_match(text, match, compiled_->regex)) return std::nullopt;
    return groups_of(match);
}

std::optional<PatternGroups> TextPattern::search(const std::string &text) const {
    std::smatch match;
    if (!std::regex_search(text, match, compiled_->regex)) return std::nullopt;
    return groups_of(match);
}

std::vector<PatternGroups> TextPattern::search_all(const std::string &text) const {
    std::vector<PatternGroups> matches;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), compiled_->regex);
         it != std::sregex_iterator(); ++it) {
        matches.push_back(groups_of(*it));
    }
    return matches;
}

std::string TextPattern::replace(const std::string &text, const std::string &replacement) const {
    return std::regex_replace(text, compiled_->regex, replacement);
}

}  // namespace morvane::test
