// SPDX-License-Identifier: Apache-2.0
// morvanectl check: every element of the configuration that the library
// rejects, ignores or reads otherwise than it looks, at its line and column.
#include <stdio.h>

#include <string>

#include "tools/commands/commands.h"
#include "tools/core/untrusted_file.h"
#include "tools/core/errors.h"
#include "tools/config/config_check.h"
#include "tools/core/library_log.h"
#include "tools/core/json_writer.h"
#include "tools/core/output.h"
#include "tools/core/print.h"

namespace morvanectl {
namespace {

// The comparison yields 0 or 1, so the sum is the number of findings of that severity.
int count(const CheckReport &report, Severity severity) {
    int total = 0;
    for (const Finding &finding : report.findings) total += finding.severity == severity;
    return total;
}

void print_check_json(const std::string &path, const CheckReport &report) {
    JsonWriter json;
    json.begin_object(Wrap::kLines);
    json.string_member("config", path);
    json.bool_member("well_formed", report.document.well_formed);
    json.member("findings").begin_array(Wrap::kLines);
    for (const Finding &finding : report.findings) {
        json.begin_object();
        json.number_member("line", finding.line);
        json.number_member("column", finding.column);
        json.string_member("severity", severity_name(finding.severity));
        json.string_member("text", finding.text);
        json.string_member("suggestion", finding.suggestion);
        json.end_object();
    }
    json.end_array();
    json.number_member("errors", count(report, Severity::kError));
    json.number_member("warnings", count(report, Severity::kWarning));
    json.number_member("notes", count(report, Severity::kNote));
    // What a reload for hal then ryn, from every flag off, leaves; and how
    // many error lines it logs.
    write_json_flags(json.member("flags"), report.document.reading.flags, all_rows());
    json.number_member("library_errors", report.document.library_errors);
    json.end_object();
    print_json(json);
}

void print_check_text(const std::string &path, const CheckReport &report) {
    for (const Finding &finding : report.findings) {
        print_out("%s:%lu:%lu: %s: %.*s%s%s\n", path.c_str(), finding.line, finding.column,
                  severity_name(finding.severity), static_cast<int>(finding.text.size()),
                  finding.text.data(), finding.suggestion.empty() ? "" : "; ",
                  finding.suggestion.c_str());
    }
    const int errors = count(report, Severity::kError);
    const int warnings = count(report, Severity::kWarning);
    if (report.findings.empty()) {
        print_out("%s: no problem found\n", path.c_str());
    } else {
        print_out("%s: %d error%s, %d warning%s, %d note%s\n", path.c_str(), errors,
                  errors == 1 ? "" : "s", warnings, warnings == 1 ? "" : "s",
                  count(report, Severity::kNote), count(report, Severity::kNote) == 1 ? "" : "s");
    }
}

}  // namespace

int run_check(const CommandLine &command_line) {
    capture_only_faults();  // the reads' faults are all it shows of the library's lines
    if (!command_line.operands.empty()) {
        return usage_error(command_line, "unexpected argument '" + command_line.operands[0] + "'");
    }
    const std::string &path = command_line.config;
    if (check_readable(path) != kExitSuccess) return kExitFileError;
    // As a file another user may control: no link at the path, no more than
    // kMaxConfigBytes.
    OpenedFile file;
    std::string content;
    if (const std::string error = open_untrusted(AT_FDCWD, path, Lookup::kPath, Access::kRead, &file);
        !error.empty()) {
        return file_error(path, "cannot read: " + error);
    }
    if (const std::string error = read_bounded(file, kMaxConfigBytes, &content); !error.empty()) {
        return file_error(path, error.starts_with("cannot") ? error : "cannot check it: it " + error);
    }

    const CheckReport report = check_document(content);
    if (command_line.json) {
        print_check_json(path, report);
    } else {
        print_check_text(path, report);
    }
    return has_errors(report) ? kExitFileError : kExitSuccess;
}

}  // namespace morvanectl
