// SPDX-License-Identifier: Apache-2.0
#include "tools/config/config_check.h"

#include <string.h>

#include <algorithm>

#include "morvane.h"
#include "tools/core/nearest_names.h"

namespace morvanectl {
namespace {

using morvane::ReadStep;

// The two steps with which a module element takes effect; the other steps a module element can get
// mean it was refused or not reached as a module.
bool is_module_outcome(ReadStep step) {
    return step == ReadStep::module_wide || step == ReadStep::module_per_file;
}

std::vector<std::string> file_names() {
    std::vector<std::string> names;
    for (int row = 0; row < kFileCount; ++row) names.push_back(halModFiles[row].file_name);
    return names;
}

// Line and column as shown to the user; the column counts characters from 1, not bytes.
struct Position {
    unsigned long line;
    unsigned long column;
};

class Checker {
  public:
    Checker(const std::string &text, DocumentTrace trace) : text_(text) {
        // Has to come before the loop, because `elements()` and `step()` read the trace out of
        // `report_`.
        report_.document = std::move(trace);
        for (size_t i = 0; i < elements().size(); ++i) {
            for (const Module module : kModules) {
                if (is_module_outcome(step(module, static_cast<int>(i)))) {
                    // Indexes go in ascending, so `front()` is the first applied element in the
                    // document, which the duplicate warning in `report_module` relies on.
                    report_.applied_modules[module].push_back(static_cast<int>(i));
                }
            }
        }
    }

    CheckReport run() {
        // Most elements of a file that has findings have one, rarely more:
        // room for one each (and the document's own fault) at once, rather
        // than a vector that doubles, both buffers alive while it grows. The
        // room a clean file leaves unused is never written, so never resident.
        report_.findings.reserve(elements().size() + 1);
        for (size_t i = 0; i < elements().size(); ++i) report_element(static_cast<int>(i));
        if (!report_.document.well_formed) {
            add({report_.document.error_line, report_.document.error_column}, Severity::kError,
                "not well-formed (" + report_.document.error +
                    "): the library stops reading here and logs that it could not parse the "
                    "file; the elements before still apply");
        }
        const auto before = [](const Finding &a, const Finding &b) {
            return a.line != b.line ? a.line < b.line : a.column < b.column;
        };
        // Mostly in order already; a stable sort would take a buffer of half
        // of them even then.
        if (!std::is_sorted(report_.findings.begin(), report_.findings.end(), before)) {
            std::stable_sort(report_.findings.begin(), report_.findings.end(), before);
        }
        return std::move(report_);
    }

  private:
    // Refers into `report_`, so it holds nothing useful once `run()` has returned.
    const std::vector<DocumentElement> &elements() const { return report_.document.elements; }

    // The index is not checked; callers pass a loop index or an ancestor already found to be 0 or
    // more.
    ReadStep step(Module module, int index) const { return elements()[index].read[module].step; }

    // Null stands for a missing attribute, which lets callers tell "absent" from "present under
    // another name".
    static const TracedAttribute *attribute(const DocumentElement &element, size_t index) {
        return index < element.attributes.size() ? &element.attributes[index] : nullptr;
    }

    void add(Position where, Severity severity, std::string text, std::string suggestion = "") {
        report_.findings.push_back({where.line, where.column, severity,
                                    keep_text(*report_.texts, text), std::move(suggestion)});
    }

    // A finding at the element's tag (for markup from an entity, at the
    // reference, which is where the reader met it).
    void add_at(const DocumentElement &element, Severity severity, std::string text,
                std::string suggestion = "") {
        if (element.from_entity) text += " (in the replacement text of the entity referenced here)";
        add({element.line, element.column}, severity, std::move(text), std::move(suggestion));
    }

