// SPDX-License-Identifier: Apache-2.0
// morvanectl status, mask --pid and the warnings of set, on real clients of
// the shared libmorvane.so. Each client runs in a root of its own where the
// device paths hold the test's files; the tool looks at it from outside, as
// on a device.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <errno.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/ptrace.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "morvane.h"
#include "support/temp_dir.h"
#include "support/text_pattern.h"
#include "tools/json_flags.h"
#include "tools/live_documents.h"
#include "tools/text_width.h"
#include "tools/tool_process.h"

namespace morvane::test {
namespace {

using morvanectl::kIpcListedOff;
using morvanectl::kRynModuleWide;
using morvanectl::kStaleRyn;

using nlohmann::json;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

constexpr const char kConfigPath[] = "/data/vendor/audio/audio_dynamic_log.xml";
constexpr auto kEventTimeout = std::chrono::seconds(10);

// hal logs audio_hw.c, ryn logs ryn_stream.c; platform.c is off.
constexpr const char kConfig[] = R"(<audio_dynamic_log>
    <module name="hal" log_mode="FILE">
        <file name="audio_hw.c" log_enable="true"/>
        <file name="platform.c" log_enable="false"/>
    </module>
    <module name="ryn" log_mode="FILE">
        <file name="ryn_stream.c" log_enable="true"/>
    </module>
</audio_dynamic_log>
)";

// Leaves audio_hw.c out, turns platform.c on and ryn_stream.c off. A reload
// clears no flag, so audio_hw.c stays on in the service.
constexpr const char kRewritten[] = R"(<audio_dynamic_log>
    <module name="hal" log_mode="FILE">
        <file name="platform.c" log_enable="true"/>
    </module>
    <module name="ryn" log_mode="FILE">
        <file name="ryn_stream.c" log_enable="false"/>
    </module>
</audio_dynamic_log>
)";
// The client's flags once it has reloaded kRewritten: rows 0 (audio_hw.c)
// and 4 (platform.c).
const std::string kRewrittenFlags = "100010" + std::string(45, '0');

// Why no private root can be made here, or "".
std::string private_root_unavailable() {
    if (run_program("/usr/bin/unshare", {"--mount", "--propagation", "private", "true"})
            .exit_code != 0) {
        return "cannot make a private mount namespace here (needs root)";
    }
    return "";
}

// Why the tool cannot read a client's memory here, or "". qemu-user has no
// process_vm_readv: the call fails with ENOSYS ("Function not implemented").
std::string process_memory_unreadable() {
    if (MORVANE_EMULATOR[0] != '\0') {
        return "qemu-user does not implement process_vm_readv, which status and mask --pid use";
    }
    return "";
}

// How a client starts: what it registers, what is done to its root first,
// as whom it runs, and on which configuration.
struct ClientSetup {
    std::vector<std::string> modules;  // in order; none: "hal" and "ryn"
    std::string prelude;               // sh commands run as root in its root first
    std::string user;                  // uid and gid by number, no groups (setpriv); "": root
    std::string config = kConfig;
    std::string groups{};              // supplementary groups by number, with user; "": none
    // A command the whole start runs under (its last word is followed by
    // the root's script and its arguments), or none.
    std::vector<std::string> wrapper{};
};

// A client of the shared library, running in its own root with kConfig (or
// the configuration given) and the bundled example dictionary (5 keys, 5
// tags) at the device paths, answering requests on stdin.
class StatusClient {
  public:
    // In a root of its own; with `beside`, in that client's root and mount
    // namespace instead, so that both read the same file.
    explicit StatusClient(const std::string &program, const ClientSetup &setup = {},
                          const StatusClient *beside = nullptr) {
        files_.write("config.xml", setup.config);
        files_.write("dictionary.xml", read_file(source_file("examples/dravix.xml")));
        mkdir(files_.file("root").c_str(), 0755);
        std::vector<std::string> arguments{files_.file("root"), files_.path()};
        if (beside != nullptr) {
            arguments = {"/usr/bin/nsenter", "--target", std::to_string(beside->pid()), "--mount",
                         "--root"};
        }
        if (!setup.prelude.empty() || !setup.user.empty()) {
            // The prelude runs in the client's root, then the shell becomes
            // the client: the pid stays the one the test is given.
            arguments.insert(arguments.end(),
                             {"/bin/sh", "-c", setup.prelude + "\nexec \"$@\"", "sh"});
        }
        if (!setup.user.empty()) {
            arguments.insert(arguments.end(),
                             {"/usr/bin/setpriv", "--reuid=" + setup.user, "--regid=" + setup.user,
                              setup.groups.empty() ? "--clear-groups" : "--groups=" + setup.groups});
        }
        const std::vector<std::string> client = target_command(program, setup.modules);
        arguments.insert(arguments.end(), client.begin(), client.end());
        if (beside != nullptr) {
            const std::string nsenter = arguments[0];
            arguments.erase(arguments.begin());
            process_ = std::make_unique<RunningTool>(nsenter, arguments, true);
        } else if (!setup.wrapper.empty()) {
            std::vector<std::string> wrapped(setup.wrapper.begin() + 1, setup.wrapper.end());
            wrapped.push_back(RUN_IN_PRIVATE_ROOT);
            wrapped.insert(wrapped.end(), arguments.begin(), arguments.end());
            process_ = std::make_unique<RunningTool>(setup.wrapper[0], wrapped, true);
        } else {
            process_ = std::make_unique<RunningTool>(RUN_IN_PRIVATE_ROOT, arguments, true);
        }
        const std::optional<std::string> ready = process_->next_line(kEventTimeout);
        if (ready && ready->starts_with("ready ")) pid_ = std::stoi(ready->substr(6));
    }
    // On this configuration, as root or as the user given by number.
    StatusClient(const std::string &program, const std::string &config,
                 const std::string &user = "")
        : StatusClient(program, ClientSetup{{}, "", user, config}) {}
    ~StatusClient() {
        process_->close_input();
        process_->wait();
    }

    pid_t pid() const { return pid_; }
    std::string err() const { return process_->err(); }
    // The client's root, reached from here.
    std::string root() const { return "/proc/" + std::to_string(pid_) + "/root"; }
    // The configuration file as the client sees it, reached from here.
    std::string config() const { return "/proc/" + std::to_string(pid_) + "/root" + kConfigPath; }

    std::string request(const std::string &line) {
        process_->write_input(line + "\n");
        return process_->next_line(kEventTimeout).value_or("(no answer)");
    }
    // Starts the client anew in the same process, as a restart of the
    // service starts the library anew; true once it is ready again.
    bool restart() { return request("restart").starts_with("ready "); }
    // The 51 flags as the client reads them, "0" or "1" each.
    std::string flags() { return request("flags").substr(6); }

  private:
    TempDir files_;
    std::unique_ptr<RunningTool> process_;
    pid_t pid_ = -1;
};

// The tool's text with its wrapped lines joined again: a line longer than
// 80 columns goes on after a line break and an indent of four more spaces.
std::string unwrapped(const std::string &text) {
    std::string joined;
    std::istringstream lines(text);
    size_t lead = 0;
    for (std::string line; std::getline(lines, line);) {
        const size_t own = line.find_first_not_of(' ');
        if (!joined.empty() && own != std::string::npos && own == lead + 4) {
            joined.back() = ' ';
            joined += line.substr(own) + "\n";
            continue;
        }
        lead = own == std::string::npos ? 0 : own;
        joined += line + "\n";
    }
    return joined;
}

// The one process of `morvanectl status --pid PID --json`.
json status_of(pid_t pid) {
    const ToolRun run = run_tool({"status", "--pid", std::to_string(pid), "--json"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    const json document = parse_json_or_discarded(run.out);
    if (document.is_discarded() || document["processes"].size() != 1) {
        ADD_FAILURE() << "unexpected status output:\n" << run.out << run.err;
        return json::object();
    }
    return document["processes"][0];
}

// Polls status until the process's live reload is the state named; the
// last status either way.
json wait_for_live_reload(pid_t pid, const std::string &state) {
    const Clock::time_point deadline = Clock::now() + kEventTimeout;
    json process = status_of(pid);
    while (process.value("live_reload", "") != state && Clock::now() < deadline) {
        process = status_of(pid);
    }
    return process;
}

// The rows of a status or mask table that carry a note: where the service
// and the file differ.
int noted_rows(const std::string &text) {
    static const TextPattern noted_row("^ +[0-9]+  (hal|ryn)  \\S+ +(on|off) +(on|off) +\\S");
    int rows = 0;
    for (const std::string &line : lines_of(text)) rows += noted_row.found_in(line);
    return rows;
}

// status's flags in row order, as the client prints them.
std::string flags_of(const json &process) { return flag_string(process["flags"]); }

uint64_t inode_of(const std::string &path) {
    struct stat status {};
    EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
    return status.st_ino;
}

struct ClientKind {
    const char *name;
    const char *program;
    const char *library;  // the libmorvane.so it loads
    int word_bits;
};

// By name: gtest would otherwise print the bytes of the case, its padding
// too, which valgrind reports as uninitialised.
void PrintTo(const ClientKind &c, std::ostream *os) { *os << c.name; }

std::string real_path(const std::string &path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) ? resolved : path;
}

class StatusTest : public ::testing::TestWithParam<ClientKind> {
  protected:
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        if (const std::string reason = private_root_unavailable(); !reason.empty()) {
            GTEST_SKIP() << reason;
        }
        if (access(GetParam().program, X_OK) != 0) {
            GTEST_SKIP() << "no client at " << GetParam().program
                         << " (configure MORVANE_I386_BUILD_DIR with an i386 build of this tree "
                            "and build its morvane_status_client)";
        }
        client_ = std::make_unique<StatusClient>(GetParam().program);
        ASSERT_GT(client_->pid(), 0) << "the client did not start: " << client_->err();
    }

    std::unique_ptr<StatusClient> client_;
};

