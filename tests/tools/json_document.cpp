// SPDX-License-Identifier: Apache-2.0
#include "tools/json_document.h"

#include <ostream>

namespace morvane::test {

nlohmann::json parse_json(const std::string &text) { return nlohmann::json::parse(text); }

nlohmann::json parse_json_or_discarded(const std::string &text) {
    return nlohmann::json::parse(text, nullptr, false);
}

bool is_json(const std::string &text) { return nlohmann::json::accept(text); }

}  // namespace morvane::test

namespace nlohmann {

void PrintTo(const json &value, std::ostream *os) { *os << value.dump(); }

}  // namespace nlohmann