    // A finding at an attribute's value where it is written, else at the tag.
    void add_at_value(const DocumentElement &element, size_t index, Severity severity,
                      std::string text, std::string suggestion = "") {
        const TracedAttribute *value = attribute(element, index);
        // A `value_end` of 0 is taken as a value with no place of its own in the text, so the tag
        // is the nearest place to point at.
        if (value == nullptr || value->value_end == 0) {
            add_at(element, severity, std::move(text), std::move(suggestion));
            return;
        }
        // Counted from the tag's own place, over the bytes of the tag only.
        Position where{element.line, element.column};
        for (size_t at = element.tag_begin; at < value->value_begin; ++at) {
            const auto byte = static_cast<unsigned char>(text_[at]);
            // Tags may span lines, so a value on a later line gets that line's number and a column
            // counted afresh.
            if (byte == '\n') {
                ++where.line;
                where.column = 1;
            } else if ((byte & 0xc0) != 0x80) {
                ++where.column;  // a UTF-8 continuation byte is part of the character before
            }
        }
        add(where, severity, std::move(text), std::move(suggestion));
    }

    // The nearest enclosing module element, or -1.
    int module_ancestor(int index) const {
        // Starts at the parent, so a module element is never its own ancestor; a negative parent
        // ends the climb above the root.
        for (int at = elements()[index].parent; at >= 0; at = elements()[at].parent) {
            if (elements()[at].name == "module") return at;
        }
        return -1;
    }

    // A first attribute that should be `name`: missing, misnamed or swapped.
    void report_name_attribute(const DocumentElement &element, const char *second_name,
                               const std::string &effect) {
        const TracedAttribute *first = attribute(element, 0);
        const TracedAttribute *second = attribute(element, 1);
        if (first == nullptr) {
            add_at(element, Severity::kError, "<" + std::string(element.name) + "> has no attributes: " + effect);
        } else if (first->name == second_name && second != nullptr && second->name == "name") {
            add_at(element, Severity::kError,
                   "attributes swapped: the reader takes the first as the name, so " + effect,
                   "write name=\"" + std::string(second->value) + "\" first");
        } else {
            add_at(element, Severity::kError,
                   "the first attribute is '" + std::string(first->name) + "', not 'name': " + effect,
                   nearest_names(std::string(first->name), {"name"}));
        }
    }

    void report_second_attribute(const DocumentElement &element, const char *expected,
                                 const std::string &effect) {
        const TracedAttribute *second = attribute(element, 1);
        if (second == nullptr) {
            add_at(element, Severity::kError, std::string("no ") + expected + " attribute: " + effect);
        } else {
            add_at(element, Severity::kError,
                   "the second attribute is '" + std::string(second->name) + "', not '" + expected + "': " + effect,
                   nearest_names(std::string(second->name), {expected}));
        }
    }

    void report_extra_attributes(const DocumentElement &element) {
        for (size_t i = 2; i < element.attributes.size(); ++i) {
            add_at_value(element, i, Severity::kWarning,
                   "attribute '" + std::string(element.attributes[i].name) +
                       "' is ignored: the reader takes only the first two");
        }
    }