TEST_P(StatusTest, FollowingShowsTheClientsFlagsAndDictionary) {
    if (const std::string reason = process_memory_unreadable(); !reason.empty()) {
        GTEST_SKIP() << reason;
    }
    const json process = wait_for_live_reload(client_->pid(), "following");
    ASSERT_EQ(process.value("live_reload", ""), "following") << process.dump(1);
    EXPECT_EQ(process["pid"], client_->pid());
    // The path as the client itself sees the file, inside its own root.
    EXPECT_EQ(process["library"], real_path(GetParam().library));
    EXPECT_EQ(process["word_bits"], GetParam().word_bits);
    EXPECT_EQ(flags_of(process), client_->flags());
    EXPECT_EQ(flags_of(process).substr(0, 5), "10000");
    EXPECT_EQ(process["config"]["path"], kConfigPath);
    EXPECT_EQ(process["config"]["file_inode"], inode_of(client_->config()));
    EXPECT_EQ(process["config"]["watched_inode"], process["config"]["file_inode"]);
    // The client counts 5 keys and 5 tags in its record; status reads the same.
    ASSERT_EQ(client_->request("dict"), "dict 5 5");
    EXPECT_EQ(process["dictionary"], json({{"loaded", true}, {"keys", 5}, {"tags", 5}}));

    const ToolRun text = run_tool({"status", "--pid", std::to_string(client_->pid())});
    EXPECT_EQ(text.exit_code, 0) << text.err;
    EXPECT_THAT(text.out, HasSubstr("  live reload: following\n"));
    EXPECT_THAT(text.out, HasSubstr("  dictionary: loaded, 5 keys, 5 tags\n"));
    EXPECT_THAT(text.out, HasSubstr("  flags: 2 of 51 files log; the file gives 2"));

    // On a terminal wider than 80 columns the text takes its width: the
    // cause, 90-odd characters, stays on one line, and no line is wider.
    if (access("/usr/bin/script", X_OK) == 0) {
        const std::string command = "stty cols 120 && " + target_command(MORVANECTL_PATH, {})[0] +
                                    " status --pid " + std::to_string(client_->pid());
        const ToolRun wide = run_program("/usr/bin/script", {"-qec", command, "/dev/null"});
        EXPECT_EQ(wide.exit_code, 0) << wide.out << wide.err;
        std::string out = wide.out;
        std::erase(out, '\r');
        EXPECT_THAT(out, ContainsRegex("\n    its monitor watches /data/vendor/audio/"
                                       "audio_dynamic_log.xml \\(inode [0-9]+\\): a write in "
                                       "place is reloaded\n"))
            << out;
        EXPECT_EQ(lines_wider_than(out, 120), "");
    }
    // Nothing differs from the file: no row carries a note.
    EXPECT_EQ(noted_rows(text.out), 0) << text.out;
    EXPECT_FITS_80_COLUMNS(text.out);
}

TEST_P(StatusTest, InPlaceRewriteStaysFollowingAndShowsFlagsAReloadKeeps) {
    if (const std::string reason = process_memory_unreadable(); !reason.empty()) {
        GTEST_SKIP() << reason;
    }
    ASSERT_EQ(wait_for_live_reload(client_->pid(), "following").value("live_reload", ""),
              "following");
    rewrite_in_place(client_->config(), kRewritten);
    // The client's own view of its reload: bounded wait for the new flags.
    const Clock::time_point deadline = Clock::now() + kEventTimeout;
    while (client_->flags() != kRewrittenFlags && Clock::now() < deadline) {
    }
    ASSERT_EQ(client_->flags(), kRewrittenFlags);

    const json process = status_of(client_->pid());
    EXPECT_EQ(process["live_reload"], "following");
    EXPECT_EQ(flags_of(process), kRewrittenFlags);
    EXPECT_EQ(process["config"]["watched_inode"], process["config"]["file_inode"]);

    const std::string pid = std::to_string(client_->pid());
    const ToolRun text = run_tool({"status", "--pid", pid});
    EXPECT_THAT(text.out, ContainsRegex("\n +0  hal  audio_hw.c +on    off   a reload never "
                                        "clears a flag\n"));
    EXPECT_FITS_80_COLUMNS(text.out);
    const ToolRun mask = run_tool({"mask", "--pid", pid});
    EXPECT_EQ(mask.exit_code, 0) << mask.err;
    EXPECT_THAT(one_spaced(mask.out),
                HasSubstr(client_->config() + ", read for hal, ryn, beside the live"));
    EXPECT_THAT(mask.out, ContainsRegex("audio_hw.c +on    off   a reload never clears a flag"));
    EXPECT_FITS_80_COLUMNS(mask.out);
    EXPECT_THAT(mask.out, HasSubstr("the file: 1 of 51 files log; process " + pid +
                                    ": 2 (live reload following)"));

    // --changed keeps the one row where service and file differ, --on the
    // rows the service logs; JSON lists the same rows for both sides.
    struct FilterCase {
        std::vector<std::string> options;
        std::vector<int> rows;
    };
    for (const FilterCase &filter : {FilterCase{{"--changed"}, {0}}, FilterCase{{"--on"}, {0, 4}},
                                     FilterCase{{"--changed", "--on"}, {0}}}) {
        for (const char *command : {"status", "mask"}) {
            std::vector<std::string> arguments{command, "--pid", pid, "--json"};
            arguments.insert(arguments.end(), filter.options.begin(), filter.options.end());
            const ToolRun run = run_tool(arguments);
            ASSERT_EQ(run.exit_code, 0) << run.err;
            const json document = parse_json(run.out);
            const json &shown = command == std::string("status") ? document["processes"][0]
                                                                 : document["process"];
            const json &file = command == std::string("status") ? shown["file_flags"]
                                                                : document["flags"];
            EXPECT_EQ(check_every_flag_list(document), 2) << command << run.out;
            EXPECT_EQ(flag_rows(shown["flags"]), filter.rows) << command << run.out;
            EXPECT_EQ(flag_rows(file), filter.rows) << command << run.out;
            arguments.erase(arguments.begin() + 3);  // the table
            const ToolRun table = run_tool(arguments);
            static const TextPattern table_row("^ +[0-9]+  (hal|ryn) ");
            int table_rows = 0;
            for (const std::string &line : lines_of(table.out)) {
                table_rows += table_row.found_in(line);
            }
            EXPECT_EQ(table_rows, static_cast<int>(filter.rows.size())) << table.out;
        }
    }
    // Without a process to compare with, --changed is a usage error.
    EXPECT_EQ(run_tool({"mask", "--config", client_->config(), "--changed"}).exit_code, 2);

    // set changes a file that the client follows: no warning, and the
    // client's reload confirmed.
    const ToolRun set = run_tool({"set", "--config", client_->config(), "hfp.c=on"});
    EXPECT_EQ(set.exit_code, 0) << set.err;
    EXPECT_THAT(set.err, Not(HasSubstr("warning")));
    EXPECT_THAT(unwrapped(set.out), HasSubstr("\nlive: process " + pid));
}

TEST_P(StatusTest, RenameOntoThePathIsLost) {
    if (const std::string reason = process_memory_unreadable(); !reason.empty()) {
        GTEST_SKIP() << reason;
    }
    ASSERT_EQ(wait_for_live_reload(client_->pid(), "following").value("live_reload", ""),
              "following");
    const std::string replacement = client_->config() + ".new";
    {
        FILE *file = fopen(replacement.c_str(), "w");
        ASSERT_NE(file, nullptr);
        fputs(kRewritten, file);
        fclose(file);
    }
    ASSERT_EQ(rename(replacement.c_str(), client_->config().c_str()), 0);

    const json process = wait_for_live_reload(client_->pid(), "lost");
    ASSERT_EQ(process.value("live_reload", ""), "lost") << process.dump(1);
    EXPECT_EQ(process["config"]["file_inode"], inode_of(client_->config()));
    EXPECT_NE(process["config"]["watched_inode"], process["config"]["file_inode"]);
    // The replaced file is not read: the flags stay those of the start.
    EXPECT_EQ(flags_of(process), client_->flags());
    EXPECT_EQ(flags_of(process).substr(0, 5), "10000");

    const std::string pid = std::to_string(client_->pid());
    const ToolRun text = run_tool({"status", "--pid", pid});
    EXPECT_THAT(text.out, HasSubstr("  live reload: lost\n"));
    EXPECT_THAT(text.out, HasSubstr("fix: restart the service"));
    EXPECT_THAT(text.out, ContainsRegex("platform.c +off   on    not reloaded\n"));
    EXPECT_FITS_80_COLUMNS(text.out);

    // Written, but not live in the client: set names it with its fix and
    // exits 3.
    const ToolRun set = run_tool({"set", "--config", client_->config(), "hfp.c=on"});
    EXPECT_EQ(set.exit_code, 3) << set.err;
    EXPECT_THAT(set.err, HasSubstr("warning: process " + pid));
    EXPECT_THAT(one_spaced(set.err), HasSubstr("no longer follows it (live reload lost)"));
    EXPECT_THAT(unwrapped(set.out), ContainsRegex("\nnot live: process " + pid +
                                       " \\([^)]+\\) does not follow the file \\(live reload "
                                       "lost\\): fix: [^\n]*restart the service"));
}

