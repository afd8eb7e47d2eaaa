// SPDX-License-Identifier: Apache-2.0
// Opening a file that another process or user controls: a library another
// process maps, a configuration seen through another process's root, the
// files --config and --from name.
//
//   OpenedFile file;
//   const std::string why = open_untrusted(AT_FDCWD, path, Lookup::kPath, Access::kRead, &file);
//   if (!why.empty()) return file_error(path, why);   // "is a FIFO, not a regular file"
//   std::string text;
//   if (const std::string why = read_bounded(file, kMaxConfigBytes, &text); !why.empty()) ...
//
// Whoever controls the path may put anything there, and change it at any
// moment. So the path is first resolved to a descriptor that opens nothing
// (O_PATH, the final link not followed): a FIFO, a device or a lease there
// has no effect yet, and fstat says what stands at the path. Only a regular
// file is then opened, through that descriptor (/proc/self/fd/N, so it is
// the same inode), with O_NONBLOCK: a lease makes that open fail with
// EWOULDBLOCK instead of waiting for its holder. Reads are bounded preads.
#pragma once

#include <fcntl.h>  // AT_FDCWD
#include <stddef.h>
#include <sys/stat.h>

#include <string>

#include "morvane_seams.h"

namespace morvanectl {

// The largest configuration check and set read. The library's own files
// are a few KiB; a file larger than this is a mistake or an attack, and the
// edit engine would hold several copies of it.
inline constexpr size_t kMaxConfigBytes = 16 << 20;

enum class Lookup {
    // The path as the tool's user gave it: its folders' links are followed
    // as usual, a link as its last part is refused.
    kPath,
    // A path inside the root that dir_fd names (another process's
    // /proc/PID/root): absolute links and ".." never leave it, /proc's magic
    // links are not followed, a link as its last part is refused. openat2
    // with RESOLVE_IN_ROOT, or walk_in_root where the kernel lacks it.
    kInRoot,
    // A magic link of /proc that names a file itself, as /proc/PID/map_files
    // entries do: followed, since the kernel, not a path, chooses the file.
    kKernelLink,
};

enum class Access { kRead, kReadWrite };

struct OpenedFile {
    morvane::UniqueFd fd;  // open for the access asked, non-blocking, close-on-exec
    struct stat status {};  // fstat of it
};

// Opens the regular file at the path (relative to dir_fd, or AT_FDCWD).
// Returns "" or what is wrong, as words that follow the path in a message:
// "No such file or directory", "is a symbolic link to other.xml", "is a
// FIFO, not a regular file", "is held under a lease by another process: it
// cannot be read without waiting". Allocates only the message.
std::string open_untrusted(int dir_fd, const std::string &path, Lookup lookup, Access access,
                           OpenedFile *file);

// The descriptor (O_PATH) of what stands at the path inside the root, found
// without the kernel's help: each part is looked up alone with O_NOFOLLOW,
// links are read and walked on from the root (absolute) or their folder,
// and ".." above the root stays at the root. Follows a link as the last
// part only when follow_last is set. -1 with errno on failure (ELOOP after
// 40 links). open_untrusted uses it where openat2 is missing (ENOSYS, as
// under qemu-user).
int walk_in_root(int root_fd, const std::string &path, bool follow_last);

// The device and inode of what the process would open at the path inside
// its root (its last link followed, inside the root), without opening it;
// false with errno when nothing is there.
bool stat_in_root(int root_fd, const std::string &path, struct stat *status);

// Reads the whole file with preads into text, at most `limit` bytes.
// Returns "" or why not, e.g. "is 1073741824 bytes, more than the 16 MiB
// morvanectl reads". Allocates the text.
std::string read_bounded(const OpenedFile &file, size_t limit, std::string *text);

}  // namespace morvanectl
