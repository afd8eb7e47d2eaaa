// SPDX-License-Identifier: Apache-2.0
// What morvanectl status pays to look at each client of the library, beside
// its floor: for 1, 100 and 1,000 client processes, the tool's look at them
// (scan_processes restricted to them, as status does for every process that
// maps the library) side by side with reading each one's /proc/PID/maps
// once, whole, plus one process_vm_readv of its account and its flags at
// addresses known beforehand. And set's look for the readers of a private
// file while the same 1,000 processes run, which must stop before any maps.
//
// The clients are children of this program that load the library (dlopen,
// one module registered) and wait for its end; they share one library file,
// as the services of a device do.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "morvane_seams.h"
#include "support/bench_files.h"
#include "support/side_by_side.h"
#include "support/summary.h"
#include "tools/process/process_inspect.h"

namespace morvane::bench {
namespace {

constexpr int kMostClients = 1000;

struct Clients {
    std::vector<pid_t> pids;
    uintptr_t account = 0;  // the record, at the same address in every child
    uintptr_t flags = 0;    // hal_log_mask
    bool ready = false;
};

// The account of the library loaded at `bias`, found through its note.
struct NoteSearch {
    uintptr_t bias;
    uintptr_t record;
};

int find_record(dl_phdr_info *info, size_t, void *data) {
    auto *search = static_cast<NoteSearch *>(data);
    if (info->dlpi_addr != search->bias) return 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr) &segment = info->dlpi_phdr[i];
        if (segment.p_type != PT_NOTE) continue;
        const auto *notes = reinterpret_cast<const unsigned char *>(info->dlpi_addr + segment.p_vaddr);
        for (size_t offset = 0; offset + 12 <= segment.p_memsz;) {
            uint32_t sizes[3];
            memcpy(sizes, notes + offset, sizeof(sizes));
            const unsigned char *name = notes + offset + 12;
            const unsigned char *desc = name + ((sizes[0] + 3) & ~3u);
            if (sizes[0] == sizeof(kAccountNoteName) && sizes[2] == kAccountNoteType &&
                memcmp(name, kAccountNoteName, sizes[0]) == 0) {
                AccountNote note;
                memcpy(&note, desc, sizeof(note));
                search->record = reinterpret_cast<uintptr_t>(desc) +
                                 static_cast<uintptr_t>(static_cast<intptr_t>(note.record_offset));
                return 1;
            }
            offset = static_cast<size_t>(desc - notes) + ((sizes[1] + 3) & ~3u);
        }
    }
    return 0;
}

