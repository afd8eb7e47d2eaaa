// SPDX-License-Identifier: Apache-2.0
// The tool's capture of the library's log lines: the store keeps every line
// of other threads in order, its wake descriptor holds one byte however many
// lines wait, a thread's sink takes that thread's lines and no other's, and a
// command that shows only faults has no line below warning formatted.
#include <android/log.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tools/core/library_log.h"

namespace morvanectl {
namespace {

struct Seen {
    int priority;
    std::string tag;
    std::string text;
};

void keep_line(void *user, int priority, std::string_view tag, std::string_view text) {
    static_cast<std::vector<Seen> *>(user)->push_back({priority, std::string(tag), std::string(text)});
}

int bytes_waiting(int fd) {
    int count = -1;
    EXPECT_EQ(ioctl(fd, FIONREAD, &count), 0);
    return count;
}

class LibraryLogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        capture_library_log(false);
        take_library_lines();
    }
};

TEST_F(LibraryLogTest, KeepsOtherThreadsLinesInOrderAndWakesOnce) {
    constexpr int kLines = 5000;  // more than a pipe holds, were it a byte a line
    std::thread writer([] {
        __android_log_print(ANDROID_LOG_DEBUG, "first_tag", "dump line\n\n");
        for (int i = 0; i < kLines; ++i) {
            __android_log_print(i % 2 ? ANDROID_LOG_ERROR : ANDROID_LOG_DEBUG,
                                i % 3 ? "log_xml_parser" : "morvane", "line %d", i);
        }
    });
    writer.join();
    const int fd = library_log_fd();
    ASSERT_GE(fd, 0);
    pollfd wake{fd, POLLIN, 0};
    EXPECT_EQ(poll(&wake, 1, 0), 1);
    EXPECT_EQ(bytes_waiting(fd), 1);

    const std::vector<LibraryLine> lines = take_library_lines();
    ASSERT_EQ(lines.size(), static_cast<size_t>(kLines + 1));
    EXPECT_EQ(lines[0].tag, "first_tag");
    EXPECT_EQ(lines[0].text, "dump line");  // trailing newlines dropped
    for (int i = 0; i < kLines; ++i) {
        const LibraryLine &line = lines[static_cast<size_t>(i) + 1];
        ASSERT_EQ(line.text, "line " + std::to_string(i));
        EXPECT_EQ(line.priority, i % 2 ? ANDROID_LOG_ERROR : ANDROID_LOG_DEBUG);
        EXPECT_EQ(line.tag, i % 3 ? "log_xml_parser" : "morvane");
        EXPECT_EQ(is_fault(line), i % 2 == 1);
    }
    EXPECT_LE(lines.front().when, lines.back().when);
    // Taken: the store and the pipe are empty, and the next line wakes again.
    EXPECT_EQ(bytes_waiting(fd), 0);
    EXPECT_TRUE(take_library_lines().empty());
    std::thread([] { __android_log_print(ANDROID_LOG_WARN, "morvane", "again"); }).join();
    EXPECT_EQ(bytes_waiting(fd), 1);
    const std::vector<LibraryLine> again = take_library_lines();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].text, "again");
}

TEST_F(LibraryLogTest, SinkTakesItsOwnThreadsLinesOnly) {
    std::vector<Seen> outer;
    std::vector<Seen> inner;
    const LineSink outer_sink{keep_line, &outer};
    const LineSink inner_sink{keep_line, &inner};
    {
        const ScopedLineSink to_outer(outer_sink);
        __android_log_print(ANDROID_LOG_ERROR, "log_xml_parser", "outer %d", 1);
        // Another thread's line, logged while this one has a sink.
        std::thread([] { __android_log_print(ANDROID_LOG_ERROR, "morvane", "monitor"); }).join();
        {
            const ScopedLineSink to_inner(inner_sink);
            __android_log_print(ANDROID_LOG_DEBUG, "log_xml_parser", "inner\n");
        }
        __android_log_print(ANDROID_LOG_WARN, "log_xml_parser", "outer %d", 2);
    }
    __android_log_print(ANDROID_LOG_INFO, "morvane", "after");

    ASSERT_EQ(outer.size(), 2u);
    EXPECT_EQ(outer[0].text, "outer 1");
    EXPECT_EQ(outer[0].priority, ANDROID_LOG_ERROR);
    EXPECT_EQ(outer[0].tag, "log_xml_parser");
    EXPECT_EQ(outer[1].text, "outer 2");
    ASSERT_EQ(inner.size(), 1u);
    EXPECT_EQ(inner[0].text, "inner");
    const std::vector<LibraryLine> stored = take_library_lines();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].text, "monitor");
    EXPECT_EQ(stored[1].text, "after");
}

TEST_F(LibraryLogTest, OnlyFaultsLeavesLinesBelowWarningUnformatted) {
    capture_only_faults();
    EXPECT_FALSE(__android_log_is_loggable(ANDROID_LOG_DEBUG, "log_xml_parser", ANDROID_LOG_VERBOSE));
    std::thread([] {
        __android_log_print(ANDROID_LOG_DEBUG, "log_xml_parser", "debug");
        __android_log_print(ANDROID_LOG_INFO, "morvane", "info");
        __android_log_print(ANDROID_LOG_WARN, "log_xml_parser", "warning");
        __android_log_print(ANDROID_LOG_ERROR, "log_xml_parser", "error");
    }).join();
    const std::vector<LibraryLine> lines = take_library_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "warning");
    EXPECT_EQ(lines[1].text, "error");
}

TEST(LibraryLogEchoTest, EchoKeepsEveryLineEvenForAFaultsOnlyCommand) {
    capture_library_log(true);
    capture_only_faults();
    testing::internal::CaptureStderr();
    std::thread([] { __android_log_print(ANDROID_LOG_DEBUG, "kv_xml_parser", "shown"); }).join();
    const std::string echoed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(echoed, "D/kv_xml_parser: shown\n");
    const std::vector<LibraryLine> lines = take_library_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "shown");
}

}  // namespace
}  // namespace morvanectl
