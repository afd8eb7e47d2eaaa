#include "fuzz_support.h"

#include <android/log.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

namespace morvane::fuzz {
namespace {

int input_fd = -1;
char input_file_path[64];

void checking_logger(const struct __android_logger_data *line, const char *message) {
    const int priority = line->priority;
    if (priority != ANDROID_LOG_DEBUG && priority != ANDROID_LOG_WARN &&
        priority != ANDROID_LOG_ERROR) {
        fail("a line with a priority the library never writes");
    }
    const char *tag = line->tag != nullptr ? line->tag : "";
    if (strcmp(tag, "morvane") != 0 && strcmp(tag, "log_xml_parser") != 0 &&
        strcmp(tag, "kv_xml_parser") != 0) {
        fail("a line with a tag the library never writes");
    }
    if (message == nullptr) fail("a line without text");
}

}  // namespace

const char *input_path() {
    if (input_fd < 0) {
        input_fd = memfd_create("morvane-fuzz-input", 0);
        if (input_fd < 0) fail("memfd_create");
        snprintf(input_file_path, sizeof input_file_path, "/proc/self/fd/%d", input_fd);
    }
    return input_file_path;
}

void write_input(const uint8_t *bytes, size_t size) {
    input_path();
    if (ftruncate(input_fd, 0) != 0) fail("ftruncate");
    size_t written = 0;
    while (written < size) {
        const ssize_t n = pwrite(input_fd, bytes + written, size - written,
                                 static_cast<off_t>(written));
        if (n <= 0) fail("pwrite");
        written += static_cast<size_t>(n);
    }
}

void install_checking_logger() {
    __android_log_set_logger(checking_logger);
    __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
}

void fail(const char *what) {
    fprintf(stderr, "morvane fuzz check failed: %s\n", what);
    abort();
}

}  // namespace morvane::fuzz
