// SPDX-License-Identifier: Apache-2.0
// The XML input that both readers share, in one place: open the file without
// blocking, create the parser, stream the file into the parser's own buffer
// in 1024-byte pieces (the last one empty and marked final), compare names
// with keywords and take an element's attributes by position. Each failure is
// logged once, at debug priority, with the reader's tag and label.
#pragma once

#include <expat.h>
#include <stddef.h>
#include <stdint.h>

#include <utility>

#include "handles.h"

namespace morvane {

// Exact equality of an element or attribute name (or a keyword value) with a
// keyword literal: the text's first N characters, its NUL included, are the
// keyword's. The keyword's length is known here, so the test is N character
// comparisons written out (no loop), in order, the first of which rejects
// most texts. It stops at the first difference and so never reads past a
// shorter text's NUL, which one memcmp over N bytes could.
template <size_t N>
inline bool equals_keyword(const char *text, const char (&keyword)[N]) {
    return [&]<size_t... I>(std::index_sequence<I...>) {
        return ((text[I] == keyword[I]) && ...);
    }(std::make_index_sequence<N>{});
}

// Opens path for reading, close-on-exec, if it names a regular file (links
// are followed). Never waits in the open. -1 when the file cannot be opened
// (errno from open(2)) or is a FIFO, a device, a socket or a directory (errno
// EISDIR for a directory, EINVAL for the others). Two system calls, open and
// fstat, as many as fopen and its first read make; allocates nothing.
// O_NONBLOCK stays set: it changes nothing in reading a regular file.
UniqueFd open_regular_fd(const char *path);

// The same descriptor as a stdio stream, for callers that read with stdio.
// Null as above; allocates the stream.
UniqueFile open_regular_file(const char *path);

// One attribute of an element; both fields are null when the element has no
// attribute at that position.
struct XmlAttribute {
    const XML_Char *name = nullptr;
    const XML_Char *value = nullptr;
};

// The first and second attribute of an element, by position (expat's list
// alternates names and values and ends with a null name). A missing one is
// left null: each use states what a missing attribute means, with or_empty()
// or a test such as is_named(). No allocation; valid while expat's list is.
struct PositionalAttributes {
    XmlAttribute first;
    XmlAttribute second;

    explicit PositionalAttributes(const XML_Char **list) {
        if (list[0] == nullptr) return;
        first = {list[0], list[1]};
        if (list[2] == nullptr) return;
        second = {list[2], list[3]};
    }
};

// The text, or "" for the name or value of a missing attribute.
inline const char *or_empty(const XML_Char *text) { return text != nullptr ? text : ""; }

// True when the attribute is present and its name is exactly the keyword.
template <size_t N>
inline bool is_named(const XmlAttribute &attribute, const char (&keyword)[N]) {
    return attribute.name != nullptr && equals_keyword(attribute.name, keyword);
}

struct XmlInput {
    UniqueFd file;
    UniqueParser parser;
};

// Opens path with open_regular_fd and creates a parser with no encoding name (the
// document's own declaration decides). 0, or -ENODEV after logging
// "%s: Failed to open file %s" or "%s: Failed to create XML parser!".
// Allocates the parser; blocks on the file system.
int32_t open_xml_input(const char *tag, const char *label, const char *path, XmlInput &input);

// Whether each piece is logged: "%s: bytes read = %d" for every piece, the
// final empty one included.
enum class PieceLog { none, each_piece };

// What a failed read means. ends_input: the input ends there, as at the end
// of the file, and the parser judges what it has. fails_input: the feed logs
// "%s: fread failed, bytes read = %d" and gives -EIO, so a read error never
// passes for the end of a complete document.
enum class ReadError { ends_input, fails_input };

// Feeds the whole file to the parser; its handlers run inside this call.
// 0 once the document is complete, else -ENOMEM (no buffer), -EINVAL (not
// well-formed) or -EIO (read error, ReadError::fails_input only), each
// logged. Blocks on the file; expat may grow its buffer.
int32_t feed_xml_input(const char *tag, const char *label, XmlInput &input, PieceLog piece_log,
                       ReadError read_error);

}  // namespace morvane
