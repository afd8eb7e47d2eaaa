#include "tools/config/input_files.h"

#include <errno.h>
#include <expat.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>

#include "log_control/handles.h"
#include "log_control/xml_input.h"

namespace morvanectl {

std::string unreadable_reason(const std::string &path) {
    struct stat status;
    if (stat(path.c_str(), &status) != 0) return strerror(errno);
    if (S_ISDIR(status.st_mode)) return "is a directory";
    if (!S_ISREG(status.st_mode)) return "is not a regular file";
    morvane::UniqueFile file = morvane::open_regular_file(path.c_str());
    if (!file) return strerror(errno);
    return "";
}

namespace {

// "line 4, column 9: mismatched tag", where the parser stopped.
std::string fault_position(XML_Parser parser) {
    return "line " + std::to_string(XML_GetCurrentLineNumber(parser)) + ", column " +
           std::to_string(XML_GetCurrentColumnNumber(parser) + 1) + ": " +
           XML_ErrorString(XML_GetErrorCode(parser));
}

}  // namespace

std::string xml_fault(const std::string &path) {
    // The library's own open: a FIFO put at the path cannot hang the tool.
    morvane::UniqueFile file = morvane::open_regular_file(path.c_str());
    if (!file) return strerror(errno);
    morvane::UniqueParser parser(XML_ParserCreate(nullptr));
    if (!parser) return "no memory for an XML parser";

    char piece[4096];
    size_t total = 0;
    for (;;) {
        const size_t bytes_read = fread(piece, 1, sizeof(piece), file.get());
        total += bytes_read;
        const bool is_final = bytes_read < sizeof(piece);
        if (XML_Parse(parser.get(), piece, static_cast<int>(bytes_read), is_final) ==
            XML_STATUS_ERROR) {
            return total == 0 ? "the file is empty" : fault_position(parser.get());
        }
        if (is_final) return "";
    }
}

std::string xml_fault_in_text(const std::string &text) {
    morvane::UniqueParser parser(XML_ParserCreate(nullptr));
    if (!parser) return "no memory for an XML parser";
    // In pieces: expat takes an int length, and the text may be 16 MiB.
    constexpr size_t kPiece = 1 << 20;
    size_t at = 0;
    do {
        const size_t length = std::min(kPiece, text.size() - at);
        const bool is_final = at + length == text.size();
        if (XML_Parse(parser.get(), text.data() + at, static_cast<int>(length), is_final) ==
            XML_STATUS_ERROR) {
            return text.empty() ? "the file is empty" : fault_position(parser.get());
        }
        at += length;
    } while (at < text.size());
    return "";
}

}  // namespace morvanectl