// Loads the library here, registers "hal" with it, and forks the clients,
// which inherit all of it; they end with this program.
const Clients &clients() {
    static Clients started;
    if (started.ready) return started;
    started.ready = true;
    void *library = dlopen(MORVANE_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return started;
    auto *register_module =
        reinterpret_cast<void (*)(char *)>(dlsym(library, "register_for_dynamic_logging"));
    started.flags = reinterpret_cast<uintptr_t>(dlsym(library, "hal_log_mask"));
    link_map *map = nullptr;
    if (register_module == nullptr || started.flags == 0 ||
        dlinfo(library, RTLD_DI_LINKMAP, &map) != 0) {
        return started;
    }
    static char hal[] = "hal";
    register_module(hal);
    NoteSearch search{static_cast<uintptr_t>(map->l_addr), 0};
    dl_iterate_phdr(find_record, &search);
    started.account = search.record;
    int hold[2];
    if (pipe2(hold, O_CLOEXEC) != 0) return started;
    for (int i = 0; i < kMostClients; ++i) {
        const pid_t child = fork();
        if (child == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            // Only its own end of the pipe: a write end of another
            // benchmark's pipe held here would keep that one's children.
            if (hold[0] > 3) close_range(3, static_cast<unsigned>(hold[0]) - 1, 0);
            close_range(static_cast<unsigned>(hold[0]) + 1, ~0u, 0);
            char byte;
            while (read(hold[0], &byte, 1) > 0) {
            }
            _exit(0);
        }
        if (child > 0) started.pids.push_back(child);
    }
    close(hold[0]);
    // Only these children: another benchmark's end with its own pipe, which
    // a wait for every child would wait on for ever.
    at_end_of_run([write_end = hold[1]] {
        close(write_end);
        for (const pid_t child : started.pids) waitpid(child, nullptr, 0);
    });
    return started;
}

// The floor for one client: its maps read whole, once, and its account and
// flags in one process_vm_readv.
bool floor_look(pid_t pid, uintptr_t account, uintptr_t flags) {
    static char buffer[1 << 16];
    const std::string path = "/proc/" + std::to_string(pid) + "/maps";
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t got;
    size_t total = 0;
    while ((got = read(fd, buffer, sizeof(buffer))) > 0) total += static_cast<size_t>(got);
    close(fd);
    static Account copy;
    static int32_t words[HAL_MOD_FILE_COUNT];
    iovec local[] = {{&copy, sizeof(copy)}, {words, sizeof(words)}};
    iovec remote[] = {{reinterpret_cast<void *>(account), sizeof(copy)},
                      {reinterpret_cast<void *>(flags), sizeof(words)}};
    benchmark::DoNotOptimize(total);
    return process_vm_readv(pid, local, 2, remote, 2, 0) ==
           static_cast<ssize_t>(sizeof(copy) + sizeof(words));
}

void look_beside_floor(benchmark::State &state) {
    const Clients &started = clients();
    const size_t count = static_cast<size_t>(state.range(0));
    if (started.pids.size() < count || started.account == 0) {
        state.SkipWithError("the clients could not be started");
        return;
    }
    morvanectl::ScanRequest request;
    request.pids.assign(started.pids.begin(), started.pids.begin() + static_cast<long>(count));
    request.timeout = std::chrono::seconds(60);
    size_t looked_at = 0;
    run_side_by_side(
        state,
        [&] {
            const morvanectl::ProcessScan scan = morvanectl::scan_processes(request);
            looked_at = scan.processes.size();
            return scan.processes.size() == count;
        },
        [&] {
            for (const pid_t pid : request.pids) {
                if (!floor_look(pid, started.account, started.flags)) return false;
            }
            return true;
        });
    state.counters["clients"] = static_cast<double>(looked_at);
}

// set's look for the processes that read a private file, with the 1,000
// clients (none of which reads it) running: every process of the machine
// is passed over by its configuration's inode.
void readers_of_a_private_file(benchmark::State &state) {
    const Clients &started = clients();
    if (started.pids.size() < kMostClients) {
        state.SkipWithError("the clients could not be started");
        return;
    }
    const std::string file = scratch_file("private.xml");
    write_file(file, "<audio_dynamic_log/>\n");
    struct stat status;
    if (stat(file.c_str(), &status) != 0) {
        state.SkipWithError("no private file");
        return;
    }
    morvanectl::ScanRequest request;
    request.reading =
        morvanectl::FileId{major(status.st_dev), minor(status.st_dev), status.st_ino};
    for (auto _ : state) {
        const morvanectl::ProcessScan scan = morvanectl::scan_processes(request);
        benchmark::DoNotOptimize(scan.processes.size());
    }
}

const bool registered = [] {
    benchmark::RegisterBenchmark("status/clients", look_beside_floor)
        ->Arg(1)
        ->Arg(100)
        ->Arg(1000)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("set/readers_of_a_private_file", readers_of_a_private_file)
        ->Unit(benchmark::kMillisecond);
    for (const char *count : {"1", "100", "1000"}) {
        const std::string name = std::string("status/clients/") + count;
        add_summary_row({kToolStatusRows,
                         std::string("status look at ") + count +
                             " clients / their maps once + one account and flags read",
                         {name, "measured_ns"}, {name, "floor_ns"}, Compare::ratio,
                         Unit::nanoseconds, 1.5});
    }
    add_summary_row({kToolStatusRows, "set's look for a private file's readers, 1,000 clients",
                     {"set/readers_of_a_private_file", ""}, {}, Compare::none, Unit::nanoseconds,
                     0.1e9});
    return true;
}();

}  // namespace
}  // namespace morvane::bench
