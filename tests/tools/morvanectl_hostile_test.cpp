// SPDX-License-Identifier: Apache-2.0
// Root's morvanectl against an unprivileged user (nobody, through setpriv)
// who tries to stall, crash or mislead it with the files and processes it
// controls: a FIFO, a link or a lease where the tool looks for the library
// a process maps, a library file cut while it is read, names that cost N x S
// to measure, links out of the process's own root, links and hard links at
// the file set edits, files too large to read.
//
// For each case the tool must end (a wait of kToolBound for its exit is the
// harness's hang detector, not a timing) with its one line, and never die of
// a signal. No case depends on how long anything takes.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <elf.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "morvane.h"
#include "support/private_pids.h"
#include "support/temp_dir.h"
#include "tools/process/elf_symbols.h"
#include "tools/text_width.h"
#include "tools/tool_process.h"

namespace morvane::test {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

constexpr auto kToolBound = std::chrono::seconds(30);
constexpr auto kEventTimeout = std::chrono::seconds(10);
constexpr uid_t kNobody = 65534;
constexpr const char kConfigPath[] = "/data/vendor/audio/audio_dynamic_log.xml";

// hal logs audio_hw.c: 1 of 51.
constexpr const char kConfig[] = R"(<audio_dynamic_log>
    <module name="hal" log_mode="FILE">
        <file name="audio_hw.c" log_enable="true"/>
    </module>
</audio_dynamic_log>
)";
// Every file: what a planted file would make status report.
constexpr const char kEverythingOn[] = R"(<audio_dynamic_log>
    <module name="hal" log_mode="MODULE" log_enable="true"/>
</audio_dynamic_log>
)";
// Three hal files.
constexpr const char kThreeOn[] = R"(<audio_dynamic_log>
    <module name="hal" log_mode="FILE">
        <file name="audio_hw.c" log_enable="true"/>
        <file name="platform.c" log_enable="true"/>
        <file name="hfp.c" log_enable="true"/>
    </module>
</audio_dynamic_log>
)";

// Why these tests cannot run here, or "".
std::string hostile_side_unavailable() {
    if (geteuid() != 0) return "needs root, to run the hostile side as another user";
    if (access("/usr/bin/setpriv", X_OK) != 0) return "no /usr/bin/setpriv here";
    if (MORVANE_EMULATOR[0] != '\0') {
        return "qemu-user does not implement process_vm_readv, which status reads with";
    }
    return "";
}

// The command that runs the program as nobody, without groups.
std::vector<std::string> as_nobody(const std::vector<std::string> &command) {
    std::vector<std::string> line{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                  "--clear-groups"};
    line.insert(line.end(), command.begin(), command.end());
    return line;
}

ToolRun tool(const std::vector<std::string> &arguments) { return run_tool(arguments, kToolBound); }

// The run ended by itself, with one line on stderr when it failed.
void expect_one_line_or_success(const ToolRun &run, const std::string &what) {
    EXPECT_LT(run.exit_code, 128) << what << " died of signal " << run.exit_code - 128;
    EXPECT_TRUE(run.exit_code == 0 || run.exit_code == 1) << what << ": " << run.err;
    if (run.exit_code == 1) {
        EXPECT_EQ(lines_of(run.err).size(), 1u) << what << ": " << run.err;
        EXPECT_THAT(run.err, StartsWith("morvanectl: ")) << what;
    }
}

// A scan ended by itself: it showed what it found, and named each process
// it could not look at on a line of its own (exit 1 when it found none).
void expect_scan_ends(const ToolRun &run, const std::string &what) {
    EXPECT_LT(run.exit_code, 128) << what << " died of signal " << run.exit_code - 128;
    EXPECT_TRUE(run.exit_code == 0 || run.exit_code == 1) << what << ": " << run.err;
    for (const std::string &line : lines_of(run.err)) {
        EXPECT_THAT(line, ContainsRegex("^morvanectl: process [0-9]+ could not be looked at: "))
            << what;
    }
}

// A folder that nobody owns, inside a test folder everyone may pass.
class NobodysFolder {
  public:
    NobodysFolder() {
        chmod(dir_.path().c_str(), 0755);
        path_ = dir_.file("nobody");
        mkdir(path_.c_str(), 0755);
        chown(path_.c_str(), kNobody, kNobody);
    }
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    // A copy of the file that nobody owns.
    std::string copy(const std::string &from, const std::string &name) const {
        return own(dir_.write("nobody/" + name, read_file(from)));
    }
    std::string write(const std::string &name, const std::string &content) const {
        return own(dir_.write("nobody/" + name, content));
    }
    // A folder inside that nobody owns; its path.
    std::string folder(const std::string &name) const {
        const std::string path = file(name);
        mkdir(path.c_str(), 0755);
        return own(path);
    }

  private:
    static std::string own(const std::string &path) {
        chown(path.c_str(), kNobody, kNobody);
        return path;
    }
    TempDir dir_;
    std::string path_;
};

