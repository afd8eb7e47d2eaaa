#include "tools/config/config_check.h"

#include <string.h>

#include <algorithm>

#include "morvane.h"

namespace morvanectl {
namespace {

// The reader compares module names over at most this many characters.
constexpr size_t kModuleCompareLength = 8;

// What one read of the document (for "hal" or for "ryn") did with an element.
enum class Outcome {
    kNotSeen,          // a file element outside the module's per-file list, or any other element
    kModuleNoName,     // logged: 'name' not found for module tag
    kModuleOther,      // the name is another module's
    kModuleNoMode,     // ignored: the second attribute is not log_mode
    kModuleWide,       // log_mode "MOD"
    kModulePerFile,    // any other log_mode
    kNotFile,          // logged: an element other than file inside a per-file module
    kFileNoName,       // ignored: the first attribute is not name
    kFileUnknown,      // logged: no file begins with the name
    kFileNoEnable,     // ignored: the second attribute is not log_enable
    kFileOverCount,    // logged: more file elements than flags
    kFileApplied,
};

bool is_module_outcome(Outcome outcome) {
    return outcome == Outcome::kModuleWide || outcome == Outcome::kModulePerFile;
}

std::string lower(std::string text) {
    for (char &c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

size_t edit_distance(const std::string &a, const std::string &b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// "did you mean 'a' or 'b'?" for the candidates nearest the name, if near
// enough to be a slip; "" otherwise. Case is ignored in the distance.
std::string nearest(const std::string &name, const std::vector<std::string> &candidates) {
    const size_t limit = std::max<size_t>(2, name.size() / 3);
    size_t best = limit + 1;
    std::vector<std::string> found;
    for (const std::string &candidate : candidates) {
        const size_t distance = edit_distance(lower(name), lower(candidate));
        if (distance > best) continue;
        if (distance < best) found.clear();
        best = distance;
        found.push_back(candidate);
    }
    if (found.empty()) return "";
    std::string text = "did you mean ";
    for (size_t i = 0; i < found.size() && i < 3; ++i) {
        text += (i == 0 ? "" : i + 1 == std::min<size_t>(found.size(), 3) ? " or " : ", ");
        text += "'" + found[i] + "'";
    }
    return text + "?";
}

std::vector<std::string> file_names() {
    std::vector<std::string> names;
    for (int row = 0; row < kFileCount; ++row) names.push_back(halModFiles[row].file_name);
    return names;
}

struct Position {
    unsigned long line;
    unsigned long column;
};

Position position_of(const std::string &text, size_t offset) {
    Position position{1, 1};
    for (size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++position.line;
            position.column = 1;
        } else {
            ++position.column;
        }
    }
    return position;
}

class Checker {
  public:
    explicit Checker(const std::string &text) : text_(text) {
        report_.document = scan_document(text);
        for (auto &outcomes : outcome_) outcomes.assign(elements().size(), Outcome::kNotSeen);
        file_rows_.assign(elements().size(), -1);
    }

    CheckReport run() {
        for (const Module module : kModules) replay(module);
        for (size_t i = 0; i < elements().size(); ++i) report_element(static_cast<int>(i));
        if (!report_.document.well_formed) {
            add({report_.document.error_line, report_.document.error_column}, Severity::kError,
                "not well-formed (" + report_.document.error +
                    "): the library stops reading here and logs that it could not parse the "
                    "file; the elements before still apply");
        }
        std::stable_sort(report_.findings.begin(), report_.findings.end(),
                         [](const Finding &a, const Finding &b) {
                             return a.line != b.line ? a.line < b.line : a.column < b.column;
                         });
        return std::move(report_);
    }

  private:
    const std::vector<ScannedElement> &elements() const { return report_.document.elements; }

    static const ScannedAttribute *attribute(const ScannedElement &element, size_t index) {
        return index < element.attributes.size() ? &element.attributes[index] : nullptr;
    }

    void add(Position where, Severity severity, std::string text, std::string suggestion = "") {
        report_.findings.push_back(
            {where.line, where.column, severity, std::move(text), std::move(suggestion)});
    }
    void add_at(size_t offset, Severity severity, std::string text, std::string suggestion = "") {
        add(position_of(text_, offset), severity, std::move(text), std::move(suggestion));
    }

    // One read of the document as parse_log_xml() does it for the module.
    void replay(Module module) {
        struct Event {
            size_t position;
            bool start;
            int element;
        };
        std::vector<Event> events;
        for (size_t i = 0; i < elements().size(); ++i) {
            const ScannedElement &element = elements()[i];
            const int index = static_cast<int>(i);
            events.push_back({element.tag_begin, true, index});
            if (element.closed) {
                events.push_back({element.self_closing ? element.tag_end - 1
                                                       : element.end_tag_begin,
                                  false, index});
            }
        }
        std::stable_sort(events.begin(), events.end(),
                         [](const Event &a, const Event &b) { return a.position < b.position; });

        const char *literal = module_name(module);
        std::vector<Outcome> &outcome = outcome_[module];
        bool file_level = false;
        int cursor = 0;
        for (const Event &event : events) {
            const ScannedElement &element = elements()[event.element];
            if (!event.start) {
                if (element.name == "module") file_level = false;
                continue;
            }
            const ScannedAttribute *first = attribute(element, 0);
            const ScannedAttribute *second = attribute(element, 1);
            Outcome &result = outcome[event.element];
            if (file_level) {
                if (element.name != "file") {
                    result = Outcome::kNotFile;
                } else if (first == nullptr || first->name != "name") {
                    result = Outcome::kFileNoName;
                } else if (const int row = file_row(first->value); row < 0) {
                    result = Outcome::kFileUnknown;
                } else if (second == nullptr || second->name != "log_enable") {
                    result = Outcome::kFileNoEnable;
                } else if (cursor >= kFileCount) {
                    result = Outcome::kFileOverCount;
                } else {
                    result = Outcome::kFileApplied;
                    file_rows_[event.element] = row;
                    report_.flags[row] = second->value == "true" ? 1 : 0;
                    ++cursor;
                }
            } else if (element.name == "module") {
                if (first == nullptr || first->name != "name") {
                    result = Outcome::kModuleNoName;
                } else if (strncmp(first->value.c_str(), literal, kModuleCompareLength) != 0) {
                    result = Outcome::kModuleOther;
                } else if (second == nullptr || second->name != "log_mode") {
                    result = Outcome::kModuleNoMode;
                } else if (second->value == "MOD") {
                    result = Outcome::kModuleWide;
                    report_.flags.fill(1);
                    report_.applied_modules[module].push_back(event.element);
                } else {
                    result = Outcome::kModulePerFile;
                    report_.applied_modules[module].push_back(event.element);
                    file_level = true;
                    cursor = 0;
                }
            }
            if (result == Outcome::kModuleNoName || result == Outcome::kNotFile ||
                result == Outcome::kFileUnknown || result == Outcome::kFileOverCount) {
                ++report_.library_errors;
            }
        }
    }

    // The nearest enclosing module element, or -1.
    int module_ancestor(int index) const {
        for (int at = elements()[index].parent; at >= 0; at = elements()[at].parent) {
            if (elements()[at].name == "module") return at;
        }
        return -1;
    }

    // A first attribute that should be `name`: missing, misnamed or swapped.
    void report_name_attribute(const ScannedElement &element, const char *second_name,
                               const std::string &effect) {
        const ScannedAttribute *first = attribute(element, 0);
        const ScannedAttribute *second = attribute(element, 1);
        if (first == nullptr) {
            add_at(element.tag_begin, Severity::kError, "<" + element.name + "> has no attributes: " + effect);
        } else if (first->name == second_name && second != nullptr && second->name == "name") {
            add_at(element.tag_begin, Severity::kError,
                   "attributes swapped: the reader takes the first as the name, so " + effect,
                   "write name=\"" + second->value + "\" first");
        } else {
            add_at(element.tag_begin, Severity::kError,
                   "the first attribute is '" + first->name + "', not 'name': " + effect,
                   nearest(first->name, {"name"}));
        }
    }

    void report_second_attribute(const ScannedElement &element, const char *expected,
                                 const std::string &effect) {
        const ScannedAttribute *second = attribute(element, 1);
        if (second == nullptr) {
            add_at(element.tag_begin, Severity::kError, std::string("no ") + expected + " attribute: " + effect);
        } else {
            add_at(element.tag_begin, Severity::kError,
                   "the second attribute is '" + second->name + "', not '" + expected + "': " + effect,
                   nearest(second->name, {expected}));
        }
    }

    void report_extra_attributes(const ScannedElement &element) {
        for (size_t i = 2; i < element.attributes.size(); ++i) {
            add_at(element.attributes[i].value_begin, Severity::kWarning,
                   "attribute '" + element.attributes[i].name +
                       "' is ignored: the reader takes only the first two");
        }
    }

    void report_module(int index) {
        const ScannedElement &element = elements()[index];
        const Outcome hal = outcome_[kHal][index];
        const Outcome ryn = outcome_[kRyn][index];
        const bool nested_in_list = hal == Outcome::kNotFile || ryn == Outcome::kNotFile;
        if (nested_in_list) {
            const int outer = module_ancestor(index);
            const Module reading = hal == Outcome::kNotFile ? kHal : kRyn;
            add_at(element.tag_begin, Severity::kError,
                   "module nested in the per-file module on line " +
                       std::to_string(outer >= 0 ? elements()[outer].line : 0) + ": reading " +
                       module_name(reading) +
                       ", the library logs \"'file' not found under module tag\" and ignores "
                       "it, and its end tag ends the outer module's list of files");
            // Read for the other module, it counts as one of its own.
            const Outcome other = reading == kHal ? ryn : hal;
            if (!is_module_outcome(other)) return;
        }
        if (hal == Outcome::kModuleNoName || ryn == Outcome::kModuleNoName) {
            report_name_attribute(element, "log_mode",
                                  "the library logs \"'name' not found for module tag\" and "
                                  "ignores the module");
            return;
        }
        const std::string &name = element.attributes[0].value;
        const Module module =
            is_module_outcome(hal) || hal == Outcome::kModuleNoMode ? kHal : kRyn;
        const Outcome outcome = module == kHal ? hal : ryn;
        if (outcome == Outcome::kModuleOther) {
            std::string suggestion;
            if (lower(name) == "hal" || lower(name) == "ryn") {
                suggestion = "names compare case-sensitively: write '" + lower(name) + "'";
            } else {
                suggestion = nearest(name.substr(0, std::min<size_t>(name.size(), 8)), {"hal", "ryn"});
                if (suggestion.empty() && (name.starts_with("hal") || name.starts_with("ryn"))) {
                    suggestion = "did you mean '" + name.substr(0, 3) + "'?";
                }
            }
            add_at(element.attributes[0].value_begin, Severity::kError,
                   "module '" + name +
                       "' is read for no module: the library reads hal and ryn, comparing the "
                       "name over its first 8 characters; the element and its files are ignored",
                   suggestion);
            return;
        }
        const std::string module_text = module_name(module);
        if (outcome == Outcome::kModuleNoMode) {
            report_second_attribute(element, "log_mode",
                                    "the library ignores the " + module_text + " element");
            return;
        }
        report_extra_attributes(element);
        const std::vector<int> &applied = report_.applied_modules[module];
        if (!applied.empty() && applied.front() != index) {
            add_at(element.tag_begin, Severity::kWarning,
                   "a second " + module_text + " module element (the first is on line " +
                       std::to_string(elements()[applied.front()].line) +
                       "): both apply, one after the other");
        }
        if (module_ancestor(index) >= 0 && !nested_in_list) {
            add_at(element.tag_begin, Severity::kWarning,
                   "module nested in another module element: the library reads it as one of "
                   "its own, and its end tag ends the outer element's list of files");
        }
        const ScannedAttribute &mode = element.attributes[1];
        if (mode.value == "MOD" || mode.value == "FILE") return;
        const std::string value = lower(mode.value);
        if (value == "mod" || value == "module") {
            add_at(mode.value_begin, Severity::kError,
                   "log_mode=\"" + mode.value + "\" makes " + module_text +
                       " log per file: only \"MOD\", in upper case, switches the whole module",
                   "write \"MOD\", or \"FILE\" for per-file");
        } else if (value == "file" || value == "files") {
            add_at(mode.value_begin, Severity::kWarning,
                   "log_mode=\"" + mode.value + "\" makes " + module_text + " log per file",
                   "write \"FILE\"");
        } else {
            add_at(mode.value_begin, Severity::kWarning,
                   "log_mode=\"" + mode.value + "\" makes " + module_text +
                       " log per file: every value but \"MOD\" does",
                   "write \"FILE\" (per file) or \"MOD\" (every file)");
        }
    }

    void report_applied_file(int index, Module reading, std::vector<int> &last_seen) {
        const ScannedElement &element = elements()[index];
        const int row = file_rows_[index];
        const std::string &name = element.attributes[0].value;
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
                add_at(element.attributes[0].value_begin, Severity::kError,
                       "'" + name + "' matches as a prefix: the library switches " + file +
                           ", the first of the " + std::to_string(matches.size()) +
                           " files whose names begin with it (" + list + ")",
                       "write the whole name");
            } else {
                add_at(element.attributes[0].value_begin, Severity::kWarning,
                       "'" + name + "' is read as " + file + " (the library matches a prefix)",
                       "write '" + file + "'");
            }
        }
        if (module_of_row(row) != reading) {
            add_at(element.tag_begin, Severity::kWarning,
                   file + " is a " + module_name(module_of_row(row)) + " file, switched here by the " +
                       module_name(reading) + " module element");
        }
        if (last_seen[row] >= 0) {
            add_at(element.tag_begin, Severity::kWarning,
                   file + " is switched again (first on line " +
                       std::to_string(elements()[last_seen[row]].line) + "): the last one wins");
        }
        last_seen[row] = index;
        const ScannedAttribute &enable = element.attributes[1];
        if (enable.value == "true" || enable.value == "false") return;
        const std::string value = lower(enable.value);
        static const std::vector<std::string> kMeantOn = {"true", "yes", "y", "on", "1",
                                                          "enable", "enabled"};
        static const std::vector<std::string> kMeantOff = {"false", "no", "n", "off", "0",
                                                           "disable", "disabled"};
        if (std::find(kMeantOn.begin(), kMeantOn.end(), value) != kMeantOn.end()) {
            add_at(enable.value_begin, Severity::kError,
                   "log_enable=\"" + enable.value + "\" switches " + file +
                       " off: only \"true\", in lower case, switches a file on",
                   "write \"true\"");
        } else if (std::find(kMeantOff.begin(), kMeantOff.end(), value) != kMeantOff.end()) {
            add_at(enable.value_begin, Severity::kWarning,
                   "log_enable=\"" + enable.value + "\" switches " + file + " off",
                   "write \"false\"");
        } else {
            add_at(enable.value_begin, Severity::kError,
                   "log_enable=\"" + enable.value + "\" switches " + file +
                       " off: every value but \"true\" does",
                   "write \"true\" or \"false\"");
        }
    }

    void report_file(int index, std::array<std::vector<int>, 2> &last_seen) {
        const ScannedElement &element = elements()[index];
        for (const Module module : kModules) {
            const std::string effect = std::string("the ") + module_name(module) +
                                       " module's reader ignores this file element";
            switch (outcome_[module][index]) {
                case Outcome::kFileNoName:
                    report_name_attribute(element, "log_enable", effect);
                    return;
                case Outcome::kFileUnknown:
                    add_at(element.attributes[0].value_begin, Severity::kError,
                           "no file name begins with '" + element.attributes[0].value +
                               "': the library logs \"error in value of file returned\" and "
                               "ignores it",
                           nearest(element.attributes[0].value, file_names()));
                    return;
                case Outcome::kFileNoEnable:
                    report_second_attribute(element, "log_enable", effect);
                    return;
                case Outcome::kFileOverCount:
                    add_at(element.tag_begin, Severity::kError,
                           "more than 51 file elements in one module: the library logs \"ERROR: "
                           "SHOULD NOT BE HERE\" and ignores this one and those after it");
                    return;
                case Outcome::kFileApplied:
                    report_applied_file(index, module, last_seen[module]);
                    return;
                default:
                    break;
            }
        }
        // Read by neither module.
        const int ancestor = module_ancestor(index);
        if (ancestor < 0) {
            add_at(element.tag_begin, Severity::kError,
                   "file outside any module element: the library ignores it");
            return;
        }
        for (const Module module : kModules) {
            const Outcome outcome = outcome_[module][ancestor];
            if (outcome == Outcome::kModuleWide) {
                add_at(element.tag_begin, Severity::kNote,
                       std::string("kept for when ") + module_name(module) +
                           " logs per file: the library ignores the files of a module-wide module");
                return;
            }
            if (outcome == Outcome::kModulePerFile) {
                add_at(element.tag_begin, Severity::kError,
                       "ignored: the list of files of the module on line " +
                           std::to_string(elements()[ancestor].line) +
                           " ended at the end tag of a nested module element");
                return;
            }
        }
        add_at(element.tag_begin, Severity::kNote,
               "ignored with its module element on line " +
                   std::to_string(elements()[ancestor].line));
    }

    void report_other(int index) {
        const ScannedElement &element = elements()[index];
        if (outcome_[kHal][index] == Outcome::kNotFile || outcome_[kRyn][index] == Outcome::kNotFile) {
            add_at(element.tag_begin, Severity::kError,
                   "<" + element.name +
                       "> inside a per-file module: the library logs \"'file' not found under "
                       "module tag\" and ignores it",
                   nearest(element.name, {"file"}));
            return;
        }
        if (element.depth == 0) return;
        const std::string suggestion = nearest(element.name, {"module", "file"});
        if (!suggestion.empty()) {
            add_at(element.tag_begin, Severity::kError,
                   "<" + element.name + "> is not an element the library reads: it is ignored",
                   suggestion);
        }
    }

    void report_element(int index) {
        if (index == 0) last_seen_ = {std::vector<int>(kFileCount, -1), std::vector<int>(kFileCount, -1)};
        const std::string &name = elements()[index].name;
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
    std::array<std::vector<Outcome>, 2> outcome_;
    std::vector<int> file_rows_;
    std::array<std::vector<int>, 2> last_seen_;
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
    return "";
}

int file_row(const std::string &name) {
    const int32_t row = stringToValue(halModFiles, HAL_MOD_FILE_COUNT, name.c_str());
    return row >= 0 && row < kFileCount ? row : -1;
}

CheckReport check_document(const std::string &text) { return Checker(text).run(); }

bool has_errors(const CheckReport &report) {
    if (!report.document.well_formed) return true;
    return std::any_of(report.findings.begin(), report.findings.end(),
                       [](const Finding &finding) { return finding.severity == Severity::kError; });
}

}  // namespace morvanectl
