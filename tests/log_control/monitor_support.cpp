// SPDX-License-Identifier: Apache-2.0
#include "log_control/monitor_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <signal.h>
#include <sys/wait.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include "log_control/account.h"
#include "morvane.h"

namespace morvane::test {
namespace {

// The kernel function each thread of this process but the caller sleeps in,
// by thread id; "0" for one that runs. The wait channel is the running
// kernel's own, so it reads the same natively and under qemu-user, which runs
// the target's poll as the host's ppoll (the syscall file would show the
// host's numbers, not the target's).
std::map<std::string, std::string> other_threads_wait_channels() {
    std::map<std::string, std::string> channels;
    const std::string self = std::to_string(gettid());
    DIR *tasks = opendir("/proc/self/task");
    // An empty map matches no poll wait, so an unreadable /proc ends in a timeout and never in a
    // false success.
    if (tasks == nullptr) return channels;
    while (const dirent *entry = readdir(tasks)) {
        const std::string task = entry->d_name;
        if (task == "." || task == ".." || task == self) continue;
        // A thread may end between the listing and this open; the read then fails and leaves an
        // empty channel, which counts as not waiting.
        std::ifstream in("/proc/self/task/" + task + "/wchan");
        in >> channels[task];
    }
    closedir(tasks);
    return channels;
}

// Kernels name the function "do_sys_poll" or, where that wait is not
// inlined, "poll_schedule_timeout" with a compiler suffix such as
// ".constprop.0".
bool is_poll_wait(const std::string &channel) {
    // rfind from position 0 compares only the start of the name, so
    // "poll_schedule_timeout.constprop.0" matches while a name with the word further in does not.
    return channel.rfind("do_sys_poll", 0) == 0 || channel.rfind("poll_schedule_timeout", 0) == 0;
}

bool other_thread_waits_in_poll() {
    for (const auto &[task, channel] : other_threads_wait_channels()) {
        if (is_poll_wait(channel)) return true;
    }
    return false;
}

// Raised on the thread that takes the signal and read by the one that sent it, hence atomic. It is
// never reset, so readers compare it with an earlier value.
std::atomic<int> signals_handled{0};

void count_signal(int) { signals_handled.fetch_add(1); }

}  // namespace

HandledSignal::HandledSignal() {
    struct sigaction action {};
    action.sa_handler = count_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART
    if (sigaction(SIGUSR1, &action, &previous_) != 0) ADD_FAILURE() << "sigaction failed";
}

HandledSignal::~HandledSignal() { sigaction(SIGUSR1, &previous_, nullptr); }

bool HandledSignal::deliver_to(pthread_t thread) {
    // Must be read before the signal is sent: the handler may run before pthread_kill returns, and
    // a count read afterwards would already include it. With 4 before, the wait ends at 5.
    const int before = signals_handled.load();
    if (pthread_kill(thread, SIGUSR1) != 0) return false;
    return wait_until([&] { return signals_handled.load() > before; });
}

DescriptorLimit::DescriptorLimit(rlim_t soft_limit) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit tight = saved_;
    // Only the soft limit moves. The hard limit stays, so the destructor can raise the soft one
    // again without privileges, and descriptors already open above the new limit stay open.
    tight.rlim_cur = soft_limit;
    if (setrlimit(RLIMIT_NOFILE, &tight) != 0) ADD_FAILURE() << "setrlimit failed";
}

DescriptorLimit::~DescriptorLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }

int lowest_free_descriptor() {
    // dup picks the lowest free number, and closing it frees that number again. The answer holds
    // only until something in the process opens or closes a descriptor; -1 means that the dup
    // failed.
    const int probe = dup(0);
    if (probe != -1) close(probe);
    return probe;
}

