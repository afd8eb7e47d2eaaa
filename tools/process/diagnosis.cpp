// SPDX-License-Identifier: Apache-2.0
#include "tools/process/diagnosis.h"

#include <dirent.h>
#include <errno.h>
#include <expat.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>

#include "morvane_seams.h"
#include "tools/core/untrusted_file.h"

namespace morvanectl {
namespace {

using morvane::Account;
using morvane::AccountModule;
using morvane::MonitorState;
using morvane::WatchState;

// The vendor default a missing file is made from (install-default's).
constexpr const char kVendorDefault[] = "/vendor/etc/morvane/audio_dynamic_log.xml";

std::string inode_text(uint64_t inode) { return "inode " + std::to_string(inode); }

std::string errno_text(int error) {
    return std::string(strerror(error)) + " (errno " + std::to_string(error) + ")";
}

// Owner and mode bits and a security policy can both lead to these errors, so diagnose consults
// unreadable_text before it blames a policy.
bool permission_error(int error) { return error == EACCES || error == EPERM; }

std::string folder_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// A word of a shell command line: bare when it is plain, else in single
// quotes. Nothing when it holds a byte a terminal would not show as itself
// (a control character or anything outside ASCII): such a name is described,
// never printed into a command.
std::optional<std::string> shell_word(const std::string &text) {
    bool plain = !text.empty();
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7f) return std::nullopt;
        plain = plain && (isalnum(byte) || strchr("_./:@%+=,-", c) != nullptr);
    }
    if (plain) return text;
    std::string quoted = "'";
    for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Whether two files under /proc name the same namespace or folder.
bool same_inode(const std::string &one, const std::string &other) {
    struct stat a, b;
    return stat(one.c_str(), &a) == 0 && stat(other.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

std::string proc_path(pid_t pid, const char *name) {
    return "/proc/" + std::to_string(pid) + "/" + name;
}

// Reads a file of /proc (its size says nothing), at most `limit` bytes.
std::string read_proc_file(const std::string &path, size_t limit) {
    std::string text;
    const morvane::UniqueFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return text;
    char buffer[4096];
    for (ssize_t got; text.size() < limit && (got = read(fd.get(), buffer, sizeof(buffer))) > 0;) {
        text.append(buffer, static_cast<size_t>(got));
    }
    return text;
}

// A mount point of mountinfo, its blanks written as octal escapes.
std::string unescape_mount_point(const std::string &field) {
    std::string text;
    for (size_t at = 0; at < field.size(); ++at) {
        if (field[at] == '\\' && at + 3 < field.size() && isdigit(field[at + 1]) &&
            isdigit(field[at + 2]) && isdigit(field[at + 3])) {
            text += static_cast<char>((field[at + 1] - '0') * 64 + (field[at + 2] - '0') * 8 +
                                      (field[at + 3] - '0'));
            at += 3;
        } else {
            text += field[at];
        }
    }
    return text;
}

// Whether the process's mount table has a mount at exactly this path (as
// the process sees paths: mountinfo is relative to its root).
bool mounted_at(pid_t pid, const std::string &path) {
    constexpr size_t kLimit = 4 << 20;
    const std::string table = read_proc_file(proc_path(pid, "mountinfo"), kLimit);
    for (size_t line = 0; line < table.size();) {
        size_t end = table.find('\n', line);
        if (end == std::string::npos) end = table.size();
        // id parent major:minor root mount-point ...
        size_t field = line;
        for (int skip = 0; skip < 4 && field < end; ++skip) {
            field = table.find(' ', field);
            if (field == std::string::npos || field >= end) break;
            ++field;
        }
        if (field < end) {
            size_t stop = table.find(' ', field);
            if (stop == std::string::npos || stop > end) stop = end;
            if (unescape_mount_point(table.substr(field, stop - field)) == path) return true;
        }
        line = end + 1;
    }
    return false;
}

// The name in the folder (as this tool reaches it) of the file with this
// device and inode, or nothing. Bounded: a folder of another user may hold
// any number of names.
std::optional<std::string> name_of_inode(const std::string &folder, uint32_t major_number,
                                         uint32_t minor_number, uint64_t inode) {
    DIR *directory = opendir(folder.c_str());
    if (directory == nullptr) return std::nullopt;
    std::optional<std::string> found;
    int entries = 0;
    for (const dirent *entry; !found && entries < 100000 && (entry = readdir(directory));
         ++entries) {
        if (entry->d_ino != inode) continue;
        struct stat status;
        if (fstatat(dirfd(directory), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(status.st_mode) && status.st_ino == inode &&
            major(status.st_dev) == major_number && minor(status.st_dev) == minor_number) {
            found = entry->d_name;
        }
    }
    closedir(directory);
    return found;
}

// The rights of a file or folder that the services lack, and the one
// command that gives them to all of them through a group they share.
struct RightsFix {
    std::string command;  // "" with a note
    std::string note;
};

// Which of the services read through the file's group: all but its owner
// and those whose capabilities read any file.
std::vector<Credentials> group_readers(const std::vector<Credentials> &sharing,
                                       const struct stat &status) {
    std::vector<Credentials> readers;
    for (const Credentials &who : sharing) {
        if (!who.reads_any_file && who.uid != status.st_uid) readers.push_back(who);
    }
    return readers;
}

bool in_groups(const Credentials &who, gid_t group) {
    return who.gid == group || std::find(who.groups.begin(), who.groups.end(), group) !=
                                   who.groups.end();
}

// The group every one of them is in, the file's own first; nothing when
// they share none.
std::optional<gid_t> shared_group(const std::vector<Credentials> &readers, gid_t current) {
    if (readers.empty()) return current;
    std::vector<gid_t> candidates{current, readers[0].gid};
    candidates.insert(candidates.end(), readers[0].groups.begin(), readers[0].groups.end());
    for (const gid_t group : candidates) {
        bool all = true;
        for (const Credentials &who : readers) all = all && in_groups(who, group);
        if (all) return group;
    }
    return std::nullopt;
}

std::string user_list(const std::vector<Credentials> &readers) {
    std::vector<std::string> names;
    for (const Credentials &who : readers) {
        const std::string name = user_name(who.uid);
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
    std::string text;
    for (size_t at = 0; at < names.size(); ++at) {
        text += (at == 0 ? "" : at + 1 == names.size() ? " and " : ", ") + names[at];
    }
    return text;
}

// The changes of group and mode that let every service read the file:
// the search right on each folder above it, the read right on the file,
// each through the group they share. Only what is missing is changed.
RightsFix rights_fix(pid_t pid, const std::string &path, const std::vector<Credentials> &sharing) {
    RightsFix fix;
    const morvane::UniqueFd root = open_process_root(pid);
    if (!root) return {"", "the service's root cannot be reached: " + std::string(strerror(errno))};
    std::vector<std::string> objects;
    for (size_t slash = 1; (slash = path.find('/', slash)) != std::string::npos; ++slash) {
        objects.push_back(path.substr(0, slash));
    }
    objects.push_back(path);
    std::vector<std::string> steps;
    bool needs_root = false;
    for (const std::string &object : objects) {
        struct stat status;
        if (!stat_in_root(root.get(), object, &status)) break;
        const bool file = object == path;
        const unsigned bit = file ? 4 : 1;
        bool lacking = false;
        for (const Credentials &who : sharing) lacking = lacking || (rights(who, status) & bit) == 0;
        if (!lacking) continue;
        const std::optional<std::string> word = shell_word(reached_path(pid, object));
        if (!word) return {"", "its path holds bytes that cannot be printed as a command"};
        const std::vector<Credentials> readers = group_readers(sharing, status);
        std::string mode = file ? "r" : "x";
        std::string who_bits;
        // The owner among them reads through the owner's bits.
        for (const Credentials &who : sharing) {
            if (!who.reads_any_file && who.uid == status.st_uid &&
                ((status.st_mode >> 6) & bit) == 0) {
                who_bits = "u+" + mode;
            }
        }
        const std::optional<gid_t> group = shared_group(readers, status.st_gid);
        if (!group) {
            return {"", "the services that read it (users " + user_list(readers) +
                            ") share no group, and no change of one file's group and mode "
                            "lets them all read it without giving others the right: give "
                            "them one group where they are started (init's group line), "
                            "then look again"};
        }
        if (*group != status.st_gid) {
            steps.push_back("chgrp " + group_name(*group) + " " + *word);
            needs_root = needs_root || geteuid() != 0;
        }
        if (!readers.empty() && ((status.st_mode >> 3) & bit) == 0) {
            who_bits += (who_bits.empty() ? "g+" : ",g+") + mode;
        }
        if (!who_bits.empty()) steps.push_back("chmod " + who_bits + " " + *word);
        needs_root = needs_root || (geteuid() != 0 && geteuid() != status.st_uid);
    }
    for (const std::string &step : steps) fix.command += (fix.command.empty() ? "" : " && ") + step;
    if (needs_root && !fix.command.empty()) {
        fix.note = "only root or the owner can make this change; as one of them run: " +
                   fix.command;
        fix.command.clear();
    }
    return fix;
}

// The first path, or folder of one, that is a symbolic link inside the
// process's root (as the process sees it); "" when none is, or when the root
// cannot be reached (then nothing here is resolved through it either).
std::string link_on_paths(pid_t pid, const std::vector<std::string> &paths) {
    const morvane::UniqueFd root = open_process_root(pid);
    if (!root) return "";
    for (const std::string &path : paths) {
        for (size_t slash = 1;; ++slash) {
            slash = path.find('/', slash);
            const std::string part = path.substr(0, slash);
            struct stat status;
            if (fstatat(root.get(), part.c_str() + 1, &status, AT_SYMLINK_NOFOLLOW) != 0) break;
            if (S_ISLNK(status.st_mode)) return part;
            if (slash == std::string::npos) break;
        }
    }
    return "";
}

// The first registered module whose last read failed, or null.
const AccountModule *failed_read(const Account &account) {
    for (uint32_t slot = 0; slot < account.module_count; ++slot) {
        const AccountModule &module = account.modules[slot];
        // A slot's status counts only after at least one read, so a module still waiting for its
        // first is not taken for a failure.
        if (module.reads > 0 && module.status != 0) return &module;
    }
    return nullptr;
}

bool limit_error(int error) { return error == EMFILE || error == ENFILE || error == ENOSPC; }

// The limit behind a failed step: the library's own word for it (layout 2
// accounts), else what the errno says.
morvane::AccountLimit limit_of(const Account &account, const char *what, int error) {
    if (account.limit != 0 && account.limit < std::size(kAccountLimits)) {
        return static_cast<morvane::AccountLimit>(account.limit);
    }
    if (error == ENOSPC) return morvane::AccountLimit::kInotifyWatches;
    if (error == ENFILE) return morvane::AccountLimit::kSystemFiles;
    if (error == EMFILE && strstr(what, "inotify") != nullptr) {
        return morvane::AccountLimit::kInotifyInstances;
    }
    return morvane::AccountLimit::kProcessFiles;
}

// A sysctl's value as this tool reads it, or 0.
long sysctl_value(const std::string &name) {
    std::string file = "/proc/sys/" + name;
    for (size_t at = 10; at < file.size(); ++at) {
        if (file[at] == '.') file[at] = '/';
    }
    return atol(read_proc_file(file, 64).c_str());
}

// A limit the monitor ran into, in words, with the command that raises it:
// in the service's own user namespace when it has one of its own (each
// namespace has its limits), then a restart. The process's descriptor limit
// is its starter's: no command here sets it for good.
Diagnosis limit_diagnosis(const char *what, int error, const ProcessState &state) {
    Diagnosis diagnosis;
    diagnosis.restart = true;
    const morvane::AccountLimit limit = limit_of(*state.account, what, error);
    const LimitWords &words = *row_of(kAccountLimits, limit);
    diagnosis.cause = std::string(what) + " failed: " + errno_text(error) + ": " + words.text;
    const std::string setting = words.setting;
    if (setting.empty()) {
        diagnosis.kind = Cause::kDescriptorLimit;
        diagnosis.cause += " (Max open files in /proc/" + std::to_string(state.pid) + "/limits)";
        diagnosis.note = "no command here can raise it for good: raise it where the service is "
                         "started (its init rc's rlimit nofile)";
        return diagnosis;
    }
    diagnosis.kind = limit == morvane::AccountLimit::kSystemFiles ? Cause::kDescriptorLimit
                                                                 : Cause::kInotifyLimit;
    const long now = sysctl_value(setting);
    const std::string raised = std::to_string(now > 0 ? now * 2 : 1024);
    const bool own_namespace =
        !same_inode(proc_path(state.pid, "ns/user"), "/proc/self/ns/user") &&
        *words.user_setting != '\0';
    if (own_namespace) {
        // Its namespace's limit, set from inside it.
        std::string file = std::string("/proc/sys/") + words.user_setting;
        for (size_t at = 10; at < file.size(); ++at) {
            if (file[at] == '.') file[at] = '/';
        }
        diagnosis.cause += " in its user namespace";
        diagnosis.command = "nsenter --target " + std::to_string(state.pid) +
                            " --user sh -c 'echo " + raised + " > " + file + "'";
    } else {
        diagnosis.command = "sysctl -w " + setting + "=" + raised;
    }
    return diagnosis;
}

Diagnosis monitor_ended(const ProcessState &state) {
    const Account &account = *state.account;
    const int error = account.monitor_error;
    const AccountModule *failed = failed_read(account);
    Diagnosis diagnosis;
    switch (static_cast<MonitorState>(account.monitor_state)) {
        case MonitorState::kNeverStarted:
            diagnosis.kind = Cause::kNeverStarted;
            diagnosis.cause = "the service has not started the library (no morvane_init): no file "
                              "was read and no monitor runs";
            diagnosis.note = "no command can start it from outside: the service calls "
                             "morvane_init after its registrations; restart it once it does";
            return diagnosis;
        case MonitorState::kStopped:
            diagnosis.kind = Cause::kStopped;
            diagnosis.cause = "the service stopped the library (morvane_deinit): no change of the "
                              "file is read any more in this process";
            diagnosis.note = "no command can: the service's own code stopped it, and a restart "
                             "runs that code again (a start after a stop starts no monitor); "
                             "the service must call morvane_deinit only as it ends";
            return diagnosis;
        case MonitorState::kPollFailed:
            // The poll of a process at its descriptor limit fails: limits
            // before the restart that alone would meet them again.
            if (error == EINVAL && failed != nullptr && failed->error == EMFILE) {
                diagnosis = limit_diagnosis("its last reload's open", EMFILE, state);
                diagnosis.cause += "; then the monitor's poll failed: " + errno_text(error);
                return diagnosis;
            }
            diagnosis.kind = Cause::kPollFailed;
            diagnosis.cause = "the monitor ended after a failed poll: " + errno_text(error) +
                              "; no change of the file is read any more in this process";
            diagnosis.restart = true;
            return diagnosis;
        case MonitorState::kSetUpFailed:
            if (limit_error(error)) return limit_diagnosis("the monitor's wake pipe", error, state);
            diagnosis.kind = Cause::kSetUpFailed;
            diagnosis.cause = "the monitor ended at once: its wake pipe could not be made: " +
                              errno_text(error);
            diagnosis.restart = true;
            return diagnosis;
        case MonitorState::kForked:
            diagnosis.kind = Cause::kNeverStarted;
            diagnosis.cause = "this process is a fork of one that started the library: a fork "
                              "has none of its parent's threads, so no monitor runs here";
            diagnosis.note = "no command is needed for it: its parent follows the file; a "
                             "child that needs live reload calls morvane_init itself";
            return diagnosis;
        case MonitorState::kNotCreated:
            diagnosis.kind = Cause::kNotCreated;
            diagnosis.cause = "the monitor thread could not be created: " + errno_text(error);
            diagnosis.restart = true;
            if (error == EAGAIN) {
                diagnosis.note = "the process or its user is at its limit of threads "
                                 "(RLIMIT_NPROC, kernel.threads-max)";
            }
            return diagnosis;
        default:
            diagnosis.kind = Cause::kStarting;
            diagnosis.cause = "the monitor is setting up; look again in a moment";
            return diagnosis;
    }
}

// A file-level cause: the rights to mend first (when the service's user
// cannot read the file), then what follows.
struct Context {
    const ProcessState &state;
    const ServiceAccess &access;
    const std::vector<Credentials> &sharing;
    std::string path;         // as the service sees it
    std::string reached;      // as this tool reaches it
    std::string unreadable;   // the sentence, or ""
};

// Prepends the rights' fix to a diagnosis's command; a rights problem that
// no command mends leaves only words.
void with_rights_first(const Context &context, Diagnosis *diagnosis) {
    if (context.unreadable.empty()) return;
    const RightsFix rights = rights_fix(context.state.pid, context.path, context.sharing);
    if (rights.command.empty()) {
        diagnosis->note = rights.note + (diagnosis->command.empty()
                                             ? ""
                                             : "; then: " + diagnosis->command);
        diagnosis->command.clear();
        return;
    }
    diagnosis->command =
        rights.command + (diagnosis->command.empty() ? "" : " && " + diagnosis->command);
}

// The command that makes a following service read the file again, as it
// is: a truncation to its own size is a modification that changes nothing.
std::string reload_command(const Context &context) {
    const std::optional<std::string> word = shell_word(context.reached);
    return word ? "truncate -s +0 " + *word : "";
}

// The command that makes the file anew from the vendor default, with the
// folder's owner and the group the services share.
std::string install_command(const Context &context, std::string *note) {
    const std::string vendor = reached_path(context.state.pid, kVendorDefault);
    if (access(vendor.c_str(), R_OK) != 0) {
        *note = "there is no vendor default at " + std::string(kVendorDefault) +
                " to make it from: write the file (with the group its services share)";
        return "";
    }
    const morvane::UniqueFd root = open_process_root(context.state.pid);
    struct stat folder;
    std::string owner;
    if (root && stat_in_root(root.get(), folder_of(context.path), &folder)) {
        const std::optional<gid_t> group = shared_group(
            group_readers(context.sharing, folder), folder.st_gid);
        owner = " --owner " + std::to_string(folder.st_uid) + ":" +
                std::to_string(group.value_or(folder.st_gid));
    }
    const std::optional<std::string> config = shell_word(context.reached);
    const std::optional<std::string> from = shell_word(vendor);
    if (!config || !from) return "";
    return "morvanectl install-default" +
           (vendor == kVendorDefault ? std::string() : " --from " + *from) +
           (context.reached == morvane::kDefaultConfigPath ? std::string() : " --config " + *config) +
           owner;
}

Diagnosis watched_file_cases(const Context &context, uint64_t watched_inode) {
    const ProcessState &state = context.state;
    const Account &account = *state.account;
    const std::string &path = context.path;
    Diagnosis diagnosis;
    const bool file_here = state.file.has_value();
    const std::string here = file_here ? inode_text(state.file->inode) : "no file";

    if (file_here && state.watched && *state.file == *state.watched) {
        const AccountModule *failed = failed_read(account);
        if (failed == nullptr) {
            diagnosis.kind = Cause::kFollowing;
            diagnosis.cause =
                "its monitor watches " + path + " (" + here + "): a write in place is reloaded";
            return diagnosis;
        }
        const std::string read = std::string(failed->name) + ": " + last_read_text(*failed);
        if (!context.unreadable.empty()) {
            diagnosis.kind = Cause::kUnreadable;
            diagnosis.cause = context.unreadable + " (its last reload: " + read + ")";
            diagnosis.command = reload_command(context);
            with_rights_first(context, &diagnosis);
            return diagnosis;
        }
        if (permission_error(failed->error)) {
            diagnosis.kind = Cause::kPolicyDenied;
            diagnosis.cause = "the service's last read was refused (" + read +
                              ") although owner and mode let its user read the file: a security "
                              "policy denies it (on a device, SELinux)";
            diagnosis.note = "no command here can tell the policy's rule: see the avc: denied "
                             "lines of dmesg or logcat; if the file's label is wrong, restorecon " +
                             path + " mends it, then any write in place reloads";
            return diagnosis;
        }
        diagnosis.kind = Cause::kFollowingReadFailed;
        diagnosis.cause = "its monitor watches the file, but its last reload failed: " + read +
                          "; flags keep what was read before the failure";
        if (failed->xml_error != 0) {
            const std::string vendor = reached_path(state.pid, kVendorDefault);
            const std::optional<std::string> from = shell_word(vendor);
            const std::optional<std::string> to = shell_word(context.reached);
            if (from && to && access(vendor.c_str(), R_OK) == 0) {
                diagnosis.command = "cat " + *from + " > " + *to;
                diagnosis.note = "this puts the vendor default in place of the file's settings; "
                                 "to keep them, mend the file where morvanectl check --config " +
                                 *to + " shows, and save it in place";
            } else {
                diagnosis.note = "no command can guess the settings meant: mend the file where "
                                 "morvanectl check shows, and save it in place";
            }
        } else {
            diagnosis.command = reload_command(context);
            diagnosis.note = "once the file can be read, this reloads it";
        }
        return diagnosis;
    }
    // Another file at the path: a mount over the path, which hides the
    // watched file under it, comes before the inode (looked for only here,
    // so that a following service costs no read of its mount table).
    if (file_here && mounted_at(state.pid, path)) {
        diagnosis.kind = Cause::kMountedOver;
        diagnosis.cause = "something is mounted over " + path + " (" + here +
                          "): the monitor follows " + inode_text(watched_inode) +
                          " under it, which no reload reads";
        const std::optional<std::string> word = shell_word(path);
        if (word) {
            const bool same_namespace =
                same_inode(proc_path(state.pid, "ns/mnt"), "/proc/self/ns/mnt") &&
                same_inode(proc_path(state.pid, "root"), "/");
            diagnosis.command = (same_namespace ? "umount " : "nsenter --target " +
                                                                  std::to_string(state.pid) +
                                                                  " --mount --root umount ") +
                                *word;
            if (failed_read(account) != nullptr) {
                diagnosis.command += " && " + reload_command(context);
            }
        }
        return diagnosis;
    }
    // The watched inode, moved to another name of the folder, or gone from
    // it.
    const std::optional<std::string> moved =
        name_of_inode(reached_path(state.pid, folder_of(path)), account.watch_device_major,
                      account.watch_device_minor, watched_inode);
    const std::string moved_path =
        moved ? reached_path(state.pid, folder_of(path) == "/" ? "/" + *moved
                                                               : folder_of(path) + "/" + *moved)
              : "";
    const std::optional<std::string> moved_word =
        moved ? shell_word(moved_path) : std::optional<std::string>();
    const std::optional<std::string> path_word = shell_word(context.reached);
    if (!file_here) {
        diagnosis.kind = Cause::kMovedAway;
        diagnosis.cause = "the file was moved away from " + path + ": the monitor still follows " +
                          "it (" + inode_text(watched_inode) + ")" +
                          (moved ? " at " + folder_of(path) + "/" + *moved : "") +
                          ", but each reload reads the path, where there is no file";
        if (moved_word && path_word) {
            diagnosis.command = "mv " + *moved_word + " " + *path_word;
            if (failed_read(account) != nullptr) diagnosis.command += " && " + reload_command(context);
        } else {
            diagnosis.note = "it is no longer in " + folder_of(path) +
                             ": find it (find / -xdev -inum " + std::to_string(watched_inode) +
                             ") and move it back to " + path + " with mv, which keeps the inode";
        }
        return diagnosis;
    }
    diagnosis.kind = Cause::kMovedAwayReplaced;
    diagnosis.cause = "the monitor follows " + inode_text(watched_inode) +
                      ", which was moved away from " + path + "; another file (" + here +
                      ") is at the path now and is not watched";
    if (moved_word && path_word) {
        // The new text goes into the watched inode, which then goes back:
        // the write is reloaded, and the path is the watched file again.
        diagnosis.command = "cat " + *path_word + " > " + *moved_word + " && mv " + *moved_word +
                            " " + *path_word;
    } else {
        diagnosis.restart = true;
        diagnosis.note = "the watched file is no longer in " + folder_of(path) +
                         ": only a restart watches the file at the path; from then on write it "
                         "in place";
    }
    with_rights_first(context, &diagnosis);
    return diagnosis;
}

}  // namespace

ServiceAccess service_access(const ProcessState &state) {
    ServiceAccess access;
    access.credentials = process_credentials(state.pid);
    const morvane::UniqueFd root = open_process_root(state.pid);
    // Without credentials or a root, file keeps its defaults with exists false, which
    // unreadable_text takes as nothing to report.
    if (access.credentials && root) {
        access.file = read_access(*access.credentials, root.get(), state.config_path);
    }
    return access;
}

std::string service_name(const ProcessState &state, const ServiceAccess &access) {
    std::string name = "process " + std::to_string(state.pid);
    if (access.credentials) name += " (uid " + user_name(access.credentials->uid) + ")";
    return name;
}

std::string reached_path(pid_t pid, const std::string &path) {
    if (same_inode(proc_path(pid, "root"), "/")) return path;
    return proc_path(pid, "root") + path;
}

std::vector<std::string> registered_names(const Account &account) {
    std::vector<std::string> names;
    for (uint32_t slot = 0; slot < account.module_count; ++slot) {
        const AccountModule &module = account.modules[slot];
        // The name sits in a fixed array, and the bounded length keeps the copy inside it even
        // when no NUL ends it.
        names.emplace_back(module.name, strnlen(module.name, sizeof(module.name)));
    }
    return names;
}

std::string last_read_text(const AccountModule &module) {
    // The order of the tests matters: a module that selects nothing also has no reads, and "not
    // read yet" would wrongly promise one.
    if (module.selects == static_cast<uint32_t>(morvane::ModuleSelection::kNone)) {
        return "selects no module: never read";
    }
    if (module.reads == 0) return "not read yet";
    if (module.status == 0) return "read, no error";
    // The parser's error goes before the errno, as it says more about a file that was opened but
    // is not well formed.
    if (module.xml_error != 0) {
        std::string text = std::string("malformed: ") +
                           XML_ErrorString(static_cast<XML_Error>(module.xml_error));
        if (module.line != 0) {
            text += " at line " + std::to_string(module.line) + ", column " +
                    std::to_string(module.column);
        }
        return text;
    }
    if (module.error != 0) {
        // The status tells which step failed and the errno why: -ENODEV with EACCES becomes
        // "cannot open the file: Permission denied".
        return std::string(module.status == -ENODEV ? "cannot open the file: " : "read failed: ") +
               strerror(module.error);
    }
    if (module.status == -ENOMEM) return "out of memory";
    return "failed with status " + std::to_string(module.status);
}

namespace {

Diagnosis file_cases(const Context &context) {
    const ProcessState &state = context.state;
    const Account &account = *state.account;
    const std::string &path = context.path;
    const bool file_here = state.file.has_value();
    const std::string here = file_here ? inode_text(state.file->inode) : "no file";
    const auto watch_state = static_cast<WatchState>(account.watch_state);
    const int watch_error = account.watch_error;
    const uint64_t watched_inode = morvane::watch_inode(account);
    const std::string also = context.unreadable.empty() ? "" : "; " + context.unreadable;
    Diagnosis diagnosis;
    switch (watch_state) {
        case WatchState::kWatching:
            return watched_file_cases(context, watched_inode);
        case WatchState::kIgnored:
            diagnosis.restart = true;
            if (!file_here) {
                diagnosis.kind = Cause::kDeleted;
                diagnosis.cause = "the file was deleted: the kernel ended the monitor's watch of " +
                                  inode_text(watched_inode) + " and there is no file at " + path;
                diagnosis.command = install_command(context, &diagnosis.note);
                return diagnosis;
            }
            diagnosis.kind = Cause::kRenamedOnto;
            diagnosis.cause = "the file at " + path + " was replaced (renamed onto, or deleted "
                              "and created anew): the kernel ended the monitor's watch of " +
                              inode_text(watched_inode) + "; " + here + " at the path is not "
                              "watched" + also;
            diagnosis.note = "a running process never watches a new file; from then on write "
                             "the file in place (morvanectl set, or cat new.xml > " + path +
                             "), never by a rename";
            with_rights_first(context, &diagnosis);
            return diagnosis;
        case WatchState::kNotAdded:
            diagnosis.restart = true;
            if (watch_error == ENOENT) {
                // The folder before the file.
                const morvane::UniqueFd root = open_process_root(state.pid);
                struct stat folder;
                if (root && !stat_in_root(root.get(), folder_of(path), &folder)) {
                    diagnosis.kind = Cause::kFolderMissing;
                    diagnosis.cause = "there was no folder " + folder_of(path) + " when the "
                                      "service started, and there is none now";
                    diagnosis.command = install_command(context, &diagnosis.note);
                    return diagnosis;
                }
                if (!file_here) {
                    diagnosis.kind = Cause::kMissing;
                    diagnosis.cause = "there was no file at " + path + " when the service "
                                      "started, and there is none now";
                    diagnosis.command = install_command(context, &diagnosis.note);
                    return diagnosis;
                }
                diagnosis.kind = Cause::kCreatedAfterStart;
                diagnosis.cause = "there was no file at " + path + " when the service started; "
                                  "the file made since is not watched" + also;
                with_rights_first(context, &diagnosis);
                return diagnosis;
            }
            if (permission_error(watch_error)) {
                if (!context.unreadable.empty()) {
                    diagnosis.kind = Cause::kUnreadable;
                    diagnosis.cause = context.unreadable;
                    with_rights_first(context, &diagnosis);
                    return diagnosis;
                }
                diagnosis.kind = Cause::kPolicyDenied;
                diagnosis.cause = "the service was refused the file when it started (" +
                                  errno_text(watch_error) +
                                  ") although owner and mode let its user read it: a security "
                                  "policy denies it (on a device, SELinux), or owner or mode "
                                  "were changed since";
                diagnosis.note = "no command here can tell the policy's rule: see the avc: "
                                 "denied lines of dmesg or logcat; if the file's label is wrong, "
                                 "restorecon " + path + " mends it";
                return diagnosis;
            }
            if (limit_error(watch_error)) {
                return limit_diagnosis("the monitor's inotify watch", watch_error, state);
            }
            diagnosis.kind = Cause::kNoWatch;
            diagnosis.cause = "the monitor could not watch " + path + ": " + errno_text(watch_error);
            return diagnosis;
        case WatchState::kNoInstance:
            diagnosis.restart = true;
            if (limit_error(watch_error)) {
                return limit_diagnosis("the monitor's inotify instance", watch_error, state);
            }
            diagnosis.kind = Cause::kNoWatch;
            diagnosis.cause = "the monitor could not make its inotify instance: " +
                              errno_text(watch_error);
            return diagnosis;
        default:
            diagnosis.kind = Cause::kNoWatch;
            diagnosis.cause = "the monitor runs but holds no watch";
            diagnosis.restart = true;
            return diagnosis;
    }
}

// The one-line form of the fix.
std::string one_line(const Diagnosis &diagnosis) {
    std::string text = diagnosis.command;
    if (diagnosis.restart) text += text.empty() ? "restart the service" : ", then restart the service";
    if (!diagnosis.note.empty()) {
        text += text.empty() ? diagnosis.note : " (" + diagnosis.note + ")";
    }
    return text;
}

}  // namespace

Diagnosis diagnose(const ProcessState &state, const ServiceAccess &access,
                   const std::vector<Credentials> &sharing) {
    Diagnosis diagnosis;
    if (static_cast<MonitorState>(state.account->monitor_state) != MonitorState::kRunning) {
        diagnosis = monitor_ended(state);
    } else {
        std::vector<Credentials> everyone = sharing;
        if (everyone.empty() && access.credentials) everyone.push_back(*access.credentials);
        const std::string unreadable =
            access.credentials && access.file.exists && !access.file.readable
                ? service_name(state, access) + " cannot read the file: " + access.file.reason
                : "";
        const Context context{state, access, everyone, state.config_path,
                              reached_path(state.pid, state.config_path), unreadable};
        diagnosis = file_cases(context);
    }
    // A command names paths as this tool reaches them; a link on one would
    // be resolved in this tool's root, not the service's: a link to
    // /etc/shadow there would get the group's read right. No command then.
    if (!diagnosis.command.empty()) {
        const std::string link = link_on_paths(state.pid, {state.config_path, kVendorDefault});
        if (!link.empty()) {
            diagnosis.note = "no command is printed: " + link +
                             " is a symbolic link, which a command run from here would follow "
                             "outside the service's root; as the service sees it the change is: " +
                             diagnosis.command + (diagnosis.note.empty() ? "" : "; " + diagnosis.note);
            diagnosis.command.clear();
        }
    }
    diagnosis.fix = one_line(diagnosis);
    return diagnosis;
}

Diagnosis diagnose(const ProcessState &state, const ServiceAccess &access) {
    return diagnose(state, access, {});
}

}  // namespace morvanectl