// hostile_process run as nobody with its steps; its pid once it is ready.
class HostileProcess {
  public:
    explicit HostileProcess(const std::vector<std::string> &steps) {
        std::vector<std::string> command{HOSTILE_PROCESS_PATH};
        command.insert(command.end(), steps.begin(), steps.end());
        const std::vector<std::string> line = as_nobody(command);
        process_ = std::make_unique<RunningTool>(
            line[0], std::vector<std::string>(line.begin() + 1, line.end()), true);
        const std::optional<std::string> ready = process_->next_line(kEventTimeout);
        if (!ready || !ready->starts_with("ready ")) return;
        for (size_t at = 6; at < ready->size();) {
            size_t end = ready->find(' ', at);
            if (end == std::string::npos) end = ready->size();
            pids_.push_back(std::stoi(ready->substr(at, end - at)));
            at = end + 1;
        }
    }
    ~HostileProcess() {
        process_->close_input();
        process_->wait();
    }
    pid_t pid() const { return pids_.empty() ? -1 : pids_[0]; }
    // With "copies": every one of them.
    const std::vector<pid_t> &pids() const { return pids_; }
    std::string err() const { return process_->err(); }

  private:
    std::unique_ptr<RunningTool> process_;
    std::vector<pid_t> pids_;
};

class HostileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        if (const std::string reason = hostile_side_unavailable(); !reason.empty()) {
            GTEST_SKIP() << reason;
        }
    }
};

// The library file with `count` defined symbols appended whose names all
// start at one NUL-less string table of `bytes`: what costs N x S to a
// reader that measures each name.
template <typename Ehdr, typename Shdr, typename Sym>
std::string nameless_library_of_class(const std::string &library, size_t count, size_t bytes) {
    std::string file = library;
    Ehdr header;
    memcpy(&header, file.data(), sizeof(header));
    const size_t symbols_at = file.size();
    Sym symbol{};
    symbol.st_shndx = 1;
    for (size_t i = 0; i < count; ++i) file.append(reinterpret_cast<const char *>(&symbol), sizeof(symbol));
    const size_t strings_at = file.size();
    file.append(bytes, 'h');
    std::vector<Shdr> sections(header.e_shnum);
    memcpy(sections.data(), file.data() + header.e_shoff, sections.size() * sizeof(Shdr));
    for (Shdr &section : sections) {
        if (section.sh_type != SHT_DYNSYM) continue;
        section.sh_offset = symbols_at;
        section.sh_size = count * sizeof(Sym);
        sections.at(section.sh_link).sh_offset = strings_at;
        sections.at(section.sh_link).sh_size = bytes;
    }
    memcpy(file.data() + header.e_shoff, sections.data(), sections.size() * sizeof(Shdr));
    return file;
}

std::string nameless_library(const std::string &library, size_t count, size_t bytes) {
    return library[EI_CLASS] == ELFCLASS64
               ? nameless_library_of_class<Elf64_Ehdr, Elf64_Shdr, Elf64_Sym>(library, count, bytes)
               : nameless_library_of_class<Elf32_Ehdr, Elf32_Shdr, Elf32_Sym>(library, count, bytes);
}

// What a process can put where status looks for the library it maps; and
// what status --pid must then say, "{pid}" standing for the process. An empty error: status reads the process (through map_files).
struct MappingCase {
    const char *name;
    std::vector<std::string> steps;
    std::vector<std::string> errors;  // one of them; none: status reads the process
};

// The case's errors, "{pid}" replaced.
std::vector<std::string> errors_of(const MappingCase &hostile, const std::string &pid) {
    std::vector<std::string> errors;
    for (std::string error : hostile.errors) {
        if (const size_t at = error.find("{pid}"); at != std::string::npos) error.replace(at, 5, pid);
        errors.push_back(error);
    }
    return errors;
}

// The text holds one of the errors, after the prefix.
bool holds_one_of(const std::string &text, const std::string &prefix,
                  const std::vector<std::string> &errors) {
    for (const std::string &error : errors) {
        if (text.find(prefix + error) != std::string::npos) return true;
    }
    return false;
}

