/*
 * Counts liblog lines in process-wide atomics, by priority and tag slot plus a total, and keeps no
 * text. The constructor zeroes the counts before it installs counting_logger, and the destructor
 * puts the stderr logger back. The hook takes no lock, so threads can log at the same time without
 * waiting here.
 */
#include "support/log_counter.h"

#include <android/log.h>
#include <string.h>

#include <atomic>
#include <iterator>

namespace morvane::test {
namespace {

constexpr int kPriorities = ANDROID_LOG_SILENT + 1;
constexpr const char *kTags[] = {"morvane", "log_xml_parser", "kv_xml_parser", ""};
constexpr size_t kTagCount = std::size(kTags);

std::atomic<size_t> counts[kPriorities][kTagCount];
std::atomic<size_t> all_lines{0};

size_t tag_slot(const char *tag) {
    for (size_t slot = 0; slot + 1 < kTagCount; ++slot) {
        if (tag != nullptr && strcmp(tag, kTags[slot]) == 0) return slot;
    }
    return kTagCount - 1;  // any other tag
}

void counting_logger(const struct __android_logger_data *line, const char * /*message*/) {
    ++all_lines;
    // A priority outside the table still counts in all_lines, so total() can exceed the sum of the
    // cells.
    if (line->priority >= 0 && line->priority < kPriorities) {
        ++counts[line->priority][tag_slot(line->tag)];
    }
}

}  // namespace

LogCounter::LogCounter() {
    for (auto &by_tag : counts) {
        for (auto &count : by_tag) count = 0;
    }
    all_lines = 0;
    __android_log_set_logger(counting_logger);
    __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
}

LogCounter::~LogCounter() { __android_log_set_logger(__android_log_stderr_logger); }

size_t LogCounter::count(int priority, const std::string &tag) const {
    if (priority < 0 || priority >= kPriorities) return 0;
    return counts[priority][tag_slot(tag.c_str())].load();
}

size_t LogCounter::total() const { return all_lines.load(); }

}  // namespace morvane::test
