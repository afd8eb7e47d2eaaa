// SPDX-License-Identifier: Apache-2.0
#include "log_control/xml_input.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "log_control/account.h"
#include "log_control/system_log.h"

namespace morvane {
namespace {

// The parser takes the file 1024 bytes at a time, each piece copied into its
// own buffer; the readers keep no copy of the document. expat keeps a
// comment, an attribute value or a processing instruction whole until it
// ends, so a read's memory grows with the longest such token, and with
// nothing else (docs/design.md).
constexpr size_t kPieceSize = 1024;
// The file itself is read in blocks of this size, as stdio reads a stream of
// a disk or tmpfs file (its buffer is st_blksize, 4096 there): one read(2)
// serves four pieces, and a read makes exactly the system calls of fopen and
// fread on the same file.
constexpr size_t kBlockSize = 4096;

// The file's bytes in 1024-byte pieces, served from one block at a time.
// Like fread, a piece is short only at the end of the file or at a read
// error, and the end of the file, once seen, is not read again.
class PieceReader {
  public:
    explicit PieceReader(int fd) : fd_(fd) {}

    // Fills piece with up to kPieceSize bytes; their count. A read error
    // leaves failed() true; the count is what the piece holds until then.
    size_t next(char *piece) {
        size_t filled = 0;
        while (filled < kPieceSize) {
            if (begin_ == end_ && !refill()) break;
            const size_t count = end_ - begin_ < kPieceSize - filled ? end_ - begin_
                                                                      : kPieceSize - filled;
            memcpy(piece + filled, block_ + begin_, count);
            begin_ += count;
            filled += count;
        }
        return filled;
    }

    bool failed() const { return failed_; }
    // The errno of the failed read, once failed().
    int error() const { return error_; }

  private:
    // False at the end of the file or a read error.
    bool refill() {
        if (at_end_) return false;
        ssize_t count;
        do {
            count = read(fd_, block_, kBlockSize);
        } while (count < 0 && errno == EINTR);
        if (count <= 0) {
            at_end_ = true;
            failed_ = count < 0;
            if (failed_) error_ = errno;
            return false;
        }
        begin_ = 0;
        end_ = static_cast<size_t>(count);
        return true;
    }

    int fd_;
    size_t begin_ = 0;
    size_t end_ = 0;
    bool at_end_ = false;
    bool failed_ = false;
    int error_ = 0;
    char block_[kBlockSize];
};

// The reload's account of a failed read, when it asked for one. Only the
// failure paths come here, so a read that succeeds costs nothing more.
void report_error(int error) {
    if (ReadReport *report = current_read_report()) report->error = error;
}

void report_xml_error(XML_Parser parser) {
    if (ReadReport *report = current_read_report()) {
        report->xml_error = static_cast<uint32_t>(XML_GetErrorCode(parser));
        report->line = static_cast<uint32_t>(XML_GetCurrentLineNumber(parser));
        // expat counts columns from 0; the account from 1, 0 meaning none.
        report->column = static_cast<uint32_t>(XML_GetCurrentColumnNumber(parser)) + 1;
    }
}

}  // namespace

UniqueFd open_regular_fd(const char *path) {
    // O_NONBLOCK keeps the open itself from waiting (a FIFO with no writer);
    // O_NOCTTY keeps a terminal at the path from becoming ours.
    UniqueFd fd(open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) return fd;
    struct stat status;
    if (fstat(fd.get(), &status) != 0) return UniqueFd();
    if (!S_ISREG(status.st_mode)) {
        fd.reset();
        errno = S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
    }
    return fd;
}

UniqueFile open_regular_file(const char *path) {
    UniqueFd fd = open_regular_fd(path);
    if (!fd) return UniqueFile();
    FILE *file = fdopen(fd.get(), "re");
    if (file == nullptr) return UniqueFile();
    fd.release();
    return UniqueFile(file);
}

int32_t open_xml_input(const char *tag, const char *label, const char *path, XmlInput &input) {
    input.file = open_regular_fd(path);
    if (!input.file) {
        report_error(errno);
        MORVANE_LOG(kLogDebug, tag, "%s: Failed to open file %s", label, path);
        return -ENODEV;
    }
    input.parser.reset(XML_ParserCreate(nullptr));
    if (!input.parser) {
        MORVANE_LOG(kLogDebug, tag, "%s: Failed to create XML parser!", label);
        input.file.reset();
        return -ENODEV;
    }
    return 0;
}

int32_t feed_xml_input(const char *tag, const char *label, XmlInput &input, PieceLog piece_log,
                       ReadError read_error) {
    XML_Parser parser = input.parser.get();
    PieceReader file(input.file.get());
    for (;;) {
        void *buffer = XML_GetBuffer(parser, kPieceSize);
        if (buffer == nullptr) {
            MORVANE_LOG(kLogDebug, tag, "%s: XML_GetBuffer failed", label);
            return -ENOMEM;
        }
        const size_t bytes_read = file.next(static_cast<char *>(buffer));
        if (file.failed()) report_error(file.error());
        if (read_error == ReadError::fails_input && file.failed()) {
            MORVANE_LOG(kLogDebug, tag, "%s: fread failed, bytes read = %d", label,
                        static_cast<int>(bytes_read));
            return -EIO;
        }
        if (piece_log == PieceLog::each_piece) {
            MORVANE_LOG(kLogDebug, tag, "%s: bytes read = %d", label,
                        static_cast<int>(bytes_read));
        }
        const bool is_final = bytes_read == 0;
        if (XML_ParseBuffer(parser, static_cast<int>(bytes_read), is_final) == XML_STATUS_ERROR) {
            report_xml_error(parser);
            MORVANE_LOG(kLogDebug, tag, "%s: XML_ParseBuffer failed, err %d", label,
                        static_cast<int>(XML_GetErrorCode(parser)));
            return -EINVAL;
        }
        if (is_final) return 0;
    }
}

}  // namespace morvane
