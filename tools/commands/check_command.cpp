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
#include "tools/core/output.h"

namespace morvanectl {
namespace {

int count(const CheckReport &report, Severity severity) {
    int total = 0;
    for (const Finding &finding : report.findings) total += finding.severity == severity;
    return total;
}

void print_json(const std::string &path, const CheckReport &report) {
    printf("{\n  \"config\": %s,\n  \"well_formed\": %s,\n  \"findings\": [", json_string(path).c_str(),
           report.document.well_formed ? "true" : "false");
    for (size_t i = 0; i < report.findings.size(); ++i) {
        const Finding &finding = report.findings[i];
        printf("%s\n    {\"line\": %lu, \"column\": %lu, \"severity\": \"%s\", \"text\": %s, "
               "\"suggestion\": %s}",
               i ? "," : "", finding.line, finding.column, severity_name(finding.severity),
               json_string(finding.text).c_str(), json_string(finding.suggestion).c_str());
    }
    printf("%s],\n  \"errors\": %d,\n  \"warnings\": %d,\n  \"notes\": %d,\n",
           report.findings.empty() ? "" : "\n  ", count(report, Severity::kError),
           count(report, Severity::kWarning), count(report, Severity::kNote));
    // What a reload for hal then ryn, from every flag off, leaves; and how
    // many error lines it logs.
    printf("  \"flags\": %s,\n  \"library_errors\": %d\n}\n",
           json_flags(report.document.reading.flags, all_rows()).c_str(),
           report.document.library_errors);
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
        print_json(path, report);
    } else {
        for (const Finding &finding : report.findings) {
            printf("%s:%lu:%lu: %s: %s%s\n", path.c_str(), finding.line, finding.column,
                   severity_name(finding.severity), finding.text.c_str(),
                   finding.suggestion.empty() ? "" : ("; " + finding.suggestion).c_str());
        }
        const int errors = count(report, Severity::kError);
        const int warnings = count(report, Severity::kWarning);
        if (report.findings.empty()) {
            printf("%s: no problem found\n", path.c_str());
        } else {
            printf("%s: %d error%s, %d warning%s, %d note%s\n", path.c_str(), errors,
                   errors == 1 ? "" : "s", warnings, warnings == 1 ? "" : "s",
                   count(report, Severity::kNote), count(report, Severity::kNote) == 1 ? "" : "s");
        }
    }
    return has_errors(report) ? kExitFileError : kExitSuccess;
}

}  // namespace morvanectl