TEST_F(HostileTest, NothingAtTheMappedLibrarysPathStallsOrMisleadsStatus) {
    // Where it can be made, the scans below see this test's processes only.
    const std::string shared = enter_private_pid_namespace();
    if (!shared.empty()) RecordProperty("scans_every_process_because", shared);
    NobodysFolder folder;
    // A copy of the library that nobody owns, in a folder of the case's own.
    const auto copy = [&](const std::string &case_folder, const std::string &name) {
        folder.folder(case_folder);
        return folder.copy(MORVANE_LIBRARY_PATH, case_folder + "/" + name);
    };
    const std::string fifo_library = copy("fifo", "libmorvane.so.1");
    const std::string link_library = copy("link", "libmorvane.so.1");
    const std::string leased = copy("lease", "libmorvane.so");
    folder.folder("nameless");
    const std::string nameless =
        folder.write("nameless/libmorvane.so",
                     nameless_library(read_file(MORVANE_LIBRARY_PATH), morvanectl::kElfLimits.symbols,
                                      morvanectl::kElfLimits.string_table_bytes));
    const MappingCase cases[] = {
        // The deleted library's name, as the maps give it, made a FIFO: an
        // open of it for reading would wait for a writer for ever.
        {"fifo",
         {"load", fifo_library, "unlink", fifo_library, "fifo", fifo_library + " (deleted)"},
         {}},
        // ... made a link to a device that an open allocates.
        {"device link",
         {"load", link_library, "unlink", link_library, "symlink", "/dev/ptmx",
          link_library + " (deleted)"},
         {}},
        // A write lease: a plain open waits up to the lease break time. The
        // file is only mapped, not loaded: where its memory holds no account
        // at the note's address the tool says so without opening the file;
        // where the linker laid the record's first bytes out in the file at
        // that address (lld), a file-based fallback refuses the leased file
        // without waiting.
        {"lease",
         {"map", leased, "lease"},
         {"process {pid}'s libmorvane.so has no account where its note points",
          "cannot read the file process {pid} maps as " + leased +
              ": is held under a lease by another process: it cannot be read without waiting"}},
        // 16384 names into 1 MiB without a NUL, mapped: the same two ends.
        {"names without end",
         {"map", nameless},
         {"process {pid}'s libmorvane.so has no account where its note points",
          nameless + ": defines no hal_log_mask: not this library"}},
    };
    for (const MappingCase &hostile : cases) {
        SCOPED_TRACE(hostile.name);
        HostileProcess process(hostile.steps);
        ASSERT_GT(process.pid(), 0) << process.err();
        const std::string pid = std::to_string(process.pid());
        const ToolRun run = tool({"status", "--pid", pid});
        expect_one_line_or_success(run, "status --pid");
        const std::vector<std::string> errors = errors_of(hostile, pid);
        if (errors.empty()) {
            EXPECT_EQ(run.exit_code, 0) << run.err;
            // comm keeps 15 characters of the program's name.
            // The library's path may go on the next line (80 columns).
            EXPECT_THAT(run.out, StartsWith("process " + pid + " (morvane_hostile), " +
                                            std::to_string(sizeof(void *) * 8) + "-bit,"));
        } else {
            EXPECT_EQ(lines_of(run.err).size(), 1u) << run.err;
            EXPECT_TRUE(holds_one_of(run.err, "morvanectl: ", errors)) << run.err;
        }
        // The scan shows the process, or names it with the same reason; it
        // never waits. It exits 1 only when it found no process and could
        // not look at some, each named on a line of its own.
        const ToolRun scan = tool({"status", "-v"});
        EXPECT_LT(scan.exit_code, 2) << scan.err;
        // -v adds the library's lines ("D/tag: text") for the files read.
        for (const std::string &line : lines_of(scan.err)) {
            if (line.size() > 2 && strchr("VDIWEF", line[0]) != nullptr && line[1] == '/') continue;
            EXPECT_THAT(line, ContainsRegex("^morvanectl: process [0-9]+ could not be looked "
                                            "at: "));
        }
        if (errors.empty()) {
            EXPECT_THAT(scan.out, HasSubstr("process " + pid + " (morvane_hostile)"));
        } else {
            EXPECT_TRUE(holds_one_of(
                scan.err, "morvanectl: process " + pid + " could not be looked at: ", errors))
                << scan.err;
        }
        // set looks at the processes too, before it takes the file's lock.
        TempDir files;
        const std::string config = files.write("config.xml", kConfig);
        const ToolRun set = tool({"set", "--config", config, "hfp.c=on"});
        EXPECT_EQ(set.exit_code, 0) << set.err;
        // So does watch, before it starts the library.
        RunningTool watch({"watch", "--config", config});
        EXPECT_TRUE(watch.read_until("watching the configuration", kToolBound)) << watch.err();
        watch.send(SIGINT);
        EXPECT_EQ(watch.wait(kToolBound), 0) << watch.err();
    }
}

// The owner cuts the library file to a third and writes it back, over and
// over, while status reads it: a reader of a shared mapping dies of SIGBUS
// in some of the runs; this one says the file is cut short, or reads it.
TEST_F(HostileTest, ALibraryCutAndRestoredWhileReadNeverKillsTheTool) {
    const std::string shared = enter_private_pid_namespace();
    if (!shared.empty()) RecordProperty("scans_every_process_because", shared);
    NobodysFolder folder;
    const std::string library = folder.copy(MORVANE_LIBRARY_PATH, "libmorvane.so.1");
    HostileProcess process({"load", library, "shrink", library});
    ASSERT_GT(process.pid(), 0) << process.err();
    const std::string pid = std::to_string(process.pid());
    TempDir files;
    const std::string config = files.write("config.xml", kConfig);
    int read_whole = 0;
    for (int run = 0; run < 200; ++run) {
        const ToolRun status = tool({"status", "--pid", pid});
        expect_one_line_or_success(status, "status --pid, run " + std::to_string(run));
        read_whole += status.exit_code == 0;
        if (run % 20 == 0) {
            expect_scan_ends(tool({"status"}), "status");
            const ToolRun set = tool({"set", "--config", config, run % 40 ? "hfp.c=on" : "hfp.c=off"});
            EXPECT_EQ(set.exit_code, 0) << set.err;
        }
    }
    // Seen, not asserted: how often the file was whole when read.
    RecordProperty("runs_that_read_the_whole_file", read_whole);
}

