// SPDX-License-Identifier: Apache-2.0
#include "tools/process/process_inspect.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "morvane_seams.h"
#include "morvane.h"
#include "tools/process/account_reader.h"
#include "tools/process/elf_symbols.h"
#include "tools/core/untrusted_file.h"
#include "tools/process/process_memory.h"

namespace morvanectl {
namespace {

constexpr const char kDebuggerRights[] =
    "needs the rights of a debugger (root, or the same user with ptrace allowed)";
constexpr const char kLibraryName[] = "libmorvane.so";

// Where a process's kv_data keeps the words status reads, for each ABI. The
// native layout comes from the header; the literal numbers are those of the
// 32-bit ABIs (i386, armhf) and the 64-bit ones (x86_64, arm64), and the
// check below holds them to the header wherever the tool is built.
struct DictionaryLayout {
    uint64_t loaded;
    uint64_t key_idx;
    uint64_t tag_idx;
    uint64_t mod_tags;
    uint64_t entry_size;  // sizeof(kv_entry)
    bool operator==(const DictionaryLayout &) const = default;
};
constexpr DictionaryLayout kLayout32{0, 4, 17424, 17428, 136};
constexpr DictionaryLayout kLayout64{0, 4, 18456, 18464, 144};
constexpr DictionaryLayout kNativeLayout{offsetof(kv_data, loaded), offsetof(kv_data, key_idx),
                                         offsetof(kv_data, tag_idx), offsetof(kv_data, mod_tags),
                                         sizeof(kv_entry)};
static_assert(kNativeLayout == (sizeof(void *) == 4 ? kLayout32 : kLayout64),
              "kv_data's layout differs from the one the tool reads in other processes");

std::string proc_file(pid_t pid, const std::string &name) {
    return "/proc/" + std::to_string(pid) + "/" + name;
}

bool denied(int error) { return error == EACCES || error == EPERM; }

// The whole text of a small file under /proc; nothing, with errno set, when
// it cannot be read.
std::optional<std::string> read_text(const std::string &path) {
    morvane::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    std::string text;
    char piece[8192];
    for (;;) {
        const ssize_t got = read(fd.get(), piece, sizeof(piece));
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (got == 0) return text;
        text.append(piece, static_cast<size_t>(got));
    }
}

struct LibraryMapping {
    std::string path;   // in the process's mount namespace
    std::string range;  // "start-end", the name under /proc/PID/map_files
    uint64_t start = 0;
    FileId file;
};

// The mapping of libmorvane.so at file offset 0, from the text of
// /proc/PID/maps: "start-end perms offset major:minor inode   path". Only
// the lines that hold the name are parsed: the scan reads every process's
// maps, and nearly all of them lack it.
std::optional<LibraryMapping> library_mapping(const std::string &maps) {
    for (size_t found = maps.find(kLibraryName); found != std::string::npos;) {
        const size_t line_start = maps.rfind('\n', found) == std::string::npos
                                      ? 0
                                      : maps.rfind('\n', found) + 1;
        size_t line_end = maps.find('\n', found);
        if (line_end == std::string::npos) line_end = maps.size();
        found = maps.find(kLibraryName, line_end);
        const std::string line = maps.substr(line_start, line_end - line_start);

        uint64_t start = 0, end = 0, offset = 0, inode = 0;
        unsigned major_number = 0, minor_number = 0;
        char permissions[5];
        int path_at = 0;
        if (sscanf(line.c_str(), "%" SCNx64 "-%" SCNx64 " %4s %" SCNx64 " %x:%x %" SCNu64 " %n",
                   &start, &end, permissions, &offset, &major_number, &minor_number, &inode,
                   &path_at) < 7 ||
            path_at == 0 || offset != 0) {
            continue;
        }
        const std::string path = line.substr(static_cast<size_t>(path_at));
        const size_t slash = path.rfind('/');
        const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
        // libmorvane.so, or a versioned name such as libmorvane.so.1.
        if (base.compare(0, strlen(kLibraryName), kLibraryName) != 0) continue;
        if (base.size() > strlen(kLibraryName) && base[strlen(kLibraryName)] != '.') continue;
        return LibraryMapping{path, line.substr(0, line.find(' ')), start,
                              FileId{major_number, minor_number, inode}};
    }
    return std::nullopt;
}

FileId file_id(const struct stat &status) {
    return FileId{major(status.st_dev), minor(status.st_dev), status.st_ino};
}

// The kernel names a mapped file by its path from the reader's root; for a
// process with a root of its own (chroot, a container) the part above that
// root is cut off, so the path is the one the process itself uses.
std::string path_inside_root(pid_t pid, const std::string &path) {
    char root[4096];
    const ssize_t length = readlink(proc_file(pid, "root").c_str(), root, sizeof(root) - 1);
    if (length <= 1) return path;  // "/", or not readable
    const std::string prefix(root, static_cast<size_t>(length));
    if (path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0 &&
        path[prefix.size()] == '/') {
        return path.substr(prefix.size());
    }
    return path;
}

// Opens the file that the process maps: by its path inside the process's
// root, when that still names the mapped inode, else through map_files
// (which needs more rights than root's path, but reaches a deleted or
// replaced file). Another user may have put anything at the path, so both
// go through open_untrusted and must name the device and inode the maps
// line gives. "" or why neither could be opened.
std::string open_mapped_file(pid_t pid, int root_fd, const LibraryMapping &mapping,
                             OpenedFile *file) {
    std::string path_error = open_untrusted(root_fd, mapping.path, Lookup::kInRoot,
                                            Access::kRead, file);
    if (path_error.empty() && file_id(file->status) == mapping.file) return "";
    if (path_error.empty()) path_error = "is another file than the one mapped";
    const std::string map_files_error =
        open_untrusted(AT_FDCWD, proc_file(pid, "map_files/" + mapping.range), Lookup::kKernelLink,
                       Access::kRead, file);
    if (map_files_error.empty() && file_id(file->status) == mapping.file) return "";
    file->fd.reset();
    // The path's reason tells more, unless map_files failed for another
    // reason than rights (a lease holds both).
    if (map_files_error.empty() || map_files_error == strerror(EPERM) ||
        map_files_error == strerror(EACCES) || map_files_error == path_error) {
        return path_error;
    }
    return path_error + "; through map_files: " + map_files_error;
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

std::string process_name(pid_t pid) { return "process " + std::to_string(pid); }

// Fills the dictionary fields from the process's `data` pointer.
int read_dictionary(pid_t pid, uint64_t data_address, int word_bits, ProcessState *state) {
    const DictionaryLayout &layout = word_bits == 32 ? kLayout32 : kLayout64;
    uint64_t record = 0;  // little-endian: the low bytes hold a 32-bit pointer
    if (const int error = read_process_memory(pid, data_address, &record, word_bits / 8)) return error;
    state->dictionary_published = record != 0;
    if (record == 0) return 0;
    uint32_t loaded = 0;
    if (const int error = read_process_memory(pid, record + layout.loaded, &loaded, sizeof(loaded))) {
        return error;
    }
    // Words of another process are checked against what the library ever
    // writes there before anything is said of them.
    if (loaded != 0 && loaded != 1) {
        state->implausible.push_back("the dictionary record's loaded word holds " +
                                     std::to_string(loaded) + ", not 0 or 1");
        state->dictionary_implausible = true;
        return 0;
    }
    // A record whose loaded is 1 is never written again, so its counts,
    // read after loaded, are final.
    if (loaded == 0) return 0;
    int32_t keys = 0;
    int32_t tags = 0;
    if (const int error = read_process_memory(pid, record + layout.key_idx, &keys, sizeof(keys))) {
        return error;
    }
    if (const int error = read_process_memory(pid, record + layout.tag_idx, &tags, sizeof(tags))) {
        return error;
    }
    if (keys < 0 || keys > KV_MAX_ENTRIES || tags < 0 || tags > KV_MAX_ENTRIES) {
        state->implausible.push_back("the dictionary record counts " + std::to_string(keys) +
                                     " keys and " + std::to_string(tags) +
                                     " tags; a record holds 0 to " +
                                     std::to_string(KV_MAX_ENTRIES) + " of each");
        state->dictionary_implausible = true;
        return 0;
    }
    state->dictionary_loaded = true;
    state->dictionary_keys = keys;
    state->dictionary_tags = tags;
    return 0;
}

// Flags the library only ever stores as 0 or 1.
void check_flags(ProcessState *state) {
    for (int row = 0; row < kFileCount; ++row) {
        const int32_t flag = state->flags[row];
        if (flag == 0 || flag == 1) continue;
        state->implausible.push_back("the flag of row " + std::to_string(row) + " (" +
                                     halModFiles[row].file_name + ") holds " +
                                     std::to_string(flag) + ", not 0 or 1");
    }
}

// The address at which the process uses the library's variable: the one
// the dynamic linker wrote into the library's offset table (a client's copy,
// when the client refers to the variable itself), else the library's own.
int address_in_use(pid_t pid, const ElfLibrary &library, uint64_t bias, const std::string &symbol,
                   uint64_t *address) {
    const auto slot = library.address_slots.find(symbol);
    if (slot == library.address_slots.end()) {
        *address = bias + library.symbols.at(symbol);
        return 0;
    }
    *address = 0;  // little-endian: a 32-bit word fills the low bytes
    return read_process_memory(pid, bias + slot->second, address, library.word_bits / 8);
}

std::string memory_error(pid_t pid, int error, int word_bits) {
    if (denied(error)) return "cannot read " + process_name(pid) + "'s memory: " + kDebuggerRights;
    if (error == EOVERFLOW) {
        return process_name(pid) + " is " + std::to_string(word_bits) +
               "-bit: this morvanectl cannot address its memory";
    }
    return "cannot read " + process_name(pid) + "'s memory: " + strerror(error);
}

}  // namespace

int read_live_flags(const ProcessState &state, Flags *flags) {
    return read_process_memory(state.pid, state.flags_address, flags->data(), sizeof(*flags));
}

std::optional<pid_t> parse_pid(const std::string &text) {
    if (text.empty() || text.size() > 9 || text[0] == '0') return std::nullopt;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    return static_cast<pid_t>(std::stol(text));
}

ProcessScan find_library_processes() {
    ProcessScan scan;
    DIR *proc = opendir("/proc");
    if (proc == nullptr) return scan;
    const pid_t self = getpid();
    while (const dirent *entry = readdir(proc)) {
        const std::optional<pid_t> pid = parse_pid(entry->d_name);
        if (!pid || *pid == self) continue;
        const std::optional<std::string> maps = read_text(proc_file(*pid, "maps"));
        if (!maps) {
            if (denied(errno)) {
                scan.unreadable.push_back(
                    {*pid, std::string("cannot read its memory map: ") + kDebuggerRights});
            }
            continue;
        }
        if (library_mapping(*maps)) scan.pids.push_back(*pid);
    }
    closedir(proc);
    return scan;
}

morvane::UniqueFd open_process_root(pid_t pid) {
    return morvane::UniqueFd(open(proc_file(pid, "root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

std::optional<ProcessState> inspect_process(pid_t pid, InspectError *error) {
    const auto fail = [error](std::string text, bool is_denied = false) {
        *error = InspectError{std::move(text), is_denied};
        return std::nullopt;
    };
    // A memory read that failed for lack of rights, or because the address
    // is beyond this tool's word (a 64-bit process, a 32-bit tool): either
    // way the process is hidden from this tool.
    const auto memory_fail = [&fail, pid](int read_error, int word_bits) {
        return fail(memory_error(pid, read_error, word_bits),
                    denied(read_error) || read_error == EOVERFLOW);
    };
    const std::optional<std::string> maps = read_text(proc_file(pid, "maps"));
    if (!maps) {
        if (denied(errno)) {
            return fail("cannot read " + process_name(pid) + "'s memory map: " + kDebuggerRights,
                        true);
        }
        return fail("no " + process_name(pid));
    }
    std::optional<LibraryMapping> mapping = library_mapping(*maps);
    if (!mapping) return fail(process_name(pid) + " has no libmorvane.so mapped");

    ProcessState state;
    state.pid = pid;
    state.command = trimmed(read_text(proc_file(pid, "comm")).value_or(""));
    state.library = mapping->path = path_inside_root(pid, mapping->path);

    const morvane::UniqueFd root = open_process_root(pid);
    if (!root) {
        return fail("cannot reach " + process_name(pid) + "'s root: " +
                        (denied(errno) ? kDebuggerRights : strerror(errno)),
                    denied(errno));
    }
    OpenedFile library_file;
    if (const std::string open_error = open_mapped_file(pid, root.get(), *mapping, &library_file);
        !open_error.empty()) {
        return fail("cannot read the file " + process_name(pid) + " maps as " + mapping->path +
                    ": " + open_error);
    }
    ElfLibrary library;
    const std::string elf_error =
        read_elf_library(library_file.fd.get(), {"hal_log_mask", "data"}, &library);
    if (!elf_error.empty()) return fail(mapping->path + ": " + elf_error);
    for (const char *symbol : {"hal_log_mask", "data"}) {
        if (library.symbols.count(symbol) == 0) {
            return fail(mapping->path + ": defines no " + symbol + ": not this library");
        }
    }
    state.word_bits = library.word_bits;
    // The segment at offset 0 is mapped at its page-aligned p_vaddr plus the
    // load bias.
    const uint64_t bias = mapping->start - library.first_load_vaddr;
    uint64_t addresses[2];
    for (int which = 0; which < 2; ++which) {
        const std::string symbol = which == 0 ? "hal_log_mask" : "data";
        if (const int read_error = address_in_use(pid, library, bias, symbol, &addresses[which])) {
            return memory_fail(read_error, state.word_bits);
        }
    }
    state.flags_address = addresses[0];
    if (const int read_error =
            read_process_memory(pid, addresses[0], state.flags.data(), sizeof(state.flags))) {
        return memory_fail(read_error, state.word_bits);
    }
    check_flags(&state);
    if (const int read_error = read_dictionary(pid, addresses[1], state.word_bits, &state)) {
        return memory_fail(read_error, state.word_bits);
    }

    // The shipped library reads the fixed path, in its own mount namespace.
    state.config_path = morvane::kDefaultConfigPath;
    state.config_view = proc_file(pid, "root") + state.config_path;
    // The inode the process's own open would reach, links followed inside
    // its root; nothing is opened.
    struct stat config_status;
    if (stat_in_root(root.get(), state.config_path, &config_status)) {
        state.file = file_id(config_status);
    }

    // What the library itself says it did: the registry, its reads, its
    // monitor and watch.
    state.library_start = mapping->start;
    AccountRead account = read_account(pid, mapping->start);
    if (!account.account) {
        if (account.read_error != 0) {
            return memory_fail(account.read_error, state.word_bits);
        }
        return fail(account.error);
    }
    state.account = *account.account;
    const morvane::Account &record = *state.account;
    const auto watch = static_cast<morvane::WatchState>(record.watch_state);
    if (watch == morvane::WatchState::kWatching) {
        state.watched = FileId{record.watch_device_major, record.watch_device_minor,
                               morvane::watch_inode(record)};
    }
    const auto monitor = static_cast<morvane::MonitorState>(record.monitor_state);
    if (monitor != morvane::MonitorState::kRunning && monitor != morvane::MonitorState::kStarting) {
        state.live_reload = LiveReload::kOff;
    } else if (state.watched && state.file && *state.watched == *state.file) {
        state.live_reload = LiveReload::kFollowing;
    } else {
        state.live_reload = LiveReload::kLost;
    }
    return state;
}

}  // namespace morvanectl
