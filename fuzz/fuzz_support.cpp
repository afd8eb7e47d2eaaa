// SPDX-License-Identifier: Apache-2.0
#include "fuzz/fuzz_support.h"

#include <android/log.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <iterator>

namespace morvane::fuzz {
namespace {

int input_fd = -1;
char input_file_path[64];

// The tags a line may carry, and how many lines came with each.
constexpr const char *kTags[] = {"morvane", "log_xml_parser", "kv_xml_parser", "str_params"};
// Both slots are positions in kTags and must change with its order.
constexpr size_t kDictionarySlot = 2;
constexpr size_t kSetDumpSlot = 3;
size_t tag_lines[std::size(kTags)];
char last_kv_line[1024];

void checking_logger(const struct __android_logger_data *line, const char *message) {
    if (message == nullptr) fail("a line without text");
    const char *tag = line->tag != nullptr ? line->tag : "";
    size_t slot = 0;
    while (slot < std::size(kTags) && strcmp(tag, kTags[slot]) != 0) ++slot;
    // Must precede the increment: an unmatched tag leaves slot at 4, one past the end of
    // tag_lines.
    if (slot == std::size(kTags)) fail("a line with a tag the library never writes");
    ++tag_lines[slot];
    if (slot == kSetDumpSlot) {
        // libcutils writes a set's pairs at its own priority.
        if (line->priority != ANDROID_LOG_INFO) fail("a set dump line at another priority");
        return;
    }
    const int priority = line->priority;
    if (priority != ANDROID_LOG_DEBUG && priority != ANDROID_LOG_WARN &&
        priority != ANDROID_LOG_ERROR) {
        fail("a line with a priority the library never writes");
    }
    if (slot == kDictionarySlot) snprintf(last_kv_line, sizeof last_kv_line, "%s", message);
}

}  // namespace

const char *input_path() {
    // The descriptor stays open, so a path handed out once remains valid for later inputs.
    if (input_fd < 0) {
        input_fd = memfd_create("morvane-fuzz-input", 0);
        if (input_fd < 0) fail("memfd_create");
        snprintf(input_file_path, sizeof input_file_path, "/proc/self/fd/%d", input_fd);
    }
    return input_file_path;
}

void write_input(const uint8_t *bytes, size_t size) {
    input_path();
    // Drops the tail of a longer previous input; with size 0 the file simply stays empty.
    if (ftruncate(input_fd, 0) != 0) fail("ftruncate");
    size_t written = 0;
    while (written < size) {
        // A short write resumes: after 3 of 10 bytes, the next call puts 7 at offset 3.
        const ssize_t n = pwrite(input_fd, bytes + written, size - written,
                                 static_cast<off_t>(written));
        if (n <= 0) fail("pwrite");
        written += static_cast<size_t>(n);
    }
}

void install_checking_logger() {
    __android_log_set_logger(checking_logger);
    // Without this, debug lines could be filtered out before they are counted.
    __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
}

size_t lines_with_tag(const char *tag) {
    for (size_t slot = 0; slot < std::size(kTags); ++slot) {
        if (strcmp(tag, kTags[slot]) == 0) return tag_lines[slot];
    }
    return 0;
}

const char *last_dictionary_line() { return last_kv_line; }

void fail(const char *what) {
    fprintf(stderr, "morvane fuzz check failed: %s\n", what);
    abort();
}

}  // namespace morvane::fuzz
