#include "support/log_capture.h"

#include <android/log.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <ostream>

namespace morvane::test {
namespace {

std::mutex store_mutex;
std::condition_variable store_changed;
std::vector<LogLine> store;

// The line at which a logging thread is to be held, and whether one is.
struct Hold {
    bool armed = false;
    LogLine line;
    size_t remaining = 0;
    bool holding = false;
};
Hold hold;

void capture_logger(const struct __android_logger_data *logger_data, const char *message) {
    std::unique_lock<std::mutex> lock(store_mutex);
    store.push_back({logger_data->priority, logger_data->tag ? logger_data->tag : "",
                     message ? message : ""});
    const LogLine &line = store.back();
    if (hold.armed && line.tag == hold.line.tag && line.text == hold.line.text &&
        --hold.remaining == 0) {
        hold.armed = false;
        hold.holding = true;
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

LogCapture::LogCapture() {
    __android_log_set_logger(capture_logger);
    __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
    clear();
}

LogCapture::~LogCapture() {
    release();
    __android_log_set_logger(__android_log_stderr_logger);
}

std::vector<LogLine> LogCapture::lines() const {
    std::lock_guard<std::mutex> lock(store_mutex);
    return store;
}

std::vector<std::string> LogCapture::texts(const std::string &tag) const {
    std::vector<std::string> result;
    for (const LogLine &line : lines()) {
        if (line.tag == tag) result.push_back(line.text);
    }
    return result;
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> lock(store_mutex);
    store.clear();
}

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

}  // namespace morvane::test

namespace morvane::test {

void LogCapture::hold_at(const std::string &tag, const std::string &text, size_t occurrence) {
    std::lock_guard<std::mutex> lock(store_mutex);
    hold.armed = true;
    hold.line = LogLine{0, tag, text};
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
