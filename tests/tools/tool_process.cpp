// SPDX-License-Identifier: Apache-2.0
#include "tools/tool_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <sstream>

extern char **environ;

namespace morvane::test {
namespace {

using Clock = std::chrono::steady_clock;

// Follows the shell's convention for a death by signal: SIGKILL, number 9, gives 137.
int exit_code_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

std::vector<std::string> command_of(const std::string &program,
                                    const std::vector<std::string> &arguments) {
    std::vector<std::string> command{program};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return command;
}

}  // namespace

std::vector<std::string> target_command(const std::string &program,
                                        const std::vector<std::string> &arguments) {
    std::vector<std::string> command;
    std::istringstream emulator(MORVANE_EMULATOR);
    for (std::string word; emulator >> word;) command.push_back(word);
    command.push_back(program);
    command.insert(command.end(), arguments.begin(), arguments.end());
    return command;
}

RunningTool::RunningTool(const std::vector<std::string> &arguments)
    : RunningTool(target_command(MORVANECTL_PATH, arguments), false) {}

RunningTool::RunningTool(const std::string &program, const std::vector<std::string> &arguments,
                         bool with_input)
    : RunningTool(command_of(program, arguments), with_input) {}

RunningTool::RunningTool(std::vector<std::string> command, bool with_input) {
    int out_pipe[2];
    int err_pipe[2];
    int in_pipe[2] = {-1, -1};
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0 ||
        (with_input && pipe2(in_pipe, O_CLOEXEC) != 0)) {
        ADD_FAILURE() << "pipe failed";
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
    if (with_input) {
        posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }

    std::vector<char *> argv;
    for (std::string &word : command) argv.push_back(word.data());
    argv.push_back(nullptr);

    // By PATH: the emulator's name is a bare one.
    const int error = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (with_input) close(in_pipe[0]);
    out_fd_ = out_pipe[0];
    err_fd_ = err_pipe[0];
    in_fd_ = in_pipe[1];
    if (error != 0) {
        ADD_FAILURE() << "cannot start " << command[0] << ": " << strerror(error);
        pid_ = -1;
    }
}

// A child not yet reaped is killed first, so that waitpid returns and no zombie stays behind.
RunningTool::~RunningTool() {
    if (pid_ > 0 && !exit_code_) {
        kill(pid_, SIGKILL);
        int status;
        waitpid(pid_, &status, 0);
    }
    if (out_fd_ != -1) close(out_fd_);
    if (err_fd_ != -1) close(err_fd_);
    close_input();
}

// Makes one poll and at most one read per pipe. False means both pipes are closed; a timeout
// returns true, so callers must check their own deadline.
bool RunningTool::pump(std::chrono::milliseconds timeout) {
    // poll skips a negative descriptor and leaves its revents at 0, so one closed pipe does no
    // harm.
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    if (out_fd_ == -1 && err_fd_ == -1) return false;
    if (poll(fds, 2, static_cast<int>(timeout.count())) <= 0) return true;
    int *const descriptors[2] = {&out_fd_, &err_fd_};
    std::string *const sinks[2] = {&out_, &err_};
    for (int i = 0; i < 2; ++i) {
        // A hang-up counts here as well as data: read then returns 0 and the pipe is closed.
        if (fds[i].revents == 0) continue;
        char buffer[4096];
        const ssize_t count = read(*descriptors[i], buffer, sizeof(buffer));
        if (count > 0) {
            sinks[i]->append(buffer, static_cast<size_t>(count));
        } else {
            close(*descriptors[i]);
            *descriptors[i] = -1;
        }
    }
    return out_fd_ != -1 || err_fd_ != -1;
}

// Searches everything printed so far, including lines next_line has handed out, and does not move
// taken_.
bool RunningTool::read_until(const std::string &text, std::chrono::milliseconds timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    while (out_.find(text) == std::string::npos) {
        const auto remaining =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (remaining.count() <= 0 || !pump(remaining)) return out_.find(text) != std::string::npos;
    }
    return true;
}

// Hands out each complete line once. With "a\nb\n" gathered, the first call returns "a" and moves
// taken_ from 0 to 2, where "b" begins.
std::optional<std::string> RunningTool::next_line(std::chrono::milliseconds timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    while (out_.find('\n', taken_) == std::string::npos) {
        const auto remaining =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (remaining.count() <= 0 || !pump(remaining)) break;
    }
    const size_t end = out_.find('\n', taken_);
    // Text without a newline yet is not consumed, so a later call can return it whole.
    if (end == std::string::npos) return std::nullopt;
    std::string line = out_.substr(taken_, end - taken_);
    taken_ = end + 1;
    return line;
}

bool RunningTool::write_input(const std::string &text) {
    if (in_fd_ == -1) return false;
    size_t written = 0;
    // A pipe may accept only part of the text, so the rest is offered again.
    while (written < text.size()) {
        const ssize_t count = write(in_fd_, text.data() + written, text.size() - written);
        if (count <= 0) return false;
        written += static_cast<size_t>(count);
    }
    return true;
}

void RunningTool::close_input() {
    if (in_fd_ != -1) close(in_fd_);
    in_fd_ = -1;
}

void RunningTool::send(int signal_number) {
    // A reaped pid may already belong to another process, hence the check of exit_code_.
    if (pid_ > 0 && !exit_code_) kill(pid_, signal_number);
}

std::optional<int> RunningTool::wait(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return std::nullopt;
    const Clock::time_point deadline = Clock::now() + timeout;
    // Read the pipes to their end, so that a tool blocked on a full pipe
    // can finish.
    for (;;) {
        const auto remaining =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (remaining.count() <= 0) return std::nullopt;
        if (!pump(remaining)) break;
    }
    // Both pipes are closed: the tool has ended, or is about to. Its pidfd
    // becomes readable when it has.
    if (!exit_code_) {
        const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
        if (pidfd >= 0) {
            const auto remaining =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd ended{pidfd, POLLIN, 0};
            // Raised to 0 because a negative timeout would make poll wait without limit.
            const int ready =
                poll(&ended, 1, static_cast<int>(std::max<long>(remaining.count(), 0)));
            close(pidfd);
            // The child is left unreaped, so a later wait can still collect it.
            if (ready <= 0) return std::nullopt;
        }
        int status;
        if (waitpid(pid_, &status, 0) != pid_) return std::nullopt;
        // Kept because a child can be reaped only once; later calls return this value.
        exit_code_ = exit_code_of(status);
    }
    return exit_code_;
}

ToolRun run_tool(const std::vector<std::string> &arguments, std::chrono::milliseconds timeout) {
    RunningTool tool(arguments);
    const std::optional<int> exit_code = tool.wait(timeout);
    if (!exit_code) ADD_FAILURE() << "morvanectl did not finish in time";
    return {exit_code.value_or(-1), tool.out(), tool.err()};
}

ToolRun run_program(const std::string &program, const std::vector<std::string> &arguments,
                    std::chrono::milliseconds timeout) {
    RunningTool tool(program, arguments, false);
    const std::optional<int> exit_code = tool.wait(timeout);
    // After a timeout the result carries -1, and the destructor of tool kills the program on
    // return.
    if (!exit_code) ADD_FAILURE() << program << " did not finish in time";
    return {exit_code.value_or(-1), tool.out(), tool.err()};
}

// Newlines are dropped and inner empty lines kept: "a\n\nb" gives "a", "" and "b", while empty
// text gives no lines.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

}  // namespace morvane::test