TEST_P(StatusTest, DeinitTurnsLiveReloadOff) {
    if (const std::string reason = process_memory_unreadable(); !reason.empty()) {
        GTEST_SKIP() << reason;
    }
    ASSERT_EQ(wait_for_live_reload(client_->pid(), "following").value("live_reload", ""),
              "following");
    ASSERT_EQ(client_->request("deinit"), "stopped");

    const json process = status_of(client_->pid());
    EXPECT_EQ(process["live_reload"], "off");
    EXPECT_EQ(process["config"]["watched_inode"], nullptr);
    EXPECT_EQ(flags_of(process), client_->flags());
    EXPECT_EQ(process["dictionary"]["keys"], 5);

    EXPECT_EQ(process["cause"]["kind"], "stopped");
    EXPECT_EQ(process["monitor"]["state"], "stopped");

    const ToolRun text = run_tool({"status", "--pid", std::to_string(client_->pid())});
    EXPECT_THAT(text.out, HasSubstr("  live reload: off\n    the service stopped the library "
                                    "(morvane_deinit)"));
    EXPECT_THAT(text.out, HasSubstr("    fix: no command can: the service's own code stopped"));
    EXPECT_FITS_80_COLUMNS(text.out);
}

// The tool asks for no rights: as an unprivileged user it cannot read a
// root process, and says what is missing in one line.
TEST_P(StatusTest, WithoutADebuggersRightsSaysSoAndExits1) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to run the tool as another user";
    if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/setpriv here";
    const std::string pid = std::to_string(client_->pid());
    for (const std::vector<std::string> &command :
         {std::vector<std::string>{"status", "--pid", pid},
          std::vector<std::string>{"mask", "--pid", pid}}) {
        std::vector<std::string> arguments{"--reuid=65534", "--regid=65534", "--clear-groups"};
        const std::vector<std::string> tool = target_command(MORVANECTL_PATH, command);
        arguments.insert(arguments.end(), tool.begin(), tool.end());
        const ToolRun run = run_program("/usr/bin/setpriv", arguments);
        EXPECT_EQ(run.exit_code, 1) << command[0] << ": " << run.out << run.err;
        EXPECT_EQ(run.err, "morvanectl: cannot read process " + pid +
                               "'s memory map: needs the rights of a debugger (root, or the "
                               "same user with ptrace allowed)\n");
        EXPECT_EQ(run.out, "");
    }
}

