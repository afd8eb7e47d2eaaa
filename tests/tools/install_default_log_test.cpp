// SPDX-License-Identifier: Apache-2.0
// install-default at boot: init discards the tool's stderr, so each failure
// must also reach the system log through liblog, one error line under the
// tag "morvanectl" that gives the same reason as stderr. The lines are read
// through liblog's logger hook (the tests' LogCapture); stderr through a file
// the test puts in its place for the call.
#include <android/log.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "tools/commands/commands.h"
#include "tools/core/command_line.h"

namespace morvanectl {
namespace {

using morvane::test::LogCapture;
using morvane::test::LogLine;
using morvane::test::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char kTag[] = "morvanectl";
constexpr const char kPrefix[] = "install-default: ";

// The user and group of this process: what it may create files as.
std::string own_owner() {
    const passwd *user = getpwuid(geteuid());
    const group *group_entry = getgrgid(getegid());
    if (user == nullptr || group_entry == nullptr) return "";
    return std::string(user->pw_name) + ":" + group_entry->gr_name;
}

struct Outcome {
    int status;
    std::string err;
    std::vector<LogLine> lines;
};

// Runs the command with stdout and stderr sent to files of the folder.
Outcome run(const TempDir &dir, const CommandLine &command_line) {
    const std::string out_path = dir.file("stdout");
    const std::string err_path = dir.file("stderr");
    fflush(stdout);
    fflush(stderr);
    const int saved_out = dup(STDOUT_FILENO);
    const int saved_err = dup(STDERR_FILENO);
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_TRUE(saved_out >= 0 && saved_err >= 0 && out >= 0 && err >= 0);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    LogCapture log;
    Outcome result;
    result.status = run_install_default(command_line);
    result.lines = log.lines();
    fflush(stdout);
    fflush(stderr);
    dup2(saved_out, STDOUT_FILENO);
    dup2(saved_err, STDERR_FILENO);
    for (const int fd : {saved_out, saved_err, out, err}) close(fd);
    result.err = morvane::test::read_file(err_path);
    return result;
}

struct FailureCase {
    const char *name;
    // Prepares the folder and fills in the command line.
    void (*prepare)(const TempDir &dir, const std::string &owner, CommandLine *command_line);
    int status;
    const char *reason;  // words the line must give
};

void missing_default(const TempDir &dir, const std::string &owner, CommandLine *command_line) {
    command_line->from = dir.file("no_default.xml");
    command_line->config = dir.file("audio_dynamic_log.xml");
    command_line->owner = owner;
}

void folder_at_the_path(const TempDir &dir, const std::string &owner, CommandLine *command_line) {
    command_line->from = dir.write("default.xml", "<audio_dynamic_log/>\n");
    command_line->config = dir.file("taken");
    mkdir(command_line->config.c_str(), 0700);
    command_line->owner = owner;
}

void parent_folder_missing(const TempDir &dir, const std::string &owner,
                           CommandLine *command_line) {
    command_line->from = dir.write("default.xml", "<audio_dynamic_log/>\n");
    command_line->config = dir.file("no_parent/audio/audio_dynamic_log.xml");
    command_line->owner = owner;
}

void owner_without_group(const TempDir &dir, const std::string &, CommandLine *command_line) {
    command_line->from = dir.write("default.xml", "<audio_dynamic_log/>\n");
    command_line->config = dir.file("audio_dynamic_log.xml");
    command_line->owner = "audioserver";
}

void unknown_user(const TempDir &dir, const std::string &, CommandLine *command_line) {
    command_line->from = dir.write("default.xml", "<audio_dynamic_log/>\n");
    command_line->config = dir.file("audio_dynamic_log.xml");
    command_line->owner = "no_such_user_of_morvane:no_such_group_of_morvane";
}

const FailureCase kFailures[] = {
    {"MissingDefault", missing_default, 1, "cannot read the default"},
    {"FolderAtThePath", folder_at_the_path, 1, "is a folder, not a file: left alone"},
    {"ParentFolderMissing", parent_folder_missing, 1, "cannot create the folder"},
    {"OwnerWithoutGroup", owner_without_group, 2, "--owner takes USER:GROUP"},
};

class InstallDefaultLogTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(InstallDefaultLogTest, TheReasonReachesTheSystemLogAsWellAsStderr) {
    const FailureCase &failure = GetParam();
    const std::string owner = own_owner();
    ASSERT_FALSE(owner.empty());
    TempDir dir;
    CommandLine command_line;
    command_line.command = "install-default";
    failure.prepare(dir, owner, &command_line);

    const Outcome result = run(dir, command_line);

    EXPECT_EQ(result.status, failure.status);
    ASSERT_EQ(result.lines.size(), 1u) << "stderr: " << result.err;
    const LogLine &line = result.lines[0];
    EXPECT_EQ(line.priority, ANDROID_LOG_ERROR);
    EXPECT_EQ(line.tag, kTag);
    EXPECT_THAT(line.text, StartsWith(kPrefix));
    EXPECT_THAT(line.text, HasSubstr(failure.reason));
    // The same reason as the one line on stderr.
    ASSERT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_THAT(result.err, HasSubstr(line.text.substr(sizeof(kPrefix) - 1)));
}

INSTANTIATE_TEST_SUITE_P(Cases, InstallDefaultLogTest, ::testing::ValuesIn(kFailures),
                         [](const ::testing::TestParamInfo<FailureCase> &info) {
                             return std::string(info.param.name);
                         });

// As root the names are looked up to give the file away, and a name the
// system does not know is a failure; anyone else creates as itself.
TEST(InstallDefaultLog, AnUnknownOwnerAsRootIsLogged) {
    if (geteuid() != 0) GTEST_SKIP() << "only root looks the owner up";
    TempDir dir;
    CommandLine command_line;
    command_line.command = "install-default";
    unknown_user(dir, "", &command_line);
    const Outcome result = run(dir, command_line);
    EXPECT_EQ(result.status, 1);
    ASSERT_EQ(result.lines.size(), 1u) << "stderr: " << result.err;
    EXPECT_EQ(result.lines[0].priority, ANDROID_LOG_ERROR);
    EXPECT_THAT(result.lines[0].text, HasSubstr("no user 'no_such_user_of_morvane'"));
}

// A boot that finds the file, or creates it, logs no error.
TEST(InstallDefaultLog, SuccessLogsNoError) {
    const std::string owner = own_owner();
    ASSERT_FALSE(owner.empty());
    TempDir dir;
    CommandLine command_line;
    command_line.command = "install-default";
    command_line.from = dir.write("default.xml", "<audio_dynamic_log/>\n");
    command_line.config = dir.file("audio/audio_dynamic_log.xml");
    command_line.owner = owner;
    for (const char *boot : {"first", "second"}) {
        const Outcome result = run(dir, command_line);
        EXPECT_EQ(result.status, 0) << boot << " boot: " << result.err;
        EXPECT_EQ(result.err, "") << boot << " boot";
        for (const LogLine &line : result.lines) {
            EXPECT_LT(line.priority, ANDROID_LOG_WARN) << boot << " boot: " << line.text;
        }
    }
}

}  // namespace
}  // namespace morvanectl
