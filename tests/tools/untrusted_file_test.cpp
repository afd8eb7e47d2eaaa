// SPDX-License-Identifier: Apache-2.0
// The tool's one way of opening a file another user controls: what it says
// of what stands at a path, how much it reads, and its lookup inside
// another root, by the kernel (openat2) and by its own walk, which must
// reach the same file or fail the same way.
#include "tools/core/untrusted_file.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/openat2.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

#include "log_control/handles.h"
#include "support/temp_dir.h"

namespace morvane::test {
namespace {

using morvanectl::Access;
using morvanectl::Lookup;
using morvanectl::OpenedFile;

// A root of links that try to lead out of it, beside a file of its own.
class LinkRoot {
  public:
    // The constructor builds etc/real.xml, the links and a FIFO, then opens the folder as the root
    // that lookups start from. The folder etc comes first because real.xml is written into it.
    LinkRoot() {
        mkdir(dir_.file("etc").c_str(), 0755);
        dir_.write("etc/real.xml", "inside");
        // Each pair holds the target, then the link's name, the argument order of symlink(). A
        // target need not exist yet, so loop_a can be made before the loop_b it points to.
        const std::pair<const char *, const char *> links[] = {
            {"/etc/real.xml", "absolute"},
            {"../../../../../etc/real.xml", "up_and_out"},
            {"/etc", "folder"},
            {"folder/../../../etc", "folder_up"},
            {"loop_b", "loop_a"},
            {"loop_a", "loop_b"},
            {"etc/real.xml", "relative"},
            {"/proc/self/root/etc/real.xml", "through_proc"},
        };
        for (const auto &[target, name] : links) symlink(target, dir_.file(name).c_str());
        dir_.fifo("fifo");
        root_.reset(open(dir_.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        // The tests tell this file by its inode rather than its name, since a lookup that escaped
        // could end at another real.xml.
        struct stat status;
        stat(dir_.file("etc/real.xml").c_str(), &status);
        real_inode_ = status.st_ino;
    }
    int root() const { return root_.get(); }
    ino_t real_inode() const { return real_inode_; }
    std::string file(const std::string &name) const { return dir_.file(name); }

  private:
    TempDir dir_;
    // Declared after dir_, so it is destroyed before the folder it refers to.
    UniqueFd root_;
    ino_t real_inode_ = 0;
};

// The inode reached, or the negated errno.
long long reached(int fd) {
    // Must come first, while errno still holds the failure of the open whose result was passed in.
    if (fd < 0) return -errno;
    struct stat status;
    // A failing fstat has its errno read here, before the close below can replace it.
    const long long inode = fstat(fd, &status) == 0 ? static_cast<long long>(status.st_ino) : -errno;
    close(fd);
    return inode;
}

// Resolves the path with openat2 as the reference for walk_in_root. Without follow_last, O_PATH
// with O_NOFOLLOW yields a link at the end itself instead of failing.
long long by_kernel(int root, const std::string &path, bool follow_last) {
#ifdef SYS_openat2
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC | (follow_last ? 0 : O_NOFOLLOW);
    // RESOLVE_IN_ROOT makes absolute targets and ".." start from or stop at the root;
    // RESOLVE_NO_MAGICLINKS refuses the special links of a /proc.
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
    return reached(static_cast<int>(syscall(SYS_openat2, root, path.c_str(), &how, sizeof(how))));
#else
    (void)root;
    (void)path;
    (void)follow_last;
    // The same value a kernel lacking the call produces, so the probe in the test covers both
    // situations.
    return -ENOSYS;
#endif
}

TEST(UntrustedFileTest, LinksInsideARootNeverLeadOutOfIt) {
    LinkRoot root;
    const long long real = static_cast<long long>(root.real_inode());
    // In folder_up/real.xml, folder leads to the root's etc, the first ".." to the root, the next
    // two stay there, and etc/real.xml follows. The loop in loop_a/x fails even with follow_last
    // false, because that flag concerns the last component only.
    const struct {
        const char *path;
        bool follow_last;
        long long expected;  // an inode, or a negated errno
    } cases[] = {
        {"/etc/real.xml", false, real},
        {"absolute", true, real},
        {"up_and_out", true, real},
        {"/../../etc/real.xml", false, real},
        {"folder/real.xml", false, real},
        {"folder_up/real.xml", false, real},
        {"relative", true, real},
        {"loop_a", true, -ELOOP},
        {"loop_a/x", false, -ELOOP},
        {"missing/real.xml", false, -ENOENT},
        {"etc/real.xml/x", false, -ENOTDIR},
        // /proc/self/root of the root's own /proc, which this root lacks:
        // never the tool's.
        {"through_proc", true, -ENOENT},
    };
    // The folder etc is present in every LinkRoot, so -ENOSYS here can only mean that the call is
    // unavailable; the walk is then tested alone.
    const bool kernel_has_openat2 = by_kernel(root.root(), "etc", false) != -ENOSYS;
    for (const auto &lookup : cases) {
        SCOPED_TRACE(lookup.path);
        EXPECT_EQ(reached(morvanectl::walk_in_root(root.root(), lookup.path, lookup.follow_last)),
                  lookup.expected);
        if (kernel_has_openat2) {
            EXPECT_EQ(by_kernel(root.root(), lookup.path, lookup.follow_last), lookup.expected);
        }
    }
}

TEST(UntrustedFileTest, SaysWhatStandsAtThePathAndOpensOnlyARegularFile) {
    LinkRoot root;
    // An empty error stands for success. A link is refused only as the last component, so
    // folder/real.xml opens, and the message quotes the target as stored in the link, unresolved.
    // The FIFO has no writer, so a plain blocking open for reading would hang the test.
    const struct {
        const char *path;
        Lookup lookup;
        std::string error;
    } cases[] = {
        {"etc/real.xml", Lookup::kInRoot, ""},
        {"relative", Lookup::kInRoot, "is a symbolic link to etc/real.xml"},
        {"absolute", Lookup::kInRoot, "is a symbolic link to /etc/real.xml"},
        {"fifo", Lookup::kInRoot, "is a FIFO, not a regular file"},
        {"etc", Lookup::kInRoot, "is a directory"},
        {"missing", Lookup::kInRoot, strerror(ENOENT)},
        {"folder/real.xml", Lookup::kInRoot, ""},
    };
    for (const auto &entry : cases) {
        SCOPED_TRACE(entry.path);
        OpenedFile file;
        EXPECT_EQ(morvanectl::open_untrusted(root.root(), entry.path, entry.lookup, Access::kRead,
                                             &file),
                  entry.error);
        // A descriptor is expected exactly when there is no error text.
        EXPECT_EQ(static_cast<bool>(file.fd), entry.error.empty());
    }
    // The same by path from here: a link at the end is refused.
    OpenedFile file;
    EXPECT_EQ(morvanectl::open_untrusted(AT_FDCWD, root.file("relative"), Lookup::kPath,
                                         Access::kRead, &file),
              "is a symbolic link to etc/real.xml");
    const std::string device = "/dev/null";
    EXPECT_EQ(morvanectl::open_untrusted(AT_FDCWD, device, Lookup::kPath, Access::kRead, &file),
              "is a device, not a regular file");
}

TEST(UntrustedFileTest, ReadsTheWholeFileUpToTheLimitAndNotAByteMore) {
    TempDir dir;
    // The limit is inclusive: 16 bytes pass, 17 fail. The last case is 16 << 20 = 16777216 plus
    // one byte, and its message gives the limit in MiB.
    const struct {
        const char *name;
        size_t bytes;
        size_t limit;
        std::string error;
    } cases[] = {
        {"empty", 0, 16, ""},
        {"at the limit", 16, 16, ""},
        {"over the limit", 17, 16, "is 17 bytes, more than the 16 bytes morvanectl reads"},
        {"over 16 MiB", (16 << 20) + 1, 16 << 20,
         "is 16777217 bytes, more than the 16 MiB morvanectl reads"},
    };
    for (const auto &size : cases) {
        SCOPED_TRACE(size.name);
        const std::string path = dir.write(size.name, std::string(size.bytes, 'x'));
        OpenedFile file;
        ASSERT_EQ(morvanectl::open_untrusted(AT_FDCWD, path, Lookup::kPath, Access::kRead, &file), "");
        std::string text;
        EXPECT_EQ(morvanectl::read_bounded(file, size.limit, &text), size.error);
        if (size.error.empty()) {
            EXPECT_EQ(text.size(), size.bytes);
        }
    }
}

}  // namespace
}  // namespace morvane::test
