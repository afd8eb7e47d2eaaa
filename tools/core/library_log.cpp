// SPDX-License-Identifier: Apache-2.0
#include "tools/core/library_log.h"

#include <android/log.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "morvane_seams.h"
#include "tools/core/print.h"

namespace morvanectl {
namespace {

// One captured line: its text lies in Store::texts at [text_begin,
// text_begin + text_size), its tag in Store::tags.
struct StoredLine {
    size_t text_begin;
    uint32_t text_size;
    uint32_t tag;
    int priority;
    std::chrono::system_clock::rep when;
};

struct Store {
    std::mutex mutex;
    std::string texts;
    std::vector<StoredLine> lines;
    std::vector<std::string> tags;  // each tag once, in the order first seen
    // Both ends non-blocking: the logger never waits on a full pipe, and
    // draining stops when the pipe is empty. One byte is in the pipe while
    // `woken` is set: written when the store stops being empty, read when
    // it is taken.
    morvane::UniqueFd wake_read;
    morvane::UniqueFd wake_write;
    bool woken = false;
};

// Never destroyed: a thread that logs while the process exits (a monitor
// thread, woken by its folder's removal) finds the store and its lock whole.
Store &store() {
    static Store *const the_store = new Store;
    return *the_store;
}

std::atomic<bool> echo{false};
thread_local const LineSink *thread_sink = nullptr;

std::string_view without_trailing_newlines(const char *message) {
    std::string_view text = message ? message : "";
    // libcutils' dump of a key/value set ends its lines with a newline.
    while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    return text;
}

// Under the store's lock, so that echoed lines of two threads do not mix.
void echo_line(int priority, std::string_view tag, std::string_view text) {
    // Escaped: the library's lines quote the files it reads.
    print_to(stderr, "%c/%.*s: %.*s\n", priority_letter(priority), static_cast<int>(tag.size()),
             tag.data(), static_cast<int>(text.size()), text.data());
}

uint32_t tag_index(Store &s, std::string_view tag) {
    for (size_t i = 0; i < s.tags.size(); ++i) {
        if (s.tags[i] == tag) return static_cast<uint32_t>(i);
    }
    s.tags.emplace_back(tag);
    return static_cast<uint32_t>(s.tags.size() - 1);
}

void library_logger(const struct __android_logger_data *logger_data, const char *message) {
    const std::string_view tag = logger_data->tag ? logger_data->tag : "";
    const std::string_view text = without_trailing_newlines(message);
    const int priority = logger_data->priority;
    Store &s = store();
    if (const LineSink *sink = thread_sink) {
        if (echo.load(std::memory_order_relaxed)) {
            std::lock_guard<std::mutex> lock(s.mutex);
            echo_line(priority, tag, text);
        }
        sink->on_line(sink->user, priority, tag, text);
        return;
    }
    const auto when = std::chrono::system_clock::now().time_since_epoch().count();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (echo.load(std::memory_order_relaxed)) echo_line(priority, tag, text);
    s.lines.push_back({s.texts.size(), static_cast<uint32_t>(text.size()), tag_index(s, tag),
                       priority, when});
    s.texts.append(text);
    if (!s.woken && s.wake_write) {
        const char byte = 'L';
        s.woken = write(s.wake_write.get(), &byte, 1) == 1;
    }
}

}  // namespace

bool is_fault(int priority) { return priority >= ANDROID_LOG_WARN; }

char priority_letter(int priority) {
    switch (priority) {
        case ANDROID_LOG_VERBOSE:
            return 'V';
        case ANDROID_LOG_DEBUG:
            return 'D';
        case ANDROID_LOG_INFO:
            return 'I';
        case ANDROID_LOG_WARN:
            return 'W';
        case ANDROID_LOG_ERROR:
            return 'E';
        case ANDROID_LOG_FATAL:
            return 'F';
        default:
            return '?';
    }
}

void capture_library_log(bool echo_to_stderr) {
    Store &s = store();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        echo.store(echo_to_stderr, std::memory_order_relaxed);
        if (!s.wake_read) {
            int ends[2];
            if (pipe2(ends, O_NONBLOCK | O_CLOEXEC) == 0) {
                s.wake_read.reset(ends[0]);
                s.wake_write.reset(ends[1]);
            }
        }
    }
    __android_log_set_logger(library_logger);
    __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
}

void capture_only_faults() {
    if (!echo.load(std::memory_order_relaxed)) __android_log_set_minimum_priority(ANDROID_LOG_WARN);
}

std::vector<LibraryLine> take_library_lines() {
    Store &s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.woken) {
        char drain[64];
        while (read(s.wake_read.get(), drain, sizeof(drain)) > 0) {
        }
        s.woken = false;
    }
    std::vector<LibraryLine> lines;
    lines.reserve(s.lines.size());
    for (const StoredLine &line : s.lines) {
        lines.push_back({line.priority, s.tags[line.tag], s.texts.substr(line.text_begin, line.text_size),
                         std::chrono::system_clock::time_point(
                             std::chrono::system_clock::duration(line.when))});
    }
    s.lines.clear();
    s.texts.clear();
    // A burst (a dump of a large dictionary) leaves no large buffers behind.
    constexpr size_t kKeptBytes = 64 * 1024;
    if (s.texts.capacity() > kKeptBytes) std::string().swap(s.texts);
    if (s.lines.capacity() * sizeof(StoredLine) > kKeptBytes) std::vector<StoredLine>().swap(s.lines);
    return lines;
}

int library_log_fd() {
    Store &s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.wake_read ? s.wake_read.get() : -1;
}

ScopedLineSink::ScopedLineSink(const LineSink &sink) : previous_(thread_sink) {
    thread_sink = &sink;
}

ScopedLineSink::~ScopedLineSink() { thread_sink = previous_; }

}  // namespace morvanectl
