// SPDX-License-Identifier: Apache-2.0
// Captures the library's log lines through liblog's own logger hook: the
// tests' one logger.
//
//   LogCapture log;                       // installs the hook, verbose
//   parse_log_xml("hal", mask, 51);
//   EXPECT_THAT(log.texts(kTag), Contains("..."));
//
//   LogCounter counter;                   // counts only, for millions of lines
//   EXPECT_EQ(counter.count(6, "log_xml_parser"), expected_errors);
//
// The store is process-wide (liblog has one logger) and thread-safe, so lines
// written by the monitor thread are captured too. Every line is counted by
// priority and tag whatever is kept of it.
#pragma once

#include <stddef.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace morvane::test {

struct LogLine {
    int priority;
    std::string tag;
    std::string text;

    bool operator==(const LogLine &) const = default;
};

// For readable failure messages.
void PrintTo(const LogLine &line, std::ostream *os);

// What the capture keeps of each line besides its count.
enum class LogKeep {
    // Every line, in order; storing one allocates.
    every_line,
    // Nothing but the counts: the test's memory stays flat however much is
    // logged.
    counts_only,
    // Up to 1024 lines in static storage: storing one allocates nothing, so
    // a test that fails allocations sees only the library's.
    lines_without_allocating,
};

class LogCapture {
  public:
    // Installs the hook at verbose priority and clears what was captured.
    explicit LogCapture(LogKeep keep = LogKeep::every_line);
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    // The kept lines, in order (none for LogKeep::counts_only). With
    // lines_without_allocating, more than the room holds is a test failure.
    std::vector<LogLine> lines() const;
    // The texts of the kept lines with this tag, in order.
    std::vector<std::string> texts(const std::string &tag) const;
    void clear();

    // Lines with this priority and tag, and lines of any kind, since the last
    // clear(); the library's three tags are told apart, any other tag counts
    // as one. Allocate nothing.
    size_t count(int priority, const std::string &tag) const;
    size_t total() const;

    // Waits until some kept line satisfies the predicate; false on timeout.
    bool wait_for(const std::function<bool(const LogLine &)> &predicate,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Waits for a kept line with exactly this tag and text.
    bool wait_for_text(const std::string &tag, const std::string &text,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Waits until at least `count` lines with this tag and text were kept.
    bool wait_for_count(const std::string &tag, const std::string &text, size_t count,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // Holds the thread that logs the `occurrence`-th line with this tag and
    // text inside its log call, after the line is captured, until release()
    // (or the capture's end): a reader can be stopped at a known point of
    // its work.
    void hold_at(const std::string &tag, const std::string &text, size_t occurrence = 1);
    // Waits until a thread is held; false on timeout.
    bool wait_until_held(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Lets a held thread go on and disarms the hold.
    void release();
};

// A capture that keeps only the counts.
class LogCounter : public LogCapture {
  public:
    LogCounter() : LogCapture(LogKeep::counts_only) {}
};

}  // namespace morvane::test
