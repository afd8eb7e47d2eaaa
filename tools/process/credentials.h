// SPDX-License-Identifier: Apache-2.0
// Whether another process's user may read a file: its credentials from
// /proc/PID/status against the file's owner, group and mode, and the search
// right on every folder above it.
//
//   const std::optional<Credentials> who = process_credentials(pid);
//   const FileAccess access = read_access(*who, root_fd, path);
//   if (!access.readable) printf("%s\n", access.reason.c_str());
//
// The kernel's rule for a read without ACLs: the file system uid and gid and
// the supplementary groups choose the owner's, the group's or the others'
// bits; CAP_DAC_OVERRIDE reads any file and searches any folder,
// CAP_DAC_READ_SEARCH too, but only a file whose owner and group are mapped
// into the process's user namespace: capabilities held in a namespace of
// its own (a container's root) grant nothing over files owned outside it.
// A security policy (SELinux) comes on top, and is not seen here: that is
// what the caller tells its user when the process was refused a file that
// this check allows.
#pragma once

#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace morvanectl {

// One line of a user namespace's uid_map or gid_map, as seen from this
// tool's namespace: ids first to first + count - 1 are mapped.
struct IdRange {
    uint64_t first = 0;
    uint64_t count = 0;
};

struct Credentials {
    uid_t uid = 0;     // file system uid (the fourth Uid: field)
    gid_t gid = 0;     // file system gid
    std::vector<gid_t> groups;
    // CAP_DAC_OVERRIDE or CAP_DAC_READ_SEARCH in effect, in the process's
    // own user namespace
    bool reads_any_file = false;
    // The ids of this tool's namespace that the process's user namespace
    // maps, over which its capabilities apply; every id in the same
    // namespace as the tool's.
    std::vector<IdRange> uid_map{{0, uint64_t{1} << 32}};
    std::vector<IdRange> gid_map{{0, uint64_t{1} << 32}};
};

// The process's credentials, or nothing when /proc/PID/status cannot be read
// or parsed. Reads three small files (status, uid_map, gid_map).
std::optional<Credentials> process_credentials(pid_t pid);

// The permission bits of the file that apply to the user: 4 read, 2
// write, 1 search; 7 with CAP_DAC_OVERRIDE or CAP_DAC_READ_SEARCH.
unsigned rights(const Credentials &who, const struct stat &status);

// "audioserver", or the number when this system has no name for it.
std::string user_name(uid_t uid);
std::string group_name(gid_t gid);

struct FileAccess {
    bool exists = false;    // something is at the path
    bool readable = false;  // the process's user may open it for reading
    // When not readable: what stops it, e.g. "owner root:root, mode 0640",
    // or "the folder /data/vendor (owner system:system, mode 0700) cannot be
    // searched".
    std::string reason;
    uid_t owner = 0;
    gid_t group = 0;
    mode_t mode = 0;  // permission bits
};

// Whether the process's capabilities apply to a file of this owner and
// group: both are mapped into its user namespace.
bool capabilities_apply(const Credentials &who, uid_t owner, gid_t group);

// Whether the process may read `path` (absolute, as the process sees it),
// looked up inside the root that root_fd names (the process's, from
// open_process_root): links resolve inside it, as for the process. Stats
// each folder and the file; allocates.
FileAccess read_access(const Credentials &who, int root_fd, const std::string &path);

}  // namespace morvanectl
