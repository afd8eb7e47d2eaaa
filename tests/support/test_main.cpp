// SPDX-License-Identifier: Apache-2.0
// The test binaries' main: gtest's own loop, or each case in a process of
// its own.
//
// A binary whose cases share the library's process-wide state (its flags,
// registry, monitor and dictionary records) needs a fresh process for every
// case. ctest gives it one by starting the binary once per case, which costs
// little natively but most of a case where starting a process is slow: under
// valgrind (about 0.4 s a start) and under qemu-user. With
// MORVANE_TEST_FORK_EACH_CASE=1 in its environment the binary instead runs
// each selected case in a child that it forks before it has run any case, so
// that every child starts from the state a fresh process has, while the
// start-up's cost is paid once (valgrind and qemu follow the fork and keep
// their translations). Each child runs its one case through gtest and ends as
// the binary would; under valgrind, that end is the child's own leak check.
// The cases run one after the other, in gtest's order, and the binary fails
// when any child does, naming each failed case, how its child ended and its
// process id (valgrind's lines for it carry that id).
//
// The case filter (--gtest_filter or GTEST_FILTER, with its negative
// patterns) and --gtest_also_run_disabled_tests choose the cases as in
// gtest's loop; --gtest_list_tests lists them without forking. Other flags
// reach each child's run unchanged.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

namespace {

// gtest's wildcard match: '*' any text, '?' any one character.
bool matches_pattern(std::string_view pattern, std::string_view name) {
    size_t p = 0, n = 0, star = std::string_view::npos, star_name = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            star_name = n;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            n = ++star_name;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

bool matches_any(std::string_view patterns, std::string_view name) {
    while (true) {
        const size_t end = patterns.find(':');
        if (matches_pattern(patterns.substr(0, end), name)) return true;
        if (end == std::string_view::npos) return false;
        patterns.remove_prefix(end + 1);
    }
}

// gtest's filter: positive patterns, then after a '-' the negative ones.
bool filter_selects(std::string_view filter, std::string_view name) {
    const size_t dash = filter.find('-');
    std::string_view positive = filter.substr(0, dash);
    if (positive.empty()) positive = "*";
    if (!matches_any(positive, name)) return false;
    return dash == std::string_view::npos || !matches_any(filter.substr(dash + 1), name);
}

bool disabled(std::string_view name) { return name.rfind("DISABLED_", 0) == 0; }

// The full names of the cases that gtest's loop would run, in its order.
std::vector<std::string> selected_cases() {
    const std::string filter = GTEST_FLAG_GET(filter);
    const bool run_disabled = GTEST_FLAG_GET(also_run_disabled_tests);
    const testing::UnitTest &tests = *testing::UnitTest::GetInstance();
    std::vector<std::string> cases;
    for (int i = 0; i < tests.total_test_suite_count(); ++i) {
        const testing::TestSuite &suite = *tests.GetTestSuite(i);
        for (int j = 0; j < suite.total_test_count(); ++j) {
            const testing::TestInfo &info = *suite.GetTestInfo(j);
            if (!run_disabled && (disabled(suite.name()) || disabled(info.name()))) continue;
            std::string name = std::string(suite.name()) + "." + info.name();
            if (filter_selects(filter, name)) cases.push_back(std::move(name));
        }
    }
    return cases;
}

std::string describe_end(int status) {
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        return std::string("signal ") + std::to_string(WTERMSIG(status)) + " (" +
               strsignal(WTERMSIG(status)) + ")";
    }
    return "status " + std::to_string(status);
}

bool fork_each_case_requested() {
    const char *value = std::getenv("MORVANE_TEST_FORK_EACH_CASE");
    return value != nullptr && std::strcmp(value, "1") == 0;
}

}  // namespace

int main(int argc, char **argv) {
    testing::InitGoogleTest(&argc, argv);
    if (!fork_each_case_requested() || GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();

    const std::vector<std::string> cases = selected_cases();
    // gtest's loop once over no case, quietly, before the first fork: the
    // children then find its code translated already under valgrind or
    // qemu, about 20 ms a case under memcheck. No case or test environment
    // runs, so no state of the library's is touched.
    {
        testing::TestEventListeners &listeners = testing::UnitTest::GetInstance()->listeners();
        testing::TestEventListener *printer = listeners.Release(listeners.default_result_printer());
        const std::string filter = GTEST_FLAG_GET(filter);
        GTEST_FLAG_SET(filter, "-*");
        const int status = RUN_ALL_TESTS();
        GTEST_FLAG_SET(filter, filter);
        if (printer != nullptr) listeners.Append(printer);
        if (status != 0) return status;
    }
    std::vector<std::string> failed;
    for (const std::string &name : cases) {
        std::cout.flush();
        std::fflush(nullptr);
        const pid_t child = fork();
        if (child < 0) {
            std::fprintf(stderr, "cannot fork for %s: %s\n", name.c_str(), std::strerror(errno));
            return 1;
        }
        if (child == 0) {
            GTEST_FLAG_SET(filter, name);
            return RUN_ALL_TESTS();
        }
        int status = 0;
        pid_t waited;
        while ((waited = waitpid(child, &status, 0)) < 0 && errno == EINTR) {
        }
        if (waited < 0) {
            std::fprintf(stderr, "cannot wait for %s: %s\n", name.c_str(), std::strerror(errno));
            return 1;
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            failed.push_back(name + ": " + describe_end(status) + " (process " +
                             std::to_string(child) + ")");
        }
    }
    std::printf("[ each case in its own process ] %zu cases, %zu failed\n", cases.size(),
                failed.size());
    for (const std::string &line : failed) std::printf("[  FAILED  ] %s\n", line.c_str());
    std::fflush(stdout);
    return failed.empty() ? 0 : 1;
}
