// Captures the library's log lines through liblog's own logger hook.
//
//   LogCapture log;                       // installs the hook, verbose
//   parse_log_xml("hal", mask, 51);
//   EXPECT_THAT(log.texts(kTag), Contains("..."));
//
// The store is process-wide (liblog has one logger) and thread-safe, so lines
// written by the monitor thread are captured too.
#pragma once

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

class LogCapture {
  public:
    // Installs the hook at verbose priority and clears what was captured.
    LogCapture();
    ~LogCapture();

    std::vector<LogLine> lines() const;
    // The texts of the lines with this tag, in order.
    std::vector<std::string> texts(const std::string &tag) const;
    void clear();

    // Waits until some captured line satisfies the predicate; false on timeout.
    bool wait_for(const std::function<bool(const LogLine &)> &predicate,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Waits for a line with exactly this tag and text.
    bool wait_for_text(const std::string &tag, const std::string &text,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Waits until at least `count` lines with this tag and text were captured.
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

}  // namespace morvane::test
