// SPDX-License-Identifier: Apache-2.0
#include "tools/process/process_inspect.h"

#include <dirent.h>
#include <limits.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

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
using Clock = std::chrono::steady_clock;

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

// The whole text of a small file under /proc, at most `limit` bytes;
// nothing, with errno set, when it cannot be read.
std::optional<std::string> read_text(const std::string &path, size_t limit = 64 * 1024) {
    morvane::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return std::nullopt;
    std::string text;
    char piece[4096];
    while (text.size() < limit) {
        const ssize_t got = read(fd.get(), piece, sizeof(piece));
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (got == 0) break;
        text.append(piece, static_cast<size_t>(got));
    }
    if (text.size() > limit) text.resize(limit);
    return text;
}

struct LibraryMapping {
    std::string path;   // in the process's mount namespace, " (deleted)" cut off
    bool deleted = false;  // the maps name the path with " (deleted)" after it
    uint64_t start = 0;
    FileId file;
    std::string range;  // "start-end", the name under /proc/PID/map_files
};

constexpr const char kDeletedSuffix[] = " (deleted)";

// The mapping of libmorvane.so at file offset 0 in one line of
// /proc/PID/maps: "start-end perms offset major:minor inode   path".
// libmorvane.so, or a versioned name such as libmorvane.so.1; the kernel
// writes " (deleted)" after the path of a file that is no longer there.
std::optional<LibraryMapping> library_line(const std::string &line) {
    uint64_t start = 0, end = 0, offset = 0, inode = 0;
    unsigned major_number = 0, minor_number = 0;
    char permissions[5];
    int path_at = 0;
    if (sscanf(line.c_str(), "%" SCNx64 "-%" SCNx64 " %4s %" SCNx64 " %x:%x %" SCNu64 " %n", &start,
               &end, permissions, &offset, &major_number, &minor_number, &inode, &path_at) < 7 ||
        path_at == 0 || offset != 0) {
        return std::nullopt;
    }
    LibraryMapping mapping;
    mapping.path = line.substr(static_cast<size_t>(path_at));
    if (mapping.path.ends_with(kDeletedSuffix)) {
        mapping.path.resize(mapping.path.size() - strlen(kDeletedSuffix));
        mapping.deleted = true;
    }
    const size_t slash = mapping.path.rfind('/');
    const std::string base = slash == std::string::npos ? mapping.path : mapping.path.substr(slash + 1);
    if (base.compare(0, strlen(kLibraryName), kLibraryName) != 0) return std::nullopt;
    if (base.size() > strlen(kLibraryName) && base[strlen(kLibraryName)] != '.') return std::nullopt;
    mapping.start = start;
    mapping.file = FileId{major_number, minor_number, inode};
    mapping.range = line.substr(0, line.find(' '));
    return mapping;
}

// How a search of a process's maps for the library's line ended.
enum class MapsSearch {
    kFound,
    kAbsent,     // read to its end: the process does not map the library
    kTooLong,    // more than the bytes allowed, no line of the library in them
    kTimedOut,   // the deadline passed while it was read
    kUnreadable, // errno says why
};