    void report_module(int index) {
        const DocumentElement &element = elements()[index];
        const ReadStep hal = step(kHal, index);
        const ReadStep ryn = step(kRyn, index);
        const bool nested_in_list = hal == ReadStep::not_file || ryn == ReadStep::not_file;
        if (nested_in_list) {
            const int outer = module_ancestor(index);
            const Module reading = hal == ReadStep::not_file ? kHal : kRyn;
            add_at(element, Severity::kError,
                   "module nested in the per-file module on line " +
                       std::to_string(outer >= 0 ? elements()[outer].line : 0) + ": reading " +
                       module_name(reading) +
                       ", the library logs \"'file' not found under module tag\" and ignores "
                       "it, and its end tag ends the outer module's list of files");
            // Read for the other module, it counts as one of its own.
            const ReadStep other = reading == kHal ? ryn : hal;
            if (!is_module_outcome(other)) return;
        }
        if (hal == ReadStep::module_no_name || ryn == ReadStep::module_no_name) {
            report_name_attribute(element, "log_mode",
                                  "the library logs \"'name' not found for module tag\" and "
                                  "ignores the module");
            return;
        }
        const std::string name(element.attributes[0].value);
        const Module module =
            is_module_outcome(hal) || hal == ReadStep::module_no_mode ? kHal : kRyn;
        const ReadStep outcome = module == kHal ? hal : ryn;
        if (outcome == ReadStep::module_other) {
            std::string suggestion;
            if (lower_case(name) == "hal" || lower_case(name) == "ryn") {
                suggestion = "names compare case-sensitively: write '" + lower_case(name) + "'";
            } else {
                suggestion = nearest_names(name, {"hal", "ryn"});
                if (suggestion.empty() && (name.starts_with("hal") || name.starts_with("ryn"))) {
                    suggestion = "did you mean '" + name.substr(0, 3) + "'?";
                }
            }
            add_at_value(element, 0, Severity::kError,
                   "module '" + name +
                       "' is read for no module: the library reads hal and ryn, comparing a "
                       "beginning of the name; the element and its files are ignored",
                   suggestion);
            return;
        }
        const std::string module_text = module_name(module);
        if (outcome == ReadStep::module_no_mode) {
            report_second_attribute(element, "log_mode",
                                    "the library ignores the " + module_text + " element");
            return;
        }
        report_extra_attributes(element);
        const std::vector<int> &applied = report_.applied_modules[module];
        if (!applied.empty() && applied.front() != index) {
            add_at(element, Severity::kWarning,
                   "a second " + module_text + " module element (the first is on line " +
                       std::to_string(elements()[applied.front()].line) +
                       "): both apply, one after the other");
        }
        if (module_ancestor(index) >= 0 && !nested_in_list) {
            add_at(element, Severity::kWarning,
                   "module nested in another module element: the library reads it as one of "
                   "its own, and its end tag ends the outer element's list of files");
        }
        const TracedAttribute &mode = element.attributes[1];
        if (mode.value == "MOD" || mode.value == "FILE") return;
        const std::string value = lower_case(std::string(mode.value));
        if (value == "mod" || value == "module") {
            add_at_value(element, 1, Severity::kError,
                   "log_mode=\"" + std::string(mode.value) + "\" makes " + module_text +
                       " log per file: only \"MOD\", in upper case, switches the whole module",
                   "write \"MOD\", or \"FILE\" for per-file");
        } else if (value == "file" || value == "files") {
            add_at_value(element, 1, Severity::kWarning,
                   "log_mode=\"" + std::string(mode.value) + "\" makes " + module_text + " log per file",
                   "write \"FILE\"");
        } else {
            add_at_value(element, 1, Severity::kWarning,
                   "log_mode=\"" + std::string(mode.value) + "\" makes " + module_text +
                       " log per file: every value but \"MOD\" does",
                   "write \"FILE\" (per file) or \"MOD\" (every file)");
        }
    }

