// SPDX-License-Identifier: Apache-2.0
#include "tools/config/document_trace.h"

#include <errno.h>
#include <expat.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <string_view>

#include "morvane_seams.h"
#include "tools/core/library_log.h"

namespace morvanectl {
namespace {

// Gathers one read's account: the first read builds the elements, every
// read records its outcomes on them (the same document gives every read the
// same elements, in the same order).
struct Collector {
    DocumentTrace *trace;
    Module module;
    bool keeps;   // the elements are kept: with their steps, for every read
    bool builds;  // this read builds them
    // Number of start events seen in this read, which is also the index of the next element to
    // record on.
    size_t next_start = 0;
    std::vector<int> open;  // the elements not yet ended
};

void build_start(Collector &collector, const morvane::TracedElement &traced) {
    std::vector<DocumentElement> &elements = collector.trace->elements;
    TraceStore &store = *collector.trace->store;
    DocumentElement element;
    element.name = keep_text(store.texts, traced.name);
    size_t count = 0;
    while (traced.attributes[2 * count] != nullptr) ++count;
    element.attributes = store_attributes(store, count);
    for (size_t i = 0; i < count; ++i) {
        element.attributes[i] = {keep_text(store.texts, traced.attributes[2 * i]),
                                 keep_text(store.texts, traced.attributes[2 * i + 1]), 0, 0,
                                 static_cast<int>(2 * i) < traced.specified_count};
    }
    element.line = static_cast<unsigned long>(traced.line);
    element.column = static_cast<unsigned long>(traced.column);
    element.tag_begin = static_cast<size_t>(traced.byte_index);
    element.tag_end = element.tag_begin + static_cast<size_t>(traced.byte_count);
    element.from_entity = traced.from_entity;
    element.end_tag_begin = element.tag_begin;
    element.depth = static_cast<int>(collector.open.size());
    element.parent = collector.open.empty() ? -1 : collector.open.back();
    collector.open.push_back(static_cast<int>(elements.size()));
    elements.push_back(std::move(element));
}

void build_end(Collector &collector, const morvane::TracedElement &traced) {
    if (collector.open.empty()) return;
    DocumentElement &element = collector.trace->elements[collector.open.back()];
    collector.open.pop_back();
    element.closed = true;
    // The end of an empty-element tag is an event of no bytes.
    element.self_closing = traced.byte_count == 0 && !element.from_entity;
    if (!element.self_closing) element.end_tag_begin = static_cast<size_t>(traced.byte_index);
}

void collect(void *user, const morvane::TracedElement &traced) {
    auto &collector = *static_cast<Collector *>(user);
    if (traced.is_end) {
        if (collector.builds) build_end(collector, traced);
        return;
    }
    ConfigReading &reading = collector.trace->reading;
    const Module which = collector.module;
    reading.module_wide[which] =
        reading.module_wide[which] || traced.step == morvane::ReadStep::module_wide;
    reading.per_file[which] =
        reading.per_file[which] || traced.step == morvane::ReadStep::module_per_file;
    Flags &alone = collector.trace->stored_alone[which];
    if (traced.step == morvane::ReadStep::module_wide) alone.fill(1);
    if (traced.step == morvane::ReadStep::file_applied && traced.row >= 0 &&
        traced.row < kFileCount) {
        alone[static_cast<size_t>(traced.row)] = traced.flag;
    }
    if (!collector.keeps) return;
    if (collector.builds) build_start(collector, traced);
    const size_t index = collector.next_start++;
    if (index >= collector.trace->elements.size()) return;
    collector.trace->elements[index].read[which] = {traced.step, traced.row, traced.flag};
}

// The reader's lines of one module's read: its faults become the reading's
// warnings, straight from the logger (the capture keeps no copy).
struct LineCollector {
    DocumentTrace *trace;
    const char *module;
};

void collect_line(void *user, int priority, std::string_view tag, std::string_view text) {
    auto &collector = *static_cast<LineCollector *>(user);
    if (tag != morvane::kTagLogXml) return;
    ConfigReading &reading = collector.trace->reading;
    if (is_fault(priority)) {
        reading.warnings.push_back({collector.module, keep_text(*reading.texts, text)});
    }
    if (priority == morvane::kLogError) ++collector.trace->library_errors;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The raw value ranges of the attributes written in the start tag at
// [begin, end), which the reader has found well-formed: each value is the
// next quoted text after the tag's name.
void locate_values(const std::string &text, DocumentElement &element) {
    const size_t end = element.tag_end;
    if (end > text.size()) return;
    size_t at = element.tag_begin + 1;
    while (at < end && !is_space(text[at]) && text[at] != '>' && text[at] != '/') ++at;
    for (TracedAttribute &attribute : element.attributes) {
        // Defaults come last in the list and have no text in the tag, so the first one ends the
        // search.
        if (!attribute.specified) return;
        while (at < end && text[at] != '"' && text[at] != '\'') ++at;
        if (at >= end) return;
        const char quote = text[at];
        const size_t value_begin = ++at;
        while (at < end && text[at] != quote) ++at;
        attribute.value_begin = value_begin;
        attribute.value_end = at;
        ++at;
    }
}

// UTF-16, with or without a byte-order mark: expat tells it by these bytes.
bool has_ascii_bytes(const std::string &text) {
    // Too short to tell, and too short to hold an element.
    if (text.size() < 2) return true;
    const auto first = static_cast<unsigned char>(text[0]);
    const auto second = static_cast<unsigned char>(text[1]);
    return !((first == 0xfe && second == 0xff) || (first == 0xff && second == 0xfe) ||
             first == 0 || second == 0);
}

// Room to ask for the elements of a text, so that they are kept without a
// vector's growth by doubling (up to twice the room they need, and both
// buffers at once while it grows): each element written in the text starts
// at a '<' before a name. An entity's markup may make more; the vector then
// grows. Not more than one element per 16 bytes of text, so that a text of
// little else than '<' reserves little.
size_t start_tag_bound(const std::string &text) {
    size_t count = 0;
    for (size_t at = text.find('<'); at != std::string::npos && at + 1 < text.size();
         at = text.find('<', at + 1)) {
        const auto next = static_cast<unsigned char>(text[at + 1]);
        count += std::isalpha(next) || next == '_' || next == ':' || next >= 0x80;
    }
    return std::min(count, text.size() / 16);
}

// The reads of trace_path, into a trace that may already have room for its
// elements.
void read_into(DocumentTrace &trace, const std::string &path, const std::vector<std::string> &names,
               const Flags &start, Elements elements) {
    ConfigReading &reading = trace.reading;
    reading.flags = start;
    LineCollector lines{&trace, ""};
    const LineSink sink{collect_line, &lines};
    const ScopedLineSink to_sink(sink);
    const bool keeps = elements == Elements::kKeep;
    bool built = false;
    bool well_formed = true;
    for (const std::string &name : names) {
        const char *module = morvane::select_module(name.c_str());
        if (module == nullptr) continue;
        const Module which = std::string_view(module) == "hal" ? kHal : kRyn;
        Collector collector{&trace, which, keeps, keeps && !built, 0, {}};
        morvane::ReadTrace read_trace{collect, &collector, {}};
        lines.module = module;
        const int32_t status = morvane::read_log_xml(path.c_str(), module, reading.flags.data(),
                                                     kFileCount, &read_trace);
        built = true;
        trace.read_for[which] = true;
        if (status == -EINVAL && well_formed) {
            well_formed = false;
            trace.error_line = static_cast<unsigned long>(read_trace.fault.line);
            trace.error_column = static_cast<unsigned long>(read_trace.fault.column);
            trace.error = XML_ErrorString(static_cast<XML_Error>(read_trace.fault.error_code));
        }
        if (status != 0 && reading.status == 0) reading.status = status;
    }
    trace.well_formed = built && reading.status == 0;
}

}  // namespace

std::span<TracedAttribute> store_attributes(TraceStore &store, size_t count) {
    if (count == 0) return {};
    constexpr size_t kBlock = 4096;
    if (store.blocks.empty() || store.used + count > store.capacity) {
        store.capacity = std::max(count, kBlock);
        store.blocks.push_back(std::make_unique<TracedAttribute[]>(store.capacity));
        store.used = 0;
    }
    const std::span<TracedAttribute> room(store.blocks.back().get() + store.used, count);
    store.used += count;
    return room;
}

DocumentTrace trace_path(const std::string &path, const std::vector<std::string> &names,
                         const Flags &start, Elements elements) {
    DocumentTrace trace;
    read_into(trace, path, names, start, elements);
    return trace;
}

DocumentTrace trace_text(const std::string &text, const std::vector<std::string> &names,
                         const Flags &start, Elements elements) {
    // A memory file, so that no temporary folder is needed; the reader opens
    // it by its /proc/self/fd path as it opens any regular file.
    morvane::UniqueFd fd(memfd_create("morvanectl-document", MFD_CLOEXEC));
    size_t written = 0;
    while (fd && written < text.size()) {
        const ssize_t count = write(fd.get(), text.data() + written, text.size() - written);
        if (count <= 0) break;
        written += static_cast<size_t>(count);
    }
    if (!fd || written != text.size()) {
        DocumentTrace trace;
        trace.reading.status = -ENOMEM;
        trace.error = "no memory file for the text";
        return trace;
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd.get());
    DocumentTrace trace;
    if (elements == Elements::kKeep) trace.elements.reserve(start_tag_bound(text));
    read_into(trace, path, names, start, elements);
    if (text.empty()) trace.error = "the file is empty";
    trace.ascii_bytes = has_ascii_bytes(text);
    if (trace.ascii_bytes) {
        for (DocumentElement &element : trace.elements) {
            if (!element.from_entity) locate_values(text, element);
        }
    }
    return trace;
}

std::string fault_text(const DocumentTrace &trace) {
    if (trace.well_formed || trace.error.empty()) return "";
    if (trace.error_line == 0) return trace.error;
    return "line " + std::to_string(trace.error_line) + ", column " +
           std::to_string(trace.error_column) + ": " + trace.error;
}

std::string indentation_before(const std::string &text, size_t offset) {
    size_t begin = offset;
    while (begin > 0 && (text[begin - 1] == ' ' || text[begin - 1] == '\t')) --begin;
    // Breaking lines at '\n' also serves CRLF, where it is the last byte of the break. Blanks at
    // the very start of the text count as indentation.
    if (begin > 0 && text[begin - 1] != '\n') return "";
    return text.substr(begin, offset - begin);
}

}  // namespace morvanectl
