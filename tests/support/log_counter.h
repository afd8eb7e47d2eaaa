// Counts log lines instead of storing them, for reads that log millions of
// lines: the count by priority and tag shows that every element was seen,
// while the test's own memory stays flat.
//
//   LogCounter counter;                    // installs the hook, verbose
//   parse_log_xml("hal", mask, 51);
//   EXPECT_EQ(counter.count(6, "log_xml_parser"), expected_errors);
#pragma once

#include <stddef.h>

#include <string>

namespace morvane::test {

class LogCounter {
  public:
    LogCounter();
    ~LogCounter();
    LogCounter(const LogCounter &) = delete;
    LogCounter &operator=(const LogCounter &) = delete;

    // Lines with this priority and tag since the counter was made.
    size_t count(int priority, const std::string &tag) const;
    // Lines with any priority and tag.
    size_t total() const;
};

}  // namespace morvane::test