INSTANTIATE_TEST_SUITE_P(Clients, StatusTest,
                         ::testing::Values(ClientKind{"Native", STATUS_CLIENT_PATH,
                                                      MORVANE_LIBRARY_PATH, sizeof(void *) * 8},
                                           ClientKind{"I386", I386_STATUS_CLIENT_PATH,
                                                      I386_LIBRARY_PATH, 32}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(StatusScanTest, FindsEveryClientAndRefusesAProcessWithoutTheLibrary) {
    if (const std::string reason = private_root_unavailable(); !reason.empty()) {
        GTEST_SKIP() << reason;
    }
    if (const std::string reason = process_memory_unreadable(); !reason.empty()) {
        GTEST_SKIP() << reason;
    }
    StatusClient first(STATUS_CLIENT_PATH);
    StatusClient second(STATUS_CLIENT_PATH);
    ASSERT_GT(first.pid(), 0);
    ASSERT_GT(second.pid(), 0);
    const ToolRun run = run_tool({"status", "--json"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const json document = parse_json(run.out);
    std::vector<int> pids;
    for (const json &process : document["processes"]) pids.push_back(process["pid"]);
    EXPECT_THAT(pids, ::testing::IsSupersetOf({first.pid(), second.pid()})) << run.out << run.err;

    // This test process links the library statically: nothing to read.
    const std::string self = std::to_string(getpid());
    const ToolRun not_mapped = run_tool({"status", "--pid", self});
    EXPECT_EQ(not_mapped.exit_code, 1);
    EXPECT_EQ(not_mapped.err, "morvanectl: process " + self + " has no libmorvane.so mapped\n");
    const ToolRun bad = run_tool({"status", "--pid", "12ab"});
    EXPECT_EQ(bad.exit_code, 2);
}


// ---- set against a running service --------------------------------------

int row_of(const std::string &file) {
    for (int row = 0; row < HAL_MOD_FILE_COUNT; ++row) {
        if (file == halModFiles[row].file_name) return row;
    }
    ADD_FAILURE() << "no row " << file;
    return 0;
}

// The flags with only the files named on.
std::string only_on(const std::vector<std::string> &files) {
    std::string flags(HAL_MOD_FILE_COUNT, '0');
    for (const std::string &file : files) flags[static_cast<size_t>(row_of(file))] = '1';
    return flags;
}

struct LiveCase {
    const char *name;
    const char *start;    // the client starts on it
    const char *rewrite;  // written in place before set, or null
    const char *logged;   // a file the client is made to log before set, or null
    std::vector<std::string> settings;
    std::string expected;  // the client's flags after set, which the file gives too
    bool text_changes;
};

void PrintTo(const LiveCase &c, std::ostream *os) { *os << c.name; }

// Skips where no client can run in a root of its own, or be read.
class LiveServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        if (const std::string reason = private_root_unavailable(); !reason.empty()) {
            GTEST_SKIP() << reason;
        }
        if (const std::string reason = process_memory_unreadable(); !reason.empty()) {
            GTEST_SKIP() << reason;
        }
    }
};

class SetLiveTest : public LiveServiceTest, public ::testing::WithParamInterface<LiveCase> {};

// set computes what to write from the service's live flags as well as the
// file, so that the service's next reload gives exactly what was asked; set
// says so, and status shows the service holding what the file says.
TEST_P(SetLiveTest, TheServiceHoldsWhatWasAsked) {
    const LiveCase &c = GetParam();
    StatusClient client(STATUS_CLIENT_PATH, c.start);
    ASSERT_GT(client.pid(), 0) << client.err();
    ASSERT_EQ(wait_for_live_reload(client.pid(), "following").value("live_reload", ""),
              "following");
    if (c.rewrite != nullptr) rewrite_in_place(client.config(), c.rewrite);
    if (c.logged != nullptr) {
        ASSERT_EQ(client.request("set " + std::to_string(row_of(c.logged)) + " 1"), "set");
    }
    const std::string text_before = read_file(client.config());
    const uint64_t inode = inode_of(client.config());

    std::vector<std::string> arguments{"set", "--config", client.config()};
    arguments.insert(arguments.end(), c.settings.begin(), c.settings.end());
    const ToolRun set = run_tool(arguments);
    EXPECT_EQ(set.exit_code, 0) << set.out << set.err;
    const std::string pid = std::to_string(client.pid());
    // From the service's account: its reload after the write.
    EXPECT_THAT(unwrapped(set.out), ContainsRegex("\nlive: process " + pid +
                                       " \\([^)]+\\) reloaded [0-9.]+ ms after the write: [0-9]+ "
                                       "of its flags changed, [0-9]+ files? logs? now\n"))
        << set.out;
    EXPECT_EQ(inode_of(client.config()), inode);
    if (c.text_changes) {
        EXPECT_NE(read_file(client.config()), text_before);
    } else {
        EXPECT_EQ(read_file(client.config()), text_before);
        EXPECT_THAT(unwrapped(set.out), HasSubstr("the file already says so, but process " + pid));
    }

    EXPECT_EQ(client.flags(), c.expected);
    const json process = status_of(client.pid());
    EXPECT_EQ(flags_of(process), c.expected);
    EXPECT_EQ(flag_string(process["file_flags"]), c.expected);
    const ToolRun changed = run_tool({"status", "--pid", pid, "--changed"});
    EXPECT_THAT(changed.out, HasSubstr("(no row: the process holds what the file gives)"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SetLiveTest,
    ::testing::Values(
        // ryn left module-wide for per-file with no files: the 50 files the
        // client still logs are listed off.
        LiveCase{"StaleModuleWideOff", kRynModuleWide, kStaleRyn, nullptr, {"ryn=off"},
                 only_on({"audio_hw.c"}), true},
        LiveCase{"StaleModuleWideOneFile", kRynModuleWide, kStaleRyn, nullptr, {"ryn_ipc.c=off"},
                 only_on({"audio_hw.c"}), true},
        // The text already lists ryn_ipc.c off while the client logs it: the
        // same text is written again, so that the client reloads.
        LiveCase{"ListedOffButLogged", kIpcListedOff, nullptr, "ryn_ipc.c", {"ryn_ipc.c=off"},
                 only_on({"audio_hw.c"}), false},
        // Off by being left out, while the client logs it.
        LiveCase{"LeftOutButLogged", kConfig, nullptr, "ryn_ipc.c", {"ryn_ipc.c=off"},
                 only_on({"audio_hw.c", "ryn_stream.c"}), true},
        LiveCase{"AllOffOverModuleWide", kRynModuleWide, nullptr, nullptr, {"all=off"},
                 only_on({}), true}),
    [](const auto &info) { return std::string(info.param.name); });

// A service whose reload fails (here: it may not open the file any more) is
// named, and set exits 3: written, but not live. Its flags stay.
TEST_F(SetLiveTest, AReloadThatFailsIsWrittenButNotLive) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to run the client as another user";
    StatusClient client(STATUS_CLIENT_PATH, kConfig, "65534");
    ASSERT_GT(client.pid(), 0) << client.err();
    ASSERT_EQ(wait_for_live_reload(client.pid(), "following").value("live_reload", ""),
              "following");
    ASSERT_EQ(chmod(client.config().c_str(), 0600), 0);
    const std::string flags_before = client.flags();

    const std::string pid = std::to_string(client.pid());
    const ToolRun set =
        run_tool({"set", "--config", client.config(), "--wait", "0.3", "hfp.c=on"});
    EXPECT_EQ(set.exit_code, 3) << set.out << set.err;
    EXPECT_THAT(unwrapped(set.out), HasSubstr("changed in place"));
    // Which read failed, and why, from the service's own account.
    EXPECT_THAT(unwrapped(set.out), ContainsRegex("\nnot live: process " + pid +
                                       " \\([^)]+\\) reloaded [0-9.]+ ms after the write, but its "
                                       "read for hal failed: cannot open the file: Permission "
                                       "denied\n"))
        << set.out;
    EXPECT_EQ(client.flags(), flags_before);

    // As JSON: written, and the service not live, with what differs.
    const ToolRun json_set =
        run_tool({"set", "--config", client.config(), "--wait", "0.3", "--json", "usb.c=on"});
    EXPECT_EQ(json_set.exit_code, 3) << json_set.err;
    const json document = parse_json(json_set.out);
    EXPECT_EQ(document["written"], true);
    EXPECT_EQ(document["live"], false);
    ASSERT_EQ(document["services"].size(), 1u);
    EXPECT_EQ(document["services"][0]["live"], false);
    EXPECT_EQ(document["services"][0]["reloaded"], true);
    EXPECT_EQ(document["services"][0]["failure"],
              "its read for hal failed: cannot open the file: Permission denied");
    std::vector<int> differs;
    for (const char *file : {"hfp.c", "usb.c"}) differs.push_back(row_of(file));
    std::sort(differs.begin(), differs.end());
    EXPECT_EQ(flag_rows(document["services"][0]["differs"]), differs);

    // Without waiting, set says it does not know, and exits 0.
    const ToolRun no_wait = run_tool({"set", "--config", client.config(), "--no-wait", "fm.c=on"});
    EXPECT_EQ(no_wait.exit_code, 0) << no_wait.err;
    EXPECT_THAT(unwrapped(no_wait.out), HasSubstr("\nprocess " + pid + " (" ));
    EXPECT_THAT(unwrapped(no_wait.out), HasSubstr("): not waiting for its reload (--no-wait)\n"));
}

// Whether every thread of the process is in a stop (state T in its stat
// line). kill() returns before SIGSTOP has stopped them: the thread that
// takes the signal stops the others, so on a busy machine another thread
// may still run for a while.
bool every_thread_stopped(pid_t pid) {
    const std::string tasks_path = "/proc/" + std::to_string(pid) + "/task";
    DIR *tasks = opendir(tasks_path.c_str());
    if (tasks == nullptr) return false;
    size_t threads = 0;
    size_t stopped = 0;
    while (const dirent *entry = readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        ++threads;
        const std::string stat = read_file(tasks_path + "/" + entry->d_name + "/stat");
        const size_t name_end = stat.rfind(')');
        if (name_end != std::string::npos && name_end + 2 < stat.size() &&
            stat[name_end + 2] == 'T') {
            ++stopped;
        }
    }
    closedir(tasks);
    return threads > 0 && stopped == threads;
}

// A service that follows the file but does not reload within the wait (here
// it is stopped, so its monitor cannot run) is named, with exit 3; once it
// runs again its monitor reloads what was written.
TEST_F(SetLiveTest, AServiceThatDoesNotReloadInTimeIsNamed) {
    StatusClient client(STATUS_CLIENT_PATH, kRynModuleWide);
    ASSERT_GT(client.pid(), 0) << client.err();
    ASSERT_EQ(wait_for_live_reload(client.pid(), "following").value("live_reload", ""),
              "following");
    ASSERT_EQ(kill(client.pid(), SIGSTOP), 0);
    // Its monitor thread too, before the write: bounded wait for the stop.
    const Clock::time_point stop_deadline = Clock::now() + kEventTimeout;
    while (!every_thread_stopped(client.pid()) && Clock::now() < stop_deadline) {
    }
    ASSERT_TRUE(every_thread_stopped(client.pid()));
    const ToolRun set =
        run_tool({"set", "--config", client.config(), "--wait", "0.2", "all=off"});
    ASSERT_EQ(kill(client.pid(), SIGCONT), 0);
    EXPECT_EQ(set.exit_code, 3) << set.out << set.err;
    const std::string pid = std::to_string(client.pid());
    EXPECT_THAT(unwrapped(set.out), ContainsRegex("\nnot live: process " + pid +
                                       " \\([^)]+\\) did not reload within 0.2 s of the write\n"))
        << set.out;
    // Running again, it reloads the file as written: bounded wait for it.
    const Clock::time_point deadline = Clock::now() + kEventTimeout;
    while (client.flags() != only_on({}) && Clock::now() < deadline) {
    }
    EXPECT_EQ(client.flags(), only_on({}));
}

// A service that reads hal alone, after hal=module and then hal=off: the
// module-wide switch turned on all 51 flags, and its reload never reads
// ryn's element. That one set lists ryn's 17 files off inside hal's element
// and says so: the service logs nothing after it, and a later set of
// another file is confirmed as usual, both with exit 0.
TEST_F(SetLiveTest, AOneModuleServiceLogsNothingAfterAModuleWideSwitch) {
    StatusClient client(STATUS_CLIENT_PATH, ClientSetup{{"hal"}, "", "", kConfig});
    ASSERT_GT(client.pid(), 0) << client.err();
    ASSERT_EQ(wait_for_live_reload(client.pid(), "following").value("live_reload", ""),
              "following");
    const std::string pid = std::to_string(client.pid());
    const ToolRun wide = run_tool({"set", "--config", client.config(), "hal=module"});
    ASSERT_EQ(wide.exit_code, 0) << wide.out << wide.err;
    ASSERT_EQ(client.flags(), std::string(HAL_MOD_FILE_COUNT, '1'));

    const ToolRun off = run_tool({"set", "--config", client.config(), "hal=off"});
    EXPECT_EQ(off.exit_code, 0) << off.out << off.err;
    EXPECT_THAT(unwrapped(off.out),
                ContainsRegex("\nstale: process " + pid + " \\([^)]+\\) reads hal alone and "
                              "still logs 17 ryn files: listed off in its hal element, which its "
                              "reload clears\n"))
        << off.out;
    EXPECT_THAT(unwrapped(off.out), ContainsRegex("\nlive: process " + pid + " "));
    EXPECT_FITS_80_COLUMNS(off.out);
    EXPECT_EQ(client.flags(), only_on({}));
    const ToolRun changed = run_tool({"status", "--pid", pid, "--changed"});
    EXPECT_THAT(changed.out, HasSubstr("(no row: the process holds what the file gives)"));

    const ToolRun later = run_tool({"set", "--config", client.config(), "usb.c=on"});
    EXPECT_EQ(later.exit_code, 0) << later.out << later.err;
    EXPECT_THAT(unwrapped(later.out), ContainsRegex("\nlive: process " + pid + " "));
    EXPECT_THAT(later.out, Not(HasSubstr("stale:")));
    EXPECT_EQ(client.flags(), only_on({"usb.c"}));
}

// A flag that no text of the file can change for the service (it registered
// a name that selects no module, and its own code turned a file on) is a
// note that says to restart it: set neither waits for it nor exits 3.
TEST_F(SetLiveTest, AFlagNoTextCanChangeIsANote) {
    StatusClient client(STATUS_CLIENT_PATH, ClientSetup{{"audio_mixer"}, "", "", kConfig});
    ASSERT_GT(client.pid(), 0) << client.err();
    ASSERT_EQ(wait_for_live_reload(client.pid(), "following").value("live_reload", ""),
              "following");
    ASSERT_EQ(client.request("set " + std::to_string(row_of("fm.c")) + " 1"), "set");
    const std::string pid = std::to_string(client.pid());

    const ToolRun set = run_tool({"set", "--config", client.config(), "usb.c=on"});
    EXPECT_EQ(set.exit_code, 0) << set.out << set.err;
    EXPECT_THAT(unwrapped(set.out),
                HasSubstr("\nnote: process " + pid + " (morvane_status_) logs fm.c against "
                          "what the file gives it, which no text of the file can change for it "
                          "(not without changing another service's): restart it to clear "
                          "this\n"))
        << set.out;
    EXPECT_FITS_80_COLUMNS(set.out);
    EXPECT_EQ(client.flags(), only_on({"fm.c"}));
    // Nothing to write for it alone: the file says so already.
    const ToolRun again = run_tool({"set", "--config", client.config(), "--json", "usb.c=on"});
    EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
    const json document = parse_json(again.out);
    EXPECT_EQ(document["written"], false);
}

// Holds every thread of the process but its first in a ptrace stop: the
// process runs (its state is its first thread's), its monitor does not.
class OtherThreadsHeld {
  public:
    explicit OtherThreadsHeld(pid_t pid) {
        DIR *tasks = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
        if (tasks == nullptr) return;
        while (const dirent *entry = readdir(tasks)) {
            const pid_t tid = atoi(entry->d_name);
            if (tid <= 0 || tid == pid || ptrace(PTRACE_SEIZE, tid, 0, 0) != 0) continue;
            int status = 0;
            if (ptrace(PTRACE_INTERRUPT, tid, 0, 0) == 0 && waitpid(tid, &status, __WALL) == tid) {
                held_.push_back(tid);
            }
        }
        closedir(tasks);
    }
    ~OtherThreadsHeld() {
        for (const pid_t tid : held_) ptrace(PTRACE_DETACH, tid, 0, 0);
    }
    size_t count() const { return held_.size(); }

  private:
    std::vector<pid_t> held_;
};

// An account that says the process follows the file but never changes
// while the process runs (its monitor thread held in a ptrace stop, as a
// forged account would be) does not hold set for its whole --wait: set
// stops waiting soon after the write, names it and exits 3. Let go, the
// monitor reloads what was written.
TEST_F(SetLiveTest, AnAccountThatNeverChangesDoesNotHoldSetForItsWait) {
    StatusClient client(STATUS_CLIENT_PATH, kConfig);
    ASSERT_GT(client.pid(), 0) << client.err();
    ASSERT_EQ(wait_for_live_reload(client.pid(), "following").value("live_reload", ""),
              "following");
    const std::string pid = std::to_string(client.pid());
    {
        OtherThreadsHeld held(client.pid());
        ASSERT_GT(held.count(), 0u);
        // Bounded well below --wait: a set that waited for it would be killed.
        const ToolRun set = run_tool({"set", "--config", client.config(), "--wait", "3600",
                                      "usb.c=on"},
                                     std::chrono::seconds(30));
        EXPECT_EQ(set.exit_code, 3) << set.out << set.err;
        EXPECT_THAT(unwrapped(set.out),
                    HasSubstr("\nnot live: process " + pid + " (morvane_status_) shows no sign of "
                              "a monitor: its account did not change in the 500 ms after the "
                              "write, while it ran"))
            << set.out;
        EXPECT_FITS_80_COLUMNS(set.out);
    }
    const Clock::time_point deadline = Clock::now() + kEventTimeout;
    while (client.flags() != only_on({"audio_hw.c", "usb.c", "ryn_stream.c"}) &&
           Clock::now() < deadline) {
    }
    EXPECT_EQ(client.flags(), only_on({"audio_hw.c", "usb.c", "ryn_stream.c"}));
}

// set --json against a service that reloads: the confirmation per process,
// for a client of either word size (its account and flags read across ABIs).
class SetLiveClientTest : public LiveServiceTest,
                          public ::testing::WithParamInterface<ClientKind> {};

TEST_P(SetLiveClientTest, JsonConfirmsEachService) {
    if (access(GetParam().program, X_OK) != 0) {
        GTEST_SKIP() << "no client at " << GetParam().program
                     << " (configure MORVANE_I386_BUILD_DIR with an i386 build of this tree "
                        "and build its morvane_status_client)";
    }
    StatusClient client(GetParam().program, kRynModuleWide);
    ASSERT_GT(client.pid(), 0) << client.err();
    ASSERT_EQ(wait_for_live_reload(client.pid(), "following").value("live_reload", ""),
              "following");
    const ToolRun set = run_tool({"set", "--config", client.config(), "--json", "ryn=files",
                                  "ryn_ipc.c=off"});
    ASSERT_EQ(set.exit_code, 0) << set.err;
    const json document = parse_json(set.out);
    EXPECT_EQ(document["written"], true);
    EXPECT_EQ(document["live"], true);
    EXPECT_EQ(document["modes"],
              parse_json(R"([{"module": "ryn", "before": "module-wide", "after": "per-file"}])"));
    // The file's flags that change, with their new values.
    std::vector<int> changed;
    for (int row = 1; row < 34; ++row) changed.push_back(row);
    changed.push_back(row_of("ryn_ipc.c"));
    EXPECT_EQ(flag_rows(document["changes"]), changed);
    ASSERT_EQ(document["services"].size(), 1u);
    const json &service = document["services"][0];
    EXPECT_EQ(service["pid"], client.pid());
    EXPECT_EQ(service["live"], true);
    EXPECT_EQ(service["reloaded"], true);
    EXPECT_EQ(service["failure"], nullptr);
    EXPECT_TRUE(service["after_write_ms"].is_number()) << service.dump();
    EXPECT_EQ(flag_string(service["flags"]), flag_string(document["flags"]));
    EXPECT_EQ(flag_rows(service["differs"]), std::vector<int>{});
    EXPECT_EQ(flag_string(service["flags"]), client.flags());
}

// Polls status until the predicate holds of the process's JSON or the
// timeout passes; the last status either way.
json wait_for_status(pid_t pid, const std::function<bool(const json &)> &holds) {
    const Clock::time_point deadline = Clock::now() + kEventTimeout;
    json process = status_of(pid);
    while (!holds(process) && Clock::now() < deadline) process = status_of(pid);
    return process;
}

std::string with_pid(std::string text, pid_t pid) {
    for (size_t at; (at = text.find("{pid}")) != std::string::npos;) {
        text.replace(at, 5, std::to_string(pid));
    }
    return text;
}

// Skips as LiveServiceTest does.
class ServiceCaseFixture : public LiveServiceTest {
  protected:
    void start(const ClientSetup &setup) {
        client_ = std::make_unique<StatusClient>(STATUS_CLIENT_PATH, setup);
        ASSERT_GT(client_->pid(), 0) << "the client did not start: " << client_->err();
        // The start call's reload is in the account before "ready"; the
        // monitor's watch comes a moment later, on its own thread.
        const bool starts = setup.modules.empty() || setup.modules[0] != "--no-start";
        const json process = wait_for_status(client_->pid(), [starts](const json &now) {
            return now.contains("watch") && (!starts || now["watch"]["state"] != "none");
        });
        ASSERT_EQ(process.value("reloads", 0) >= 1, starts) << process.dump(1);
        if (starts) {
            ASSERT_NE(process["watch"]["state"], "none") << process.dump(1);
        }
    }

    // Checks status's state, cause and fix, in JSON and in the text, which
    // prints the same sentences.
    void expect_case(const json &process, const std::string &live_reload, const std::string &kind,
                     const std::string &cause, const std::string &fix) {
        const pid_t pid = client_->pid();
        EXPECT_EQ(process.value("live_reload", ""), live_reload) << process.dump(1);
        ASSERT_TRUE(process.contains("cause")) << process.dump(1);
        EXPECT_EQ(process["cause"]["kind"], kind) << process["cause"].dump();
        const std::string cause_text = process["cause"]["text"];
        const std::string fix_text = process["cause"]["fix"].is_null() ? "" : process["cause"]["fix"];
        EXPECT_THAT(cause_text, HasSubstr(with_pid(cause, pid)));
        EXPECT_THAT(fix_text, HasSubstr(with_pid(fix, pid)));
        const ToolRun text = run_tool({"status", "--pid", std::to_string(pid)});
        EXPECT_EQ(text.exit_code, 0) << text.err;
        // The text wraps at 80 columns: compared with its blanks and line
        // ends as single blanks, and a command's continuations undone.
        const std::string command =
            process["cause"]["command"].is_null() ? "" : process["cause"]["command"];
        EXPECT_THAT(one_spaced(text.out),
                    HasSubstr(one_spaced("live reload: " + live_reload + "\n" + cause_text + "\n" +
                                         (fix_text.empty() ? ""
                                          : command.empty() ? "fix: " + fix_text
                                                            : "fix: " + command))))
            << text.out;
        EXPECT_FITS_80_COLUMNS(text.out);
    }

    std::unique_ptr<StatusClient> client_;
};

// Which modules a process registered decides what is read and compared:
// the file's other module is not the service's business.
struct ModulesCase {
    const char *name;
    std::vector<std::string> modules;
    const char *read_for;
    const char *flags;  // the first 37 rows the client holds (hal's 34, then ryn's first 3)
};

void PrintTo(const ModulesCase &c, std::ostream *os) { *os << c.name; }

class StatusModulesTest : public ServiceCaseFixture,
                          public ::testing::WithParamInterface<ModulesCase> {};

TEST_P(StatusModulesTest, OnlyTheRegisteredModulesAreReadAndCompared) {
    const ModulesCase &c = GetParam();
    start({c.modules, "", ""});
    const json process = status_of(client_->pid());
    expect_case(process, "following", "following", "its monitor watches " +
                std::string(kConfigPath), "");
    EXPECT_EQ(flags_of(process), client_->flags());
    EXPECT_EQ(flags_of(process).substr(0, 37), c.flags);
    EXPECT_EQ(flag_string(process["file_flags"]), flags_of(process));
    ASSERT_EQ(process["modules"].size(), c.modules.size());
    for (size_t slot = 0; slot < c.modules.size(); ++slot) {
        EXPECT_EQ(process["modules"][slot]["name"], c.modules[slot]);
        EXPECT_EQ(process["modules"][slot]["reads"], c.modules[slot]);
        EXPECT_EQ(process["modules"][slot]["reads_done"], 1);
        EXPECT_EQ(process["modules"][slot]["status"], 0);
    }
    const ToolRun text = run_tool({"status", "--pid", std::to_string(client_->pid())});
    EXPECT_THAT(text.out, HasSubstr(std::string("(read for ") + c.read_for + ")\n"));
    EXPECT_EQ(noted_rows(text.out), 0) << text.out;
}

INSTANTIATE_TEST_SUITE_P(
    Registrations, StatusModulesTest,
    ::testing::Values(
        ModulesCase{"OnlyHal", {"hal"}, "hal", "1000000000000000000000000000000000000"},
        ModulesCase{"OnlyRyn", {"ryn"}, "ryn", "0000000000000000000000000000000000001"},
        ModulesCase{"Both", {"hal", "ryn"}, "hal, ryn", "1000000000000000000000000000000000001"}),
    [](const auto &info) { return std::string(info.param.name); });

// Each state the service can be in, built with a real client: what is done
// before it starts (in its root, as root), what is done to the file after,
// and what status must then say.
struct ServiceCase {
    const char *name;
    ClientSetup setup;
    // Done after the start, from outside (client.config() is its file as
    // reached from here).
    std::function<void(StatusClient &client)> change;
    // status is taken once this holds of it (bounded wait).
    std::function<bool(const json &)> settled;
    const char *live_reload;
    const char *kind;
    const char *cause;  // part of the cause, "{pid}" for the client's pid
    const char *fix;    // part of the fix
};

void PrintTo(const ServiceCase &c, std::ostream *os) { *os << c.name; }

class StatusCauseTest : public ServiceCaseFixture,
                        public ::testing::WithParamInterface<ServiceCase> {};

TEST_P(StatusCauseTest, NamesTheTrueCauseAndFix) {
    const ServiceCase &c = GetParam();
    if (!c.setup.user.empty() && access("/usr/bin/setpriv", X_OK) != 0) {
        GTEST_SKIP() << "no /usr/bin/setpriv here";
    }
    start(c.setup);
    if (c.change) c.change(*client_);
    const json process = wait_for_status(client_->pid(), c.settled);
    expect_case(process, c.live_reload, c.kind, c.cause, c.fix);
}

bool any(const json &) { return true; }
bool watch_is(const json &process, const char *state) {
    return process.contains("watch") && process["watch"]["state"] == state;
}

void must(bool done, const char *what) {
    if (!done) ADD_FAILURE() << what << ": " << strerror(errno);
}

// Makes an empty file of this mode beside the path and renames it onto it.
void rename_new_file_onto(const std::string &config, mode_t mode) {
    const std::string replacement = config + ".new";
    FILE *file = fopen(replacement.c_str(), "w");
    must(file != nullptr, "create");
    if (file) fclose(file);
    must(chmod(replacement.c_str(), mode) == 0, "chmod");
    must(rename(replacement.c_str(), config.c_str()) == 0, "rename");
}

constexpr const char kNobodyCannotRead[] =
    "process {pid} (uid nobody) cannot read the file: owner root:root, mode 0640";

INSTANTIATE_TEST_SUITE_P(
    States, StatusCauseTest,
    ::testing::Values(
        ServiceCase{"UnreadableForTheServicesUid",
                    {{"hal"}, std::string("chmod 0640 ") + kConfigPath, "65534"},
                    nullptr,
                    any,
                    "lost",
                    "unreadable",
                    kNobodyCannotRead,
                    "/proc/{pid}/root/data/vendor/audio/audio_dynamic_log.xml, then restart the "
                    "service"},
        ServiceCase{"FolderTheServicesUidCannotSearch",
                    {{"hal"}, "chmod 0700 /data/vendor/audio", "65534"},
                    nullptr,
                    any,
                    "lost",
                    "unreadable",
                    "process {pid} (uid nobody) cannot read the file: the folder "
                    "/data/vendor/audio (owner root:root, mode 0700) cannot be searched",
                    "chmod g+x /proc/{pid}/root/data/vendor/audio, then restart the service"},
        // Refused at the start although owner and mode allow it now: what a
        // security policy does (and what a mode changed since looks like).
        ServiceCase{"RefusedAlthoughModeAllows",
                    {{"hal"}, std::string("chmod 0640 ") + kConfigPath, "65534"},
                    [](StatusClient &client) { must(chmod(client.config().c_str(), 0644) == 0, "chmod"); },
                    any,
                    "lost",
                    "policy_denied",
                    "although owner and mode let its user read it: a security policy denies it "
                    "(on a device, SELinux)",
                    "avc: denied lines of dmesg or logcat"},
        ServiceCase{"MissingAtStart",
                    {{"hal"}, std::string("rm ") + kConfigPath, ""},
                    nullptr,
                    any,
                    "lost",
                    "missing",
                    "there was no file at /data/vendor/audio/audio_dynamic_log.xml when the "
                    "service started, and there is none now",
                    "restart the service (there is no vendor default"},
        // The path is a link inside the service's root: a command run from
        // here would follow it in this tool's root, so none is printed.
        ServiceCase{"UnreadableThroughALink",
                    {{"hal"},
                     std::string("mv ") + kConfigPath + " /data/vendor/audio/real.xml && ln -s "
                     "/data/vendor/audio/real.xml " + kConfigPath +
                         " && chmod 0600 /data/vendor/audio/real.xml",
                     "65534"},
                    nullptr,
                    any,
                    "lost",
                    "unreadable",
                    "process {pid} (uid nobody) cannot read the file: owner root:root, mode 0600",
                    "no command is printed: /data/vendor/audio/audio_dynamic_log.xml is a "
                    "symbolic link"},
        // No folder at all: the folder is named, not the file.
        ServiceCase{"FolderMissingAtStart",
                    {{"hal"}, "rm -r /data/vendor/audio", ""},
                    nullptr,
                    any,
                    "lost",
                    "folder_missing",
                    "there was no folder /data/vendor/audio when the service started, and there "
                    "is none now",
                    "restart the service (there is no vendor default"},
        ServiceCase{"CreatedAfterTheStart",
                    {{"hal"}, std::string("rm ") + kConfigPath, ""},
                    [](StatusClient &client) {
                        FILE *file = fopen(client.config().c_str(), "w");
                        must(file != nullptr, "create");
                        if (file) fclose(file);
                    },
                    any,
                    "lost",
                    "created_after_start",
                    "the file made since is not watched",
                    "restart the service"},
        ServiceCase{"Deleted",
                    {{"hal"}, "", ""},
                    [](StatusClient &client) { must(unlink(client.config().c_str()) == 0, "unlink"); },
                    [](const json &process) { return watch_is(process, "ignored"); },
                    "lost",
                    "deleted",
                    "the file was deleted: the kernel ended the monitor's watch of inode",
                    "restart the service (there is no vendor default"},
        ServiceCase{"RenamedOnto",
                    {{"hal"}, "", ""},
                    [](StatusClient &client) { rename_new_file_onto(client.config(), 0644); },
                    [](const json &process) { return watch_is(process, "ignored"); },
                    "lost",
                    "renamed_onto",
                    "was replaced (renamed onto, or deleted and created anew): the kernel ended "
                    "the monitor's watch of inode",
                    "restart the service (a running process never watches a new file; from then "
                    "on write the file in place"},
        // The case of an edit made as root in a copy and moved into place:
        // a restart alone would not do, the mode must change first.
        ServiceCase{"RenamedOntoByAFileTheServiceCannotRead",
                    {{"hal"}, "", "65534"},
                    [](StatusClient &client) { rename_new_file_onto(client.config(), 0640); },
                    [](const json &process) { return watch_is(process, "ignored"); },
                    "lost",
                    "renamed_onto",
                    kNobodyCannotRead,
                    "/proc/{pid}/root/data/vendor/audio/audio_dynamic_log.xml, then restart the "
                    "service"},
        ServiceCase{"RewrittenInPlaceBadly",
                    {{"hal"}, "", ""},
                    [](StatusClient &client) {
                        rewrite_in_place(client.config(), "<audio_dynamic_log>\n  <module");
                    },
                    // The truncation is an event of its own: wait for the
                    // reload of the whole text.
                    [](const json &process) {
                        return process.contains("modules") && process["modules"][0]["line"] == 2;
                    },
                    "following",
                    "following_read_failed",
                    "its last reload failed: hal: malformed: unclosed token at line 2, column 3",
                    "morvanectl check"},
        ServiceCase{"NeverStarted",
                    {{"--no-start", "hal"}, "", ""},
                    nullptr,
                    any,
                    "off",
                    "never_started",
                    "the service has not started the library (no morvane_init)",
                    "the service calls morvane_init after its registrations"},
        ServiceCase{"StoppedByDeinit",
                    {{"hal"}, "", ""},
                    [](StatusClient &client) {
                        EXPECT_EQ(client.request("deinit"), "stopped");
                    },
                    any,
                    "off",
                    "stopped",
                    "the service stopped the library (morvane_deinit)",
                    "no command can: the service's own code stopped it, and a restart runs that "
                    "code again"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- every fix followed as printed ----------------------------------------

// kConfig with platform.c on as well: a file that a reload can give whole
// to a service started on kConfig (a reload clears no flag).
constexpr const char kMoreOn[] = R"(<audio_dynamic_log>
    <module name="hal" log_mode="FILE">
        <file name="audio_hw.c" log_enable="true"/>
        <file name="platform.c" log_enable="true"/>
    </module>
    <module name="ryn" log_mode="FILE">
        <file name="ryn_stream.c" log_enable="true"/>
    </module>
</audio_dynamic_log>
)";

// The vendor default where a device has it, in the client's root: kConfig.
constexpr const char kWithVendorDefault[] =
    "mkdir -p /vendor/etc/morvane && cp /data/vendor/audio/audio_dynamic_log.xml "
    "/vendor/etc/morvane/";

// Makes a file with this text beside the path and renames it onto it.
void rename_text_onto(const std::string &config, const char *text) {
    const std::string replacement = config + ".new";
    FILE *file = fopen(replacement.c_str(), "w");
    must(file != nullptr, "create");
    if (file) {
        fputs(text, file);
        fclose(file);
    }
    must(rename(replacement.c_str(), config.c_str()) == 0, "rename");
}

// The command of the first "fix:" of status's text, its continued lines
// kept as printed: what an operator would paste.
std::string printed_command(const std::string &text) {
    const std::vector<std::string> lines = lines_of(text);
    std::string command;
    for (size_t at = 0; at < lines.size(); ++at) {
        if (lines[at].rfind("    fix: ", 0) != 0) continue;
        command = lines[at].substr(9);
        while (command.size() >= 2 && command.compare(command.size() - 2, 2, " \\") == 0 &&
               ++at < lines.size()) {
            command += "\n" + lines[at];
        }
        break;
    }
    return command;
}

// Each case a fault an operator meets, made with real clients: status must
// name it and print a fix that, run as printed by this test's user (with a
// restart of the services where it says so), leaves each service following
// the file and holding what the file gives. A case that no command can mend
// must say so in words.
struct FixCase {
    const char *name;
    ClientSetup setup;
    ClientSetup second;  // a second client in the same root when it has a user
    std::function<void(StatusClient &client)> change;
    std::function<bool(const json &)> settled;
    const char *kind;
    bool restart;
    const char *fix;  // part of status's fix, "{pid}" for the first client's
    // A command that must succeed here for the case to be made, or none.
    std::vector<std::string> needs{};
};

void PrintTo(const FixCase &c, std::ostream *os) { *os << c.name; }

class FixFollowingTest : public ServiceCaseFixture, public ::testing::WithParamInterface<FixCase> {};

TEST_P(FixFollowingTest, ThePrintedFixMendsTheCase) {
    const FixCase &c = GetParam();
    if ((!c.setup.user.empty() || !c.second.user.empty()) &&
        (access("/usr/bin/setpriv", X_OK) != 0 || access("/usr/bin/nsenter", X_OK) != 0)) {
        GTEST_SKIP() << "no /usr/bin/setpriv or /usr/bin/nsenter here";
    }
    if (!c.needs.empty()) {
        const ToolRun can = run_program(c.needs[0], {c.needs.begin() + 1, c.needs.end()});
        if (can.exit_code != 0) GTEST_SKIP() << "cannot make the case here: " << can.err;
    }
    start(c.setup);
    std::vector<StatusClient *> clients{client_.get()};
    std::unique_ptr<StatusClient> second;
    if (!c.second.user.empty()) {
        second = std::make_unique<StatusClient>(STATUS_CLIENT_PATH, c.second, client_.get());
        ASSERT_GT(second->pid(), 0) << second->err();
        clients.push_back(second.get());
    }
    if (c.change) c.change(*client_);
    std::vector<std::string> arguments{"status"};
    for (StatusClient *client : clients) {
        arguments.insert(arguments.end(), {"--pid", std::to_string(client->pid())});
    }
    const json settled = wait_for_status(client_->pid(), c.settled);
    ASSERT_EQ(settled["cause"]["kind"], c.kind) << settled["cause"].dump(1);
    std::vector<std::string> with_json = arguments;
    with_json.push_back("--json");
    const json document = parse_json_or_discarded(run_tool(with_json).out);
    ASSERT_FALSE(document.is_discarded());
    const json &cause = document["processes"][0]["cause"];
    // One fix for all services of the file (each reached through its own
    // /proc/PID/root, the same file).
    const auto any_pid = [](const json &value) {
        static const TextPattern root_of_a_pid("/proc/[0-9]+/root");
        return root_of_a_pid.replace(value.dump(), "/proc/PID/root");
    };
    for (const json &process : document["processes"]) {
        for (const char *key : {"kind", "command", "restart", "note"}) {
            EXPECT_EQ(any_pid(process["cause"][key]), any_pid(cause[key])) << document.dump(1);
        }
    }
    EXPECT_EQ(cause["restart"], c.restart) << cause.dump(1);
    EXPECT_THAT(cause["fix"].get<std::string>(), HasSubstr(with_pid(c.fix, client_->pid())));
    const ToolRun text = run_tool(arguments);
    EXPECT_FITS_80_COLUMNS(text.out);

    if (cause["command"].is_null()) {
        EXPECT_THAT(one_spaced(text.out), HasSubstr("fix: " + cause["fix"].get<std::string>()));
        if (!c.restart) {
            // Words only: they say why no command can.
            EXPECT_THAT(cause["note"].get<std::string>(), HasSubstr("no command"));
            return;
        }
    } else {
        const std::string command = printed_command(text.out);
        ASSERT_EQ(one_spaced(command), cause["command"]) << text.out;
        const std::string tools = std::string(MORVANECTL_PATH).substr(
            0, std::string(MORVANECTL_PATH).rfind('/'));
        const ToolRun run =
            run_program("/usr/bin/env", {"PATH=" + tools + ":/usr/sbin:/usr/bin:/sbin:/bin",
                                         "/bin/sh", "-c", command});
        ASSERT_EQ(run.exit_code, 0) << command << "\n" << run.out << run.err;
    }
    const std::string command = cause["fix"];
    for (StatusClient *client : clients) {
        if (c.restart) {
            ASSERT_TRUE(client->restart()) << client->err();
        }
        const json now = wait_for_status(client->pid(), [](const json &process) {
            return process.value("live_reload", "") == "following" &&
                   process["cause"]["kind"] == "following" && !process["file_flags"].is_null() &&
                   flag_string(process["file_flags"]) == flag_string(process["flags"]);
        });
        EXPECT_EQ(now["cause"]["kind"], "following") << command << "\n" << now.dump(1);
        EXPECT_FALSE(now["file_flags"].is_null()) << now.dump(1);
        if (!now["file_flags"].is_null()) {
            EXPECT_EQ(flag_string(now["file_flags"]), flag_string(now["flags"])) << now.dump(1);
        }
        EXPECT_EQ(flag_string(now["flags"]), client->flags());
    }
}

bool read_failed_at_line_2(const json &process) {
    return process.contains("modules") && process["modules"][0]["line"] == 2;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FixFollowingTest,
    ::testing::Values(
        FixCase{"UnreadableFileOneUser",
                {{"hal"}, std::string("chmod 0600 ") + kConfigPath, "65534"},
                {},
                nullptr,
                any,
                "unreadable",
                true,
                "chmod g+r /proc/{pid}/root/data/vendor/audio/audio_dynamic_log.xml, then "
                "restart the service"},
        // Two users who share a group: the file's group becomes theirs,
        // with its read right; no user gets the file.
        FixCase{"UnreadableFileTwoUsers",
                {{"hal"}, std::string("chmod 0600 ") + kConfigPath, "64701", kConfig, "64700"},
                {{"hal"}, "", "64702", kConfig, "64700"},
                nullptr,
                any,
                "unreadable",
                true,
                "chgrp 64700 /proc/{pid}/root/data/vendor/audio/audio_dynamic_log.xml && chmod g+r "
                "/proc/{pid}/root/data/vendor/audio/audio_dynamic_log.xml, then restart"},
        FixCase{"UnsearchableFolder",
                {{"hal"}, "chmod 0700 /data/vendor/audio", "65534"},
                {},
                nullptr,
                any,
                "unreadable",
                true,
                "chmod g+x /proc/{pid}/root/data/vendor/audio, then restart the service"},
        // The folder before the file: both lack the right, and the one
        // command gives the folder's first.
        FixCase{"UnsearchableFolderAndUnreadableFile",
                {{"hal"},
                 std::string("chmod 0600 ") + kConfigPath + " && chmod 0700 /data/vendor/audio",
                 "65534"},
                {},
                nullptr,
                any,
                "unreadable",
                true,
                "/data/vendor/audio && chmod g+x /proc/{pid}/root/data/vendor/audio && chgrp "},
        FixCase{"MissingFile",
                {{"hal"},
                 std::string(kWithVendorDefault) + " && rm " + kConfigPath,
                 ""},
                {},
                nullptr,
                any,
                "missing",
                true,
                "morvanectl install-default --from "
                "/proc/{pid}/root/vendor/etc/morvane/audio_dynamic_log.xml --config "
                "/proc/{pid}/root/data/vendor/audio/audio_dynamic_log.xml --owner 0:0"},
        FixCase{"MalformedFile",
                {{"hal"}, kWithVendorDefault, ""},
                {},
                [](StatusClient &client) {
                    rewrite_in_place(client.config(), "<audio_dynamic_log>\n  <module");
                },
                read_failed_at_line_2,
                "following_read_failed",
                false,
                "cat /proc/{pid}/root/vendor/etc/morvane/audio_dynamic_log.xml > "
                "/proc/{pid}/root/data/vendor/audio/audio_dynamic_log.xml (this puts the vendor "
                "default in place"},
        FixCase{"ReplacedFile",
                {{"hal"}, "", ""},
                {},
                [](StatusClient &client) { rename_text_onto(client.config(), kMoreOn); },
                [](const json &process) { return watch_is(process, "ignored"); },
                "renamed_onto",
                true,
                "restart the service (a running process never watches a new file"},
        FixCase{"MovedAway",
                {{"hal"}, "", ""},
                {},
                [](StatusClient &client) {
                    must(rename(client.config().c_str(),
                                (client.root() + "/data/vendor/audio/kept.xml").c_str()) == 0,
                         "rename");
                },
                any,
                "moved_away",
                false,
                "mv /proc/{pid}/root/data/vendor/audio/kept.xml "
                "/proc/{pid}/root/data/vendor/audio/audio_dynamic_log.xml"},
        // Moved away, and a new file written at the path: its text goes
        // into the watched file, which goes back.
        FixCase{"MovedAwayAndReplaced",
                {{"hal"}, "", ""},
                {},
                [](StatusClient &client) {
                    must(rename(client.config().c_str(),
                                (client.root() + "/data/vendor/audio/kept.xml").c_str()) == 0,
                         "rename");
                    FILE *file = fopen(client.config().c_str(), "w");
                    must(file != nullptr, "create");
                    if (file) {
                        fputs(kMoreOn, file);
                        fclose(file);
                    }
                },
                any,
                "moved_away_replaced",
                false,
                "cat /proc/{pid}/root/data/vendor/audio/audio_dynamic_log.xml > "
                "/proc/{pid}/root/data/vendor/audio/kept.xml && mv"},
        FixCase{"BindMountOverTheFile",
                {{"hal"}, "", ""},
                {},
                [](StatusClient &client) {
                    const std::string other = client.root() + "/data/vendor/audio/other.xml";
                    FILE *file = fopen(other.c_str(), "w");
                    must(file != nullptr, "create");
                    if (file) {
                        fputs(kMoreOn, file);
                        fclose(file);
                    }
                    const ToolRun mount = run_program(
                        "/usr/bin/nsenter",
                        {"--target", std::to_string(client.pid()), "--mount", "--root",
                         "mount", "--bind", "/data/vendor/audio/other.xml", kConfigPath});
                    EXPECT_EQ(mount.exit_code, 0) << mount.err;
                },
                any,
                "mounted_over",
                false,
                "nsenter --target {pid} --mount --root umount "
                "/data/vendor/audio/audio_dynamic_log.xml"},
        // Out of inotify instances: in a user namespace of its own whose
        // limit is 0, so that nothing else on the machine is touched. The
        // limit is raised in that namespace, then the service restarted.
        FixCase{"InotifyInstanceLimit",
                {{"hal"},
                 "",
                 "",
                 kConfig,
                 "",
                 {"/usr/bin/unshare", "--user", "--map-root-user", "/bin/sh", "-c",
                  "echo 0 > /proc/sys/user/max_inotify_instances && exec \"$@\"", "sh"}},
                {},
                nullptr,
                any,
                "inotify_limit",
                true,
                "nsenter --target {pid} --user sh -c 'echo ",
                {"/usr/bin/unshare", "--user", "--map-root-user", "/bin/sh", "-c",
                 "echo 0 > /proc/sys/user/max_inotify_instances"}},
        // Its own code stopped the library: a restart would run that code
        // again, so no command is given, and the words say why.
        FixCase{"StoppedByItsOwnCode",
                {{"hal"}, "", ""},
                {},
                [](StatusClient &client) { EXPECT_EQ(client.request("deinit"), "stopped"); },
                any,
                "stopped",
                false,
                "no command can: the service's own code stopped it"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ServiceCaseFixture, MovedAwayIsStillFollowedAndMovingItBackRestoresIt) {
    start({{"hal"}, "", ""});
    const std::string kept = client_->root() + "/data/vendor/audio/kept.xml";
    ASSERT_EQ(rename(client_->config().c_str(), kept.c_str()), 0);
    expect_case(status_of(client_->pid()), "lost", "moved_away",
                "the file was moved away from /data/vendor/audio/audio_dynamic_log.xml: the "
                "monitor still follows it",
                "mv " + kept + " " + client_->config());

    ASSERT_EQ(rename(kept.c_str(), client_->config().c_str()), 0);
    expect_case(status_of(client_->pid()), "following", "following", "its monitor watches", "");
    // And it is followed: a write in place is reloaded.
    const uint32_t reloads = status_of(client_->pid())["reloads"];
    rewrite_in_place(client_->config(), kRewritten);
    const json process = wait_for_status(
        client_->pid(), [&](const json &now) { return now.value("reloads", 0u) > reloads; });
    EXPECT_GT(process.value("reloads", 0u), reloads);
}

TEST_F(ServiceCaseFixture, MonitorEndedByAFailedPollIsOff) {
    start({{"hal"}, "", ""});
    // With fewer descriptors allowed than poll has entries, the poll after
    // the next event fails with EINVAL (the event's reload fails to open the
    // file, EMFILE); the limit is lifted again once the monitor has ended.
    rlimit saved{};
    ASSERT_EQ(prlimit(client_->pid(), RLIMIT_NOFILE, nullptr, &saved), 0);
    rlimit one = saved;
    one.rlim_cur = 1;
    ASSERT_EQ(prlimit(client_->pid(), RLIMIT_NOFILE, &one, nullptr), 0);
    rewrite_in_place(client_->config(), kRewritten);
    const json process = wait_for_status(client_->pid(), [](const json &now) {
        return now.contains("monitor") && now["monitor"]["state"] == "poll_failed";
    });
    ASSERT_EQ(prlimit(client_->pid(), RLIMIT_NOFILE, &saved, nullptr), 0);
    EXPECT_EQ(process["monitor"]["errno"], EINVAL);
    // The limit first: a restart alone would meet it again.
    expect_case(process, "off", "descriptor_limit",
                "the process holds as many descriptors as its limit allows",
                "restart the service (no command here can raise it for good: raise it where the "
                "service is started (its init rc's rlimit nofile))");
    EXPECT_THAT(process["cause"]["text"].get<std::string>(),
                HasSubstr("then the monitor's poll failed: Invalid argument (errno 22)"));
    EXPECT_EQ(process["modules"][0]["errno"], EMFILE);
}

// Without a debugger's rights nothing can be looked at: the scan says which
// processes it could not see and exits 1, so that a script does not conclude
// that no service uses the library.
TEST_F(ServiceCaseFixture, ScanThatCouldNotLookAtAProcessListsItAndExits1) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to run the tool as another user";
    if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/setpriv here";
    start({{"hal"}, "", ""});
    const std::string pid = std::to_string(client_->pid());
    const auto as_nobody = [](const std::vector<std::string> &command) {
        std::vector<std::string> arguments{"--reuid=65534", "--regid=65534", "--clear-groups"};
        const std::vector<std::string> tool = target_command(MORVANECTL_PATH, command);
        arguments.insert(arguments.end(), tool.begin(), tool.end());
        return run_program("/usr/bin/setpriv", arguments);
    };
    // Other processes of this machine that nobody may look at can be found;
    // the root client never is.
    const ToolRun run = as_nobody({"status", "--json"});
    const json document = parse_json_or_discarded(run.out);
    ASSERT_FALSE(document.is_discarded()) << run.out;
    for (const json &process : document["processes"]) EXPECT_NE(process["pid"], client_->pid());
    EXPECT_EQ(run.exit_code, document["processes"].empty() ? 1 : 0) << run.out << run.err;
    bool listed = false;
    for (const json &process : document["unreadable"]) {
        if (process["pid"] != client_->pid()) continue;
        listed = true;
        EXPECT_EQ(process["reason"], "cannot read its memory map: needs the rights of a debugger "
                                     "(root, or the same user with ptrace allowed)");
    }
    EXPECT_TRUE(listed) << run.out;

    // The text names it with -v, and without -v when nothing was found.
    const ToolRun text = as_nobody({"status", "-v"});
    EXPECT_THAT(text.err, HasSubstr("morvanectl: process " + pid +
                                    " could not be looked at: cannot read its memory map"));
    if (text.exit_code == 1) {
        EXPECT_THAT(text.out, ::testing::StartsWith(
                                  "no process that could be looked at has libmorvane.so mapped\n"));
    }
    // Counted, with their users and the rights that would show them.
    EXPECT_THAT(one_spaced(text.out),
                ContainsRegex("could not look at [0-9]+ process(es)? \\(users? [^)]*root[^)]*\\): "
                              "[0-9]+ whose memory map is closed to this user may map "
                              "libmorvane.so: a debugger's rights show them"))
        << text.out;
    EXPECT_FITS_80_COLUMNS(text.out);
    // Without -v only when it found nothing (another test's process, run as
    // nobody, may be found meanwhile).
    const ToolRun plain = as_nobody({"status"});
    if (plain.exit_code == 1) {
        EXPECT_THAT(plain.err, HasSubstr("morvanectl: process " + pid + " could not be looked at"));
    } else {
        EXPECT_EQ(plain.exit_code, 0) << plain.err;
        EXPECT_THAT(plain.err, Not(HasSubstr("could not be looked at")));
    }

    // set, as nobody, counts the services it could not look at, with their
    // users: a change it cannot confirm for them is not taken as seen.
    {
        TempDir shared;
        ASSERT_EQ(chmod(shared.path().c_str(), 0777), 0);
        const std::string config = shared.write("audio_dynamic_log.xml", kConfig);
        ASSERT_EQ(chmod(config.c_str(), 0666), 0);
        const ToolRun set = as_nobody({"set", "--config", config, "--no-wait", "hfp.c=on"});
        EXPECT_EQ(set.exit_code, 0) << set.err;
        EXPECT_THAT(one_spaced(set.err),
                    ContainsRegex("morvanectl: note: could not look at [0-9]+ process(es)? "
                                  "\\(users? [^)]*root[^)]*\\): [0-9]+ whose memory map is "
                                  "closed to this user may map libmorvane.so: a debugger's "
                                  "rights show them"))
            << set.err;
        EXPECT_FITS_80_COLUMNS(set.err);
    }

    // As root the client is found; nothing it could not see is named
    // without -v, and the exit is 0.
    const ToolRun root = run_tool({"status"});
    EXPECT_EQ(root.exit_code, 0) << root.err;
    EXPECT_THAT(root.out, HasSubstr("process " + pid + " ("));
    EXPECT_THAT(root.err, Not(HasSubstr("could not be looked at")));
}

// A 32-bit morvanectl cannot address a 64-bit process's memory: asked for
// it, it says so in one line and exits 1; a scan lists it as a process it
// could not look at, and exits 1 when it found nothing else.
TEST_F(ServiceCaseFixture, A32BitToolRefusesA64BitProcessInOneLine) {
    if (sizeof(void *) != 8) GTEST_SKIP() << "needs a 64-bit client";
    if (access(I386_MORVANECTL_PATH, X_OK) != 0) {
        GTEST_SKIP() << "no 32-bit morvanectl at " << I386_MORVANECTL_PATH
                     << " (configure MORVANE_I386_BUILD_DIR with an i386 build of this tree)";
    }
    start({{"hal"}, "", ""});
    const std::string pid = std::to_string(client_->pid());
    const ToolRun run = run_program(I386_MORVANECTL_PATH, {"status", "--pid", pid});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "morvanectl: process " + pid +
                           " is 64-bit: this morvanectl cannot address its memory\n");

    const ToolRun scan = run_program(I386_MORVANECTL_PATH, {"status", "--json"});
    const json document = parse_json_or_discarded(scan.out);
    ASSERT_FALSE(document.is_discarded()) << scan.out << scan.err;
    bool listed = false;
    for (const json &process : document["unreadable"]) {
        if (process["pid"] == client_->pid()) {
            listed = true;
            EXPECT_EQ(process["reason"], "process " + pid +
                                             " is 64-bit: this morvanectl cannot address its "
                                             "memory");
        }
    }
    EXPECT_TRUE(listed) << scan.out;
    for (const json &process : document["processes"]) EXPECT_NE(process["pid"], client_->pid());
    if (document["processes"].empty()) {
        EXPECT_EQ(scan.exit_code, 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Clients, SetLiveClientTest,
                         ::testing::Values(ClientKind{"Native", STATUS_CLIENT_PATH,
                                                      MORVANE_LIBRARY_PATH, sizeof(void *) * 8},
                                           ClientKind{"I386", I386_STATUS_CLIENT_PATH,
                                                      I386_LIBRARY_PATH, 32}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace morvane::test