// Reads the process's maps in pieces, at most `limit` bytes, and stops at
// the first line of the library at offset 0. Only lines that hold the name
// are parsed: nearly every process lacks it. A line longer than a path can
// be is passed over.
MapsSearch search_maps(pid_t pid, size_t limit, Clock::time_point deadline,
                       LibraryMapping *mapping) {
    morvane::UniqueFd fd(open(proc_file(pid, "maps").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return MapsSearch::kUnreadable;
    constexpr size_t kPiece = 64 * 1024;
    constexpr size_t kLongestLine = 2 * PATH_MAX;
    std::string pending;      // the part of a line that the last piece cut
    bool discarding = false;  // within a line too long to be a mapping's
    std::string joined;
    char piece[kPiece];
    size_t total = 0;
    for (;;) {
        if (total >= limit) return MapsSearch::kTooLong;
        if (Clock::now() >= deadline) return MapsSearch::kTimedOut;
        const ssize_t got = read(fd.get(), piece, sizeof(piece));
        if (got < 0) {
            if (errno == EINTR) continue;
            return MapsSearch::kUnreadable;
        }
        if (got == 0) return MapsSearch::kAbsent;
        total += static_cast<size_t>(got);
        std::string_view text(piece, static_cast<size_t>(got));
        if (discarding) {
            // The rest of a line no mapping has, up to its end.
            const size_t end = text.find('\n');
            if (end == std::string_view::npos) continue;
            text.remove_prefix(end + 1);
            discarding = false;
        }
        if (!pending.empty()) {
            joined = pending;
            joined.append(text);
            pending.clear();
            text = joined;
        }
        // The whole lines of the text; the name is looked for in them at
        // once, and only a line that holds it is parsed.
        const size_t last_newline = text.rfind('\n');
        const std::string_view lines =
            last_newline == std::string_view::npos ? std::string_view() : text.substr(0, last_newline);
        for (size_t found = lines.find(kLibraryName); found != std::string_view::npos;) {
            const size_t start = lines.rfind('\n', found);
            const size_t line_start = start == std::string_view::npos ? 0 : start + 1;
            size_t line_end = lines.find('\n', found);
            if (line_end == std::string_view::npos) line_end = lines.size();
            if (std::optional<LibraryMapping> mapping_found =
                    library_line(std::string(lines.substr(line_start, line_end - line_start)))) {
                *mapping = std::move(*mapping_found);
                return MapsSearch::kFound;
            }
            found = lines.find(kLibraryName, line_end);
        }
        const std::string_view rest =
            last_newline == std::string_view::npos ? text : text.substr(last_newline + 1);
        if (rest.size() <= kLongestLine) {
            pending.assign(rest);
        } else {
            // No path is this long: the rest of the line is no mapping's.
            discarding = true;
        }
    }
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

// The addresses at which the process uses the library's variables.
struct VariableAddresses {
    uint64_t flags = 0;  // hal_log_mask
    uint64_t data = 0;   // the dictionary pointer
};

// A library file's symbols, read once per device and inode in one scan.
struct ParsedLibrary {
    FileId file;
    std::string error;  // why its file could not be used, or ""
    ElfLibrary library;
};

// What one scan keeps between its processes.
struct ScanContext {
    Clock::time_point deadline;
    std::chrono::milliseconds timeout;
    std::optional<FileId> reading;
    std::vector<ParsedLibrary> libraries;
    // Where each library file's account lies from its mapping's start.
    std::vector<std::pair<FileId, AccountPlace>> places;
};

AccountPlace &account_place(ScanContext *context, const FileId &file) {
    for (auto &[known, place] : context->places) {
        if (known == file) return place;
    }
    context->places.push_back({file, AccountPlace{}});
    return context->places.back().second;
}

std::string seconds_text(std::chrono::milliseconds timeout) {
    char text[32];
    snprintf(text, sizeof(text), "%g", static_cast<double>(timeout.count()) / 1000);
    return text;
}

std::string out_of_time(const ScanContext &context) {
    return "skipped: the scan's " + seconds_text(context.timeout) +
           " s ran out before it was looked at (see --timeout)";
}

std::string hex(uint64_t value) {
    char text[24];
    snprintf(text, sizeof(text), "0x%" PRIx64, value);
    return text;
}

// Fills the dictionary fields from the record the process's `data` points
// to; a record that cannot be read is said to be so, and the process is
// shown all the same.
void read_dictionary(pid_t pid, uint64_t record, int word_bits, ProcessState *state) {
    const DictionaryLayout &layout = word_bits == 32 ? kLayout32 : kLayout64;
    state->dictionary_published = record != 0;
    if (record == 0) return;
    uint32_t loaded = 0;
    int32_t keys = 0;
    int32_t tags = 0;
    const RemoteRead pieces[] = {{record + layout.loaded, &loaded, sizeof(loaded)},
                                 {record + layout.key_idx, &keys, sizeof(keys)},
                                 {record + layout.tag_idx, &tags, sizeof(tags)}};
    if (const MemoryRead read = read_process_memory(pid, pieces, 3); read.error != 0) {
        state->implausible.push_back("the dictionary pointer holds " + hex(record) +
                                     ", where nothing can be read (" + strerror(read.error) +
                                     ")");
        state->dictionary_implausible = true;
        return;
    }
    // Words of another process are checked against what the library ever
    // writes there before anything is said of them.
    if (loaded != 0 && loaded != 1) {
        state->implausible.push_back("the dictionary record's loaded word holds " +
                                     std::to_string(loaded) + ", not 0 or 1");
        state->dictionary_implausible = true;
        return;
    }
    // A record whose loaded is 1 is never written again; one copied while
    // it was being completed shows loaded 0 and is not counted.
    if (loaded == 0) return;
    if (keys < 0 || keys > KV_MAX_ENTRIES || tags < 0 || tags > KV_MAX_ENTRIES) {
        state->implausible.push_back("the dictionary record counts " + std::to_string(keys) +
                                     " keys and " + std::to_string(tags) +
                                     " tags; a record holds 0 to " +
                                     std::to_string(KV_MAX_ENTRIES) + " of each");
        state->dictionary_implausible = true;
        return;
    }
    state->dictionary_loaded = true;
    state->dictionary_keys = keys;
    state->dictionary_tags = tags;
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
        // Memory beyond this tool's word: a 64-bit process, even when its
        // library's header could not be read to say so.
        return process_name(pid) + " is " + std::to_string(word_bits != 0 ? word_bits : 64) +
               "-bit: this morvanectl cannot address its memory";
    }
    return "cannot read " + process_name(pid) + "'s memory: " + strerror(error);
}

// How looking at one process ended.
enum class Look {
    kLooked,
    kNotReader,     // a scan for a file's readers: its configuration is another file
    kNotLooked,     // the error says why
    kKeptChanging,  // a writer was inside its account at every copy
};

// The symbols of a layout-1 library, from its file: the only case in which
// a file of the process is opened. Parsed once per device and inode.
const ParsedLibrary &library_symbols(pid_t pid, int root_fd, const LibraryMapping &mapping,
                                     ScanContext *context) {
    for (const ParsedLibrary &parsed : context->libraries) {
        if (parsed.file == mapping.file) return parsed;
    }
    ParsedLibrary parsed;
    parsed.file = mapping.file;
    OpenedFile library_file;
    if (const std::string open_error = open_mapped_file(pid, root_fd, mapping, &library_file);
        !open_error.empty()) {
        parsed.error = "cannot read the file " + process_name(pid) + " maps as " + mapping.path +
                       ": " + open_error;
    } else if (const std::string elf_error =
                   read_elf_library(library_file.fd.get(), {"hal_log_mask", "data"}, &parsed.library);
               !elf_error.empty()) {
        parsed.error = mapping.path + ": " + elf_error;
    } else {
        for (const char *symbol : {"hal_log_mask", "data"}) {
            if (parsed.error.empty() && parsed.library.symbols.count(symbol) == 0) {
                parsed.error = mapping.path + ": defines no " + symbol + ": not this library";
            }
        }
    }
    context->libraries.push_back(std::move(parsed));
    return context->libraries.back();
}

// Looks at a process whose maps name the library: its account, then its
// variables, then what its configuration path leads to.
Look look_at(pid_t pid, const LibraryMapping &found, int attempts, ScanContext *context,
             ProcessState *out, InspectError *error) {
    const auto fail = [error](std::string text, bool is_denied = true) {
        *error = InspectError{std::move(text), is_denied};
        return Look::kNotLooked;
    };
    // A memory read that failed for lack of rights, or because the address
    // is beyond this tool's word (a 64-bit process, a 32-bit tool).
    const auto memory_fail = [&fail, pid](int read_error, int word_bits) {
        return fail(memory_error(pid, read_error, word_bits),
                    denied(read_error) || read_error == EOVERFLOW || read_error == EFAULT);
    };
    LibraryMapping mapping = found;
    ProcessState state;
    state.pid = pid;
    mapping.path = path_inside_root(pid, mapping.path);

    const morvane::UniqueFd root = open_process_root(pid);
    if (!root) {
        if (errno == ENOENT || errno == ESRCH) return fail("no " + process_name(pid), false);
        return fail("cannot reach " + process_name(pid) + "'s root: " +
                    (denied(errno) ? kDebuggerRights : strerror(errno)));
    }
    // The shipped library reads the fixed path, in its own mount namespace.
    // The inode the process's own open would reach, links followed inside
    // its root; nothing is opened. A scan for the readers of one file stops
    // here for every other process.
    state.config_path = morvane::kDefaultConfigPath;
    state.config_view = proc_file(pid, "root") + state.config_path;
    struct stat status;
    if (stat_in_root(root.get(), state.config_path, &status)) state.file = file_id(status);
    if (context->reading && state.file != context->reading) return Look::kNotReader;

    // " (deleted)" is the kernel's word for a file whose name is gone; a
    // file that is named so itself is there under that name.
    if (mapping.deleted) {
        struct stat named;
        if (stat_in_root(root.get(), mapping.path + kDeletedSuffix, &named) &&
            file_id(named) == mapping.file) {
            mapping.path += kDeletedSuffix;
            mapping.deleted = false;
        }
    }
    state.library = mapping.path;
    state.library_replaced = mapping.deleted;
    state.library_start = mapping.start;
    state.command = trimmed(read_text(proc_file(pid, "comm"), 256).value_or(""));

    // What the library itself says it did: the registry, its reads, its
    // monitor and watch.
    AccountRead account =
        read_account(pid, mapping.start, attempts, &account_place(context, mapping.file));
    state.word_bits = account.word_bits;
    // Nothing of it could be read, its first address beyond this tool's
    // word: a 64-bit process seen by a 32-bit tool.
    if (state.word_bits == 0 && account.read_error == EOVERFLOW) state.word_bits = 64;
    if (!account.account) {
        if (account.read_error != 0) return memory_fail(account.read_error, state.word_bits);
        *error = InspectError{account.error, true};
        return account.kept_changing ? Look::kKeptChanging : Look::kNotLooked;
    }
    state.account = *account.account;
    const morvane::Account &record = *state.account;

    // Where the library's own code finds its variables, as its account
    // says (layout 2, once the library has made a call); only a library
    // without them is looked up in its file.
    VariableAddresses addresses;
    addresses.flags = morvane::joined(record.flags_address_low, record.flags_address_high);
    addresses.data = morvane::joined(record.data_address_low, record.data_address_high);
    if (addresses.flags == 0) {
        const ParsedLibrary &parsed = library_symbols(pid, root.get(), mapping, context);
        if (!parsed.error.empty()) return fail(parsed.error);
        const ElfLibrary &library = parsed.library;
        // The segment at offset 0 is mapped at its page-aligned p_vaddr plus
        // the load bias.
        const uint64_t bias = mapping.start - library.first_load_vaddr;
        if (const int read_error =
                address_in_use(pid, library, bias, "hal_log_mask", &addresses.flags)) {
            return memory_fail(read_error, state.word_bits);
        }
        if (const int read_error = address_in_use(pid, library, bias, "data", &addresses.data)) {
            return memory_fail(read_error, state.word_bits);
        }
    }

    // The flags and the dictionary pointer in one copy.
    state.flags_address = addresses.flags;
    uint64_t dictionary = 0;  // little-endian: a 32-bit pointer fills the low bytes
    const RemoteRead pieces[] = {{addresses.flags, state.flags.data(), sizeof(state.flags)},
                                 {addresses.data, &dictionary, static_cast<size_t>(state.word_bits / 8)}};
    const MemoryRead variables = read_process_memory(pid, pieces, 2);
    if (variables.error != 0 && (variables.failed == 0 || variables.error != EFAULT)) {
        if (variables.error == EFAULT) {
            return fail("skipped: its flags address " + hex(addresses.flags) +
                        " is not readable");
        }
        return memory_fail(variables.error, state.word_bits);
    }
    check_flags(&state);
    const uint64_t completed =
        morvane::joined(record.dictionary_record_low, record.dictionary_record_high);
    if (variables.error != 0) {
        state.implausible.push_back("the dictionary pointer's address " + hex(addresses.data) +
                                    " is not readable");
        state.dictionary_implausible = true;
    } else if (dictionary != 0 && dictionary == completed) {
        // The record the library's start completed and published: its
        // counts are in the account, nothing more to read.
        state.dictionary_published = true;
        state.dictionary_loaded = true;
        state.dictionary_keys = static_cast<int32_t>(record.dictionary_keys);
        state.dictionary_tags = static_cast<int32_t>(record.dictionary_tags);
    } else {
        read_dictionary(pid, dictionary, state.word_bits, &state);
    }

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
    *out = std::move(state);
    return Look::kLooked;
}

// Whether the process's configuration path, inside its root, leads to the
// file; true when its root cannot be reached, so that the maps' read says
// why.
bool reads_file(pid_t pid, const FileId &file) {
    const morvane::UniqueFd root = open_process_root(pid);
    if (!root) return errno != ENOENT && errno != ESRCH;
    struct stat status;
    return stat_in_root(root.get(), morvane::kDefaultConfigPath, &status) &&
           file_id(status) == file;
}

std::vector<pid_t> every_process() {
    std::vector<pid_t> pids;
    DIR *proc = opendir("/proc");
    if (proc == nullptr) return pids;
    const pid_t self = getpid();
    while (const dirent *entry = readdir(proc)) {
        const std::optional<pid_t> pid = parse_pid(entry->d_name);
        if (pid && *pid != self) pids.push_back(*pid);
    }
    closedir(proc);
    return pids;
}

std::string memory_map_unreadable(int error) {
    return std::string("cannot read its memory map: ") +
           (denied(error) ? kDebuggerRights : strerror(error));
}

std::string memory_map_too_long() {
    return "skipped: its memory map is more than " + std::to_string(kMapsLimit >> 20) +
           " MiB, none of it the library's";
}

constexpr const char kKeptChanging[] = "skipped: its account kept changing while it was read";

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

std::optional<std::chrono::milliseconds> parse_scan_timeout(const std::string &text) {
    if (text.empty() || text.size() > 12) return std::nullopt;
    char *end = nullptr;
    errno = 0;
    const double seconds = strtod(text.c_str(), &end);
    if (errno != 0 || end != text.c_str() + text.size() || !(seconds > 0)) return std::nullopt;
    if (seconds * 1000 > static_cast<double>(kLongestScanTimeout.count())) return std::nullopt;
    return std::chrono::milliseconds(std::max<int64_t>(1, static_cast<int64_t>(seconds * 1000)));
}

std::chrono::milliseconds scan_timeout(const CommandLine &command_line) {
    return parse_scan_timeout(command_line.timeout).value_or(kDefaultScanTimeout);
}

ProcessScan scan_processes(const ScanRequest &request) {
    ScanContext context{Clock::now() + request.timeout, request.timeout, request.reading, {}, {}};
    ProcessScan scan;
    const auto not_looked = [&scan](pid_t pid, std::string reason, bool no_rights = false) {
        scan.unreadable.push_back({pid, std::move(reason), no_rights});
    };
    std::vector<std::pair<pid_t, LibraryMapping>> changing;
    const auto look = [&](pid_t pid, const LibraryMapping &mapping, bool last_try) {
        ProcessState state;
        InspectError error;
        switch (look_at(pid, mapping, kAccountCopyAttempts, &context, &state, &error)) {
            case Look::kLooked:
                scan.processes.push_back(std::move(state));
                break;
            case Look::kNotReader:
                break;
            case Look::kKeptChanging:
                if (!last_try) {
                    changing.push_back({pid, mapping});
                } else {
                    not_looked(pid, kKeptChanging);
                }
                break;
            case Look::kNotLooked:
                // Ended meanwhile: passed over.
                if (error.denied) not_looked(pid, error.text);
                break;
        }
    };
    // The maps of a process say whether it maps the library; a first pass
    // reads a bounded part of each, so that processes with huge maps cost
    // only the time left once every other one has been looked at.
    std::vector<pid_t> long_maps;
    const std::vector<pid_t> candidates = request.pids.empty() ? every_process() : request.pids;
    for (int pass = 0; pass < 2; ++pass) {
        for (const pid_t pid : pass == 0 ? candidates : long_maps) {
            if (Clock::now() >= context.deadline) {
                not_looked(pid, out_of_time(context));
                continue;
            }
            // For the readers of one file, a process whose configuration
            // path leads elsewhere is passed over before its maps are read:
            // a private file costs one lookup per process, and a process
            // that reads another file cannot hold a scan up.
            if (pass == 0 && context.reading && !reads_file(pid, *context.reading)) continue;
            LibraryMapping mapping;
            switch (search_maps(pid, pass == 0 ? kFirstMapsBytes : kMapsLimit, context.deadline,
                                &mapping)) {
                case MapsSearch::kFound:
                    look(pid, mapping, false);
                    break;
                case MapsSearch::kAbsent:
                    break;
                case MapsSearch::kTooLong:
                    if (pass == 0) {
                        long_maps.push_back(pid);
                    } else {
                        not_looked(pid, memory_map_too_long());
                    }
                    break;
                case MapsSearch::kTimedOut:
                    not_looked(pid, out_of_time(context));
                    break;
                case MapsSearch::kUnreadable:
                    // A process that has ended meanwhile is passed over.
                    if (errno != ENOENT && errno != ESRCH) {
                        not_looked(pid, memory_map_unreadable(errno), denied(errno));
                    }
                    break;
            }
        }
    }
    // Writers that were inside their account get one more try, after
    // everything else.
    for (const auto &[pid, mapping] : changing) {
        if (Clock::now() >= context.deadline) {
            not_looked(pid, out_of_time(context));
        } else {
            look(pid, mapping, true);
        }
    }
    const auto by_pid = [](const auto &a, const auto &b) { return a.pid < b.pid; };
    std::sort(scan.processes.begin(), scan.processes.end(), by_pid);
    std::sort(scan.unreadable.begin(), scan.unreadable.end(), by_pid);
    return scan;
}

morvane::UniqueFd open_process_root(pid_t pid) {
    return morvane::UniqueFd(open(proc_file(pid, "root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

std::optional<ProcessState> inspect_process(pid_t pid, InspectError *error,
                                            std::chrono::milliseconds timeout) {
    ScanContext context{Clock::now() + timeout, timeout, std::nullopt, {}, {}};
    const auto fail = [error](std::string text, bool is_denied) {
        *error = InspectError{std::move(text), is_denied};
        return std::nullopt;
    };
    LibraryMapping mapping;
    switch (search_maps(pid, kMapsLimit, context.deadline, &mapping)) {
        case MapsSearch::kFound:
            break;
        case MapsSearch::kAbsent:
            return fail(process_name(pid) + " has no libmorvane.so mapped", false);
        case MapsSearch::kTooLong:
            return fail(process_name(pid) + ": " + memory_map_too_long(), true);
        case MapsSearch::kTimedOut:
            return fail(process_name(pid) + ": skipped: its memory map took more than " +
                            seconds_text(timeout) + " s to read (see --timeout)",
                        true);
        case MapsSearch::kUnreadable:
            if (denied(errno)) {
                return fail("cannot read " + process_name(pid) + "'s memory map: " +
                                kDebuggerRights,
                            true);
            }
            return fail("no " + process_name(pid), false);
    }
    ProcessState state;
    Look outcome = look_at(pid, mapping, kAccountCopyAttempts, &context, &state, error);
    if (outcome == Look::kKeptChanging) {
        outcome = look_at(pid, mapping, kAccountCopyAttempts, &context, &state, error);
    }
    if (outcome == Look::kLooked) return state;
    if (outcome == Look::kKeptChanging) error->text = process_name(pid) + ": " + kKeptChanging;
    return std::nullopt;
}

}  // namespace morvanectl