// Values no library writes, read from another process, are named
// implausible and never shown as the process's state.
TEST_F(HostileTest, ImplausibleCountsAndFlagsAreSaidToBeSo) {
    NobodysFolder folder;
    const std::string library = folder.copy(MORVANE_LIBRARY_PATH, "libmorvane.so.1");
    // A complete record (loaded 1) that counts -5 keys and -1 tags.
    HostileProcess process({"load", library, "record", std::to_string(sizeof(kv_data)), "word",
                            std::to_string(offsetof(kv_data, key_idx)), "-5", "word",
                            std::to_string(offsetof(kv_data, tag_idx)), "-1", "word",
                            std::to_string(offsetof(kv_data, loaded)), "1", "flag", "3", "7"});
    ASSERT_GT(process.pid(), 0) << process.err();
    const ToolRun run = tool({"status", "--pid", std::to_string(process.pid())});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_THAT(run.out, Not(HasSubstr("dictionary: loaded")));
    EXPECT_THAT(run.out, HasSubstr("  dictionary: implausible record (see below): not shown\n"));
    // Wrapped at 80 columns: compared blank for blank.
    EXPECT_THAT(one_spaced(run.out),
                HasSubstr(" implausible: the dictionary record counts -5 keys and -1 tags; a "
                          "record holds 0 to 128 of each: not this library's data, or memory "
                          "being rewritten "));
    EXPECT_THAT(one_spaced(run.out), HasSubstr(" implausible: the flag of row 3 (" +
                                               std::string(halModFiles[3].file_name) +
                                               ") holds 7, not 0 or 1"));
    EXPECT_FITS_80_COLUMNS(run.out);
    const ToolRun json = tool({"status", "--pid", std::to_string(process.pid()), "--json"});
    EXPECT_THAT(json.out, HasSubstr("\"dictionary\": {\"loaded\": false, \"keys\": null"));
}

// A client of the library running as nobody in a root of its own, with
// kConfig at the configuration's path there.
class ClientInItsRoot {
  public:
    // With own_user_namespace, nobody is root in a user namespace of its
    // own (unshare --map-root-user), with every capability there. The
    // program is the status client, or the command given.
    explicit ClientInItsRoot(bool own_user_namespace = false,
                             const std::vector<std::string> &program = {STATUS_CLIENT_PATH}) {
        files_.write("config.xml", kConfig);
        chmod(files_.path().c_str(), 0755);
        mkdir(files_.file("root").c_str(), 0755);
        std::vector<std::string> arguments{files_.file("root"), files_.path()};
        if (own_user_namespace) {
            arguments.insert(arguments.begin(), {"--namespace-root-of", std::to_string(kNobody)});
        }
        const std::vector<std::string> client = own_user_namespace ? program : as_nobody(program);
        arguments.insert(arguments.end(), client.begin(), client.end());
        process_ = std::make_unique<RunningTool>(RUN_IN_PRIVATE_ROOT, arguments, true);
        const std::optional<std::string> ready = process_->next_line(kEventTimeout);
        if (ready && ready->starts_with("ready ")) pid_ = std::stoi(ready->substr(6));
    }
    ~ClientInItsRoot() {
        process_->close_input();
        process_->wait();
    }
    pid_t pid() const { return pid_; }
    std::string err() const { return process_->err(); }
    // A path inside its root, reached from here.
    std::string inside(const std::string &path) const {
        return "/proc/" + std::to_string(pid_) + "/root" + path;
    }

  private:
    TempDir files_;
    std::unique_ptr<RunningTool> process_;
    pid_t pid_ = -1;
};

// A process that maps the library and reads the file, but whose account
// looks written without end, cannot be looked at: set cannot confirm the
// change for it, names it, and exits 3 (written, not confirmed), at once.
// Once its user may not read the file, it is named but not waited for, set
// exits 0, and no advice gives it rights.
TEST_F(HostileTest, SetCountsAProcessItCouldNotLookAtWhereThatProcessMayReadTheFile) {
    if (run_program("/usr/bin/unshare", {"--mount", "--propagation", "private", "true"})
            .exit_code != 0) {
        GTEST_SKIP() << "cannot make a private mount namespace here";
    }
    NobodysFolder folder;
    const std::string library = folder.copy(MORVANE_LIBRARY_PATH, "libmorvane.so.1");
    ClientInItsRoot process(false, {HOSTILE_PROCESS_PATH, "load", library, "odd"});
    ASSERT_GT(process.pid(), 0) << process.err();
    const std::string pid = std::to_string(process.pid());
    const std::string config = process.inside(kConfigPath);

    const ToolRun blind = tool({"set", "--config", config, "--wait", "60", "hfp.c=on"});
    EXPECT_EQ(blind.exit_code, 3) << blind.out << blind.err;
    EXPECT_THAT(blind.err, HasSubstr("process " + pid + " could not be looked at: skipped: its "
                                     "account kept changing"));
    EXPECT_THAT(one_spaced(blind.out), HasSubstr(" not confirmed: process " + pid + " (user "
                                                 "nobody) maps the library and may read the "
                                                 "file, but could not be looked at"))
        << blind.out;
    EXPECT_FITS_80_COLUMNS(blind.out);
    const ToolRun json = tool({"set", "--config", config, "--json", "fm.c=on"});
    EXPECT_EQ(json.exit_code, 3) << json.err;
    EXPECT_THAT(json.out, HasSubstr("{\"pid\": " + pid + ", \"user\": \"nobody\", \"reason\": "
                                    "\"skipped: its account kept changing"));
    EXPECT_THAT(json.out, HasSubstr("\"maps_library\": true, \"may_read\": true, "
                                    "\"cannot_read\": null}"));
    EXPECT_THAT(json.out, HasSubstr("\n  \"live\": false\n}"));

    ASSERT_EQ(chmod(config.c_str(), 0600), 0);
    const ToolRun unreadable = tool({"set", "--config", config, "usb.c=on"});
    EXPECT_EQ(unreadable.exit_code, 0) << unreadable.out << unreadable.err;
    EXPECT_THAT(one_spaced(unreadable.out),
                HasSubstr(" not waited for: process " + pid + " (user nobody) maps the library "
                          "but cannot read the file (owner root:root, mode 0600)"))
        << unreadable.out;
    for (const char *widening : {"chmod", "chown", "setfacl"}) {
        EXPECT_THAT(unreadable.out + unreadable.err, Not(HasSubstr(widening)));
    }
}

