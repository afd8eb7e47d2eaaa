// SPDX-License-Identifier: Apache-2.0
// The JSON documents morvanectl prints, as the tests read them: with
// nlohmann::json, whose parser and whose printing in gtest's messages are
// compiled once, in tools/json_document.cpp. Instantiated in every test
// source that reads a document they cost it over a second of compile time.
// A test source includes this header rather than nlohmann's own, so that
// gtest prints a document the same way in all of them.
#pragma once

#include <iosfwd>
#include <nlohmann/json.hpp>
#include <string>

namespace morvane::test {

// The document the text holds; throws nlohmann::json::parse_error when the
// text is not one JSON document (or not UTF-8).
nlohmann::json parse_json(const std::string &text);

// The document, or a discarded value (is_discarded()) when the text is not
// one JSON document.
nlohmann::json parse_json_or_discarded(const std::string &text);

// Whether the text is one JSON document.
bool is_json(const std::string &text);

}  // namespace morvane::test

namespace nlohmann {

// gtest prints a value in a failure message as its JSON text.
void PrintTo(const json &value, std::ostream *os);

}  // namespace nlohmann
