// SPDX-License-Identifier: Apache-2.0
#include "support/log_capture.h"

#include <android/log.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <iterator>
#include <mutex>
#include <ostream>

namespace morvane::test {
namespace {

// ---- Counts: atomics, touched outside the lock ------------------------------

constexpr int kPriorities = ANDROID_LOG_SILENT + 1;
// tag_slot() never compares the last entry; it only makes room for slot 3, which collects all
// other tags.
constexpr const char *kTags[] = {"morvane", "log_xml_parser", "kv_xml_parser", ""};
constexpr size_t kTagCount = std::size(kTags);

std::atomic<size_t> counts[kPriorities][kTagCount];
std::atomic<size_t> all_lines{0};

// The loop stops one short of the end, so an unknown or null tag falls through to the last slot:
// "log_xml_parser" gives 1, "hal" gives 3.
size_t tag_slot(const char *tag) {
    for (size_t slot = 0; slot + 1 < kTagCount; ++slot) {
        if (tag != nullptr && strcmp(tag, kTags[slot]) == 0) return slot;
    }
    return kTagCount - 1;  // any other tag
}

// ---- Kept lines ---------------------------------------------------------------

struct StaticLine {
    int priority;
    char tag[32];
    char text[1024];  // liblog's longest message
};
constexpr size_t kStaticCapacity = 1024;

std::mutex store_mutex;
std::condition_variable store_changed;
LogKeep keep = LogKeep::every_line;
std::vector<LogLine> store;
StaticLine static_store[kStaticCapacity];
size_t static_count = 0;
bool static_overflowed = false;

// The line at which a logging thread is to be held, and whether one is.
struct Hold {
    bool armed = false;
    std::string tag;
    std::string text;
    size_t remaining = 0;
    bool holding = false;
};
Hold hold;

// snprintf cuts the text to size - 1 characters and terminates it, so a 40-character tag is kept
// as its first 31 and no longer equals the full tag in texts().
void copy_text(char *target, size_t size, const char *text) {
    snprintf(target, size, "%s", text);
}

// Caller holds store_mutex. Allocates only for LogKeep::every_line.
void keep_line(int priority, const char *tag, const char *text) {
    switch (keep) {
        case LogKeep::every_line: store.push_back({priority, tag, text}); break;
        case LogKeep::counts_only: break;
        case LogKeep::lines_without_allocating:
            // The 1025th line and later ones are dropped and only flagged here; lines() turns the
            // flag into a test failure.
            if (static_count == kStaticCapacity) {
                static_overflowed = true;
                break;
            }
            static_store[static_count].priority = priority;
            copy_text(static_store[static_count].tag, sizeof static_store[0].tag, tag);
            copy_text(static_store[static_count].text, sizeof static_store[0].text, text);
            ++static_count;
            break;
    }
}

void capture_logger(const struct __android_logger_data *logger_data, const char *message) {
    const char *tag = logger_data->tag != nullptr ? logger_data->tag : "";
    const char *text = message != nullptr ? message : "";
    // Counting comes before the lock, so a count can briefly run ahead of the kept lines.
    ++all_lines;
    if (logger_data->priority >= 0 && logger_data->priority < kPriorities) {
        ++counts[logger_data->priority][tag_slot(tag)];
    }
    std::unique_lock<std::mutex> lock(store_mutex);
    keep_line(logger_data->priority, tag, text);
    // The decrement is last in the chain, so only matching lines use up the count: with remaining
    // 2, the first match leaves 1 and the second is held.
    if (hold.armed && hold.tag == tag && hold.text == text && --hold.remaining == 0) {
        hold.armed = false;
        hold.holding = true;
        // The line is already kept and holding is set, so this wakes both wait_until_held() and
        // tests waiting for the line. The wait then gives up store_mutex, which lets other threads
        // go on logging meanwhile.
        store_changed.notify_all();
        store_changed.wait(lock, [] { return !hold.holding; });
        return;
    }
    lock.unlock();
    store_changed.notify_all();
}

}  // namespace

void PrintTo(const LogLine &line, std::ostream *os) {
    *os << "{" << line.priority << ", \"" << line.tag << "\", \"" << line.text << "\"}";
}

LogCapture::LogCapture(LogKeep kept) {
    {
        std::lock_guard<std::mutex> lock(store_mutex);
        keep = kept;
    }
    // clear() locks store_mutex itself, so the lock above must have ended; std::mutex cannot be
    // locked twice by one thread.
    clear();
    __android_log_set_logger(capture_logger);
    __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
}

LogCapture::~LogCapture() {
    // A thread parked in capture_logger wakes for good only once holding is false, so it must be
    // let go before the capture ends.
    release();
    __android_log_set_logger(__android_log_stderr_logger);
}

std::vector<LogLine> LogCapture::lines() const {
    std::lock_guard<std::mutex> lock(store_mutex);
    if (keep != LogKeep::lines_without_allocating) return store;
    // The failure does not stop the test; the first 1024 lines are still returned.
    if (static_overflowed) ADD_FAILURE() << "more than " << kStaticCapacity << " lines captured";
    std::vector<LogLine> lines;
    for (size_t i = 0; i < static_count; ++i) {
        lines.push_back({static_store[i].priority, static_store[i].tag, static_store[i].text});
    }
    return lines;
}

std::vector<std::string> LogCapture::texts(const std::string &tag) const {
    std::vector<std::string> result;
    for (const LogLine &line : lines()) {
        if (line.tag == tag) result.push_back(line.text);
    }
    return result;
}

// An armed hold survives this. The counts are zeroed one at a time without stopping loggers, so
// tests should clear while nothing logs.
void LogCapture::clear() {
    std::lock_guard<std::mutex> lock(store_mutex);
    store.clear();
    static_count = 0;
    static_overflowed = false;
    for (auto &by_tag : counts) {
        for (auto &count : by_tag) count = 0;
    }
    all_lines = 0;
}

size_t LogCapture::count(int priority, const std::string &tag) const {
    if (priority < 0 || priority >= kPriorities) return 0;
    return counts[priority][tag_slot(tag.c_str())].load();
}

size_t LogCapture::total() const { return all_lines.load(); }

// Lines kept before the call count too. The predicate runs with store_mutex held, so it must not
// log or call this capture. Only store is searched, so a wait in a mode other than every_line
// times out.
bool LogCapture::wait_for(const std::function<bool(const LogLine &)> &predicate,
                          std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(store_mutex);
    return store_changed.wait_for(lock, timeout, [&] {
        return std::any_of(store.begin(), store.end(), predicate);
    });
}

bool LogCapture::wait_for_text(const std::string &tag, const std::string &text,
                               std::chrono::milliseconds timeout) const {
    return wait_for_count(tag, text, 1, timeout);
}

bool LogCapture::wait_for_count(const std::string &tag, const std::string &text, size_t count,
                                std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(store_mutex);
    return store_changed.wait_for(lock, timeout, [&] {
        return static_cast<size_t>(std::count_if(store.begin(), store.end(), [&](const LogLine &l) {
                   return l.tag == tag && l.text == text;
               })) >= count;
    });
}

// Occurrences are counted from this call, not from earlier lines. The occurrence must be at least
// 1, since 0 would wrap around at the first match.
void LogCapture::hold_at(const std::string &tag, const std::string &text, size_t occurrence) {
    std::lock_guard<std::mutex> lock(store_mutex);
    hold.armed = true;
    hold.tag = tag;
    hold.text = text;
    hold.remaining = occurrence;
}

bool LogCapture::wait_until_held(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(store_mutex);
    return store_changed.wait_for(lock, timeout, [] { return hold.holding; });
}

void LogCapture::release() {
    {
        std::lock_guard<std::mutex> lock(store_mutex);
        hold.armed = false;
        hold.holding = false;
    }
    store_changed.notify_all();
}

}  // namespace morvane::test
