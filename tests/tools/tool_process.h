// SPDX-License-Identifier: Apache-2.0
// Runs the built morvanectl as a child process and collects what it prints.
//
//   ToolRun run = run_tool({"mask", "--config", path});
//   EXPECT_EQ(run.exit_code, 0);
//
//   RunningTool watch({"watch", "--config", path});
//   ASSERT_TRUE(watch.read_until("watching"));   // bounded wait on stdout
//   watch.send(SIGINT);
//   EXPECT_EQ(watch.wait(), 0);
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace morvane::test {

struct ToolRun {
    int exit_code;  // 128 + signal number when the tool was killed
    std::string out;
    std::string err;
};

// Runs morvanectl with the arguments to its end; a run that outlasts the
// timeout is killed and reported as a test failure.
ToolRun run_tool(const std::vector<std::string> &arguments,
                 std::chrono::milliseconds timeout = std::chrono::seconds(60));

// The command line that runs a program built for the target with its
// arguments: through the emulator of a cross build, whose words hold no
// blanks, and as it is otherwise. Under the emulator the process is the
// emulator, which runs the program in itself and passes on its signals.
std::vector<std::string> target_command(const std::string &program,
                                        const std::vector<std::string> &arguments = {});

// The same as run_tool for a program of the build machine (a path) with its
// arguments.
ToolRun run_program(const std::string &program, const std::vector<std::string> &arguments,
                    std::chrono::milliseconds timeout = std::chrono::seconds(60));

// A morvanectl that runs while the test talks to it; or, given a program,
// another process, whose stdin the test may write.
class RunningTool {
  public:
    explicit RunningTool(const std::vector<std::string> &arguments);
    RunningTool(const std::string &program, const std::vector<std::string> &arguments,
                bool with_input);
    ~RunningTool();  // kills the tool if it still runs
    RunningTool(const RunningTool &) = delete;
    RunningTool &operator=(const RunningTool &) = delete;

    // Reads stdout until it holds the text or the timeout passes.
    bool read_until(const std::string &text,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10));
    void send(int signal_number);

    // The next whole line of stdout after those taken before, without its
    // newline; nothing when none arrives within the timeout.
    std::optional<std::string> next_line(
        std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Writes the text to the process's stdin (with_input only).
    bool write_input(const std::string &text);
    // Closes stdin: the process sees the end of its input.
    void close_input();
    // Waits for the end and returns the exit code (128 + signal when
    // killed); nothing when the timeout passes first.
    std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));

    const std::string &out() const { return out_; }
    const std::string &err() const { return err_; }

  private:
    // The whole command line, its first word the program, found by PATH.
    RunningTool(std::vector<std::string> command, bool with_input);

    // Moves what the pipes hold into out_ and err_, waiting at most the
    // timeout for something to arrive; false once both pipes are closed.
    bool pump(std::chrono::milliseconds timeout);

    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    int in_fd_ = -1;
    size_t taken_ = 0;  // the part of out_ that next_line has returned
    std::string out_;
    std::string err_;
    std::optional<int> exit_code_;
};

// The lines of a text, without their newlines.
std::vector<std::string> lines_of(const std::string &text);

}  // namespace morvane::test
