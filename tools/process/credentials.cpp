// SPDX-License-Identifier: Apache-2.0
#include "tools/process/credentials.h"

#include <fcntl.h>
#include <grp.h>
#include <inttypes.h>
#include <pwd.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "morvane_seams.h"
#include "tools/core/untrusted_file.h"

namespace morvanectl {
namespace {

// /proc/PID/status is a few kilobytes; a bounded read is enough.
constexpr size_t kStatusLimit = 64 * 1024;
constexpr int kCapDacOverride = 1;
constexpr int kCapDacReadSearch = 2;

// A failed read drops the pieces already collected, so callers get no text cut off by an error.
// The limit is tested before each read, so the text may pass it by up to 4095 bytes.
std::optional<std::string> read_status(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/status";
    morvane::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return std::nullopt;
    std::string text;
    char piece[4096];
    while (text.size() < kStatusLimit) {
        const ssize_t got = read(fd.get(), piece, sizeof(piece));
        if (got < 0) return std::nullopt;
        if (got == 0) break;
        text.append(piece, static_cast<size_t>(got));
    }
    return text;
}

// The text after "Name:\t" up to the end of its line, or nothing.
std::optional<std::string> field(const std::string &status, const char *name) {
    // The newline ties the name to the start of a line; putting one before the status as well lets
    // the first line match.
    const std::string key = std::string("\n") + name + ":";
    const size_t at = ("\n" + status).find(key);
    if (at == std::string::npos) return std::nullopt;
    // The search ran on text one character longer than status, hence the minus one. With "Uid:\t0"
    // as the first line, at is 0 and the key has 5 characters, so start is 4, the tab after the
    // colon.
    const size_t start = at + key.size() - 1;  // in status, past the colon
    const size_t end = status.find('\n', start);
    return status.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The numbers of a field, in order.
std::vector<unsigned long long> numbers(const std::string &text) {
    std::vector<unsigned long long> values;
    const char *at = text.c_str();
    for (;;) {
        while (*at == ' ' || *at == '\t') ++at;
        // Also ends the loop at the terminating NUL, so an empty field gives an empty vector.
        if (*at < '0' || *at > '9') break;
        char *end = nullptr;
        values.push_back(strtoull(at, &end, 10));
        at = end;
    }
    return values;
}

std::string octal_mode(mode_t mode) {
    char text[8];
    snprintf(text, sizeof(text), "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

std::string owner_text(const struct stat &status) {
    return "owner " + user_name(status.st_uid) + ":" + group_name(status.st_gid) + ", mode " +
           octal_mode(status.st_mode);
}

// Every number of a text, across its lines.
std::vector<unsigned long long> numbers_of_lines(const char *text) {
    std::vector<unsigned long long> values;
    const char *at = text;
    for (;;) {
        while (*at == ' ' || *at == '\t' || *at == '\n') ++at;
        if (*at < '0' || *at > '9') break;
        char *end = nullptr;
        values.push_back(strtoull(at, &end, 10));
        at = end;
    }
    return values;
}

// The lines of /proc/PID/uid_map or gid_map: "inside outside count", the
// outside ids those of the reader's namespace. Nothing when it cannot be
// read: the capabilities then count for nothing.
std::vector<IdRange> id_map(pid_t pid, const char *name) {
    std::vector<IdRange> ranges;
    const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
    morvane::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return ranges;
    // A map has at most 340 lines of three numbers each.
    char text[16384];
    const ssize_t got = read(fd.get(), text, sizeof(text) - 1);
    if (got <= 0) return ranges;
    text[got] = '\0';
    const std::vector<unsigned long long> values = numbers_of_lines(text);
    for (size_t i = 0; i + 2 < values.size(); i += 3) ranges.push_back({values[i + 1], values[i + 2]});
    return ranges;
}

bool mapped(const std::vector<IdRange> &ranges, uint64_t id) {
    for (const IdRange &range : ranges) {
        if (id >= range.first && id - range.first < range.count) return true;
    }
    return false;
}

}  // namespace

bool capabilities_apply(const Credentials &who, uid_t owner, gid_t group) {
    return mapped(who.uid_map, owner) && mapped(who.gid_map, group);
}

unsigned rights(const Credentials &who, const struct stat &status) {
    // A capability grants both where it applies.
    if (who.reads_any_file && capabilities_apply(who, status.st_uid, status.st_gid)) return 7;
    const unsigned mode = status.st_mode;
    if (who.uid == status.st_uid) return (mode >> 6) & 7;
    bool in_group = who.gid == status.st_gid;
    for (const gid_t group : who.groups) in_group = in_group || group == status.st_gid;
    if (in_group) return (mode >> 3) & 7;
    return mode & 7;
}

std::optional<Credentials> process_credentials(pid_t pid) {
    const std::optional<std::string> status = read_status(pid);
    if (!status) return std::nullopt;
    const std::optional<std::string> uids = field(*status, "Uid");
    const std::optional<std::string> gids = field(*status, "Gid");
    const std::optional<std::string> groups = field(*status, "Groups");
    const std::optional<std::string> capabilities = field(*status, "CapEff");
    if (!uids || !gids) return std::nullopt;
    const std::vector<unsigned long long> uid_values = numbers(*uids);
    const std::vector<unsigned long long> gid_values = numbers(*gids);
    // Real, effective, saved, file system: files are opened as the last.
    if (uid_values.size() != 4 || gid_values.size() != 4) return std::nullopt;
    Credentials who;
    who.uid = static_cast<uid_t>(uid_values[3]);
    who.gid = static_cast<gid_t>(gid_values[3]);
    if (groups) {
        for (const unsigned long long group : numbers(*groups)) {
            who.groups.push_back(static_cast<gid_t>(group));
        }
    }
    if (capabilities) {
        const unsigned long long effective = strtoull(capabilities->c_str(), nullptr, 16);
        who.reads_any_file = ((effective >> kCapDacOverride) & 1) != 0 ||
                             ((effective >> kCapDacReadSearch) & 1) != 0;
    }
    if (who.reads_any_file) {
        who.uid_map = id_map(pid, "uid_map");
        who.gid_map = id_map(pid, "gid_map");
    }
    return who;
}

std::string user_name(uid_t uid) {
    // Returning a std::string copies the name out of storage that the next getpwuid call may
    // overwrite.
    const passwd *entry = getpwuid(uid);
    return entry != nullptr ? entry->pw_name : std::to_string(uid);
}

std::string group_name(gid_t gid) {
    const group *entry = getgrgid(gid);
    return entry != nullptr ? entry->gr_name : std::to_string(gid);
}

FileAccess read_access(const Credentials &who, int root_fd, const std::string &path) {
    FileAccess access;
    const auto at = [root_fd](const std::string &name, struct stat *status) {
        return stat_in_root(root_fd, name, status);
    };
    // Each folder from / down to the file's own needs the search right.
    for (size_t slash = 0; (slash = path.find('/', slash)) != std::string::npos; ++slash) {
        // For /data/vendor/a.xml the folders are "/", "/data" and "/data/vendor"; slash 0 is
        // handled apart because the substring before it is empty.
        const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
        struct stat status;
        if (!at(folder, &status) || !S_ISDIR(status.st_mode)) return access;
        if ((rights(who, status) & 1) == 0) {
            struct stat file;
            access.exists = at(path, &file);
            access.reason = "the folder " + folder + " (" + owner_text(status) +
                            ") cannot be searched";
            // These describe the folder, not the file, since the folder is what has to change;
            // permission_fix builds its chmod from them.
            access.owner = status.st_uid;
            access.group = status.st_gid;
            access.mode = status.st_mode & 07777;
            return access;
        }
    }
    struct stat status;
    if (!at(path, &status)) return access;
    access.exists = true;
    access.owner = status.st_uid;
    access.group = status.st_gid;
    access.mode = status.st_mode & 07777;
    access.readable = (rights(who, status) & 4) != 0;
    if (!access.readable) access.reason = owner_text(status);
    return access;
}

}  // namespace morvanectl
