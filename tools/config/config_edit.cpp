#include "tools/config/config_edit.h"

#include <algorithm>

#include "tools/config/config_check.h"
#include "tools/config/config_scan.h"

namespace morvanectl {
namespace {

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
};

bool is_file_entry(const ScannedElement &element) {
    return element.name == "file" && element.attributes.size() >= 2 &&
           element.attributes[0].name == "name" && element.attributes[1].name == "log_enable";
}

std::string file_line(const std::string &indent, int row, bool on) {
    return indent + "<file name=\"" + halModFiles[row].file_name + "\" log_enable=\"" +
           (on ? "true" : "false") + "\"/>\n";
}

// Lines (each ending in a newline) added as the last children of an element.
void insert_children(const std::string &text, const ScannedElement &element,
                     const std::string &lines, const char *close_name, std::vector<Edit> &edits) {
    const std::string indent = indentation_before(text, element.tag_begin);
    if (element.self_closing) {
        edits.push_back({element.tag_end - 2, element.tag_end,
                         ">\n" + lines + indent + "</" + close_name + ">"});
        return;
    }
    const std::string end_indent = indentation_before(text, element.end_tag_begin);
    const size_t line_start = element.end_tag_begin - end_indent.size();
    if (line_start > 0 && text[line_start - 1] == '\n') {
        edits.push_back({line_start, line_start, lines});
    } else {
        edits.push_back({element.end_tag_begin, element.end_tag_begin, "\n" + lines + indent});
    }
}

std::string child_indent(const std::string &text, const std::vector<ScannedElement> &elements,
                         int parent) {
    for (size_t i = static_cast<size_t>(parent) + 1; i < elements.size(); ++i) {
        if (elements[i].parent == parent) {
            const std::string indent = indentation_before(text, elements[i].tag_begin);
            if (!indent.empty()) return indent;
            break;
        }
    }
    return indentation_before(text, elements[parent].tag_begin) + "    ";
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

// Whether the reader, run on the text, does what the model says: each
// module read alone is module-wide or per-file as planned, and a per-file
// module sets each of its files as planned.
std::string verify(const std::string &text, const ConfigModel &model) {
    for (const Module module : kModules) {
        const ConfigReading reading = read_document(text, {module_name(module)});
        if (reading.status != 0) return "the library's reader fails on the edited text";
        const bool wide = model.mode[module] == LogMode::kModuleWide;
        if (reading.module_wide[module] != wide || (!wide && !reading.per_file[module])) {
            return std::string("the edited text does not set the mode of ") +
                   module_name(module) + " as asked";
        }
        if (wide) continue;
        for (int row = 0; row < kFileCount; ++row) {
            if (module_of_row(row) == module && (reading.flags[row] == 1) != model.enabled[row]) {
                return std::string("the edited text does not switch ") +
                       halModFiles[row].file_name + " as asked";
            }
        }
    }
    return "";
}

}  // namespace

EditResult edit_config(const std::string &text, const std::vector<Setting> &settings) {
    EditResult result;
    result.text = text;
    const CheckReport report = check_document(text);
    const std::vector<ScannedElement> &elements = report.document.elements;
    if (!report.document.well_formed || elements.empty()) {
        result.error = "not a well-formed XML document: line " +
                       std::to_string(report.document.error_line) + ", column " +
                       std::to_string(report.document.error_column) + ": " + report.document.error;
        return result;
    }

    std::array<ModuleView, 2> views;
    for (const Module module : kModules) {
        const std::vector<int> &applied = report.applied_modules[module];
        if (applied.size() > 1) {
            result.error = std::to_string(applied.size()) + " module elements count for " +
                           module_name(module) + " (lines " +
                           std::to_string(elements[applied[0]].line) + " and " +
                           std::to_string(elements[applied[1]].line) +
                           "); join them by hand first";
            return result;
        }
        ModuleView &view = views[module];
        if (!applied.empty()) view.element = applied[0];
        result.before.mode[module] = LogMode::kPerFile;
        if (view.element >= 0 && elements[view.element].attributes[1].value == "MOD") {
            result.before.mode[module] = LogMode::kModuleWide;
        }
        for (size_t i = 0; i < elements.size(); ++i) {
            if (view.element < 0 || elements[i].parent != view.element) continue;
            if (!is_file_entry(elements[i])) continue;
            const int row = file_row(elements[i].attributes[0].value);
            if (row >= 0 && module_of_row(row) == module) {
                view.listed[row].push_back(static_cast<int>(i));
            }
        }
        // A file not listed is off in a per-file module (a fresh start
        // leaves it so), and so in a module-wide one that keeps file
        // elements (its per-file choice); a module-wide one without any
        // keeps every file on when it becomes per-file.
        bool any_listed = false;
        for (const std::vector<int> &entries : view.listed) any_listed = any_listed || !entries.empty();
        for (int row = 0; row < kFileCount; ++row) {
            if (module_of_row(row) != module) continue;
            result.before.enabled[row] =
                view.listed[row].empty()
                    ? result.before.mode[module] == LogMode::kModuleWide && !any_listed
                    : elements[view.listed[row].back()].attributes[1].value == "true";
        }
    }
    result.after = result.before;
    for (const Setting &setting : settings) apply_setting(setting, result.after);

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
        if (!module_changed(result.before, result.after, module) &&
            !(leaves_module_wide && result.after.mode[module] == LogMode::kPerFile)) {
            continue;
        }
        const ModuleView &view = views[module];
        const bool wide = result.after.mode[module] == LogMode::kModuleWide;
        const char *mode = wide ? "MOD" : "FILE";
        if (view.element < 0) {
            new_modules += module_indent + "<module name=\"" + module_name(module) +
                           "\" log_mode=\"" + mode + "\"" + (wide ? "/>\n" : ">\n");
            if (wide) continue;
            for (int row = 0; row < kFileCount; ++row) {
                if (module_of_row(row) != module) continue;
                new_modules += file_line(module_indent + "    ", row, result.after.enabled[row]);
            }
            new_modules += module_indent + "</module>\n";
            continue;
        }
        const ScannedElement &element = elements[view.element];
        if (result.before.mode[module] != result.after.mode[module]) {
            const ScannedAttribute &log_mode = element.attributes[1];
            edits.push_back({log_mode.value_begin, log_mode.value_end, mode});
        }
        std::string missing;
        const std::string indent = child_indent(text, elements, view.element);
        for (int row = 0; row < kFileCount; ++row) {
            if (module_of_row(row) != module) continue;
            const bool on = result.after.enabled[row];
            for (const int entry : view.listed[row]) {
                const ScannedAttribute &enable = elements[entry].attributes[1];
                if ((enable.value == "true") != on) {
                    edits.push_back({enable.value_begin, enable.value_end, on ? "true" : "false"});
                }
            }
            // Every file listed, so that the module's switches do not depend
            // on the flags a running device holds.
            if (!wide && view.listed[row].empty()) missing += file_line(indent, row, on);
        }
        if (!missing.empty()) insert_children(text, element, missing, "module", edits);
    }
    if (!new_modules.empty()) {
        insert_children(text, elements[0], new_modules, elements[0].name.c_str(), edits);
    }
    if (edits.empty()) return result;
    result.text = apply_edits(text, edits);
    result.error = verify(result.text, result.after);
    if (!result.error.empty()) result.text = text;
    return result;
}

}  // namespace morvanectl