// Opens of the file seen through an inotify watch: the file is never
// opened if none is queued once the tool has ended.
class OpenWatch {
  public:
    explicit OpenWatch(const std::string &path) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        inotify_add_watch(fd_, path.c_str(), IN_OPEN);
    }
    ~OpenWatch() { close(fd_); }
    bool opened() const {
        char events[4096];
        return read(fd_, events, sizeof(events)) > 0;
    }

  private:
    int fd_;
};

// What can stand at the configuration's path in the process's root, and
// what status and mask --pid then read.
TEST_F(HostileTest, TheConfigurationIsResolvedInsideTheProcesssRootAndNoLinkIsFollowedOut) {
    if (run_program("/usr/bin/unshare", {"--mount", "--propagation", "private", "true"})
            .exit_code != 0) {
        GTEST_SKIP() << "cannot make a private mount namespace here";
    }
    // A folder of the process's own root that the host lacks: a lookup that
    // left the root would find nothing there.
    const std::string own_folder = "/vendor/etc/morvane-root-test";
    if (access(own_folder.c_str(), F_OK) == 0) GTEST_SKIP() << own_folder << " exists on the host";
    TempDir host;
    chmod(host.path().c_str(), 0755);
    const std::string host_file = host.write("host.xml", kEverythingOn);

    struct RootCase {
        const char *name;
        // Replaces what stands at the path inside the root.
        std::function<void(const ClientInItsRoot &)> plant;
        std::string file_gives;  // status's words after "flags: 1 of 51 files log; "
    };
    const auto replace_with_link = [](const std::string &target) {
        return [target](const ClientInItsRoot &client) {
            const std::string path = client.inside(kConfigPath);
            unlink(path.c_str());
            symlink(target.c_str(), path.c_str());
            lchown(path.c_str(), kNobody, kNobody);
        };
    };
    const auto folder_link = [&](const std::string &target) {
        return [target, &own_folder](const ClientInItsRoot &client) {
            const std::string own = client.inside(own_folder);
            mkdir(own.c_str(), 0755);
            FILE *file = fopen((own + "/audio_dynamic_log.xml").c_str(), "w");
            if (file != nullptr) {
                fputs(kThreeOn, file);
                fclose(file);
            }
            const std::string folder = client.inside("/data/vendor/audio");
            rename(folder.c_str(), (folder + ".old").c_str());
            symlink(target.c_str(), folder.c_str());
            lchown(folder.c_str(), kNobody, kNobody);
        };
    };
    const RootCase cases[] = {
        {"link to a host file", replace_with_link(host_file),
         "the file gives nothing: cannot read: is a symbolic link to " + host_file},
        {"link to a device", replace_with_link("/dev/ptmx"),
         "the file gives nothing: cannot read: is a symbolic link to /dev/ptmx"},
        {"fifo",
         [](const ClientInItsRoot &client) {
             const std::string path = client.inside(kConfigPath);
             unlink(path.c_str());
             mkfifo(path.c_str(), 0666);
         },
         "the file gives nothing: cannot read: is a FIFO, not a regular file"},
        {"absolute folder link", folder_link(own_folder), "the file gives 3 (read for hal, ryn)"},
        {"relative folder link up and out", folder_link("../../../../../../.." + own_folder),
         "the file gives 3 (read for hal, ryn)"},
    };
    for (const RootCase &hostile : cases) {
        SCOPED_TRACE(hostile.name);
        ClientInItsRoot client;
        ASSERT_GT(client.pid(), 0) << client.err();
        hostile.plant(client);
        const std::string pid = std::to_string(client.pid());
        const OpenWatch host_opens(host_file);
        const ToolRun status = tool({"status", "--pid", pid});
        EXPECT_EQ(status.exit_code, 0) << status.err;
        EXPECT_THAT(one_spaced(status.out),
                    HasSubstr(" flags: 1 of 51 files log; " + one_spaced(hostile.file_gives) + " "));
        EXPECT_FITS_80_COLUMNS(status.out);
        const ToolRun mask = tool({"mask", "--pid", pid});
        expect_one_line_or_success(mask, "mask --pid");
        EXPECT_FALSE(host_opens.opened()) << "the tool opened the host's file";
    }
}

