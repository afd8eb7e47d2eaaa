// SPDX-License-Identifier: Apache-2.0
#include "tools/core/nearest_names.h"

#include <ctype.h>

#include <algorithm>

namespace morvanectl {
namespace {

// The edit distance with adjacent transpositions counted as one edit
// ("josn" is one slip from "json"): the optimal string alignment distance,
// kept in three rows.
size_t edit_distance(const std::string &a, const std::string &b) {
    std::vector<size_t> before_last(b.size() + 1);
    std::vector<size_t> last(b.size() + 1);
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) last[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            row[j] = std::min({last[j] + 1, row[j - 1] + 1, last[j - 1] + (a[i - 1] != b[j - 1])});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                row[j] = std::min(row[j], before_last[j - 2] + 1);
            }
        }
        std::swap(before_last, last);
        std::swap(last, row);
    }
    return last[b.size()];
}

}  // namespace

std::string lower_case(std::string text) {
    for (char &c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string nearest_names(const std::string &name, const std::vector<std::string> &candidates) {
    const size_t limit = std::max<size_t>(2, name.size() / 3);
    const std::string lowered = lower_case(name);
    size_t best = limit + 1;
    std::vector<std::string> found;
    for (const std::string &candidate : candidates) {
        const size_t distance = edit_distance(lowered, lower_case(candidate));
        if (distance > limit || distance > best) continue;
        if (distance < best) found.clear();
        best = distance;
        found.push_back(candidate);
    }
    if (found.empty()) return "";
    std::string text = "did you mean ";
    const size_t shown = std::min<size_t>(found.size(), 3);
    for (size_t i = 0; i < shown; ++i) {
        text += i == 0 ? "" : i + 1 == shown ? " or " : ", ";
        text += "'" + found[i] + "'";
    }
    return text + "?";
}

}  // namespace morvanectl
