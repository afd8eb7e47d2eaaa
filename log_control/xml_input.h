// The file input that both XML readers share: open the file, create the
// parser, and stream the file into the parser's own buffer in 1024-byte
// pieces, the last one empty and marked final. Each failure is logged once,
// at debug priority, with the reader's tag and label.
#pragma once

#include <expat.h>
#include <stddef.h>
#include <stdint.h>

#include "log_control/handles.h"

namespace morvane {

// Exact equality of an element or attribute name (or a keyword value) with a
// keyword: the comparison over strlen(keyword) + 1 characters, written out so
// that it stops at the first difference without a library call, since every
// element is checked against several keywords.
inline bool equals_keyword(const char *text, const char *keyword) {
    size_t i = 0;
    for (; keyword[i] != '\0'; ++i) {
        if (text[i] != keyword[i]) return false;
    }
    return text[i] == '\0';
}

// Opens path for reading, close-on-exec, if it names a regular file (after
// symbolic links). Never blocks in the open: a FIFO, a device, a socket or a
// directory gives null, with errno EISDIR for a directory and EINVAL for the
// others, as does any failure of open(2) with its errno. No allocation beyond
// the stream's.
UniqueFile open_regular_file(const char *path);

struct XmlInput {
    UniqueFile file;
    UniqueParser parser;
};

// Opens path with open_regular_file and creates a parser with no encoding name (the
// document's own declaration decides). 0, or -ENODEV after logging
// "%s: Failed to open file %s" or "%s: Failed to create XML parser!".
// Allocates the parser; blocks on the file system.
int32_t open_xml_input(const char *tag, const char *label, const char *path, XmlInput &input);

// How a reader wants its pieces reported.
enum class PieceReport {
    // Nothing is logged per piece; a read error ends the input like the end
    // of the file does.
    silent,
    // "%s: bytes read = %d" for every piece, the final empty one included; a
    // read error is told apart from the end of the file.
    each_piece,
};

// Feeds the whole file to the parser; its handlers run inside this call.
// 0 once the document is complete, else -ENOMEM (no buffer), -EINVAL (not
// well-formed) or -EIO (read error, PieceReport::each_piece only), each
// logged. Blocks on the file; expat may grow its buffer.
int32_t feed_xml_input(const char *tag, const char *label, XmlInput &input, PieceReport report);

}  // namespace morvane