// set and check on a path whose folder another user can write.
TEST(UntrustedConfigTest, SetEditsOnlyTheFileItWasGivenAndReadsNoMoreThanItsLimit) {
    TempDir dir;
    const std::string other = dir.write("other.xml", kConfig);
    const std::string link_path = dir.file("link.xml");
    ASSERT_EQ(symlink("other.xml", link_path.c_str()), 0);
    const std::string linked = dir.write("linked.xml", kConfig);
    ASSERT_EQ(link(linked.c_str(), dir.file("second_name.xml").c_str()), 0);
    const std::string huge = dir.file("huge.xml");
    {
        const int fd = open(huge.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, off_t{1} << 30), 0);  // sparse: 1 GiB of nothing
        close(fd);
    }
    const struct {
        const char *name;
        std::vector<std::string> arguments;
        std::string error;
    } cases[] = {
        {"link", {"set", "--config", link_path, "hfp.c=on"},
         link_path + ": is a symbolic link to other.xml: edits only the file itself, never through a "
                "link (give its own path)"},
        {"hard link", {"set", "--config", linked, "hfp.c=on"},
         linked + ": has 2 hard links: editing it would change the file under its other names "
                  "too; refused"},
        {"too large to set", {"set", "--config", huge, "hfp.c=on"},
         huge + ": is 1073741824 bytes, more than the 16 MiB morvanectl reads: refused"},
        {"too large to check", {"check", "--config", huge},
         huge + ": cannot check it: it is 1073741824 bytes, more than the 16 MiB morvanectl reads"},
        {"default is a link", {"install-default", "--from", link_path, "--config", dir.file("new/x.xml"), "--owner",
          "root:root"},
         link_path + ": cannot read the default: is a symbolic link to other.xml"},
    };
    for (const auto &refused : cases) {
        const ToolRun run = tool(refused.arguments);
        EXPECT_EQ(run.exit_code, 1) << refused.name;
        EXPECT_EQ(run.err, "morvanectl: " + refused.error + "\n") << refused.name;
    }
    EXPECT_EQ(read_file(other), kConfig);
    EXPECT_EQ(read_file(linked), kConfig);
}

// The FIFO case of --from: an open without O_NONBLOCK waits for a writer.
TEST(UntrustedConfigTest, InstallDefaultFromAFifoEndsWithOneLine) {
    TempDir dir;
    const std::string fifo = dir.fifo("default.xml");
    const ToolRun run = tool(
        {"install-default", "--from", fifo, "--config", dir.file("a/b.xml"), "--owner", "root:root"});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, "morvanectl: " + fifo +
                           ": cannot read the default: is a FIFO, not a regular file\n");
}

// A dry run reads only: a user who may read the file but not write it sees
// the change; and the check with the library's reader needs no folder.
TEST_F(HostileTest, DryRunNeedsNoRightToWriteAndSetNoTemporaryFolder) {
    NobodysFolder folder;
    TempDir dir;
    chmod(dir.path().c_str(), 0755);
    const std::string config = dir.write("config.xml", kConfig);  // root's, 0644
    const std::vector<std::string> dry_run = target_command(
        MORVANECTL_PATH, {"set", "--dry-run", "--config", config, "hfp.c=on"});
    const std::vector<std::string> line = as_nobody(dry_run);
    const ToolRun run = run_program(line[0], std::vector<std::string>(line.begin() + 1, line.end()),
                                    kToolBound);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr(config + " would change (dry run, nothing written):"));
    EXPECT_EQ(read_file(config), kConfig);

    const ToolRun without_tmp = run_program(
        "/usr/bin/env", {"TMPDIR=/nonexistent", MORVANECTL_PATH, "set", "--config", config, "hfp.c=on"},
        kToolBound);
    EXPECT_EQ(without_tmp.exit_code, 0) << without_tmp.err;
    EXPECT_THAT(read_file(config), HasSubstr("hfp.c"));
}

