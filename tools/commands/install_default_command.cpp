// SPDX-License-Identifier: Apache-2.0
// install-default: creates the dynamic log configuration from the vendor
// default when the file is missing. The library watches only a file that
// exists when it starts, so on a device this runs at boot, before the audio
// services.
//
// An existing file is never replaced, not even by a writer racing with this
// one: the content goes into a temporary file in the same folder, which is
// synced and then given the final name with link(), and link() fails when the
// name is taken. A symbolic link at the path counts as taken: link() does
// not follow it, and nothing here opens the path itself. Mode and owner
// are set on the open descriptors, so no symbolic link is followed there
// either.
#include <android/log.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "morvane_seams.h"
#include "tools/commands/commands.h"
#include "tools/core/untrusted_file.h"
#include "tools/core/errors.h"
#include "tools/core/print.h"

namespace morvanectl {

namespace {

// At boot init discards the tool's stdout and stderr, so every failure also
// goes to the system log through liblog, at priority error under this tag:
// "install-default: PATH: REASON", or "install-default: MESSAGE" for a usage
// error (`adb logcat -s morvanectl`). The same reason goes to stderr.
constexpr const char kLogTag[] = "morvanectl";

void log_failure(const std::string &text) {
    __android_log_write(ANDROID_LOG_ERROR, kLogTag, ("install-default: " + text).c_str());
}

int boot_file_error(const std::string &path, const std::string &reason) {
    log_failure(path + ": " + reason);
    return file_error(path, reason);
}

int boot_usage_error(const CommandLine &command_line, const std::string &message) {
    log_failure(message);
    return usage_error(command_line, message);
}

constexpr const char kDefaultSource[] = "/vendor/etc/morvane/audio_dynamic_log.xml";
constexpr const char kDefaultOwner[] = "audioserver:audio";
// The audio services read the file and developers rewrite it through the
// audio group; nobody else has business in the folder, so other users get
// nothing.
constexpr mode_t kFileMode = 0660;
constexpr mode_t kFolderMode = 0770;

std::string octal(mode_t mode) {
    char text[8];
    snprintf(text, sizeof(text), "%04o", static_cast<unsigned>(mode));
    return text;
}

// Who gets what is created. Only root can give a file away; anyone else
// creates it as itself, which is right when the tool runs as the owner, as
// the init fragment has it.
struct Ownership {
    bool change = false;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string note;  // why the owner is not the one asked for; empty when it is
};

// Splits "USER:GROUP"; false when either part is missing.
bool split_owner(const std::string &owner, std::string *user, std::string *group_name) {
    const size_t colon = owner.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == owner.size()) return false;
    *user = owner.substr(0, colon);
    *group_name = owner.substr(colon + 1);
    return true;
}

// A decimal id within 32 bits that is not -1 (chown's "unchanged"), or
// nothing.
std::optional<uint32_t> numeric_id(const std::string &text) {
    if (text.empty() || text.size() > 10) return std::nullopt;
    uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    if (value >= UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(value);
}

// Looks the names up, or takes them as numeric ids (1041:1005, as init and
// ls -n write them; a name is looked up first); returns an error message,
// else "". Reads the user and group databases.
std::string resolve_ownership(const std::string &user, const std::string &group_name,
                              Ownership *ownership) {
    const struct passwd *user_entry = getpwnam(user.c_str());
    const struct group *group_entry = getgrnam(group_name.c_str());
    const std::optional<uint32_t> user_number = user_entry ? std::nullopt : numeric_id(user);
    const std::optional<uint32_t> group_number =
        group_entry ? std::nullopt : numeric_id(group_name);
    const bool user_known = user_entry != nullptr || user_number.has_value();
    const bool group_known = group_entry != nullptr || group_number.has_value();
    if (user_entry != nullptr) ownership->uid = user_entry->pw_uid;
    if (user_number) ownership->uid = static_cast<uid_t>(*user_number);
    if (group_entry != nullptr) ownership->gid = group_entry->gr_gid;
    if (group_number) ownership->gid = static_cast<gid_t>(*group_number);

    if (geteuid() == 0) {
        if (!user_known) return "no user '" + user + "' on this system";
        if (!group_known) return "no group '" + group_name + "' on this system";
        ownership->change = true;
        return "";
    }
    if (!user_known || !group_known || ownership->uid != geteuid() ||
        ownership->gid != getegid()) {
        ownership->note = "note: not root, so what is created belongs to uid " +
                          std::to_string(geteuid()) + ", gid " + std::to_string(getegid()) +
                          ", not to " + user + ":" + group_name;
    }
    return "";
}

// Sets mode and owner through the descriptor, so a link put in place of the
// name meanwhile is never followed. Returns 0 or an errno value.
int set_mode_and_owner(int fd, mode_t mode, const Ownership &ownership) {
    if (ownership.change && fchown(fd, ownership.uid, ownership.gid) != 0) return errno;
    // After the owner: a change of owner may clear mode bits.
    if (fchmod(fd, mode) != 0) return errno;
    return 0;
}

// Reads the whole default, as a file another user may control: no link at
// the path, nothing but a regular file, no more than kMaxConfigBytes.
// Returns "" or why not.
std::string read_default(const std::string &path, std::string *content) {
    OpenedFile file;
    if (const std::string error = open_untrusted(AT_FDCWD, path, Lookup::kPath, Access::kRead, &file);
        !error.empty()) {
        return error;
    }
    return read_bounded(file, kMaxConfigBytes, content);
}

int write_all(int fd, const std::string &content) {
    size_t written = 0;
    while (written < content.size()) {
        const ssize_t count = write(fd, content.data() + written, content.size() - written);
        if (count < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        written += static_cast<size_t>(count);
    }
    return 0;
}

// A temporary file in the target's folder, removed when it goes away; once
// linked to the final name, removing it only drops the temporary name.
class TemporaryFile {
  public:
    TemporaryFile(int folder_fd, const std::string &final_name) : folder_fd_(folder_fd) {
        // A hidden name of this process; a leftover of an earlier run with the
        // same number is skipped, never opened.
        for (int attempt = 0; attempt < 100; ++attempt) {
            name_ = "." + final_name + ".tmp" + std::to_string(getpid()) + "." +
                    std::to_string(attempt);
            fd_.reset(openat(folder_fd, name_.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (fd_ || errno != EEXIST) break;
        }
        if (!fd_) name_.clear();
    }
    ~TemporaryFile() {
        if (!name_.empty()) {
            const int saved_errno = errno;
            unlinkat(folder_fd_, name_.c_str(), 0);
            errno = saved_errno;
        }
    }
    TemporaryFile(const TemporaryFile &) = delete;
    TemporaryFile &operator=(const TemporaryFile &) = delete;

    bool made() const { return static_cast<bool>(fd_); }
    int fd() const { return fd_.get(); }
    const std::string &name() const { return name_; }

  private:
    int folder_fd_;
    morvane::UniqueFd fd_;
    std::string name_;
};

// The path's folder and last name: "a/b/c.xml" gives "a/b" and "c.xml",
// "c.xml" gives "." and "c.xml".
void split_path(const std::string &path, std::string *folder, std::string *name) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        *folder = ".";
        *name = path;
        return;
    }
    *folder = slash == 0 ? "/" : path.substr(0, slash);
    *name = path.substr(slash + 1);
}

// Creates the missing folder (its parent must exist) and opens it. Sets
// *created unless someone else made it meanwhile. Reports its own error and
// returns an empty descriptor on failure.
morvane::UniqueFd create_folder(const std::string &folder, const Ownership &ownership,
                                bool *created) {
    // Made private first and opened without following a link, so that mode
    // and owner go to the folder made here and to nothing else.
    if (mkdir(folder.c_str(), 0700) == 0) {
        *created = true;
    } else if (errno != EEXIST) {
        boot_file_error(folder, std::string("cannot create the folder: ") + strerror(errno));
        return morvane::UniqueFd();
    }
    morvane::UniqueFd folder_fd(
        open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder_fd) {
        boot_file_error(folder, std::string("cannot open the folder: ") + strerror(errno));
        return folder_fd;
    }
    if (*created) {
        const int error = set_mode_and_owner(folder_fd.get(), kFolderMode, ownership);
        if (error != 0) {
            boot_file_error(folder, std::string("cannot set the folder's mode and owner: ") +
                                        strerror(error));
            return morvane::UniqueFd();
        }
    }
    return folder_fd;
}

// What stands at the name already; empty when nothing does. Follows no link.
std::string existing_entry(int folder_fd, const std::string &name, int *error) {
    struct stat status;
    *error = 0;
    if (fstatat(folder_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) *error = errno;
        return "";
    }
    if (S_ISREG(status.st_mode)) return "file";
    if (S_ISLNK(status.st_mode)) return "symbolic link";
    if (S_ISDIR(status.st_mode)) return "folder";
    return "special file";
}

int report_existing(const std::string &path, const std::string &entry) {
    if (entry == "file") {
        print_out("%s exists: kept as it is\n", path.c_str());
        return kExitSuccess;
    }
    // The library would read through a link or fail on anything else; that
    // is for a person to sort out, not for a boot step.
    return boot_file_error(path, "is a " + entry + ", not a file: left alone");
}

}  // namespace

int run_install_default(const CommandLine &command_line) {
#if defined(__ANDROID__)
    // The tool gives liblog its own logger, which keeps the library's lines
    // for the commands that show them. This command calls no library
    // function, and its lines are for the system log: liblog's logd logger,
    // the one a device uses when nobody installs another. (On a host the
    // system log is stderr, which has the reason already.)
    __android_log_set_logger(__android_log_logd_logger);
#endif
    if (!command_line.operands.empty()) {
        return boot_usage_error(command_line,
                                "unexpected argument '" + command_line.operands[0] + "'");
    }
    const std::string &target = command_line.config;
    const std::string source = command_line.from.empty() ? kDefaultSource : command_line.from;
    const std::string owner = command_line.owner.empty() ? kDefaultOwner : command_line.owner;

    std::string folder;
    std::string name;
    split_path(target, &folder, &name);
    if (name.empty() || name == "." || name == "..") {
        return boot_usage_error(command_line,
                                "--config names a folder, not a file: '" + target + "'");
    }
    std::string user;
    std::string group_name;
    if (!split_owner(owner, &user, &group_name)) {
        return boot_usage_error(command_line, "--owner takes USER:GROUP, not '" + owner + "'");
    }

    // An existing file ends it here, which is every boot but the first.
    morvane::UniqueFd folder_fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder_fd && errno != ENOENT) {
        return boot_file_error(folder, std::string("cannot open the folder: ") + strerror(errno));
    }
    int error = 0;
    if (folder_fd) {
        const std::string entry = existing_entry(folder_fd.get(), name, &error);
        if (error != 0) {
            return boot_file_error(target, std::string("cannot look at it: ") + strerror(error));
        }
        if (!entry.empty()) return report_existing(target, entry);
    }

    Ownership ownership;
    const std::string owner_error = resolve_ownership(user, group_name, &ownership);
    if (!owner_error.empty()) return boot_file_error(target, "cannot create it: " + owner_error);
    // The default before the folder, so that a missing one leaves nothing behind.
    std::string content;
    if (const std::string read_error = read_default(source, &content); !read_error.empty()) {
        return boot_file_error(source, "cannot read the default: " + read_error);
    }
    bool folder_created = false;
    if (!folder_fd) {
        folder_fd = create_folder(folder, ownership, &folder_created);
        if (!folder_fd) return kExitFileError;
    }

    const TemporaryFile temporary(folder_fd.get(), name);
    if (!temporary.made()) {
        const int create_error = errno;
        if (create_error == EACCES || create_error == EPERM || create_error == EROFS) {
            return boot_file_error(target, "cannot create it: the folder " + folder +
                                               " is not writable (" + strerror(create_error) +
                                               ")");
        }
        return boot_file_error(target,
                               std::string("cannot create it: ") + strerror(create_error));
    }
    error = write_all(temporary.fd(), content);
    if (error == 0) error = set_mode_and_owner(temporary.fd(), kFileMode, ownership);
    // On disk before it has its name: a crash leaves no half file at the path.
    if (error == 0 && fsync(temporary.fd()) != 0) error = errno;
    if (error != 0) {
        return boot_file_error(target, "cannot write " + folder + "/" + temporary.name() +
                                           ": " + strerror(error));
    }
    if (linkat(folder_fd.get(), temporary.name().c_str(), folder_fd.get(), name.c_str(), 0) != 0) {
        if (errno == EEXIST) {
            // Someone else made it meanwhile: theirs stays.
            const std::string now = existing_entry(folder_fd.get(), name, &error);
            return report_existing(target, now.empty() ? "file" : now);
        }
        return boot_file_error(target, std::string("cannot create it: ") + strerror(errno));
    }
    fsync(folder_fd.get());

    if (folder_created) {
        print_out("folder %s created, mode %s\n", folder.c_str(), octal(kFolderMode).c_str());
    }
    const std::string owner_text = ownership.change ? ", owner " + owner : "";
    print_out("%s created from %s, mode %s%s\n", target.c_str(), source.c_str(),
           octal(kFileMode).c_str(), owner_text.c_str());
    if (!ownership.note.empty()) print_out("%s\n", ownership.note.c_str());
    return kExitSuccess;
}

}  // namespace morvanectl
