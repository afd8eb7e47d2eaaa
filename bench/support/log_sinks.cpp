// SPDX-License-Identifier: Apache-2.0
#include "support/log_sinks.h"

#include <android/log.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <mutex>

namespace morvane::bench {
namespace {

void null_logger(const struct __android_logger_data * /*logger_data*/, const char *message) {
    // Makes the compiler treat the message as used, although nothing reads it.
    benchmark::DoNotOptimize(message);
}

// Never reset, so a caller that wants the lines of one run takes the difference of two readings.
// Relaxed order is enough because the count guards no other data.
std::atomic<size_t> reaching_logger{0};

void counting_null_logger(const struct __android_logger_data * /*logger_data*/,
                          const char *message) {
    benchmark::DoNotOptimize(message);
    reaching_logger.fetch_add(1, std::memory_order_relaxed);
}

std::mutex recorded_mutex;
std::vector<LoggedLine> recorded;

// The monitor thread may log while a benchmark records, hence the lock.
void recording_logger(const struct __android_logger_data *logger_data, const char *message) {
    std::lock_guard<std::mutex> lock(recorded_mutex);
    // Tag and message are copied, so the line outlives the call. A null becomes empty text,
    // because a std::string cannot be built from a null pointer.
    recorded.push_back({logger_data->priority, logger_data->tag ? logger_data->tag : "",
                        message ? message : ""});
}

}  // namespace

const char *log_level_name(LogLevel level) {
    return level == LogLevel::verbose ? "verbose" : "host_default";
}

void set_log_level(LogLevel level) {
    __android_log_set_minimum_priority(level == LogLevel::verbose ? ANDROID_LOG_VERBOSE
                                                                   : ANDROID_LOG_DEFAULT);
}

void use_null_logger() { __android_log_set_logger(null_logger); }

void use_counting_null_logger() { __android_log_set_logger(counting_null_logger); }

size_t lines_reaching_logger() { return reaching_logger.load(std::memory_order_relaxed); }

std::vector<LoggedLine> record_log_lines(const std::function<void()> &work) {
    {
        // The lock ends with this block: recording_logger takes the same mutex, and holding it
        // during the work would deadlock on the first line.
        std::lock_guard<std::mutex> lock(recorded_mutex);
        recorded.clear();
    }
    set_log_level(LogLevel::verbose);
    __android_log_set_logger(recording_logger);
    work();
    // Installed before the lines are collected, so later logging goes to the null logger.
    use_null_logger();
    std::vector<LoggedLine> lines;
    std::lock_guard<std::mutex> lock(recorded_mutex);
    lines.swap(recorded);
    return lines;
}

void replay_log_lines(const std::vector<LoggedLine> &lines) {
    for (const LoggedLine &line : lines) {
        // The text goes through "%s" so that a percent sign in it is not read as a conversion.
        __android_log_print(line.priority, line.tag.c_str(), "%s", line.text.c_str());
    }
}

bool same_lines(const std::vector<LoggedLine> &reader, const std::vector<LoggedLine> &floor,
                std::string &difference) {
    // The shared part is compared first, so a differing line is reported ahead of a differing
    // count. With 5 and 7 lines, the first 5 are checked, and only if they match does the message
    // give the counts.
    const size_t common = std::min(reader.size(), floor.size());
    for (size_t i = 0; i < common; ++i) {
        const LoggedLine &a = reader[i];
        const LoggedLine &b = floor[i];
        if (a.priority != b.priority || a.tag != b.tag || a.text != b.text) {
            difference = "line " + std::to_string(i) + ": reader \"" + a.text + "\" (" +
                         std::to_string(a.priority) + ", " + a.tag + "), floor \"" + b.text +
                         "\" (" + std::to_string(b.priority) + ", " + b.tag + ")";
            return false;
        }
    }
    if (reader.size() != floor.size()) {
        difference = "the reader logged " + std::to_string(reader.size()) +
                     " lines, the floor " + std::to_string(floor.size());
        return false;
    }
    return true;
}

}  // namespace morvane::bench
