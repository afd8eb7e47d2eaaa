// The elements of a configuration document where they stand in its text,
// for the commands that point at lines (check) and edit values in place (set).
//
// expat checks the document; each start tag is then read again from the raw
// text for the byte ranges of its attribute values. Offsets are into the
// document as given, so a document in an encoding other than UTF-8 (or its
// ASCII subset) is refused.
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

namespace morvanectl {

struct ScannedAttribute {
    std::string name;
    std::string value;       // as expat reports it: references replaced
    size_t value_begin = 0;  // the raw value between the quotes
    size_t value_end = 0;
};

struct ScannedElement {
    std::string name;
    std::vector<ScannedAttribute> attributes;  // in document order
    unsigned long line = 0;                    // of the '<', from 1
    unsigned long column = 0;                  // of the '<', from 1
    size_t tag_begin = 0;                      // the start tag [tag_begin, tag_end)
    size_t tag_end = 0;
    bool self_closing = false;                 // <name .../>
    bool closed = false;                       // its end was reached (self-closing, or an end tag)
    size_t end_tag_begin = 0;                  // the end tag's '<'; tag_begin when self-closing
    unsigned long end_line = 0;                // of the end tag (of the start tag when self-closing)
    int depth = 0;                             // the root is 0
    int parent = -1;                           // index of the parent element, -1 for the root
};

struct ScannedDocument {
    std::vector<ScannedElement> elements;  // in document order of their start tags
    bool well_formed = false;
    // When not well-formed: where expat stopped and why.
    unsigned long error_line = 0;
    unsigned long error_column = 0;
    std::string error;
};

ScannedDocument scan_document(const std::string &text);

// The indentation before the tag: the white space between the last line
// break and offset, or "" when something else stands there.
std::string indentation_before(const std::string &text, size_t offset);

}  // namespace morvanectl
