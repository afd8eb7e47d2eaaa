// SPDX-License-Identifier: Apache-2.0
// morvanectl status over the whole system while other processes try to
// stall or crash it, beside 1,000 ordinary processes: the scan for processes
// that map libmorvane.so, side by side with its floor, reading every
// process's /proc/PID/maps once; and a whole `morvanectl status` run.
//
// The hostile processes are children of this program: one maps a copy of
// the library, deletes it and puts a FIFO at the name the maps give; one
// puts a link to /dev/ptmx there instead; one holds a write lease on its
// mapped copy; one maps a library whose 16384 names run into 1 MiB without
// a NUL; one cuts its loaded copy to a third and writes it back, without
// pause. The ordinary ones block on a pipe. All end when this program does.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "support/bench_files.h"
#include "support/side_by_side.h"
#include "support/summary.h"
#include "tools/process/elf_symbols.h"
#include "tools/process/process_inspect.h"

namespace morvane::bench {
namespace {

constexpr int kOrdinaryProcesses = 1000;

// A child that runs `work` and then waits for this program's end: its
// stdin-like pipe closes then, and the kernel's parent-death signal covers
// a crash.
// The children started here, which this program's end waits for (and no
// other benchmark's, which end with their own pipes).
std::vector<pid_t> &children() {
    static std::vector<pid_t> pids;
    return pids;
}

void start_child(const int hold[2], const std::function<void()> &work) {
    const pid_t child = fork();
    if (child > 0) children().push_back(child);
    if (child != 0) return;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Only its own end of the pipe: a write end of another benchmark's
    // pipe held here would keep that benchmark's children alive.
    if (hold[0] > 3) close_range(3, static_cast<unsigned>(hold[0]) - 1, 0);
    close_range(static_cast<unsigned>(hold[0]) + 1, ~0u, 0);
    const int hold_fd = hold[0];
    work();
    char byte;
    while (read(hold_fd, &byte, 1) > 0) {
    }
    _exit(0);
}

// A file named as the library, in a folder of its own (the scan knows the
// library by its name).
std::string library_path(const std::string &folder, const std::string &name) {
    const std::string path = scratch_file(folder);
    mkdir(path.c_str(), 0755);
    return path + "/" + name;
}

std::string copy_of_library(const std::string &folder, const std::string &name) {
    const std::string path = library_path(folder, name);
    write_file(path, read_whole_file(MORVANE_LIBRARY_PATH));
    return path;
}

void map_file(const std::string &path, int *fd_out) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat status;
    if (fd < 0 || fstat(fd, &status) != 0) _exit(1);
    if (mmap(nullptr, static_cast<size_t>(status.st_size), PROT_READ, MAP_PRIVATE, fd, 0) ==
        MAP_FAILED) {
        _exit(1);
    }
    if (fd_out != nullptr) *fd_out = fd;
}

// The library with 16384 defined symbols whose names all start at a 1 MiB
// string table without a NUL (64-bit files only; the copy is left as it is
// otherwise).
std::string nameless_library() {
    std::string file = read_whole_file(MORVANE_LIBRARY_PATH);
    if (file.size() < sizeof(Elf64_Ehdr) || file[EI_CLASS] != ELFCLASS64) return file;
    Elf64_Ehdr header;
    memcpy(&header, file.data(), sizeof(header));
    const uint64_t symbols_at = file.size();
    Elf64_Sym symbol{};
    symbol.st_shndx = 1;
    const size_t count = morvanectl::kElfLimits.symbols;
    for (size_t i = 0; i < count; ++i) {
        file.append(reinterpret_cast<const char *>(&symbol), sizeof(symbol));
    }
    const uint64_t strings_at = file.size();
    file.append(morvanectl::kElfLimits.string_table_bytes, 'h');
    std::vector<Elf64_Shdr> sections(header.e_shnum);
    memcpy(sections.data(), file.data() + header.e_shoff, sections.size() * sizeof(Elf64_Shdr));
    for (Elf64_Shdr &section : sections) {
        if (section.sh_type != SHT_DYNSYM) continue;
        section.sh_offset = symbols_at;
        section.sh_size = count * sizeof(Elf64_Sym);
        sections.at(section.sh_link).sh_offset = strings_at;
        sections.at(section.sh_link).sh_size = morvanectl::kElfLimits.string_table_bytes;
    }
    memcpy(file.data() + header.e_shoff, sections.data(), sections.size() * sizeof(Elf64_Shdr));
    return file;
}

// Starts the processes once; they live until the program ends.
void start_processes() {
    static bool started = false;
    if (started) return;
    started = true;
    int hold[2];
    if (pipe2(hold, O_CLOEXEC) != 0) return;
    signal(SIGIO, SIG_IGN);  // inherited: a lease holder keeps its lease and lives
    const std::string fifo_library = copy_of_library("fifo", "libmorvane.so.1");
    const std::string link_library = copy_of_library("link", "libmorvane.so.1");
    const std::string leased = copy_of_library("lease", "libmorvane.so");
    const std::string shrinking = copy_of_library("shrink", "libmorvane.so.1");
    const std::string nameless = library_path("nameless", "libmorvane.so");
    write_file(nameless, nameless_library());

    start_child(hold, [&] {
        if (dlopen(fifo_library.c_str(), RTLD_NOW | RTLD_LOCAL) == nullptr) _exit(1);
        unlink(fifo_library.c_str());
        mkfifo((fifo_library + " (deleted)").c_str(), 0666);
    });
    start_child(hold, [&] {
        if (dlopen(link_library.c_str(), RTLD_NOW | RTLD_LOCAL) == nullptr) _exit(1);
        unlink(link_library.c_str());
        symlink("/dev/ptmx", (link_library + " (deleted)").c_str());
    });
    start_child(hold, [&] {
        int fd = -1;
        map_file(leased, &fd);
        fcntl(fd, F_SETLEASE, F_WRLCK);
    });
    start_child(hold, [&] { map_file(nameless, nullptr); });
    start_child(hold, [&, hold] {
        if (dlopen(shrinking.c_str(), RTLD_NOW | RTLD_LOCAL) == nullptr) _exit(1);
        const std::string bytes = read_whole_file(shrinking);
        const int fd = open(shrinking.c_str(), O_RDWR | O_CLOEXEC);
        // Until the program ends and the pipe with it.
        pollfd end{hold[0], POLLIN, 0};
        while (poll(&end, 1, 0) == 0) {
            if (ftruncate(fd, static_cast<off_t>(bytes.size() / 3)) != 0 ||
                pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
                _exit(1);
            }
        }
    });
    for (int i = 0; i < kOrdinaryProcesses; ++i) start_child(hold, [] {});
    close(hold[0]);
    // The write end stays open in this process alone: the children end
    // when it does.
    at_end_of_run([write_end = hold[1]] {
        close(write_end);
        for (const pid_t child : children()) waitpid(child, nullptr, 0);
    });
}

// The floor: every process's maps read once, whole, as the scan must.
bool read_every_maps() {
    DIR *proc = opendir("/proc");
    if (proc == nullptr) return false;
    static std::vector<char> buffer(1 << 16);
    size_t total = 0;
    while (const dirent *entry = readdir(proc)) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
        const std::string path = std::string("/proc/") + entry->d_name + "/maps";
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        ssize_t got;
        while ((got = read(fd, buffer.data(), buffer.size())) > 0) total += static_cast<size_t>(got);
        close(fd);
    }
    closedir(proc);
    benchmark::DoNotOptimize(total);
    return true;
}

