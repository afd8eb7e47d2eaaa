// SPDX-License-Identifier: Apache-2.0
#include "tools/support/text_diff.h"

#include <algorithm>

#include "tools/core/print.h"

namespace morvanectl {
namespace {

using Kind = LineChange::Kind;

// Within each run of changes, the removed lines first: "- old" above "+ new"
// reads as a replacement.
void group_runs(std::vector<LineChange> &changes) {
    size_t at = 0;
    while (at < changes.size()) {
        if (changes[at].kind == Kind::kSame) {
            ++at;
            continue;
        }
        size_t end = at;
        while (end < changes.size() && changes[end].kind != Kind::kSame) ++end;
        // Stable, so removed lines stay in old-text order and added lines in new-text order.
        std::stable_partition(changes.begin() + static_cast<std::ptrdiff_t>(at),
                              changes.begin() + static_cast<std::ptrdiff_t>(end),
                              [](const LineChange &c) { return c.kind == Kind::kRemoved; });
        at = end;
    }
}

}  // namespace

std::vector<std::string_view> text_lines(const std::string &text) {
    std::vector<std::string_view> lines;
    const std::string_view whole = text;
    size_t at = 0;
    while (at < whole.size()) {
        const size_t end = whole.find('\n', at);
        lines.push_back(whole.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return lines;
}

std::vector<LineChange> line_changes(const std::vector<std::string> &old_lines,
                                     const std::vector<std::string> &new_lines) {
    return line_changes(std::vector<std::string_view>(old_lines.begin(), old_lines.end()),
                        std::vector<std::string_view>(new_lines.begin(), new_lines.end()));
}

std::vector<LineChange> line_changes(const std::vector<std::string_view> &old_lines,
                                     const std::vector<std::string_view> &new_lines) {
    // The lines both texts share at their start and at their end are the
    // same lines in any shortest script: the walk runs between them only.
    size_t head = 0;
    while (head < old_lines.size() && head < new_lines.size() &&
           old_lines[head] == new_lines[head]) {
        ++head;
    }
    size_t tail = 0;
    while (tail < old_lines.size() - head && tail < new_lines.size() - head &&
           old_lines[old_lines.size() - 1 - tail] == new_lines[new_lines.size() - 1 - tail]) {
        ++tail;
    }
    const long n = static_cast<long>(old_lines.size() - head - tail);
    const long m = static_cast<long>(new_lines.size() - head - tail);
    const auto same = [&](long x, long y) {
        return old_lines[head + static_cast<size_t>(x)] == new_lines[head + static_cast<size_t>(y)];
    };
    // furthest[k + offset]: the furthest old line reached on diagonal k (old
    // line minus new line). After step d its entries -d..d are kept, so the
    // walk back needs memory for the square of the changes only.
    const long offset = n + m + 1;
    std::vector<long> furthest(static_cast<size_t>(2 * offset + 1), 0);
    const auto at = [&](long k) -> long & { return furthest[static_cast<size_t>(k + offset)]; };
    std::vector<std::vector<long>> steps;
    // Whether step d reaches diagonal k from k + 1 (a line added) rather than
    // from k - 1 (a line removed), given step d - 1's furthest points.
    const auto from_above = [](long k, long d, long left, long right) {
        return k == -d || (k != d && left < right);
    };
    long edits = 0;
    for (;; ++edits) {
        bool done = false;
        for (long k = -edits; k <= edits && !done; k += 2) {
            long x = from_above(k, edits, at(k - 1), at(k + 1)) ? at(k + 1) : at(k - 1) + 1;
            long y = x - k;
            while (x < n && y < m && same(x, y)) {
                ++x;
                ++y;
            }
            at(k) = x;
            done = x >= n && y >= m;
        }
        steps.emplace_back(furthest.begin() + (offset - edits),
                           furthest.begin() + (offset + edits + 1));
        if (done) break;
    }

    // Built from the end, then turned round in place.
    std::vector<LineChange> changes;
    changes.reserve(old_lines.size() + static_cast<size_t>(edits));
    for (size_t i = 0; i < tail; ++i) {
        changes.push_back({Kind::kSame, old_lines.size() - 1 - i, new_lines.size() - 1 - i});
    }
    long x = n;
    long y = m;
    for (long d = edits; d >= 0; --d) {
        long previous_x = 0;
        long previous_y = 0;
        if (d > 0) {
            const std::vector<long> &before = steps[static_cast<size_t>(d - 1)];
            // Step d - 1 kept diagonals -(d - 1)..(d - 1).
            const auto was = [&](long k) {
                return k < -(d - 1) || k > d - 1 ? -1 : before[static_cast<size_t>(k + d - 1)];
            };
            const long k = x - y;
            const long previous_k = from_above(k, d, was(k - 1), was(k + 1)) ? k + 1 : k - 1;
            previous_x = was(previous_k);
            previous_y = previous_x - previous_k;
        }
        while (x > previous_x && y > previous_y) {
            --x;
            --y;
            changes.push_back({Kind::kSame, head + static_cast<size_t>(x), head + static_cast<size_t>(y)});
        }
        if (d == 0) break;
        if (x == previous_x) {
            changes.push_back({Kind::kAdded, head + static_cast<size_t>(x),
                               head + static_cast<size_t>(previous_y)});
        } else {
            changes.push_back({Kind::kRemoved, head + static_cast<size_t>(previous_x),
                               head + static_cast<size_t>(y)});
        }
        x = previous_x;
        y = previous_y;
    }
    for (size_t i = head; i-- > 0;) changes.push_back({Kind::kSame, i, i});
    std::reverse(changes.begin(), changes.end());
    group_runs(changes);
    return changes;
}

void print_line_changes(FILE *out, const std::string &old_text, const std::string &new_text,
                        size_t context) {
    const std::vector<std::string_view> old_lines = text_lines(old_text);
    const std::vector<std::string_view> new_lines = text_lines(new_text);
    const std::vector<LineChange> changes = line_changes(old_lines, new_lines);
    // Which entries are shown: the changes and the context around them.
    std::vector<bool> shown(changes.size(), false);
    for (size_t i = 0; i < changes.size(); ++i) {
        if (changes[i].kind == Kind::kSame) continue;
        const size_t first = i >= context ? i - context : 0;
        const size_t last = std::min(changes.size() - 1, i + context);
        for (size_t j = first; j <= last; ++j) shown[j] = true;
    }
    for (size_t i = 0; i < changes.size(); ++i) {
        if (!shown[i]) continue;
        if (i == 0 || !shown[i - 1]) print_to(out, "  @@ line %zu\n", changes[i].old_line + 1);
        const LineChange &change = changes[i];
        const std::string_view line = change.kind == Kind::kAdded ? new_lines[change.new_line]
                                                                  : old_lines[change.old_line];
        const char mark = change.kind == Kind::kAdded     ? '+'
                          : change.kind == Kind::kRemoved ? '-'
                                                          : ' ';
        print_to(out, "  %c %.*s\n", mark, static_cast<int>(line.size()), line.data());
    }
}

}  // namespace morvanectl