// The seconds a tool run took, for the record.
template <typename Work>
double seconds_of(Work work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The pids that the lines "morvanectl[: warning]: process PID could not be
// looked at: REASON" name with a reason that holds the words.
std::vector<pid_t> named_with(const std::string &err, const std::string &words) {
    std::vector<pid_t> pids;
    for (const std::string &line : lines_of(err)) {
        const size_t at = line.find("process ");
        if (at == std::string::npos || line.find(words) == std::string::npos) continue;
        if (line.find(" could not be looked at: ") == std::string::npos) continue;
        pids.push_back(std::stoi(line.substr(at + 8)));
    }
    std::sort(pids.begin(), pids.end());
    return pids;
}

std::vector<pid_t> sorted(std::vector<pid_t> pids) {
    std::sort(pids.begin(), pids.end());
    return pids;
}

// Processes that would make a scan last without end: 1,000 whose account
// stays odd (a writer inside it for ever), and 10 that load the library
// behind 65,000 mappings of a 3,500-byte path (238 MB of maps each). Each
// tool run ends by itself within its deadline, names every one of them with
// its reason, and still shows the ordinary client among them. In a PID
// namespace of the test's own: no other process of the machine is scanned.
TEST_F(HostileTest, ProcessesThatWouldHoldAScanUpAreSkippedAndNamed) {
    if (const std::string why = enter_private_pid_namespace(); !why.empty()) GTEST_SKIP() << why;
    NobodysFolder folder;
    const std::string library = folder.copy(MORVANE_LIBRARY_PATH, "libmorvane.so.1");
    HostileProcess odd({"load", library, "odd", "copies", "1000"});
    ASSERT_EQ(odd.pids().size(), 1000u) << odd.err();
    std::vector<std::unique_ptr<HostileProcess>> huge;
    std::vector<pid_t> huge_pids;
    for (int i = 0; i < 10; ++i) {
        huge.push_back(std::make_unique<HostileProcess>(std::vector<std::string>{
            "load", library, "mappings", folder.folder("maps" + std::to_string(i)), "65000"}));
        ASSERT_GT(huge.back()->pid(), 0) << huge.back()->err();
        huge_pids.push_back(huge.back()->pid());
    }
    HostileProcess ordinary({"load", library});
    ASSERT_GT(ordinary.pid(), 0) << ordinary.err();
    const std::string shown = "process " + std::to_string(ordinary.pid()) + " (morvane_hostile)";

    // With time enough, each is named with what it did.
    ToolRun ample;
    const double ample_seconds =
        seconds_of([&] { ample = tool({"status", "-v", "--timeout", "60"}); });
    EXPECT_EQ(ample.exit_code, 0) << ample.err.substr(0, 2000);
    EXPECT_THAT(ample.out, HasSubstr(shown));
    EXPECT_EQ(named_with(ample.err, "skipped: its account kept changing while it was read"),
              sorted(odd.pids()));
    EXPECT_EQ(named_with(ample.err, "skipped: its memory map is more than 4 MiB, none of it the "
                                    "library's"),
              sorted(huge_pids));

    // Within the default second, each is named, with its reason or as not
    // reached in time; none is missing.
    ToolRun bounded;
    const double bounded_seconds = seconds_of([&] { bounded = tool({"status", "-v"}); });
    EXPECT_LT(bounded.exit_code, 2) << bounded.err.substr(0, 2000);
    std::vector<pid_t> named = named_with(bounded.err, "skipped: ");
    std::vector<pid_t> expected = odd.pids();
    expected.insert(expected.end(), huge_pids.begin(), huge_pids.end());
    if (bounded.out.find(shown) == std::string::npos) expected.push_back(ordinary.pid());
    EXPECT_EQ(named, sorted(expected));

    // set on a private file reads none of them: not one reads that file.
    TempDir files;
    const std::string config = files.write("config.xml", kConfig);
    ToolRun set;
    const double set_seconds =
        seconds_of([&] { set = tool({"set", "--config", config, "hfp.c=on"}); });
    EXPECT_EQ(set.exit_code, 0) << set.err.substr(0, 2000);
    EXPECT_EQ(set.err, "");
    RecordProperty("status_seconds_with_time_enough", std::to_string(ample_seconds));
    RecordProperty("status_seconds", std::to_string(bounded_seconds));
    RecordProperty("set_seconds", std::to_string(set_seconds));
    printf("status --timeout 60: %.3f s, status: %.3f s, set: %.3f s\n", ample_seconds,
           bounded_seconds, set_seconds);
}

// A dictionary pointer that leads nowhere (data = 0x10) is said to be so; the
// process is shown all the same, asked for or found by the scan.
TEST_F(HostileTest, ADictionaryPointerThatCannotBeReadLeavesTheProcessShown) {
    if (const std::string why = enter_private_pid_namespace(); !why.empty()) GTEST_SKIP() << why;
    NobodysFolder folder;
    const std::string library = folder.copy(MORVANE_LIBRARY_PATH, "libmorvane.so.1");
    HostileProcess process({"load", library, "data", "16"});
    ASSERT_GT(process.pid(), 0) << process.err();
    const std::string pid = std::to_string(process.pid());
    for (const std::vector<std::string> &arguments :
         {std::vector<std::string>{"status", "--pid", pid}, std::vector<std::string>{"status"}}) {
        const ToolRun run = tool(arguments);
        EXPECT_EQ(run.exit_code, 0) << run.err;
        EXPECT_THAT(run.out, HasSubstr("process " + pid + " (morvane_hostile)"));
        EXPECT_THAT(run.out, HasSubstr("  dictionary: implausible record (see below): not shown\n"));
        EXPECT_THAT(run.out, HasSubstr("  implausible: the dictionary pointer holds 0x10, where "
                                       "nothing can be read"));
    }
}

// A library file named exactly libmorvane.so, replaced while mapped (an
// update): the maps name it "libmorvane.so (deleted)". The process is found
// and read through its memory, and told to restart.
TEST_F(HostileTest, ALibraryReplacedOnDiskIsFoundAndToldToRestart) {
    if (const std::string why = enter_private_pid_namespace(); !why.empty()) GTEST_SKIP() << why;
    NobodysFolder folder;
    folder.folder("vendor");
    const std::string library = folder.copy(MORVANE_LIBRARY_PATH, "vendor/libmorvane.so");
    HostileProcess process({"load", library, "unlink", library});
    ASSERT_GT(process.pid(), 0) << process.err();
    folder.copy(MORVANE_LIBRARY_PATH, "vendor/libmorvane.so");  // the update
    const std::string pid = std::to_string(process.pid());
    for (const std::vector<std::string> &arguments :
         {std::vector<std::string>{"status", "--pid", pid}, std::vector<std::string>{"status"}}) {
        const ToolRun run = tool(arguments);
        EXPECT_EQ(run.exit_code, 0) << run.err;
        // The heading wraps at 80 columns; the path, without " (deleted)",
        // ends it.
        EXPECT_THAT(run.out, StartsWith("process " + pid + " (morvane_hostile), " +
                                        std::to_string(sizeof(void *) * 8) + "-bit,"));
        EXPECT_THAT(run.out, HasSubstr(library + "\n  its library was replaced on disk: restart "
                                                 "it to run the new one\n"));
    }
    const ToolRun json = tool({"status", "--pid", pid, "--json"});
    EXPECT_THAT(json.out, HasSubstr("\"library_replaced\": true"));
    // A file that is itself named so was replaced by nobody.
    const std::string named = folder.copy(MORVANE_LIBRARY_PATH, "vendor/libmorvane.so (deleted)");
    HostileProcess named_so({"load", named});
    ASSERT_GT(named_so.pid(), 0) << named_so.err();
    const ToolRun run = tool({"status", "--pid", std::to_string(named_so.pid())});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr(named + "\n"));
    EXPECT_THAT(run.out, Not(HasSubstr("replaced on disk")));
}

