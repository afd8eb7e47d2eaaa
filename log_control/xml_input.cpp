#include "log_control/xml_input.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include "log_control/system_log.h"

namespace morvane {
namespace {

// One piece at a time goes straight into the parser's buffer: the readers
// hold no copy of the document. expat keeps a comment, an attribute value or
// a processing instruction whole until it ends, so a read's memory grows
// with the longest such token, and with nothing else (docs/design.md).
constexpr int kPieceSize = 1024;

}  // namespace

UniqueFile open_regular_file(const char *path) {
    // O_NONBLOCK keeps the open itself from waiting (a FIFO with no writer);
    // O_NOCTTY keeps a terminal at the path from becoming ours.
    UniqueFd fd(open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) return UniqueFile();
    struct stat status;
    if (fstat(fd.get(), &status) != 0) return UniqueFile();
    if (!S_ISREG(status.st_mode)) {
        errno = S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
        return UniqueFile();
    }
    // Reads of a regular file never wait anyway; the flag is cleared so the
    // stream behaves exactly as one from fopen.
    const int flags = fcntl(fd.get(), F_GETFL);
    if (flags == -1 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) == -1) return UniqueFile();
    FILE *file = fdopen(fd.get(), "re");
    if (file == nullptr) return UniqueFile();
    fd.release();
    return UniqueFile(file);
}

int32_t open_xml_input(const char *tag, const char *label, const char *path, XmlInput &input) {
    input.file = open_regular_file(path);
    if (!input.file) {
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
    FILE *file = input.file.get();
    for (;;) {
        void *buffer = XML_GetBuffer(parser, kPieceSize);
        if (buffer == nullptr) {
            MORVANE_LOG(kLogDebug, tag, "%s: XML_GetBuffer failed", label);
            return -ENOMEM;
        }
        const size_t bytes_read = fread(buffer, 1, kPieceSize, file);
        // A short read is the end of the file only if the stream says so.
        if (read_error == ReadError::fails_input && ferror(file)) {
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
            MORVANE_LOG(kLogDebug, tag, "%s: XML_ParseBuffer failed, err %d", label,
                        static_cast<int>(XML_GetErrorCode(parser)));
            return -EINVAL;
        }
        if (is_final) return 0;
    }
}

}  // namespace morvane
