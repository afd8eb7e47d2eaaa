#include "log_control/xml_input.h"

#include <errno.h>
#include <stdio.h>

#include "log_control/system_log.h"

namespace morvane {
namespace {

// One piece at a time goes straight into the parser's buffer: the readers
// hold no copy of the document, so memory does not grow with the file.
constexpr int kPieceSize = 1024;

}  // namespace

int32_t open_xml_input(const char *tag, const char *label, const char *path, XmlInput &input) {
    input.file.reset(fopen(path, "r"));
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

int32_t feed_xml_input(const char *tag, const char *label, XmlInput &input, PieceReport report) {
    XML_Parser parser = input.parser.get();
    FILE *file = input.file.get();
    for (;;) {
        void *buffer = XML_GetBuffer(parser, kPieceSize);
        if (buffer == nullptr) {
            MORVANE_LOG(kLogDebug, tag, "%s: XML_GetBuffer failed", label);
            return -ENOMEM;
        }
        const size_t bytes_read = fread(buffer, 1, kPieceSize, file);
        if (report == PieceReport::each_piece) {
            // A short read is the end of the file only if the stream says so:
            // a read error must not pass for the end of a complete document.
            if (ferror(file)) {
                MORVANE_LOG(kLogDebug, tag, "%s: fread failed, bytes read = %d", label,
                            static_cast<int>(bytes_read));
                return -EIO;
            }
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