// A client whose user is root only in a user namespace of its own: its
// capabilities there grant nothing over a file owned outside that
// namespace, and every right over a file of its own user. status reads the
// file on its behalf only where the kernel would let it.
TEST_F(HostileTest, CapabilitiesInAProcesssOwnUserNamespaceCountOnlyForFilesItMaps) {
    if (run_program("/usr/bin/unshare", {"--mount", "--propagation", "private", "true"})
            .exit_code != 0) {
        GTEST_SKIP() << "cannot make a private mount namespace here";
    }
    const std::vector<std::string> probe =
        as_nobody({"/usr/bin/unshare", "--user", "--map-root-user", "true"});
    if (run_program(probe[0], std::vector<std::string>(probe.begin() + 1, probe.end()))
            .exit_code != 0) {
        GTEST_SKIP() << "nobody cannot make a user namespace here";
    }
    const struct {
        const char *name;
        uid_t owner;
        mode_t mode;
        std::string file_gives;  // status's words after "flags: 1 of 51 files log; "
    } cases[] = {
        {"root's file, 0600", 0, 0600, "the file gives nothing: not read: "},
        {"its own user's file, 0000", kNobody, 0000, "the file gives 1 (read for hal, ryn)\n"},
    };
    for (const auto &file : cases) {
        SCOPED_TRACE(file.name);
        ClientInItsRoot client(true);
        ASSERT_GT(client.pid(), 0) << client.err();
        const std::string config = client.inside(kConfigPath);
        ASSERT_EQ(chown(config.c_str(), file.owner, file.owner), 0);
        ASSERT_EQ(chmod(config.c_str(), file.mode), 0);
        const ToolRun status = tool({"status", "--pid", std::to_string(client.pid())});
        EXPECT_EQ(status.exit_code, 0) << status.err;
        EXPECT_THAT(status.out, HasSubstr("  flags: 1 of 51 files log; " + file.file_gives));
        if (file.owner == 0) {
            EXPECT_THAT(status.out, HasSubstr("cannot read it (owner root:root, mode 0600)"));
        }
    }
}

// The files a morvanectl run opened, as strace saw them: one line a call.
std::vector<std::string> files_opened(const std::vector<std::string> &arguments,
                                      const TempDir &dir, ToolRun *run) {
    const std::string trace = dir.file("trace.txt");
    // A traced process cannot be traced again: LeakSanitizer's exit check,
    // in a sanitized build, would fail.
    std::vector<std::string> line{"ASAN_OPTIONS=detect_leaks=0",
                                  "/usr/bin/strace",
                                  "-f",
                                  "-qq",
                                  "-e",
                                  "trace=open,openat,openat2",
                                  "-o",
                                  trace,
                                  MORVANECTL_PATH};
    line.insert(line.end(), arguments.begin(), arguments.end());
    *run = run_program("/usr/bin/env", line, kToolBound);
    return lines_of(read_file(trace));
}

// status reads a client as maps, note, account, flags: no file of the
// process is opened, neither its library nor a map_files entry. A library
// that keeps its account in layout 1 (no addresses in it) is still read,
// through its file's symbols.
TEST_F(HostileTest, AClientIsReadWithoutOpeningAnyFileOfItsOwnUnlessItsAccountIsOld) {
    if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/strace here";
    NobodysFolder folder;
    const std::string library = folder.copy(MORVANE_LIBRARY_PATH, "libmorvane.so.1");
    const struct {
        const char *name;
        std::vector<std::string> steps;
        bool opens_library;
    } cases[] = {
        {"layout 2", {"load", library, "register", "hal", "flag", "4", "1"}, false},
        {"layout 1", {"load", library, "register", "hal", "flag", "4", "1", "layout1"}, true},
    };
    for (const auto &client : cases) {
        SCOPED_TRACE(client.name);
        HostileProcess process(client.steps);
        ASSERT_GT(process.pid(), 0) << process.err();
        TempDir dir;
        ToolRun run;
        const std::vector<std::string> opened =
            files_opened({"status", "--pid", std::to_string(process.pid())}, dir, &run);
        ASSERT_EQ(run.exit_code, 0) << run.err;
        ASSERT_FALSE(opened.empty()) << "strace recorded nothing";
        EXPECT_THAT(run.out, HasSubstr("  flags: 1 of 51 files log;"));
        EXPECT_THAT(run.out, HasSubstr("    hal: reads hal;"));
        bool library_opened = false;
        for (const std::string &call : opened) {
            EXPECT_THAT(call, Not(HasSubstr("/map_files/")));
            library_opened = library_opened || call.find(library) != std::string::npos;
        }
        EXPECT_EQ(library_opened, client.opens_library);
    }
}

}  // namespace
}  // namespace morvane::test
