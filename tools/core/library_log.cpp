// SPDX-License-Identifier: Apache-2.0
#include "tools/core/library_log.h"

#include <android/log.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <mutex>

namespace morvanectl {
namespace {

std::mutex store_mutex;
std::vector<LibraryLine> store;
bool echo = false;
// Both ends non-blocking: the logger never waits on a full pipe (the reader
// is then woken already), and draining stops when the pipe is empty.
int wake_read_fd = -1;
int wake_write_fd = -1;

void library_logger(const struct __android_logger_data *logger_data, const char *message) {
    LibraryLine line{logger_data->priority, logger_data->tag ? logger_data->tag : "",
                     message ? message : "", std::chrono::system_clock::now(), gettid()};
    // libcutils' dump of a key/value set ends its lines with a newline.
    while (!line.text.empty() && line.text.back() == '\n') line.text.pop_back();

    std::lock_guard<std::mutex> lock(store_mutex);
    if (echo) {
        fprintf(stderr, "%c/%s: %s\n", priority_letter(line.priority), line.tag.c_str(),
                line.text.c_str());
    }
    store.push_back(std::move(line));
    if (wake_write_fd != -1) {
        const char byte = 'L';
        static_cast<void>(write(wake_write_fd, &byte, 1));
    }
}

}  // namespace

bool is_fault(const LibraryLine &line) {
    return line.priority >= ANDROID_LOG_WARN;
}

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
    {
        std::lock_guard<std::mutex> lock(store_mutex);
        echo = echo_to_stderr;
        if (wake_read_fd == -1) {
            int ends[2];
            if (pipe2(ends, O_NONBLOCK | O_CLOEXEC) == 0) {
                wake_read_fd = ends[0];
                wake_write_fd = ends[1];
            }
        }
    }
    __android_log_set_logger(library_logger);
    __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
}

std::vector<LibraryLine> take_library_lines() {
    std::lock_guard<std::mutex> lock(store_mutex);
    if (wake_read_fd != -1) {
        char drain[256];
        while (read(wake_read_fd, drain, sizeof(drain)) > 0) {
        }
    }
    std::vector<LibraryLine> lines;
    lines.swap(store);
    return lines;
}

std::vector<LibraryLine> take_own_library_lines() {
    const pid_t self = gettid();
    std::lock_guard<std::mutex> lock(store_mutex);
    std::vector<LibraryLine> own;
    std::vector<LibraryLine> others;
    for (LibraryLine &line : store) (line.thread == self ? own : others).push_back(std::move(line));
    store.swap(others);
    return own;
}

int library_log_fd() {
    std::lock_guard<std::mutex> lock(store_mutex);
    return wake_read_fd;
}

}  // namespace morvanectl
