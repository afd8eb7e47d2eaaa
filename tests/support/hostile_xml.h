// SPDX-License-Identifier: Apache-2.0
// Hostile documents that both readers' tests feed them.
#pragma once

#include <string>

namespace morvane::test {

// A document whose internal subset defines ten levels of entities, each ten
// references to the level below: 10^10 copies of "lol" if "&l10;" were
// expanded. `use` follows the subset and should reference &l10;.
inline std::string billion_laughs(const std::string &use) {
    std::string document = "<?xml version=\"1.0\"?><!DOCTYPE d [<!ENTITY l0 \"lol\">";
    for (int level = 1; level <= 10; ++level) {
        document += "<!ENTITY l" + std::to_string(level) + " \"";
        for (int copy = 0; copy < 10; ++copy) document += "&l" + std::to_string(level - 1) + ";";
        document += "\">";
    }
    return document + "]>" + use;
}

}  // namespace morvane::test