bool wait_until(const std::function<bool()> &condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition comes before the clock, so it is tested at least once even with a zero
    // timeout.
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

bool wait_for_monitor_watch(std::chrono::milliseconds timeout) {
    const std::optional<Account> set_up = account_wait_until(
        [](const Account &account) {
            return static_cast<MonitorState>(account.monitor_state) != MonitorState::kStarting;
        },
        timeout);
    return set_up && static_cast<WatchState>(set_up->watch_state) == WatchState::kWatching;
}

bool wait_until_monitor_waits(std::chrono::milliseconds timeout) {
    if (wait_until(other_thread_waits_in_poll, timeout)) return true;
    // Says where the threads wait instead, for a kernel that names it
    // otherwise.
    std::string channels;
    // This is a second look at the threads, taken after the timeout, so it can differ from what
    // the last failed check saw.
    for (const auto &[task, channel] : other_threads_wait_channels()) {
        channels += " " + task + ":" + channel;
    }
    ADD_FAILURE() << "no thread sleeps in poll; wait channels:" << channels;
    return false;
}

pthread_t running_monitor() {
    MutexLock lock(lifecycle_lock);
    return monitor_thread;
}

std::set<int> open_descriptors() {
    std::set<int> open;
    DIR *fds = opendir("/proc/self/fd");
    if (fds == nullptr) return open;
    while (const dirent *entry = readdir(fds)) {
        if (entry->d_name[0] != '.') open.insert(atoi(entry->d_name));
    }
    // The listing's own descriptor is closed below.
    open.erase(dirfd(fds));
    // Must follow the erase, because dirfd needs the stream still open.
    closedir(fds);
    return open;
}

int open_descriptor_count() { return static_cast<int>(open_descriptors().size()); }

void write_once(const std::string &path, const std::string &content) {
    // Without O_CREAT a missing file is a test failure instead of a new file that no watch covers.
    const int fd = open(path.c_str(), O_WRONLY);
    if (fd == -1) {
        ADD_FAILURE() << "cannot open " << path;
        return;
    }
    const ssize_t written = write(fd, content.data(), content.size());
    // A short write is reported and not continued, since a second write would be a second
    // modification event.
    if (written != static_cast<ssize_t>(content.size())) ADD_FAILURE() << "short write " << path;
    close(fd);
}

std::string padded(const std::string &document, size_t size) {
    // A document that is too long fails the test but is still returned whole, never cut. One of
    // 100 bytes gets 412 blanks to reach 512.
    EXPECT_LE(document.size(), size) << "document longer than its padding";
    std::string result = document;
    if (result.size() < size) result.append(size - result.size(), ' ');
    return result;
}

std::string per_file_config(const std::map<int, bool> &files) {
    std::string document = "<config><module name=\"hal\" log_mode=\"FILE\">";
    // Each index must be valid in halModFiles. {{0, false}, {4, true}} gives two file elements,
    // the first with "false" and the second with "true"; an empty map gives a module element
    // without files, which changes no flag.
    for (const auto &[index, enabled] : files) {
        document += std::string("<file name=\"") + halModFiles[index].file_name +
                    "\" log_enable=\"" + (enabled ? "true" : "false") + "\"/>";
    }
    return document + "</module></config>";
}

std::string module_wide_config() {
    return "<config><module name=\"hal\" log_mode=\"MOD\"/></config>";
}

::testing::AssertionResult reloads_never_overlap(const LogCapture &log) {
    constexpr const char kFirst[] = "read_module: parse hal log mask";
    constexpr const char kLast[] = "read_module: exit";
    // True between a first line and its exit line. Two first lines in a row fail as "reload 2
    // began inside reload 1". A log that stops inside a reload still passes, so this can be called
    // while the monitor runs.
    bool inside = false;
    size_t reloads = 0;
    for (const std::string &text : lifecycle_texts(log)) {
        if (text == kFirst) {
            if (inside) return ::testing::AssertionFailure() << "reload " << reloads + 1
                                                             << " began inside reload " << reloads;
            inside = true;
            ++reloads;
        } else if (text == kLast) {
            if (!inside) return ::testing::AssertionFailure() << "an exit line outside a reload";
            inside = false;
        }
    }
    return ::testing::AssertionSuccess() << reloads << " reloads, one at a time";
}

std::vector<LogLine> lifecycle_lines(const LogCapture &log) {
    std::vector<LogLine> result;
    for (LogLine &line : log.lines()) {
        if (line.tag == kLifecycleTag) result.push_back(std::move(line));
    }
    return result;
}

std::vector<std::string> lifecycle_texts(const LogCapture &log) { return log.texts(kLifecycleTag); }

size_t count_lifecycle_text(const LogCapture &log, const std::string &text) {
    const std::vector<std::string> texts = lifecycle_texts(log);
    return static_cast<size_t>(std::count(texts.begin(), texts.end(), text));
}

ChildEnd wait_for_child_end(pid_t child, int alive_read_end, int timeout_ms) {
    pollfd ended = {alive_read_end, POLLIN, 0};
    const bool in_time = poll(&ended, 1, timeout_ms) == 1;
    close(alive_read_end);
    if (!in_time) kill(child, SIGKILL);
    int status = 0;
    const bool reaped = waitpid(child, &status, 0) == child;
    return {in_time, reaped, status};
}

}  // namespace morvane::test