    void report_applied_file(int index, Module reading, std::vector<int> &last_seen) {
        const DocumentElement &element = elements()[index];
        const int row = element.read[reading].row;
        const std::string_view name = element.attributes[0].value;
        const std::string file = halModFiles[row].file_name;
        report_extra_attributes(element);
        if (name != file) {
            std::vector<std::string> matches;
            for (int other = 0; other < kFileCount; ++other) {
                const std::string candidate = halModFiles[other].file_name;
                if (candidate.starts_with(name)) matches.push_back(candidate);
            }
            if (matches.size() > 1) {
                std::string list;
                for (const std::string &match : matches) list += (list.empty() ? "" : ", ") + match;
                add_at_value(element, 0, Severity::kError,
                       "'" + std::string(name) + "' matches as a prefix: the library switches " + file +
                           ", the first of the " + std::to_string(matches.size()) +
                           " files whose names begin with it (" + list + ")",
                       "write the whole name");
            } else {
                add_at_value(element, 0, Severity::kWarning,
                       "'" + std::string(name) + "' is read as " + file + " (the library matches a prefix)",
                       "write '" + file + "'");
            }
        }
        if (module_of_row(row) != reading) {
            add_at(element, Severity::kWarning,
                   file + " is a " + module_name(module_of_row(row)) + " file, switched here by the " +
                       module_name(reading) + " module element");
        }
        if (last_seen[row] >= 0) {
            add_at(element, Severity::kWarning,
                   file + " is switched again (first on line " +
                       std::to_string(elements()[last_seen[row]].line) + "): the last one wins");
        }
        last_seen[row] = index;
        // The reader decided on or off; "false" is the plain way to say off.
        const TracedAttribute &enable = element.attributes[1];
        if (element.read[reading].flag == 1 || enable.value == "false") return;
        const std::string value = lower_case(std::string(enable.value));
        static const std::vector<std::string> kMeantOn = {"true", "yes", "y", "on", "1",
                                                          "enable", "enabled"};
        static const std::vector<std::string> kMeantOff = {"false", "no", "n", "off", "0",
                                                           "disable", "disabled"};
        if (std::find(kMeantOn.begin(), kMeantOn.end(), value) != kMeantOn.end()) {
            add_at_value(element, 1, Severity::kError,
                   "log_enable=\"" + std::string(enable.value) + "\" switches " + file +
                       " off: only \"true\", in lower case, switches a file on",
                   "write \"true\"");
        } else if (std::find(kMeantOff.begin(), kMeantOff.end(), value) != kMeantOff.end()) {
            add_at_value(element, 1, Severity::kWarning,
                   "log_enable=\"" + std::string(enable.value) + "\" switches " + file + " off",
                   "write \"false\"");
        } else {
            add_at_value(element, 1, Severity::kError,
                   "log_enable=\"" + std::string(enable.value) + "\" switches " + file +
                       " off: every value but \"true\" does",
                   "write \"true\" or \"false\"");
        }
    }

    void report_file(int index, std::array<std::vector<int>, 2> &last_seen) {
        const DocumentElement &element = elements()[index];
        for (const Module module : kModules) {
            const std::string effect = std::string("the ") + module_name(module) +
                                       " module's reader ignores this file element";
            switch (step(module, index)) {
                case ReadStep::file_no_name:
                    report_name_attribute(element, "log_enable", effect);
                    return;
                case ReadStep::file_unknown:
                    add_at_value(element, 0, Severity::kError,
                           "no file name begins with '" + std::string(element.attributes[0].value) +
                               "': the library logs \"error in value of file returned\" and "
                               "ignores it",
                           nearest_names(std::string(element.attributes[0].value), file_names()));
                    return;
                case ReadStep::file_no_enable:
                    report_second_attribute(element, "log_enable", effect);
                    return;
                case ReadStep::file_over_count:
                    add_at(element, Severity::kError,
                           "more than 51 file elements in one module: the library logs \"ERROR: "
                           "SHOULD NOT BE HERE\" and ignores this one and those after it");
                    return;
                case ReadStep::file_applied:
                    report_applied_file(index, module, last_seen[module]);
                    return;
                default:
                    break;
            }
        }
        // Read by neither module.
        const int ancestor = module_ancestor(index);
        if (ancestor < 0) {
            add_at(element, Severity::kError,
                   "file outside any module element: the library ignores it");
            return;
        }
        for (const Module module : kModules) {
            const ReadStep outcome = step(module, ancestor);
            if (outcome == ReadStep::module_wide) {
                add_at(element, Severity::kNote,
                       std::string("kept for when ") + module_name(module) +
                           " logs per file: the library ignores the files of a module-wide module");
                return;
            }
            if (outcome == ReadStep::module_per_file) {
                add_at(element, Severity::kError,
                       "ignored: the list of files of the module on line " +
                           std::to_string(elements()[ancestor].line) +
                           " ended at the end tag of a nested module element");
                return;
            }
        }
        add_at(element, Severity::kNote,
               "ignored with its module element on line " +
                   std::to_string(elements()[ancestor].line));
    }

