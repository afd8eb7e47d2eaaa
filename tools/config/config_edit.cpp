// SPDX-License-Identifier: Apache-2.0
#include "tools/config/config_edit.h"

#include <algorithm>

#include "tools/config/config_check.h"

namespace morvanectl {
namespace {

using morvane::ReadStep;

struct Edit {
    size_t begin;
    size_t end;
    std::string replacement;
};

// The editor's view of one module in the document.
struct ModuleView {
    int element = -1;  // its one module element, or -1
    // Per row, the file elements under it that name the row.
    std::vector<std::vector<int>> listed = std::vector<std::vector<int>>(kFileCount);
    // Per file: the reader applies, under a per-file element, a file
    // element of the other module's that names it.
    RowSet other_module_rows{};
    int applied = 0;  // file elements the reader applies under it
};

bool is_file_entry(const DocumentElement &element) {
    return element.name == "file" && element.attributes.size() >= 2 &&
           element.attributes[0].name == "name" && element.attributes[1].name == "log_enable";
}

// The line break the file uses: that of its first line, CRLF or LF.
std::string line_break_of(const std::string &text) {
    const size_t at = text.find('\n');
    return at != std::string::npos && at > 0 && text[at - 1] == '\r' ? "\r\n" : "\n";
}

std::string file_line(const std::string &indent, int row, bool on, const std::string &eol) {
    return indent + "<file name=\"" + halModFiles[row].file_name + "\" log_enable=\"" +
           (on ? "true" : "false") + "\"/>" + eol;
}

// Lines (each ending in a line break) added as the last children of an element.
void insert_children(const std::string &text, const DocumentElement &element,
                     const std::string &lines, const char *close_name, const std::string &eol,
                     std::vector<Edit> &edits) {
    const std::string indent = indentation_before(text, element.tag_begin);
    if (element.self_closing) {
        edits.push_back({element.tag_end - 2, element.tag_end,
                         ">" + eol + lines + indent + "</" + close_name + ">"});
        return;
    }
    const std::string end_indent = indentation_before(text, element.end_tag_begin);
    const size_t line_start = element.end_tag_begin - end_indent.size();
    if (line_start > 0 && text[line_start - 1] == '\n') {
        edits.push_back({line_start, line_start, lines});
    } else {
        edits.push_back({element.end_tag_begin, element.end_tag_begin, eol + lines + indent});
    }
}

std::string child_indent(const std::string &text, const std::vector<DocumentElement> &elements,
                         int parent) {
    for (size_t i = static_cast<size_t>(parent) + 1; i < elements.size(); ++i) {
        if (elements[i].parent == parent) {
            const std::string indent =
                elements[i].from_entity ? "" : indentation_before(text, elements[i].tag_begin);
            if (!indent.empty()) return indent;
            break;
        }
    }
    return indentation_before(text, elements[parent].tag_begin) + "    ";
}

// The new value of an attribute: in place when written in the tag; a DTD's
// default is written out, as the last attribute of the tag, where the one
// attribute written before it keeps it second.
Edit value_edit(const DocumentElement &element, const TracedAttribute &attribute,
                const char *value) {
    if (attribute.specified) return {attribute.value_begin, attribute.value_end, value};
    const size_t at = element.self_closing ? element.tag_end - 2 : element.tag_end - 1;
    return {at, at, " " + std::string(attribute.name) + "=\"" + value + "\""};
}

std::string apply_edits(const std::string &text, std::vector<Edit> edits) {
    std::stable_sort(edits.begin(), edits.end(),
                     [](const Edit &a, const Edit &b) { return a.begin < b.begin; });
    std::string result;
    size_t at = 0;
    for (const Edit &edit : edits) {
        result.append(text, at, edit.begin - at);
        result += edit.replacement;
        at = edit.end;
    }
    result.append(text, at, std::string::npos);
    return result;
}

bool module_changed(const ConfigModel &before, const ConfigModel &after, Module module) {
    if (before.mode[module] != after.mode[module]) return true;
    for (int row = 0; row < kFileCount; ++row) {
        if (module_of_row(row) == module && before.enabled[row] != after.enabled[row]) return true;
    }
    return false;
}

bool any_file_on(const ConfigModel &model, Module module) {
    for (int row = 0; row < kFileCount; ++row) {
        if (module_of_row(row) == module && model.enabled[row]) return true;
    }
    return false;
}

// Whether the reader, run on the edited text, does what the model says: each
// module read alone is module-wide or per-file as planned (a module the text
// does not name sets nothing, which is per-file with every file off), and a
// per-file module sets each of its files as planned.
std::string verify(const DocumentTrace &trace, const ConfigModel &model) {
    if (trace.reading.status != 0) return "the library's reader fails on the edited text";
    for (const Module module : kModules) {
        const bool wide = model.mode[module] == LogMode::kModuleWide;
        if (trace.reading.module_wide[module] != wide ||
            (!wide && !trace.reading.per_file[module] && any_file_on(model, module))) {
            return std::string("the edited text does not set the mode of ") +
                   module_name(module) + " as asked";
        }
        if (wide) continue;
        const Flags &flags = trace.stored_alone[module];
        for (int row = 0; row < kFileCount; ++row) {
            if (module_of_row(row) == module && (flags[row] == 1) != model.enabled[row]) {
                return std::string("the edited text does not switch ") +
                       halModFiles[row].file_name + " as asked";
            }
        }
    }
    return "";
}

std::string from_entity_reason(const DocumentElement &element, const std::string &what) {
    return what + " comes from the entity reference on line " + std::to_string(element.line) +
           ", column " + std::to_string(element.column) +
           ", and morvanectl edits only elements written in the file; change the entity's "
           "text by hand";
}

}  // namespace

namespace {

// The edit, with the reading of the text before it (trace's, or taken out of
// it): read_after is left empty unless the edit is made and verified, and
// then filled with the edited text's.
void edit_with(const std::string &text, const DocumentTrace &trace, ConfigReading before,
               const std::vector<Setting> &settings, const Listing &listing, EditResult &result);

}  // namespace

EditResult edit_config(const std::string &text, const std::vector<Setting> &settings,
                       const Listing &listing) {
    // The trace is this call's own: its reading moves into the result
    // instead of being copied (a long file's warnings are many).
    DocumentTrace trace = trace_text(text);
    ConfigReading before = std::move(trace.reading);
    EditResult result;
    edit_with(text, trace, std::move(before), settings, listing, result);
    return result;
}

EditResult edit_trace(const std::string &text, const DocumentTrace &trace,
                      const std::vector<Setting> &settings, const Listing &listing) {
    EditResult result;
    edit_with(text, trace, trace.reading, settings, listing, result);
    return result;
}

namespace {

void edit_body(const std::string &text, const DocumentTrace &trace,
               const std::vector<Setting> &settings, const Listing &listing, EditResult &result,
               bool &read_after_set);

void edit_with(const std::string &text, const DocumentTrace &trace, ConfigReading before,
               const std::vector<Setting> &settings, const Listing &listing, EditResult &result) {
    result.text = text;
    result.read_before = std::move(before);
    bool read_after_set = false;
    edit_body(text, trace, settings, listing, result, read_after_set);
    // Not edited: the result's text is the old one, and so is its reading.
    if (!read_after_set) result.read_after = result.read_before;
}

void edit_body(const std::string &text, const DocumentTrace &trace,
               const std::vector<Setting> &settings, const Listing &listing, EditResult &result,
               bool &read_after_set) {
    const std::vector<DocumentElement> &elements = trace.elements;
    if (!trace.well_formed || elements.empty()) {
        result.error = "not a well-formed XML document: " + fault_text(trace);
        return;
    }
    if (!trace.ascii_bytes) {
        result.error = "the document is in UTF-16; morvanectl edits documents whose text is "
                       "ASCII where ASCII is written (UTF-8, ISO-8859-1, US-ASCII)";
        return;
    }

    std::array<ModuleView, 2> views;
    for (const Module module : kModules) {
        std::vector<int> applied;
        for (size_t i = 0; i < elements.size(); ++i) {
            const ReadStep step = elements[i].read[module].step;
            if (step == ReadStep::module_wide || step == ReadStep::module_per_file) {
                applied.push_back(static_cast<int>(i));
            }
        }
        if (applied.size() > 1) {
            result.error = std::to_string(applied.size()) + " module elements count for " +
                           module_name(module) + " (lines " +
                           std::to_string(elements[applied[0]].line) + " and " +
                           std::to_string(elements[applied[1]].line) +
                           "); join them by hand first";
            return;
        }
        ModuleView &view = views[module];
        if (!applied.empty()) view.element = applied[0];
        const bool wide =
            view.element >= 0 && elements[view.element].read[module].step == ReadStep::module_wide;
        result.before.mode[module] = wide ? LogMode::kModuleWide : LogMode::kPerFile;
        // A per-file module lists the files the reader applied; a module-wide
        // one keeps file elements for when it logs per file, found by the
        // library's own lookup of their names.
        for (size_t i = 0; view.element >= 0 && i < elements.size(); ++i) {
            const DocumentElement &element = elements[i];
            if (element.parent != view.element || !is_file_entry(element)) continue;
            const int row = wide ? file_row(std::string(element.attributes[0].value))
                                 : element.read[module].step == ReadStep::file_applied
                                       ? element.read[module].row
                                       : -1;
            if (row >= 0 && module_of_row(row) == module) {
                view.listed[row].push_back(static_cast<int>(i));
            }
        }
        for (const DocumentElement &element : elements) {
            const ElementRead &read = element.read[module];
            if (read.step != ReadStep::file_applied) continue;
            ++view.applied;
            if (module_of_row(read.row) != module) view.other_module_rows[read.row] = true;
        }
        // A file not listed is off in a per-file module (a fresh start
        // leaves it so), and so in a module-wide one that keeps file
        // elements (its per-file choice); a module-wide one without any
        // keeps every file on when it becomes per-file.
        bool any_listed = false;
        for (const std::vector<int> &entries : view.listed) any_listed = any_listed || !entries.empty();
        for (int row = 0; row < kFileCount; ++row) {
            if (module_of_row(row) != module) continue;
            if (view.listed[row].empty()) {
                result.before.enabled[row] = wide && !any_listed;
                continue;
            }
            const DocumentElement &last = elements[view.listed[row].back()];
            result.before.enabled[row] =
                wide ? last.attributes[1].value == "true" : last.read[module].flag == 1;
        }
    }
    result.after = result.before;
    for (const Setting &setting : settings) apply_setting(setting, result.after);

    const std::string eol = line_break_of(text);
    std::vector<Edit> edits;
    std::string new_modules;
    const std::string module_indent = child_indent(text, elements, 0);
    // A module-wide switch sets all 51 flags, and a reload never clears one:
    // when a module leaves module-wide, a per-file module that does not
    // list a file would leave it on in a running device but off after a
    // fresh start, so every per-file module then lists all of its files.
    bool leaves_module_wide = false;
    for (const Module module : kModules) {
        leaves_module_wide = leaves_module_wide ||
                             (result.before.mode[module] == LogMode::kModuleWide &&
                              result.after.mode[module] == LogMode::kPerFile);
    }
    for (const Module module : kModules) {
        const ModuleView &view = views[module];
        bool must_list = false;
        int own_missing = 0;
        for (int row = 0; row < kFileCount; ++row) {
            if (module_of_row(row) != module) continue;
            must_list = must_list || (listing.own[row] && view.listed[row].empty());
            own_missing += view.listed[row].empty() ? 1 : 0;
        }
        const bool per_file = result.after.mode[module] == LogMode::kPerFile;
        // The other module's files to list off here, within the reader's
        // bound on the file elements one module element applies.
        std::string off_lines;
        const std::string off_indent = view.element < 0
                                           ? module_indent + "    "
                                           : child_indent(text, elements, view.element);
        int room = kFileCount - view.applied - own_missing;
        for (int row = 0; per_file && row < kFileCount && room > 0; ++row) {
            if (!listing.off_inside[module][row] || module_of_row(row) == module ||
                view.other_module_rows[row]) {
                continue;
            }
            off_lines += file_line(off_indent, row, false, eol);
            --room;
        }
        if (!module_changed(result.before, result.after, module) && off_lines.empty() &&
            !((leaves_module_wide || must_list) && per_file)) {
            continue;
        }
        const bool wide = result.after.mode[module] == LogMode::kModuleWide;
        const char *mode = wide ? "MOD" : "FILE";
        if (view.element < 0) {
            new_modules += module_indent + "<module name=\"" + module_name(module) +
                           "\" log_mode=\"" + mode + "\"" + (wide ? "/>" : ">") + eol;
            if (wide) continue;
            for (int row = 0; row < kFileCount; ++row) {
                if (module_of_row(row) != module) continue;
                new_modules += file_line(module_indent + "    ", row, result.after.enabled[row], eol);
            }
            new_modules += off_lines + module_indent + "</module>" + eol;
            continue;
        }
        const DocumentElement &element = elements[view.element];
        const std::string element_words = std::string("the ") + module_name(module) +
                                          " module element";
        if (result.before.mode[module] != result.after.mode[module]) {
            if (element.from_entity) {
                result.error = from_entity_reason(element, element_words);
                return;
            }
            edits.push_back(value_edit(element, element.attributes[1], mode));
        }
        std::string missing;
        const std::string indent = child_indent(text, elements, view.element);
        for (int row = 0; row < kFileCount; ++row) {
            if (module_of_row(row) != module) continue;
            const bool on = result.after.enabled[row];
            for (const int entry : view.listed[row]) {
                const DocumentElement &file = elements[entry];
                const bool was_on = result.before.mode[module] == LogMode::kModuleWide
                                        ? file.attributes[1].value == "true"
                                        : file.read[module].flag == 1;
                if (was_on == on) continue;
                if (file.from_entity) {
                    result.error = from_entity_reason(
                        file, std::string("the file element of ") + halModFiles[row].file_name);
                    return;
                }
                edits.push_back(value_edit(file, file.attributes[1], on ? "true" : "false"));
            }
            // Every file listed, so that the module's switches do not depend
            // on the flags a running device holds.
            if (!wide && view.listed[row].empty()) missing += file_line(indent, row, on, eol);
        }
        missing += off_lines;
        if (!missing.empty()) {
            if (element.from_entity) {
                result.error = from_entity_reason(element, element_words);
                return;
            }
            insert_children(text, element, missing, "module", eol, edits);
        }
    }
    if (!new_modules.empty()) {
        const DocumentElement &root = elements[0];
        if (root.name == "module") {
            result.error = "the root element is a module element, beside which no other can be "
                           "added; put the module elements in a root element of their own first";
            return;
        }
        insert_children(text, root, new_modules, std::string(root.name).c_str(), eol, edits);
    }
    if (edits.empty()) return;
    // The copy of the old text goes before the new one is built: a large
    // file is then held twice at most, not three times.
    std::string().swap(result.text);
    result.text = apply_edits(text, edits);
    // The verification needs the reading and each module's flags, no element.
    const DocumentTrace edited = trace_text(result.text, {"hal", "ryn"}, {}, Elements::kLeaveOut);
    result.error = verify(edited, result.after);
    if (!result.error.empty()) {
        result.text = text;
        return;
    }
    result.read_after = edited.reading;
    read_after_set = true;
}

}  // namespace

}  // namespace morvanectl
