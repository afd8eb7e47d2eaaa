// SPDX-License-Identifier: Apache-2.0
#include "tools/core/untrusted_file.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <vector>

namespace morvanectl {
namespace {

// The kernel's own limit of links in one lookup.
constexpr int kMaxLinks = 40;

// The text of the link that an O_PATH descriptor names, or "".
std::string link_text(int fd) {
    char target[4096];
    const ssize_t length = readlinkat(fd, "", target, sizeof(target) - 1);
    return length > 0 ? std::string(target, static_cast<size_t>(length)) : std::string();
}

// The parts of a path, in order; "" and "." dropped.
std::deque<std::string> path_parts(const std::string &path) {
    std::deque<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(start, end - start);
        if (!part.empty() && part != ".") parts.push_back(std::move(part));
        start = end + 1;
    }
    return parts;
}

// openat2 in the root; -1 with errno ENOSYS where the kernel (or an
// emulator) does not have it.
int openat2_in_root(int root_fd, const std::string &path, bool follow_last) {
#ifdef SYS_openat2
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC | (follow_last ? 0 : O_NOFOLLOW);
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(syscall(SYS_openat2, root_fd, path.c_str(), &how, sizeof(how)));
#else
    (void)root_fd;
    (void)path;
    (void)follow_last;
    errno = ENOSYS;
    return -1;
#endif
}

int path_in_root(int root_fd, const std::string &path, bool follow_last) {
    const int fd = openat2_in_root(root_fd, path, follow_last);
    if (fd >= 0 || errno != ENOSYS) return fd;
    return walk_in_root(root_fd, path, follow_last);
}

// What stands at the path when it is not a regular file, in words that
// follow the path.
std::string not_regular(int path_fd, const struct stat &status) {
    if (S_ISLNK(status.st_mode)) {
        const std::string target = link_text(path_fd);
        return "is a symbolic link" + (target.empty() ? std::string() : " to " + target);
    }
    if (S_ISDIR(status.st_mode)) return "is a directory";
    if (S_ISFIFO(status.st_mode)) return "is a FIFO, not a regular file";
    if (S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode)) return "is a device, not a regular file";
    if (S_ISSOCK(status.st_mode)) return "is a socket, not a regular file";
    return "is not a regular file";
}

std::string size_text(size_t bytes) {
    if (bytes % (1 << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
    return std::to_string(bytes) + " bytes";
}

}  // namespace

int walk_in_root(int root_fd, const std::string &path, bool follow_last) {
    // The folders from the root down to the one the next part is looked up
    // in; ".." pops one, never past the root, so the kernel never walks up.
    std::vector<morvane::UniqueFd> folders;
    folders.emplace_back(fcntl(root_fd, F_DUPFD_CLOEXEC, 0));
    if (!folders.back()) return -1;
    std::deque<std::string> parts = path_parts(path);
    int links = 0;
    while (!parts.empty()) {
        const std::string part = std::move(parts.front());
        parts.pop_front();
        if (part == "..") {
            if (folders.size() > 1) folders.pop_back();
            continue;
        }
        morvane::UniqueFd fd(openat(folders.back().get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) return -1;
        struct stat status;
        if (fstat(fd.get(), &status) != 0) return -1;
        const bool last = parts.empty();
        if (S_ISLNK(status.st_mode) && (!last || follow_last)) {
            if (++links > kMaxLinks) {
                errno = ELOOP;
                return -1;
            }
            const std::string target = link_text(fd.get());
            if (target.empty()) {
                errno = ENOENT;
                return -1;
            }
            if (target[0] == '/') folders.resize(1);
            std::deque<std::string> target_parts = path_parts(target);
            parts.insert(parts.begin(), target_parts.begin(), target_parts.end());
            continue;
        }
        if (last) return fd.release();
        if (!S_ISDIR(status.st_mode)) {
            errno = ENOTDIR;
            return -1;
        }
        folders.push_back(std::move(fd));
    }
    // The path named a folder ("/", "a/.."): the one reached.
    return folders.back().release();
}

bool stat_in_root(int root_fd, const std::string &path, struct stat *status) {
    morvane::UniqueFd fd(path_in_root(root_fd, path, true));
    return fd && fstat(fd.get(), status) == 0;
}

std::string open_untrusted(int dir_fd, const std::string &path, Lookup lookup, Access access,
                           OpenedFile *file) {
    morvane::UniqueFd path_fd;
    switch (lookup) {
        case Lookup::kPath:
            path_fd.reset(openat(dir_fd, path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
            break;
        case Lookup::kInRoot:
            path_fd.reset(path_in_root(dir_fd, path, false));
            break;
        case Lookup::kKernelLink:
            path_fd.reset(openat(dir_fd, path.c_str(), O_PATH | O_CLOEXEC));
            break;
    }
    if (!path_fd) return strerror(errno);
    struct stat at_path;
    if (fstat(path_fd.get(), &at_path) != 0) return strerror(errno);
    if (!S_ISREG(at_path.st_mode)) return not_regular(path_fd.get(), at_path);

    // The same inode, now opened: O_NONBLOCK turns a lease's wait into
    // EWOULDBLOCK, O_NOCTTY is there for completeness (it is no terminal).
    const std::string self = "/proc/self/fd/" + std::to_string(path_fd.get());
    const int mode = access == Access::kRead ? O_RDONLY : O_RDWR;
    file->fd.reset(open(self.c_str(), mode | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file->fd) {
        if (errno == EWOULDBLOCK) {
            return "is held under a lease by another process: it cannot be read without waiting";
        }
        return strerror(errno);
    }
    if (fstat(file->fd.get(), &file->status) != 0) return strerror(errno);
    if (file->status.st_dev != at_path.st_dev || file->status.st_ino != at_path.st_ino) {
        file->fd.reset();
        return "changed while it was opened";
    }
    return "";
}

std::string read_bounded(const OpenedFile &file, size_t limit, std::string *text) {
    const auto too_large = [limit](unsigned long long bytes) {
        return "is " + std::to_string(bytes) + " bytes, more than the " + size_text(limit) +
               " morvanectl reads";
    };
    if (static_cast<unsigned long long>(file.status.st_size) > limit) {
        return too_large(static_cast<unsigned long long>(file.status.st_size));
    }
    // The size may change meanwhile: read until the end, but one byte past
    // the limit at most, to tell a file that grew past it.
    text->clear();
    // Room for the size seen, and the byte that tells the end: a text grown
    // by doubling would hold up to twice the file.
    text->reserve(static_cast<size_t>(file.status.st_size) + 1);
    char piece[65536];
    for (;;) {
        const size_t room = limit + 1 - text->size();
        const ssize_t count = pread(file.fd.get(), piece, std::min(sizeof(piece), room),
                                    static_cast<off_t>(text->size()));
        if (count < 0) {
            if (errno == EINTR) continue;
            return std::string("cannot read: ") + strerror(errno);
        }
        if (count == 0) return "";
        text->append(piece, static_cast<size_t>(count));
        if (text->size() > limit) {
            return "grew past the " + size_text(limit) + " morvanectl reads while it was read";
        }
    }
}

}  // namespace morvanectl