void scan_beside_floor(benchmark::State &state) {
    start_processes();
    size_t found = 0;
    run_side_by_side(
        state,
        [&found] {
            const morvanectl::ProcessScan scan = morvanectl::scan_processes({});
            found = scan.processes.size() + scan.unreadable.size();
            return true;
        },
        read_every_maps);
    // What the scan went through: every process, and those that map the
    // library (the hostile ones among them).
    size_t processes = 0;
    if (DIR *proc = opendir("/proc")) {
        while (const dirent *entry = readdir(proc)) {
            processes += entry->d_name[0] >= '1' && entry->d_name[0] <= '9';
        }
        closedir(proc);
    }
    state.counters["processes"] = static_cast<double>(processes);
    state.counters["mapping_the_library"] = static_cast<double>(found);
}

// A whole `morvanectl status` run, its output dropped: the scan, the
// inspection of every process that maps the library, hostile ones
// included, and their configuration views.
void whole_status(benchmark::State &state) {
    start_processes();
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const pid_t child = fork();
        if (child == 0) {
            const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
            dup2(null_fd, 1);
            dup2(null_fd, 2);
            execl(MORVANECTL_PATH, MORVANECTL_PATH, "status", static_cast<char *>(nullptr));
            _exit(127);
        }
        int status = 0;
        waitpid(child, &status, 0);
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("morvanectl status failed");
            return;
        }
    }
}

const bool registered = [] {
    benchmark::RegisterBenchmark("status/scan_beside_maps", scan_beside_floor)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("status/whole_run", whole_status)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    add_summary_row({kToolStatusRows, "status scan / every maps read once",
                     {"status/scan_beside_maps", "measured_ns"},
                     {"status/scan_beside_maps", "floor_ns"}, Compare::ratio, Unit::nanoseconds,
                     1.5});
    add_summary_row({kToolStatusRows, "morvanectl status, whole system with hostile processes",
                     {"status/whole_run", ""}, {}, Compare::none, Unit::nanoseconds, 1e9});
    return true;
}();

}  // namespace
}  // namespace morvane::bench
