/*
 * Runs expat once over a whole document and records each element with its byte range, position,
 * depth and parent. scan_document turns down text it cannot index by byte, then the start handler
 * appends elements and the end handler completes them, joined by the stack of open indices in
 * ScanState. Value ranges come from a second walk over the raw tag, because expat hands over
 * values with references already replaced. After a parse error the elements met so far stay in the
 * result.
 */
#include "tools/config/config_scan.h"

#include <expat.h>
#include <limits.h>

#include "log_control/handles.h"

namespace morvanectl {
namespace {

struct ScanState {
    XML_Parser parser;
    const std::string *text;
    ScannedDocument *document;
    // Indices rather than pointers, since elements may reallocate as it grows.
    std::vector<int> open;  // indices of the elements not yet ended
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The raw value ranges of the attributes of the start tag at [begin, end),
// which expat has already found well-formed.
void locate_values(const std::string &text, size_t begin, size_t end,
                   std::vector<ScannedAttribute> &attributes) {
    size_t at = begin + 1;
    while (at < end && !is_space(text[at]) && text[at] != '>' && text[at] != '/') ++at;
    for (ScannedAttribute &attribute : attributes) {
        while (at < end && text[at] != '"' && text[at] != '\'') ++at;
        if (at >= end) return;
        const char quote = text[at];
        // Only the opening kind of quote ends the value, so the other kind, or a '>', may stand
        // inside it.
        const size_t value_begin = ++at;
        while (at < end && text[at] != quote) ++at;
        attribute.value_begin = value_begin;
        attribute.value_end = at;
        ++at;
    }
}

void XMLCALL on_start(void *data, const XML_Char *name, const XML_Char **attributes) {
    auto *state = static_cast<ScanState *>(data);
    ScannedElement element;
    element.name = name;
    for (size_t i = 0; attributes[i] != nullptr; i += 2) {
        element.attributes.push_back({attributes[i], attributes[i + 1], 0, 0});
    }
    element.line = XML_GetCurrentLineNumber(state->parser);
    // expat counts columns from 0, the document's positions count from 1.
    element.column = XML_GetCurrentColumnNumber(state->parser) + 1;
    element.tag_begin = static_cast<size_t>(XML_GetCurrentByteIndex(state->parser));
    element.tag_end = element.tag_begin + static_cast<size_t>(XML_GetCurrentByteCount(state->parser));
    element.self_closing =
        element.tag_end >= 2 && state->text->compare(element.tag_end - 2, 2, "/>") == 0;
    element.end_tag_begin = element.tag_begin;
    element.end_line = element.line;
    // Depth and parent are read before this element is pushed, so the stack still holds only its
    // ancestors.
    element.depth = static_cast<int>(state->open.size());
    element.parent = state->open.empty() ? -1 : state->open.back();
    locate_values(*state->text, element.tag_begin, element.tag_end, element.attributes);
    // The size before the push_back below is the index this element will get.
    state->open.push_back(static_cast<int>(state->document->elements.size()));
    state->document->elements.push_back(std::move(element));
}

void XMLCALL on_end(void *data, const XML_Char * /*name*/) {
    auto *state = static_cast<ScanState *>(data);
    ScannedElement &element = state->document->elements[state->open.back()];
    state->open.pop_back();
    element.closed = true;
    // A self-closing element keeps the end position on_start gave it, that of its own start tag.
    if (element.self_closing) return;
    element.end_tag_begin = static_cast<size_t>(XML_GetCurrentByteIndex(state->parser));
    element.end_line = XML_GetCurrentLineNumber(state->parser);
}

// The document's declared encoding, if any, must be one whose bytes are the
// text's offsets.
bool is_utf8(const std::string &text) {
    // A zero byte among the first two is how UTF-16 without a byte-order mark shows, as '<' is 3C
    // 00 or 00 3C.
    if (text.size() >= 2 && (static_cast<unsigned char>(text[0]) >= 0xfe ||
                             text[0] == '\0' || text[1] == '\0')) {
        return false;
    }
    if (!text.starts_with("<?xml")) return true;
    const size_t close = text.find("?>");
    const std::string declaration = text.substr(0, close);
    const size_t at = declaration.find("encoding");
    // XML without a declared encoding is UTF-8 by default.
    if (at == std::string::npos) return true;
    std::string name;
    size_t quote = declaration.find_first_of("\"'", at);
    if (quote == std::string::npos) return true;
    for (size_t i = quote + 1; i < declaration.size() && declaration[i] != declaration[quote]; ++i) {
        name += static_cast<char>(tolower(static_cast<unsigned char>(declaration[i])));
    }
    return name == "utf-8" || name == "utf8" || name == "us-ascii";
}

}  // namespace

ScannedDocument scan_document(const std::string &text) {
    ScannedDocument document;
    if (!is_utf8(text)) {
        document.error_line = 1;
        document.error_column = 1;
        document.error = "not in UTF-8; morvanectl reads configurations in UTF-8 only";
        return document;
    }
    // XML_Parse takes the length as an int.
    if (text.size() > static_cast<size_t>(INT_MAX)) {
        document.error = "too large to read";
        return document;
    }
    morvane::UniqueParser parser(XML_ParserCreate(nullptr));
    if (!parser) {
        document.error = "no memory for an XML parser";
        return document;
    }
    ScanState state{parser.get(), &text, &document, {}};
    XML_SetUserData(parser.get(), &state);
    XML_SetElementHandler(parser.get(), on_start, on_end);
    // The final 1 marks the text as complete, so a document that breaks off early is an error too.
    if (XML_Parse(parser.get(), text.data(), static_cast<int>(text.size()), 1) ==
        XML_STATUS_ERROR) {
        document.error_line = XML_GetCurrentLineNumber(parser.get());
        document.error_column = XML_GetCurrentColumnNumber(parser.get()) + 1;
        document.error = text.empty() ? "the file is empty"
                                      : XML_ErrorString(XML_GetErrorCode(parser.get()));
        return document;
    }
    document.well_formed = true;
    return document;
}

std::string indentation_before(const std::string &text, size_t offset) {
    size_t begin = offset;
    while (begin > 0 && (text[begin - 1] == ' ' || text[begin - 1] == '\t')) --begin;
    // Anything but a line break before the blanks means the tag shares its line. For "<a>\n  <b/>"
    // and offset 6 the result is two spaces.
    if (begin > 0 && text[begin - 1] != '\n') return "";
    return text.substr(begin, offset - begin);
}

}  // namespace morvanectl