    void report_other(int index) {
        const DocumentElement &element = elements()[index];
        if (step(kHal, index) == ReadStep::not_file || step(kRyn, index) == ReadStep::not_file) {
            add_at(element, Severity::kError,
                   "<" + std::string(element.name) +
                       "> inside a per-file module: the library logs \"'file' not found under "
                       "module tag\" and ignores it",
                   nearest_names(std::string(element.name), {"file"}));
            return;
        }
        if (element.depth == 0) return;
        const std::string suggestion = nearest_names(std::string(element.name), {"module", "file"});
        if (!suggestion.empty()) {
            add_at(element, Severity::kError,
                   "<" + std::string(element.name) + "> is not an element the library reads: it is ignored",
                   suggestion);
        }
    }

    // One note per entity reference whose markup the reader applies.
    void report_entity(int index) {
        const DocumentElement &element = elements()[index];
        // Elements from one entity reference share its `tag_begin`, which serves here as the
        // identity of the reference.
        if (!element.from_entity || element.tag_begin == last_entity_) return;
        bool applied = false;
        for (const Module module : kModules) {
            const ReadStep read = step(module, index);
            applied = applied || is_module_outcome(read) || read == ReadStep::file_applied;
        }
        if (!applied) return;
        // Set only after an applied element is found, so a refused element at the start of the
        // entity's text does not suppress the note for a later one.
        last_entity_ = element.tag_begin;
        add({element.line, element.column}, Severity::kNote,
            "the library reads the module and file elements of this entity reference as if "
            "written here; morvanectl set does not edit them");
    }

    void report_element(int index) {
        if (index == 0) last_seen_ = {std::vector<int>(kFileCount, -1), std::vector<int>(kFileCount, -1)};
        report_entity(index);
        const std::string_view name = elements()[index].name;
        if (name == "module") {
            report_module(index);
        } else if (name == "file") {
            report_file(index, last_seen_);
        } else {
            report_other(index);
        }
    }

    const std::string &text_;
    CheckReport report_;
    std::array<std::vector<int>, 2> last_seen_;
    // The largest `size_t` cannot be a tag's offset, so the first reference always differs from
    // it.
    size_t last_entity_ = static_cast<size_t>(-1);
};

}  // namespace

const char *severity_name(Severity severity) {
    switch (severity) {
        case Severity::kNote:
            return "note";
        case Severity::kWarning:
            return "warning";
        case Severity::kError:
            return "error";
    }
    // Reached only by a value outside the three enumerators; leaving out a default label lets
    // compilers warn when a new severity has no name.
    return "";
}

// Folds a negative result and a row at or past `kFileCount` into -1, so callers can index per-row
// tables after one test for 0 or more.
int file_row(const std::string &name) {
    const int32_t row = stringToValue(halModFiles, HAL_MOD_FILE_COUNT, name.c_str());
    return row >= 0 && row < kFileCount ? row : -1;
}

// The temporary `Checker` lives until the full expression ends, so its reference to `text` stays
// valid throughout the run.
CheckReport check_trace(const std::string &text, DocumentTrace trace) {
    return Checker(text, std::move(trace)).run();
}

CheckReport check_document(const std::string &text) {
    return check_trace(text, trace_text(text));
}

// Notes and warnings do not count. The parse state is tested on its own, so the answer does not
// depend on a finding having been added for it.
bool has_errors(const CheckReport &report) {
    if (!report.document.well_formed) return true;
    return std::any_of(report.findings.begin(), report.findings.end(),
                       [](const Finding &finding) { return finding.severity == Severity::kError; });
}

}  // namespace morvanectl
