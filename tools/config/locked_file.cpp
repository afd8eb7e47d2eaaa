// SPDX-License-Identifier: Apache-2.0
#include "tools/config/locked_file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace morvanectl {
namespace {

// Writes all of text at offset 0, retrying after a short write or a signal.
// Returns 0, or the errno value with *written the bytes that got out.
int write_at_start(int fd, const std::string &text, size_t *written) {
    *written = 0;
    while (*written < text.size()) {
        const ssize_t count = pwrite(fd, text.data() + *written, text.size() - *written,
                                     static_cast<off_t>(*written));
        if (count < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (count == 0) return EIO;
        *written += static_cast<size_t>(count);
    }
    return 0;
}

int sync_file(int fd) {
    while (fsync(fd) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

// Makes sure that writing `length` bytes from the start cannot run out of
// space part-way. Blocks the file already has need nothing; a file system
// without fallocate gets no reservation, and a short write is then undone.
int reserve(int fd, size_t length) {
    struct stat status;
    if (fstat(fd, &status) != 0) return errno;
    if (static_cast<unsigned long long>(status.st_blocks) * 512 >= length) return 0;
    // KEEP_SIZE: the file must not grow a tail of NUL bytes, which would make
    // the old document unreadable.
    if (fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(length)) == 0) return 0;
    if (errno == EOPNOTSUPP || errno == ENOSYS) return 0;
    return errno;
}

std::string padded(const std::string &text, size_t length) {
    return text + std::string(length > text.size() ? length - text.size() : 0, ' ');
}

WriteStepHook step_hook = nullptr;
void *step_user = nullptr;

void step(WriteStep at) {
    if (step_hook != nullptr) step_hook(at, step_user);
}

// Whether the file holds exactly `expected`, into *holds: its size, then
// its bytes, read back with pread. 0, or the errno value of a failed call
// (a file that ends early holds something else).
int compare_file(int fd, const std::string &expected, bool *holds) {
    *holds = false;
    struct stat status;
    if (fstat(fd, &status) != 0) return errno;
    if (static_cast<unsigned long long>(status.st_size) != expected.size()) return 0;
    // One byte more than expected: a file that grew after the fstat holds
    // something else.
    std::string now(expected.size() + 1, '\0');
    size_t got = 0;
    while (got < now.size()) {
        const ssize_t count =
            pread(fd, now.data() + got, now.size() - got, static_cast<off_t>(got));
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return errno;
        if (count == 0) break;
        got += static_cast<size_t>(count);
    }
    *holds = got == expected.size() && now.compare(0, got, expected) == 0;
    return 0;
}

}  // namespace

std::string lock_and_read(const std::string &path, Access access, LockedFile &file) {
    // Whoever can write the folder may have put anything at the path: only
    // the regular file itself is edited, never what a link there names or a
    // file that other names share.
    OpenedFile opened;
    if (const std::string error = open_untrusted(AT_FDCWD, path, Lookup::kPath, access, &opened);
        !error.empty()) {
        if (error.starts_with("is a symbolic link")) {
            return error + ": edits only the file itself, never through a link (give its own path)";
        }
        if (error.starts_with("is ")) return error + ": cannot edit it";
        return (access == Access::kRead ? "cannot open: " : "cannot open for writing: ") + error;
    }
    if (opened.status.st_nlink > 1) {
        return "has " + std::to_string(opened.status.st_nlink) +
               " hard links: editing it would change the file under its other names too; "
               "refused";
    }
    // Shared for a dry run: it reads a whole text, and lets others edit after.
    const int lock = access == Access::kRead ? LOCK_SH : LOCK_EX;
    while (flock(opened.fd.get(), lock) != 0) {
        if (errno != EINTR) return std::string("cannot lock: ") + strerror(errno);
    }
    // Under the lock, the file as it is now.
    if (fstat(opened.fd.get(), &opened.status) != 0) {
        return std::string("cannot read: ") + strerror(errno);
    }
    std::string error = read_bounded(opened, kMaxConfigBytes, &file.text);
    if (!error.empty() && !error.starts_with("cannot")) error += ": refused";
    file.fd = std::move(opened.fd);
    return error;
}

WriteResult replace_text(LockedFile &file, const std::string &edited) {
    if (edited == file.text) return {0, FileState::kUnchanged};
    // The padding of an earlier edit is not part of the text: it is laid
    // again, to the file's length, so that it never adds up.
    const std::string text = edited.substr(0, edited.find_last_not_of(' ') + 1);
    const int fd = file.fd.get();
    const size_t length = std::max(text.size(), file.text.size());
    if (const int error = reserve(fd, length); error != 0) return {error, FileState::kUnchanged};

    // Everything is ready before the check, so that the write follows it
    // at once: the time between them is what a writer without the lock can
    // still land in.
    const std::string out = padded(text, length);
    size_t written = 0;
    step(WriteStep::kBeforeWrite);
    bool holds = false;
    if (const int error = compare_file(fd, file.text, &holds); error != 0 || !holds) {
        return {error, error != 0 ? FileState::kUnchanged : FileState::kOtherWriter};
    }
    if (const int error = write_at_start(fd, out, &written); error != 0) {
        if (written == 0) return {error, FileState::kUnchanged};
        // Part of the new text lies over the old: put the old one back, into
        // space that is now allocated, and cut what the write added.
        size_t restored = 0;
        if (write_at_start(fd, padded(file.text, written), &restored) != 0 ||
            ftruncate(fd, static_cast<off_t>(file.text.size())) != 0) {
            return {error, FileState::kUnknown};
        }
        return {error, FileState::kUnchanged};
    }
    if (const int error = sync_file(fd); error != 0) return {error, FileState::kNotDurable};
    step(WriteStep::kAfterWrite);
    // The padding stays: a cut to the text's own length, however soon after
    // a check, could cut the text of a writer that ignores the lock and
    // wrote in between.
    const FileState written_state =
        out.size() == text.size() ? FileState::kNewText : FileState::kNewPadded;
    if (const int error = compare_file(fd, out, &holds); error != 0 || !holds) {
        return {error, error != 0 ? written_state : FileState::kOtherWriter};
    }
    file.text = out;
    return {0, written_state};
}

WriteResult rewrite_same_text(LockedFile &file) {
    step(WriteStep::kBeforeWrite);
    bool holds = false;
    if (const int error = compare_file(file.fd.get(), file.text, &holds); error != 0 || !holds) {
        return {error, error != 0 ? FileState::kUnchanged : FileState::kOtherWriter};
    }
    size_t written = 0;
    // A short write leaves the same bytes where it stopped: the file holds
    // the old text whatever happens.
    if (const int error = write_at_start(file.fd.get(), file.text, &written); error != 0) {
        return {error, FileState::kUnchanged};
    }
    const int error = sync_file(file.fd.get());
    step(WriteStep::kAfterWrite);
    if (error != 0) return {error, FileState::kUnchanged};
    const int compared = compare_file(file.fd.get(), file.text, &holds);
    return {compared, compared != 0 || holds ? FileState::kUnchanged : FileState::kOtherWriter};
}

std::string read_again(const LockedFile &file, std::string *text) {
    text->clear();
    char buffer[64 << 10];
    for (;;) {
        const ssize_t count =
            pread(file.fd.get(), buffer, sizeof(buffer), static_cast<off_t>(text->size()));
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return std::string("cannot read: ") + strerror(errno);
        if (count == 0) return "";
        if (text->size() + static_cast<size_t>(count) > kMaxConfigBytes) {
            return "is more than " + std::to_string(kMaxConfigBytes >> 20) + " MiB";
        }
        text->append(buffer, static_cast<size_t>(count));
    }
}

const char *state_words(FileState state) {
    switch (state) {
        case FileState::kUnchanged:
            return "the file is unchanged";
        case FileState::kNewText:
            return "the file holds the new text";
        case FileState::kNewPadded:
            return "the file holds the new text followed by white space";
        case FileState::kNotDurable:
            return "the file holds the new text, which may not be on disk yet";
        case FileState::kUnknown:
            return "the file may hold a mix of the old and the new text";
        case FileState::kOtherWriter:
            return "another program wrote the file meanwhile; set left it as it is";
    }
    return "";
}

void set_write_step_hook(WriteStepHook hook, void *user) {
    step_hook = hook;
    step_user = user;
}

}  // namespace morvanectl
