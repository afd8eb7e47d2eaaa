#include "tools/support/nearest_names.h"

#include <ctype.h>

#include <algorithm>

namespace morvanectl {
namespace {

// Levenshtein distance, one row at a time.
size_t edit_distance(const std::string &a, const std::string &b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = above;
        }
    }
    return row[b.size()];
}

}  // namespace

std::string lower_case(std::string text) {
    for (char &c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string nearest_names(const std::string &name, const std::vector<std::string> &candidates) {
    // Names of up to 8 characters allow 2 edits, and a 12-character one allows 4.
    const size_t limit = std::max<size_t>(2, name.size() / 3);
    const std::string lowered = lower_case(name);
    size_t best = limit + 1;
    std::vector<std::string> found;
    for (const std::string &candidate : candidates) {
        const size_t distance = edit_distance(lowered, lower_case(candidate));
        if (distance > limit || distance > best) continue;
        // A strictly nearer candidate drops the earlier ones; an equal one joins them.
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
