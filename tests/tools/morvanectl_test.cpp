// SPDX-License-Identifier: Apache-2.0
// Runs the built morvanectl on copies of the bundled examples and checks
// what it prints, writes and exits with.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "log_control/file_paths.h"
#include "log_control/handles.h"
#include "morvane.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/text_pattern.h"
#include "tools/json_flags.h"
#include "tools/text_width.h"
#include "tools/tool_process.h"

namespace morvane::test {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using FileSet = std::set<std::string>;

// What examples/audio_dynamic_log.xml switches on for "hal" on its own.
const FileSet kHalExampleFiles = {"audio_hw.c", "audio_route.c", "a2dp.c", "hfp.c", "sndmonitor.c"};

// Collects the file names of the half-open row range [first, end) of the library's own table, so
// rows(34, 51) gives the 17 names of rows 34 to 50. The range is not checked against the table: a
// caller must keep end at 51 or below.
FileSet rows(int first, int end) {
    FileSet files;
    for (int row = first; row < end; ++row) files.insert(halModFiles[row].file_name);
    return files;
}
// Built during static initialisation, before the case tables further down that copy it. The result
// is a set, so a name that stood twice in the table would make size() less than 51, and the checks
// that compare size() with the printed count of files would fail.
const FileSet kAllFiles = rows(0, 51);
const FileSet kRynFiles = rows(34, 51);

// Takes the left set by value and returns the union, so the shared constants are never altered.
// With operator- it lets a case spell its expected files as a sum. Both have equal precedence and
// run left to right: 5 hal files - 1 + 1 + 17 ryn files gives 22.
FileSet operator+(FileSet a, const FileSet &b) {
    a.insert(b.begin(), b.end());
    return a;
}
// Erasing a name that is not in the set does nothing, so a misspelt name in the right-hand set
// goes unnoticed here and shows only when the expected set is compared with the tool's table.
FileSet operator-(FileSet a, const FileSet &b) {
    for (const std::string &file : b) a.erase(file);
    return a;
}

// One parsed line of the table, with the row number kept as printed and not derived from its
// position, so that expect_all_rows can compare the two. The field order matters: table_rows fills
// the struct by position.
struct TableRow {
    int row;
    std::string module;
    std::string file;
    bool on;
};

// The rows of mask's table, in the order printed.
std::vector<TableRow> table_rows(const std::string &out) {
    static const TextPattern row_line(R"(^\s*(\d+)\s+(\S+)\s+(\S+)\s+(on|off)$)");
    std::vector<TableRow> rows;
    for (const std::string &line : lines_of(out)) {
        if (const auto row = row_line.match(line)) {
            rows.push_back({std::stoi(row->at(1)), row->at(2), row->at(3), row->at(4) == "on"});
        }
    }
    return rows;
}

// Reduces the table to the set of names switched on, dropping order and module. That is why the
// tests check row order separately with expect_all_rows and use this only to compare which files
// log.
FileSet files_on(const std::vector<TableRow> &rows) {
    FileSet files;
    for (const TableRow &row : rows) {
        if (row.on) files.insert(row.file);
    }
    return files;
}

// Every one of the 51 files, in table order, with its own module.
void expect_all_rows(const std::vector<TableRow> &rows) {
    // Checked first because the loop below indexes all 51 rows. A failed ASSERT leaves only this
    // function, not the test that called it, so the caller goes on with whatever rows it parsed.
    ASSERT_EQ(rows.size(), 51u);
    for (int row = 0; row < 51; ++row) {
        EXPECT_EQ(rows[row].row, row);
        EXPECT_EQ(rows[row].file, halModFiles[row].file_name);
        // The table is split at row 34: rows 0 to 33 belong to hal and rows 34 to 50 to ryn. The
        // same split gives kRynFiles its range and the tests below their count of 34 hal files.
        EXPECT_EQ(rows[row].module, row < 34 ? "hal" : "ryn") << rows[row].file;
    }
}

// Uses EXPECT and not ASSERT because an ASSERT can only stand in a function returning void. When
// stat fails, the failure is recorded with the path and the zero-initialised status makes the
// result 0.
ino_t inode_of(const std::string &path) {
    struct stat status {};
    EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
    return status.st_ino;
}

// Gives each test its own copies of the example configuration and dictionary, since googletest
// builds a new fixture object for every test. A test may therefore let the tool rewrite config
// without disturbing another test. The run helper below adds the copy's path to the command line.
class MorvanectlTest : public ::testing::Test {
  protected:
    // Must stay the first member: config and dictionary are initialised by writing into it, and
    // members are initialised in the order they are declared. Derived fixtures rely on it too for
    // the extra files they write.
    TempDir dir;
    const std::string config = dir.write("audio_dynamic_log.xml",
                                         read_file(source_file("examples/audio_dynamic_log.xml")));
    const std::string dictionary =
        dir.write("dravix.xml", read_file(source_file("examples/dravix.xml")));

    // Runs mask on the fixture's configuration with any further options after --config. Without
    // options the tool reads both modules, and the set tests use this form as their view of the
    // file before and after an edit.
    ToolRun mask(std::vector<std::string> extra = {}) {
        std::vector<std::string> arguments{"mask", "--config", config};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return run_tool(arguments);
    }
};

// ---- mask ----------------------------------------------------------------

// Its text fits 80 columns whatever the length of the path it names.
TEST_F(MorvanectlTest, MaskFitsEightyColumnsWithALongPath) {
    const std::string folder = dir.file(std::string(30, 'f'));
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    const std::string path = folder + "/audio_dynamic_log.xml";
    ASSERT_EQ(rename(config.c_str(), path.c_str()), 0);
    const ToolRun run = run_tool({"mask", "--config", path});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_THAT(one_spaced(run.out), HasSubstr(path + ", read for hal, ryn:"));
    EXPECT_FITS_80_COLUMNS(run.out);
}

struct MaskCase {
    // Also used as the last part of the test's name by the lambda at the end of the instantiation,
    // so it must consist of letters, digits or underscores and be unique within that
    // instantiation.
    const char *name;
    // Passed to mask as they stand, after --config. An empty list means the tool's default choice
    // of modules.
    std::vector<std::string> module_options;
    FileSet expected_on;
};

// Found by googletest through the type's namespace when it prints a parameter. Without it a struct
// like this is shown as raw bytes, which says nothing about which case failed. The other case
// types have one for the same reason.
void PrintTo(const MaskCase &test_case, std::ostream *os) { *os << test_case.name; }

// Joins the fixture with WithParamInterface and not with TestWithParam, because MorvanectlTest
// already derives from testing::Test and TestWithParam would bring in that base a second time. The
// parameterised fixtures below are built the same way.
class MaskOfExampleTest : public MorvanectlTest, public ::testing::WithParamInterface<MaskCase> {};

// Checks three views of one run: that all 51 rows are present in order, that the rows marked on
// are the expected files, and that the summary line counts as many. The exit code is asserted
// first so that a failed run reports its stderr instead of a mismatch in an empty table.
TEST_P(MaskOfExampleTest, TableShowsWhatTheReloadSwitchesOn) {
    const ToolRun run = mask(GetParam().module_options);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const std::vector<TableRow> rows = table_rows(run.out);
    expect_all_rows(rows);
    EXPECT_EQ(files_on(rows), GetParam().expected_on);
    EXPECT_THAT(run.out,
                HasSubstr(std::to_string(GetParam().expected_on.size()) + " of 51 files log."));
}

TEST_P(MaskOfExampleTest, JsonCarriesTheSameTable) {
    std::vector<std::string> options = GetParam().module_options;
    const ToolRun table = mask(options);
    options.push_back("--json");
    const ToolRun run = mask(options);
    ASSERT_EQ(run.exit_code, 0) << run.err;

    const nlohmann::json document = parse_json(run.out);
    EXPECT_EQ(document["config"], config);
    const std::vector<TableRow> rows = table_rows(table.out);
    ASSERT_EQ(flag_rows(document["flags"]).size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        const nlohmann::json &file = document["flags"][i];
        EXPECT_EQ(file["row"], rows[i].row);
        EXPECT_EQ(file["file"], rows[i].file);
        EXPECT_EQ(file["module"], rows[i].module);
        EXPECT_EQ(file["on"], rows[i].on) << rows[i].file;
    }
    EXPECT_EQ(document["on"], GetParam().expected_on.size());
    EXPECT_THAT(document["warnings"], IsEmpty());
}

// Each of the six cases runs through both tests of the fixture, which makes twelve tests. The JSON
// test starts the tool twice, so the suite starts it 18 times in all. The lambda takes the case's
// name in place of a bare index.
INSTANTIATE_TEST_SUITE_P(
    Modules, MaskOfExampleTest,
    ::testing::Values(
        // ryn is module-wide, and a module-wide switch sets all 51 flags.
        MaskCase{"Default", {}, kAllFiles},
        MaskCase{"HalAlone", {"--module", "hal"}, kHalExampleFiles},
        MaskCase{"RynAlone", {"--module", "ryn"}, kAllFiles},
        // Any beginning of "ryn" selects ryn; a name registered twice reads once.
        MaskCase{"BeginningOfRyn", {"--module", "r"}, kAllFiles},
        MaskCase{"HalTwice", {"--module", "hal", "--module=hal"}, kHalExampleFiles},
        // Letter case counts: "HAL" selects nothing, so nothing is read.
        MaskCase{"OtherCase", {"--module", "HAL"}, {}}),
    [](const auto &info) { return info.param.name; });

TEST_F(MorvanectlTest, MaskJsonNamesWhatEachModuleNameReads) {
    const ToolRun run = mask({"--json", "--module", "r", "--module", "hal", "--module", "bogus"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const nlohmann::json modules = parse_json(run.out)["modules"];
    EXPECT_EQ(modules, parse_json(R"([
        {"name": "r", "reads": "ryn", "mode": "module-wide"},
        {"name": "hal", "reads": "hal", "mode": "per-file"},
        {"name": "bogus", "reads": null}])"));
    EXPECT_THAT(run.err, HasSubstr("'bogus' selects neither hal nor ryn"));
}

TEST_F(MorvanectlTest, MaskJsonEscapesThePath) {
    const std::string odd = dir.write("quote\"back\\slash\ttab.xml", read_file(config));
    const ToolRun run = run_tool({"mask", "--json", "--config", odd});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(parse_json(run.out)["config"], odd);
}

// A configuration with faults the library reports but reads past.
constexpr const char kFaultyConfig[] = R"(<audio_dynamic_log>
    <module name="hal" log_mode="FILE">
        <file name="nosuch.c" log_enable="true"/>
        <entry name="audio_hw.c" log_enable="true"/>
        <file name="a2dp" log_enable="true"/>
    </module>
    <module log_mode="MOD"/>
</audio_dynamic_log>
)";

TEST_F(MorvanectlTest, MaskShowsTheLibrarysFaultLinesAsWarnings) {
    const std::string faulty = dir.write("faulty.xml", kFaultyConfig);
    const ToolRun run = run_tool({"mask", "--config", faulty});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(lines_of(run.err),
              (std::vector<std::string>{
                  "morvanectl: warning: [hal] error in value of file returned",
                  "morvanectl: warning: [hal] set_log_value: 'file' not found under module tag",
                  "morvanectl: warning: [hal] set_log_value: 'name' not found for module tag",
                  "morvanectl: warning: [ryn] set_log_value: 'name' not found for module tag",
              }));
    // The reader goes on past each fault; "a2dp" finds a2dp.c by its prefix.
    EXPECT_EQ(files_on(table_rows(run.out)), FileSet{"a2dp.c"});

    const ToolRun json = run_tool({"mask", "--config", faulty, "--json"});
    ASSERT_EQ(json.exit_code, 0) << json.err;
    EXPECT_THAT(json.err, IsEmpty());
    const nlohmann::json warnings = parse_json(json.out)["warnings"];
    ASSERT_EQ(warnings.size(), 4u);
    EXPECT_EQ(warnings[0], parse_json(
                               R"({"module": "hal", "text": "error in value of file returned"})"));
    EXPECT_EQ(warnings[3]["module"], "ryn");
}

// ---- set -----------------------------------------------------------------

struct SetCase {
    const char *name;
    // Given to set in this order, and the order counts: a later setting can overrule an earlier
    // one, as the LastWins case shows.
    std::vector<std::string> settings;
    FileSet expected_on;  // by mask afterwards, for hal then ryn
};

void PrintTo(const SetCase &test_case, std::ostream *os) { *os << test_case.name; }

class SetTest : public MorvanectlTest, public ::testing::WithParamInterface<SetCase> {};

// Takes the table before and after one run of set and checks the edit from both sides: the new
// table must show the expected files, and the lines set prints must be exactly the difference
// between the two tables. Each case starts from the untouched example, where every flag is on
// because ryn is module-wide.
TEST_P(SetTest, RewritesInPlaceAndMaskShowsTheChange) {
    const ToolRun before = mask();
    // Taken before set runs, to be compared afterwards. A new file renamed over the old one would
    // have another inode, and a lock held on the old inode would no longer guard what later
    // editors open under the same path.
    const ino_t inode = inode_of(config);
    std::vector<std::string> arguments{"set", "--config", config};
    arguments.insert(arguments.end(), GetParam().settings.begin(), GetParam().settings.end());
    const ToolRun run = run_tool(arguments);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(inode_of(config), inode) << "the file must be rewritten, not replaced";

    const ToolRun after = mask();
    ASSERT_EQ(after.exit_code, 0) << after.err;
    EXPECT_THAT(after.err, IsEmpty()) << "the rewritten file draws no warning";
    EXPECT_EQ(files_on(table_rows(after.out)), GetParam().expected_on);

    // set lists exactly the flags that differ between the two tables.
    std::vector<std::string> expected_changes;
    const std::vector<TableRow> old_rows = table_rows(before.out);
    const std::vector<TableRow> new_rows = table_rows(after.out);
    // Both tables list the files in table order, so the same index means the same file in each.
    // For RynPerFile the old table has 51 files on and the new one 22, which makes 29 lines of "on
    // -> off".
    for (size_t i = 0; i < new_rows.size(); ++i) {
        if (old_rows[i].on == new_rows[i].on) continue;
        expected_changes.push_back("  " + new_rows[i].file + " (" + new_rows[i].module +
                                   "): " + (old_rows[i].on ? "on -> off" : "off -> on"));
    }
    std::vector<std::string> printed_changes;
    for (const std::string &line : lines_of(run.out)) {
        // The text ".c (" picks out flag lines such as "  usb.c (hal): on -> off". Mode lines like
        // "  ryn: module-wide -> per-file" have no file name, and notes have no bracket after the
        // name, so neither is counted as a changed flag.
        if (line.find(".c (") != std::string::npos) printed_changes.push_back(line);
    }
    EXPECT_EQ(printed_changes, expected_changes);
    // Two outcomes are possible when no flag differs: the text changed without effect on the
    // flags, or the text already said what was asked and was left alone. The tool words them
    // differently, and this test accepts either.
    if (expected_changes.empty()) {
        EXPECT_THAT(run.out, ContainsRegex("no flag changed|nothing to change"));
    }
}

// The expected sets follow from ryn's mode after the settings. While ryn stays module-wide all 51
// files log whatever hal says. Once ryn is per-file, hal's five files and ryn's 17 count on their
// own. In AllOnThenOneOff usb.c can go off only because all=on leaves no module in module-wide
// mode.
INSTANTIATE_TEST_SUITE_P(
    Settings, SetTest,
    ::testing::Values(
        // ryn's files keep their states (on); hal's own entries now decide hal's.
        SetCase{"RynPerFile", {"ryn=files"}, kHalExampleFiles + kRynFiles},
        SetCase{"RynPerFileOneOff",
                {"ryn=files", "ryn_ipc.c=off"},
                kHalExampleFiles + kRynFiles - FileSet{"ryn_ipc.c"}},
        // A file switch makes its module-wide module per-file.
        SetCase{"FileOfModuleWideModule",
                {"ryn_clock.c=off"},
                kHalExampleFiles + kRynFiles - FileSet{"ryn_clock.c"}},
        // ryn stays module-wide, which keeps every file on.
        SetCase{"OverriddenByModuleWide", {"audio_hw.c=off"}, kAllFiles},
        SetCase{"HalModuleWide", {"ryn=files", "hal=module"}, kAllFiles},
        SetCase{"SeveralFiles",
                {"ryn=files", "platform.c=on", "audio_hw.c=off"},
                kHalExampleFiles - FileSet{"audio_hw.c"} + FileSet{"platform.c"} + kRynFiles},
        // Left to right: the last word on a module wins.
        SetCase{"LastWins", {"ryn=files", "ryn_ipc.c=off", "ryn=module"}, kAllFiles},
        // Groups: every file of a module, of both, or those a pattern matches.
        SetCase{"HalOff", {"ryn=files", "hal=off"}, kRynFiles},
        SetCase{"AllOff", {"all=off"}, {}},
        SetCase{"AllOnThenOneOff", {"all=on", "usb.c=off"}, kAllFiles - FileSet{"usb.c"}},
        SetCase{"Pattern",
                {"ryn_s*.c=off"},
                kHalExampleFiles + kRynFiles -
                    FileSet{"ryn_service.c", "ryn_session.c", "ryn_stream.c"}}),
    [](const auto &info) { return info.param.name; });

// The setting is carried out in the file but has no effect on the flags, since the module-wide ryn
// turns on hal's files as well. The note names the file and the cause, so that a user does not
// take the successful exit for a change in what is logged.
TEST_F(MorvanectlTest, SetSaysWhenModuleWideKeepsAFileOn) {
    const ToolRun run = run_tool({"set", "--config", config, "audio_hw.c=off"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr("note: audio_hw.c stays on: ryn logs module-wide"));
    EXPECT_THAT(run.out, HasSubstr("no flag changed"));
}

// The note comes whether or not the text changes: the second hal=off finds
// nothing to write, and hal's files still log.
TEST_F(MorvanectlTest, SetNotesTheOverrideAlsoWhenNothingIsWritten) {
    // The two expected texts are for two runs in a row on the same file, so their order matters:
    // the first run writes hal's entries, and the second finds them already off. The note counts
    // 34 files because hal=off covers hal's rows 0 to 33.
    for (const char *expected : {"changed in place", "nothing to change"}) {
        const ToolRun run = run_tool({"set", "--config", config, "hal=off"});
        ASSERT_EQ(run.exit_code, 0) << run.err;
        EXPECT_THAT(run.out, HasSubstr(expected));
        EXPECT_THAT(run.out, HasSubstr("note: 34 files stay on: ryn logs module-wide, which "
                                       "turns on all 51 files\n"));
    }
}

// A mode change is reported on a line of its own, apart from the flag lines, with the old mode on
// the left. Here both modules change in opposite directions within one run.
TEST_F(MorvanectlTest, SetPrintsModeChanges) {
    const ToolRun run = run_tool({"set", "--config", config, "ryn=files", "hal=module"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr("  ryn: module-wide -> per-file\n"));
    EXPECT_THAT(run.out, HasSubstr("  hal: per-file -> module-wide\n"));
}

// The lines of the text that are not among the other's lines, in order.
std::vector<std::string> added_lines(const std::string &text, const std::string &original) {
    // Compares whole lines without regard to their position. A line that was inserted but reads
    // the same as any line of the original is therefore not reported, and a new line that occurs
    // twice is listed twice.
    const std::vector<std::string> before = lines_of(original);
    std::vector<std::string> added;
    for (const std::string &line : lines_of(text)) {
        if (std::find(before.begin(), before.end(), line) == before.end()) added.push_back(line);
    }
    return added;
}

// The inverse of added_lines: taking the added lines out again should give back the original text.
// Every occurrence of a removed line goes, and each kept line gets a newline, so the result can
// equal a text only if that text ends with one.
std::string without_lines(const std::string &text, const std::vector<std::string> &removed) {
    std::string result;
    for (const std::string &line : lines_of(text)) {
        if (std::find(removed.begin(), removed.end(), line) == removed.end()) result += line + "\n";
    }
    return result;
}

// Builds the expected text by making the one visible replacement by hand, then shows that the
// edited file differs from it only by inserted lines. Whatever else the tool touched, such as a
// comment or an indent, would make the comparison fail.
TEST_F(MorvanectlTest, SetEditsOnlyWhatItMust) {
    const std::string original = read_file(config);
    ASSERT_EQ(run_tool({"set", "--config", config, "usb.c=on"}).exit_code, 0);
    const std::string edited = read_file(config);

    // One value replaced in place; the other hal files added, off, at the
    // end of hal's element; comments, ryn and the layout as they were.
    std::string expected = original;
    const std::string usb_off = "<file name=\"usb.c\" log_enable=\"false\"/>";
    // Relies on the example listing usb.c in exactly this spelling. If the example stops doing so,
    // find returns npos and replace throws, which ends the test here.
    expected.replace(expected.find(usb_off), usb_off.size(),
                     "<file name=\"usb.c\" log_enable=\"true\"/>");
    std::vector<std::string> inserted;
    // Measured against expected and not against original, so that the replaced usb.c line does not
    // count as an insertion. What remains are the entries added for hal files the example did not
    // list.
    for (const std::string &line : added_lines(edited, expected)) inserted.push_back(line);
    EXPECT_EQ(without_lines(edited, inserted), expected);
    // hal has 34 files and the example lists 8 of them, so 26 entries are added. The ASSERT also
    // ensures that inserted is not empty before its last element is used below.
    ASSERT_EQ(inserted.size(), 34u - 8u);
    for (const std::string &line : inserted) {
        EXPECT_THAT(line, ::testing::MatchesRegex(
                              "        <file name=\"[a-z_0-9]+\\.c\" log_enable=\"false\"/>"));
    }
    // Pins the place of the insertion: the last added line stands directly before hal's closing
    // tag, and the blank line and comment that introduce ryn follow unchanged.
    EXPECT_NE(edited.find(inserted.back() + "\n    </module>\n\n    <!-- The ryn service"),
              std::string::npos);
}

TEST_F(MorvanectlTest, SetWritesNothingWhenNothingChanges) {
    struct stat before {};
    ASSERT_EQ(stat(config.c_str(), &before), 0);
    const std::string original = read_file(config);
    for (const std::vector<std::string> &settings :
         {std::vector<std::string>{"usb.c=off"}, {"hal=files"}, {"ryn=module", "platform.c=off"}}) {
        std::vector<std::string> arguments{"set", "--config", config};
        arguments.insert(arguments.end(), settings.begin(), settings.end());
        const ToolRun run = run_tool(arguments);
        EXPECT_EQ(run.exit_code, 0) << run.err;
        EXPECT_THAT(one_spaced(run.out), HasSubstr("nothing to change; the file is not written"))
            << settings[0];
        EXPECT_FITS_80_COLUMNS(run.out);
    }
    struct stat after {};
    ASSERT_EQ(stat(config.c_str(), &after), 0);
    EXPECT_EQ(read_file(config), original);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

TEST_F(MorvanectlTest, SetDryRunPrintsTheChangeAndWritesNothing) {
    const std::string original = read_file(config);
    const ToolRun run = run_tool({"set", "--config", config, "--dry-run", "hal=module"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_THAT(one_spaced(run.out), HasSubstr("would change (dry run, nothing written)"));
    EXPECT_THAT(run.out, HasSubstr("  -     <module name=\"hal\" log_mode=\"FILE\">\n"
                                   "  +     <module name=\"hal\" log_mode=\"MOD\">\n"));
    EXPECT_THAT(run.out, HasSubstr("  hal: per-file -> module-wide\n"));
    EXPECT_EQ(read_file(config), original);
}

// The dry run shows each changed line with one line around it, not the
// whole span between the first change and the last.
TEST_F(MorvanectlTest, SetDryRunShowsOnlyTheChangedLines) {
    const std::string three_on = dir.write("three.xml", R"(<audio_dynamic_log>
    <module name="hal" log_mode="FILE">
        <file name="audio_hw.c" log_enable="true"/>
        <file name="audio_route.c" log_enable="false"/>
        <file name="platform.c" log_enable="false"/>
        <file name="a2dp.c" log_enable="true"/>
        <file name="hfp.c" log_enable="false"/>
        <file name="usb.c" log_enable="false"/>
        <file name="voice.c" log_enable="false"/>
        <file name="fm.c" log_enable="false"/>
        <file name="gef.c" log_enable="true"/>
    </module>
    <module name="ryn" log_mode="FILE"/>
</audio_dynamic_log>
)");
    // Every hal file listed already, so hal=off only replaces three values.
    ASSERT_EQ(run_tool({"set", "--config", three_on, "hal=on"}).exit_code, 0);
    // Settings apply from left to right, so hal=off clears every file and the three that follow
    // come back on. Since hal=on has already listed all 34 files, this run only changes values and
    // adds no line, which keeps the line numbers of the first entries as written above.
    ASSERT_EQ(run_tool({"set", "--config", three_on, "hal=off", "audio_hw.c=on", "a2dp.c=on",
                        "gef.c=on"})
                  .exit_code,
              0);
    // Read after the two preparing runs, since this is the text the dry run must leave as it is.
    const std::string listed = read_file(three_on);
    const ToolRun run = run_tool({"set", "--config", three_on, "--dry-run", "hal=off"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    std::vector<std::string> removed;
    std::vector<std::string> added;
    for (const std::string &line : lines_of(run.out)) {
        // Four characters are the sign column, so substr(4) gives back the line as it stands in
        // the file. Context lines start with four blanks and hunk headings with "  @@", and
        // neither is collected.
        if (line.starts_with("  - ")) removed.push_back(line.substr(4));
        if (line.starts_with("  + ")) added.push_back(line.substr(4));
    }
    EXPECT_EQ(removed, (std::vector<std::string>{
                           "        <file name=\"audio_hw.c\" log_enable=\"true\"/>",
                           "        <file name=\"a2dp.c\" log_enable=\"true\"/>",
                           "        <file name=\"gef.c\" log_enable=\"true\"/>"}));
    EXPECT_EQ(added, (std::vector<std::string>{
                         "        <file name=\"audio_hw.c\" log_enable=\"false\"/>",
                         "        <file name=\"a2dp.c\" log_enable=\"false\"/>",
                         "        <file name=\"gef.c\" log_enable=\"false\"/>"}));
    // Each change between its neighbours, under the old line number; two
    // changes whose context lines meet share one hunk.
    EXPECT_THAT(run.out, HasSubstr("  @@ line 2\n"
                                   "        <module name=\"hal\" log_mode=\"FILE\">\n"
                                   "  -         <file name=\"audio_hw.c\" log_enable=\"true\"/>\n"
                                   "  +         <file name=\"audio_hw.c\" log_enable=\"false\"/>\n"
                                   "            <file name=\"audio_route.c\" log_enable=\"false\"/>\n"
                                   "            <file name=\"platform.c\" log_enable=\"false\"/>\n"
                                   "  -         <file name=\"a2dp.c\" log_enable=\"true\"/>\n"));
    EXPECT_THAT(run.out, HasSubstr("            <file name=\"hfp.c\" log_enable=\"false\"/>\n"
                                   "  @@ line 10\n"
                                   "            <file name=\"fm.c\" log_enable=\"false\"/>\n"));
    // Lines two away from any change are left out.
    EXPECT_THAT(run.out, Not(HasSubstr("usb.c")));
    EXPECT_EQ(read_file(three_on), listed);
}

// The library ignores the files of a module-wide module, so they stay as
// they were and switching back restores each file's choice.
TEST_F(MorvanectlTest, SetModuleWideKeepsThePerFileChoice) {
    // Kept to compare with the file after hal has gone to module-wide and back. Apart from added
    // lines, the round trip must end at this same text.
    const std::string original = read_file(config);
    ASSERT_EQ(run_tool({"set", "--config", config, "hal=module"}).exit_code, 0);
    EXPECT_THAT(read_file(config), HasSubstr("<file name=\"platform.c\" log_enable=\"false\"/>"));
    ASSERT_EQ(run_tool({"set", "--config", config, "hal=files"}).exit_code, 0);
    // Back per-file, hal lists all of its files (the module-wide switch had
    // turned them on in a running device): the kept ones as they were, the
    // others off, as a fresh start would leave them.
    const std::string edited = read_file(config);
    // As in SetEditsOnlyWhatItMust, the 8 listed files stay and the other 26 of hal's 34 are
    // added, all of them off. With the added lines taken out, the text must be the original again,
    // including the mode attribute.
    const std::vector<std::string> inserted = added_lines(edited, original);
    EXPECT_EQ(without_lines(edited, inserted), original);
    EXPECT_EQ(inserted.size(), 34u - 8u);
    for (const std::string &line : inserted) EXPECT_THAT(line, HasSubstr("log_enable=\"false\""));
    // Reads hal alone. With ryn included, its module-wide mode would turn on all 51 files and hide
    // whether hal's own choice had survived.
    EXPECT_EQ(files_on(table_rows(mask({"--module", "hal"}).out)), kHalExampleFiles);
}

// A second set waits for the first one's lock, then edits what it wrote.
TEST_F(MorvanectlTest, SetWaitsForTheLockAndKeepsTheOtherChange) {
    // The test plays the first editor and holds the lock through a descriptor of its own.
    // O_CLOEXEC keeps that descriptor from being passed on to the program started below, so the
    // tool has to open the file and ask for the lock itself.
    UniqueFd holder(open(config.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(holder);
    ASSERT_EQ(flock(holder.get(), LOCK_EX), 0);
    // Started only after the lock is held, so that set cannot get ahead of the test. It runs
    // beside the test, which must go on to write the file and release the lock before it waits for
    // the tool to end.
    RunningTool set({"set", "--config", config, "usb.c=on"});

    // The tool is blocked on the lock once /proc/locks lists it waiting.
    const std::string inode = ":" + std::to_string(inode_of(config)) + " ";
    // A steady clock is used so that a change of the system time neither shortens nor extends the
    // wait. Ten seconds is only the limit for a failing run: the loop ends as soon as the waiting
    // lock is seen.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool waiting = false;
    while (!waiting && std::chrono::steady_clock::now() < deadline) {
        for (const std::string &line : lines_of(read_file("/proc/locks"))) {
            // The kernel marks a blocked request with "->" and ends its device field with the
            // inode number. The colon before and the blank after the number make the match exact,
            // so that inode 123 is not found inside 1234 or 5123.
            waiting = waiting || (line.find("-> FLOCK") != std::string::npos &&
                                  line.find(inode) != std::string::npos);
        }
    }
    // Needed before the file is changed. If set had not yet reached the lock, it might read the
    // file only after the change, and the test would pass without showing that it waits first and
    // reads afterwards.
    ASSERT_TRUE(waiting) << "set did not wait for the lock";
    // What a first editor writes meanwhile: hfp.c off.
    std::string first = read_file(config);
    const std::string hfp_on = "<file name=\"hfp.c\" log_enable=\"true\"/>";
    first.replace(first.find(hfp_on), hfp_on.size(), "<file name=\"hfp.c\" log_enable=\"false\"/>");
    // Written while the lock is still held and into the same file, so the inode the tool waits on
    // stays the one behind the path. Had the tool worked from text read before it got the lock,
    // hfp.c would be back on after its write.
    rewrite_in_place(config, first);
    ASSERT_EQ(flock(holder.get(), LOCK_UN), 0);

    ASSERT_EQ(set.wait(), std::optional<int>(0)) << set.err();
    const std::string text = read_file(config);
    EXPECT_THAT(text, HasSubstr("<file name=\"hfp.c\" log_enable=\"false\"/>"));
    EXPECT_THAT(text, HasSubstr("<file name=\"usb.c\" log_enable=\"true\"/>"));
}

// A device keeps its flags across reloads (they are never cleared), so the
// rewritten file must store every flag it means, off ones included: a
// reload on the flags of the old file must give what a fresh start gives.
TEST_F(MorvanectlTest, SetFileReloadsOnARunningDeviceAsOnAFreshStart) {
    // Takes ryn out of module-wide mode and turns one of its files off, so that many flags set by
    // the old file have to go back to 0 on a reload.
    ASSERT_EQ(run_tool({"set", "--config", config, "ryn=files", "ryn_ipc.c=off"}).exit_code, 0);
    use_files(config, dictionary);

    // Two starting points for the same file: all flags 0 as after a start, and all flags 1 as a
    // device has them after the module-wide ryn. A file that the text left out would stay 0 in the
    // first and 1 in the second, so equal arrays mean that each flag is written out.
    std::vector<int32_t> fresh(51, 0);
    std::vector<int32_t> running(51, 1);  // what the module-wide ryn left
    // Reads hal before ryn into each array, the order the tool's own table assumes. The calls run
    // in this process on the file chosen by use_files, so the result comes from the library and
    // not from the tool's account of it.
    for (const char *module : {"hal", "ryn"}) {
        ASSERT_EQ(parse_log_xml(module, fresh.data(), 51), 0);
        ASSERT_EQ(parse_log_xml(module, running.data(), 51), 0);
    }
    EXPECT_EQ(running, fresh);
}

// ---- JSON ----------------------------------------------------------------

// Every command that prints flags prints them in the one shape of
// docs/json.md (status and mask --pid are checked beside a running client,
// watch in its own tests).
TEST_F(MorvanectlTest, EveryCommandsFlagsHaveTheOneShape) {
    const std::vector<std::vector<std::string>> commands = {
        {"mask", "--json", "--config", config},
        {"check", "--json", "--config", config},
        {"set", "--json", "--dry-run", "--config", config, "ryn=files", "ryn_ipc.c=off"},
        {"set", "--json", "--config", config, "hal=off"},
    };
    for (const std::vector<std::string> &command : commands) {
        const ToolRun run = run_tool(command);
        EXPECT_NE(run.exit_code, 2) << run.err;
        const nlohmann::json document = parse_json_or_discarded(run.out);
        ASSERT_TRUE(document.is_object()) << command[0] << ": " << run.out;
        EXPECT_GE(check_every_flag_list(document), 1) << command[0] << ": " << run.out;
        EXPECT_EQ(flag_rows(document["flags"]).size(), 51u) << command[0];
    }
}

// ---- dict ----------------------------------------------------------------

// A request that names nothing where it was given gets the request that
// does: a number written without 0x, a value given as a key (by name in
// another letter case, or by number), a value under the wrong key, a key
// given as a tag, a name mistyped.
TEST_F(MorvanectlTest, DictSuggestsWhatWasMeant) {
    struct HintCase {
        std::vector<std::string> request;
        const char *hint;  // "" when nothing is near
    };
    const HintCase cases[] = {
        {{"key", "b3000000"},
         "a number that begins with a letter is taken as a name: write 0xb3000000; 0xb3000000 "
         "is key SINK_DEVICE: morvanectl dict key 0xb3000000"},
        {{"key", "bt_a2dp_sink"},
         "bt_a2dp_sink is a value of key SINK_DEVICE: morvanectl dict key SINK_DEVICE "
         "BT_A2DP_SINK"},
        {{"key", "0xb3000004"},
         "0xb3000004 is a value of key SINK_DEVICE (BT_A2DP_SINK): morvanectl dict key "
         "SINK_DEVICE 0xb3000004"},
        {{"key", "SINK_DEVICE", "RATE_48K"},
         "RATE_48K is a value of key SAMPLE_RATE: morvanectl dict key SAMPLE_RATE RATE_48K"},
        {{"tag", "SINK_DEVICE"}, "SINK_DEVICE is a key: morvanectl dict key SINK_DEVICE"},
        {{"key", "SINK_DEVIC"}, "did you mean 'SINK_DEVICE'?"},
        {{"tag", "c000002"},
         "a number that begins with a letter is taken as a name: write 0x0c000002; 0x0c000002 "
         "is module tag TAG_STREAM_MIXER: morvanectl dict tag 0x0c000002"},
        {{"key", "0xdeadbeef"}, ""},
        {{"tag", "TAG_NONE_AT_ALL_HERE"}, ""},
    };
    for (const HintCase &c : cases) {
        std::vector<std::string> arguments{"dict", "--dictionary", dictionary};
        arguments.insert(arguments.end(), c.request.begin(), c.request.end());
        const ToolRun run = run_tool(arguments);
        SCOPED_TRACE(c.request.back());
        EXPECT_EQ(run.exit_code, 1);
        const std::vector<std::string> lines = lines_of(run.err);
        ASSERT_FALSE(lines.empty());
        EXPECT_THAT(lines[0], HasSubstr("the library names no"));
        EXPECT_EQ(one_spaced(run.err.substr(run.err.find('\n') + 1)),
                  *c.hint ? one_spaced("morvanectl: " + std::string(c.hint) + "\n") : "");
        EXPECT_FITS_80_COLUMNS(run.err);
        // The command suggested names what was meant.
        const std::string hint = c.hint;
        if (const size_t at = hint.find("morvanectl dict "); at != std::string::npos) {
            std::vector<std::string> followed{"dict", "--dictionary", dictionary};
            std::istringstream words(hint.substr(at + 16));
            for (std::string word; words >> word;) followed.push_back(word);
            EXPECT_EQ(run_tool(followed).exit_code, 0) << hint;
        }
    }
}

struct LookupCase {
    const char *name;
    // The words after the options, starting with key or tag. They may be numbers in decimal or
    // hexadecimal, or names from the dictionary.
    std::vector<std::string> request;
    const char *expected_out;  // "" when the dictionary does not name it
};

void PrintTo(const LookupCase &test_case, std::ostream *os) { *os << test_case.name; }

class DictLookupTest : public MorvanectlTest, public ::testing::WithParamInterface<LookupCase> {};

// The case's expected output decides the whole outcome. With a text, the tool must exit 0, print
// exactly that and leave stderr empty. With an empty one, it must exit 1, print nothing on stdout
// and say on stderr that the library has no name.
TEST_P(DictLookupTest, PrintsWhatTheLookupLogs) {
    std::vector<std::string> arguments{"dict", "--dictionary", dictionary};
    arguments.insert(arguments.end(), GetParam().request.begin(), GetParam().request.end());
    const ToolRun run = run_tool(arguments);
    const bool named = *GetParam().expected_out != '\0';
    ASSERT_EQ(run.exit_code, named ? 0 : 1) << run.err;
    EXPECT_EQ(run.out, GetParam().expected_out);
    if (!named) {
        EXPECT_THAT(run.err, HasSubstr("the library names no"));
    } else {
        EXPECT_THAT(run.err, IsEmpty());
    }
}

// Numbers are compared by value, not by spelling: 3036676096 is 0xb5000000, 48000 is 0xbb80 and
// 0xc000005 is 0x0c000005. Names are looked up within their key, so RATE_48K, which belongs to
// SAMPLE_RATE, is unknown under SINK_DEVICE.
INSTANTIATE_TEST_SUITE_P(
    Example, DictLookupTest,
    ::testing::Values(LookupCase{"KeyAndValue",
                                 {"key", "0xb3000000", "0xb3000004"},
                                 "metadata_print:    key[SINK_DEVICE] value[BT_A2DP_SINK]\n"},
                      // The file writes 48000 as 0xbb80 and 96000 as 0x00017700: both forms are
                      // found, and numbers may be given in decimal.
                      LookupCase{"ValueWithoutLeadingZeros",
                                 {"key", "0xB5000000", "48000"},
                                 "metadata_print:    key[SAMPLE_RATE] value[RATE_48K]\n"},
                      LookupCase{"ValueWithLeadingZeros",
                                 {"key", "3036676096", "0x17700"},
                                 "metadata_print:    key[SAMPLE_RATE] value[RATE_96K]\n"},
                      LookupCase{"UnknownValue", {"key", "0xb3000000", "0xb30000ff"}, ""},
                      LookupCase{"UnknownKey", {"key", "0xdeadbeef", "0x1"}, ""},
                      LookupCase{"Tag",
                                 {"tag", "0x0c000002"},
                                 "graph_open:                        tag TAG_STREAM_MIXER\n"},
                      LookupCase{"TagWithoutPairs",
                                 {"tag", "0xc000005"},
                                 "graph_open:                        tag TAG_SPEAKER_GUARD\n"},
                      LookupCase{"UnknownTag", {"tag", "0x0c0000ff"}, ""},
                      // By name: a value's name among the values of its key.
                      LookupCase{"KeyAndValueByName",
                                 {"key", "SINK_DEVICE", "LOUDSPEAKER"},
                                 "metadata_print:    key[SINK_DEVICE] value[LOUDSPEAKER]\n"},
                      LookupCase{"ValueNameOfAnotherKey", {"key", "SINK_DEVICE", "RATE_48K"}, ""},
                      LookupCase{"TagByName",
                                 {"tag", "TAG_DEVICE_EQ"},
                                 "graph_open:                        tag TAG_DEVICE_EQ\n"},
                      LookupCase{"UnknownName", {"tag", "TAG_NONE"}, ""},
                      LookupCase{"ValuesOfAKey",
                                 {"key", "CAPTURE_SOURCE"},
                                 "0xb4000000 CAPTURE_SOURCE\n  0xb4000001  MAIN_MIC\n"
                                 "  0xb4000002  BACK_MIC\n  0xb4000003  HEADSET_MIC\n"}),
    [](const auto &info) { return info.param.name; });

TEST_F(MorvanectlTest, DictJsonAnswersEachRequest) {
    const auto json_of = [&](std::vector<std::string> request) {
        std::vector<std::string> arguments{"dict", "--dictionary", dictionary, "--json"};
        arguments.insert(arguments.end(), request.begin(), request.end());
        const ToolRun run = run_tool(arguments);
        EXPECT_EQ(run.exit_code, 0) << run.err;
        return parse_json(run.out);
    };
    const nlohmann::json pair = json_of({"key", "0xb5000000", "96000"});
    EXPECT_EQ(pair["key"]["name"], "SAMPLE_RATE");
    EXPECT_EQ(pair["value"], (nlohmann::json{{"id", "0x00017700"}, {"name", "RATE_96K"}}));
    const nlohmann::json values = json_of({"key", "CHANNELS"});
    EXPECT_EQ(values["values"].size(), 3u);
    EXPECT_EQ(values["values"][2]["name"], "SURROUND_5_1");
    EXPECT_EQ(json_of({"tag", "TAG_SPEAKER_GUARD"})["tag"]["id"], "0x0c000005");
    const nlohmann::json dump = json_of({"dump"});
    EXPECT_EQ(dump["keys"].size(), 5u);
    EXPECT_EQ(dump["tags"].size(), 5u);
    EXPECT_EQ(dump["keys"][1]["values"][3]["name"], "BT_A2DP_SINK");
    EXPECT_EQ(dump["graph_key"][0], (nlohmann::json{{"id", "0xb2000000"}, {"name", "ROUTE_KIND"}}));
    // Calibration keys by number and name, each marked: no lookup names one.
    EXPECT_EQ(dump["cal_key"], parse_json(R"([
        {"id": "0xc1000000", "name": "VOLUME_STEP", "named_by_library": false},
        {"id": "0xc2000000", "name": "GAIN_PROFILE", "named_by_library": false},
        {"id": "0xc3000000", "name": "ECHO_REF_DELAY", "named_by_library": false}])"));
}

TEST_F(MorvanectlTest, DictOfAnEmptyDictionaryExitsOne) {
    // A lone root element is well-formed, so this is not the error for an unreadable document. It
    // is reported with status 1 all the same, because a dump with no key and no tag has nothing to
    // show.
    const std::string empty = dir.write("empty.xml", "<dravix/>\n");
    const ToolRun run = run_tool({"dict", "--dictionary", empty, "dump"});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_THAT(run.err, HasSubstr("the dictionary names no key and no module tag"));
}

TEST_F(MorvanectlTest, DictDumpPrintsTheWholeDictionaryInOrder) {
    const ToolRun run = run_tool({"dict", "--dictionary", dictionary, "dump"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_THAT(run.err, IsEmpty());
    const std::vector<std::string> lines = lines_of(run.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "kv_dump: key_idx = 5, tag_idx = 5.");

    // Entry lines in file order, each followed by the pairs of its set.
    std::vector<std::string> entries;
    // Keeps only the heading line of each key and tag. The pairs printed under them are left out
    // here, as their order within a set is not what this comparison is about.
    for (const std::string &line : lines) {
        if (line.starts_with("key_list[") || line.starts_with("kv_dump: mod_tags[")) {
            entries.push_back(line);
        }
    }
    EXPECT_EQ(entries, (std::vector<std::string>{
                           "key_list[0]: ROUTE_KIND, 0xb2000000",
                           "key_list[1]: SINK_DEVICE, 0xb3000000",
                           "key_list[2]: CAPTURE_SOURCE, 0xb4000000",
                           "key_list[3]: SAMPLE_RATE, 0xb5000000",
                           "key_list[4]: CHANNELS, 0xb6000000",
                           "kv_dump: mod_tags[0]: TAG_PCM_DECODER, 0x0c000001",
                           "kv_dump: mod_tags[1]: TAG_STREAM_MIXER, 0x0c000002",
                           "kv_dump: mod_tags[2]: TAG_DEVICE_EQ, 0x0c000003",
                           "kv_dump: mod_tags[3]: TAG_ECHO_CANCELLER, 0x0c000004",
                           "kv_dump: mod_tags[4]: TAG_SPEAKER_GUARD, 0x0c000005",
                       }));
    // Gives the index of the first line containing the text, or the number of lines if there is
    // none. A missing text thus sorts after everything, and since each quoted name below also
    // stands on the smaller side of a comparison, its absence makes the test fail.
    const auto position = [&](const std::string &text) {
        return std::find_if(
                   lines.begin(), lines.end(),
                   [&](const std::string &line) { return line.find(text) != std::string::npos; }) -
               lines.begin();
    };
    // These two checks place a value between its own key's heading and the next one. The single
    // quotes matter: they match the pair lines, where names are quoted, and not a heading that
    // holds the same word.
    EXPECT_LT(position("key_list[1]"), position("'BT_A2DP_SINK'"));
    EXPECT_LT(position("'BT_A2DP_SINK'"), position("key_list[2]"));
    // The CAL_KEY pairs come after the last key's values, before the tags.
    EXPECT_LT(position("key_list[4]"), position("'ECHO_REF_DELAY'"));
    EXPECT_LT(position("'ECHO_REF_DELAY'"), position("mod_tags[0]"));
}

// A dictionary whose values are written in forms the lookup never asks
// for ("0x%08x" and "0x%x" are what it asks), a value shadowed by another
// name for its number, a later entry of the same key, calibration keys
// written both ways round, and a tag shadowed by an earlier one.
constexpr const char kOddForms[] = R"(<dravix><KEY_LIST>
  <KEY name="SAMPLE_RATE" id="0xB5000000">
    <VALUE id="0x0005" name="FIVE"/><VALUE id="7" name="SEVEN"/><VALUE id="0X9" name="NINE"/>
    <VALUE id="0x10" name="SIXTEEN"/><VALUE id="0x00000011" name="SEVENTEEN"/>
    <VALUE id="0x11" name="SHADOWED_SEVENTEEN"/>
  </KEY>
  <KEY name="SAMPLE_RATE_MORE" id="0xB5000000"><VALUE id="0x12" name="EIGHTEEN"/></KEY>
</KEY_LIST>
<GRAPH_KEY><KEY id="0xB5000000" name="SAMPLE_RATE"/></GRAPH_KEY>
<CAL_KEY><KEY id="0xC1000000" name="VOLUME_STEP"/><KEY name="GAIN" value="0xC2000000"/></CAL_KEY>
<MODULE_TAGS><TAG id="0xC0000004" name="FIRST"/><TAG id="0xC0000004" name="SHADOWED"/></MODULE_TAGS>
</dravix>)";

// Unlike LookupCase this holds the exit code and stderr separately, because a calibration key
// gives both a line on stdout and exit code 1, with the reason on stderr.
struct OddFormCase {
    const char *name;
    std::vector<std::string> request;
    int exit_code;
    const char *out;  // exactly
    const char *err;  // a part of it; "" for none at all
};

void PrintTo(const OddFormCase &test_case, std::ostream *os) { *os << test_case.name; }

class DictOddFormsTest : public MorvanectlTest, public ::testing::WithParamInterface<OddFormCase> {
  protected:
    // Initialised after the base fixture, so the directory it is written to already exists. The
    // bundled dictionary is still there beside it, but these tests pass this one to the tool.
    const std::string odd = dir.write("odd.xml", kOddForms);
};

// Compares stdout exactly but only a part of stderr, so the cases need not repeat the whole
// wording. An empty err is a demand and not a gap: nothing at all may then appear on stderr.
TEST_P(DictOddFormsTest, NamesWhatTheLibraryNamesAndSaysWhatItPassesOver) {
    const OddFormCase &c = GetParam();
    std::vector<std::string> arguments{"dict", "--dictionary", odd};
    arguments.insert(arguments.end(), c.request.begin(), c.request.end());
    const ToolRun run = run_tool(arguments);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    EXPECT_EQ(run.out, c.out);
    if (*c.err == '\0') {
        EXPECT_THAT(run.err, IsEmpty());
    } else {
        EXPECT_THAT(run.err, HasSubstr(c.err));
    }
}

constexpr const char kNeverFound[] = "the library's lookup never finds it so written";
// Values of both entries with the id 0xb5000000 appear together, so EIGHTEEN is listed with
// SAMPLE_RATE's own. The unnamed ones are in byte order of their written form: "0X9" precedes
// "0x0005" because a capital X sorts before a small x, and "7" comes last. Cases keep a pointer
// into this string, so it must live as long as they do.
const std::string kOddValues = std::string("0xb5000000 SAMPLE_RATE\n") +
                               "  0x00000010  SIXTEEN\n"
                               "  0x00000011  SEVENTEEN\n"
                               "  0x00000012  EIGHTEEN\n"
                               "  not named by the library:\n"
                               "    0X9  NINE  (" + kNeverFound + ")\n"
                               "    0x0005  FIVE  (" + kNeverFound + ")\n"
                               "    0x11  SHADOWED_SEVENTEEN  (the library names 0x00000011 "
                               "SEVENTEEN instead)\n"
                               "    7  SEVEN  (" + kNeverFound + ")\n";

// The value 5 is asked for as 0x00000005 and 0x5, so the written 0x0005 is never met. 16 is met as
// 0x10, and 17 as 0x00000011 first, which shadows 0x11. 18 is found in the later entry, whose name
// SAMPLE_RATE_MORE is then printed although SAMPLE_RATE was asked for.
INSTANTIATE_TEST_SUITE_P(
    Forms, DictOddFormsTest,
    ::testing::Values(
        OddFormCase{"ValueWrittenWithOtherZeros", {"key", "SAMPLE_RATE", "5"}, 1, "",
                    "the dictionary writes 0x0005 FIVE under key SAMPLE_RATE"},
        OddFormCase{"ValueWrittenWithoutPrefix", {"key", "SAMPLE_RATE", "7"}, 1, "",
                    "the library names no value 7 of key SAMPLE_RATE"},
        OddFormCase{"ValueWrittenWithCapitalPrefix", {"key", "0xb5000000", "0x9"}, 1, "",
                    "the dictionary writes 0X9 NINE"},
        OddFormCase{"ValueByNameWrittenInAnotherForm", {"key", "SAMPLE_RATE", "FIVE"}, 1, "",
                    "the library names no value FIVE of key SAMPLE_RATE"},
        OddFormCase{"ValueInAFormTheLookupAsks", {"key", "SAMPLE_RATE", "16"}, 0,
                    "metadata_print:    key[SAMPLE_RATE] value[SIXTEEN]\n", ""},
        OddFormCase{"ShadowedValueByName", {"key", "SAMPLE_RATE", "SHADOWED_SEVENTEEN"}, 1, "",
                    "the library names 0x00000011 SEVENTEEN instead"},
        OddFormCase{"ValueOfALaterEntryWithTheSameId", {"key", "SAMPLE_RATE", "EIGHTEEN"}, 0,
                    "metadata_print:    key[SAMPLE_RATE_MORE] value[EIGHTEEN]\n", ""},
        OddFormCase{"ValuesOfTheKey", {"key", "SAMPLE_RATE"}, 0, kOddValues.c_str(), ""},
        OddFormCase{"ValuesOfTheKeyAsJson",
                    {"--json", "key", "SAMPLE_RATE"},
                    0,
                    R"({"key": {"id": "0xb5000000", "name": "SAMPLE_RATE"}, "values": [)"
                    R"({"id": "0x00000010", "name": "SIXTEEN"}, )"
                    R"({"id": "0x00000011", "name": "SEVENTEEN"}, )"
                    R"({"id": "0x00000012", "name": "EIGHTEEN"}], "unnamed_values": [)"
                    R"({"written": "0X9", "name": "NINE", "reason": "the library's lookup never )"
                    R"(finds it so written"}, )"
                    R"({"written": "0x0005", "name": "FIVE", "reason": "the library's lookup )"
                    R"(never finds it so written"}, )"
                    R"({"written": "0x11", "name": "SHADOWED_SEVENTEEN", "reason": "the library )"
                    R"(names 0x00000011 SEVENTEEN instead"}, )"
                    R"({"written": "7", "name": "SEVEN", "reason": "the library's lookup never )"
                    R"(finds it so written"}]})"
                    "\n",
                    ""},
        OddFormCase{"ValueInAnotherFormAsJson", {"--json", "key", "SAMPLE_RATE", "5"}, 1, "",
                    "the library names no value 5 of key SAMPLE_RATE"},
        OddFormCase{"CalibrationKeyByName", {"key", "VOLUME_STEP"}, 1,
                    "0xc1000000 VOLUME_STEP  calibration key, not named by the library\n",
                    "VOLUME_STEP is a calibration key (CAL_KEY): the library names no "
                    "calibration key"},
        OddFormCase{"CalibrationKeyByNumber", {"key", "0xC1000000"}, 1,
                    "0xc1000000 VOLUME_STEP  calibration key, not named by the library\n",
                    "0xC1000000 is a calibration key"},
        OddFormCase{"CalibrationKeyWrittenNameFirst", {"key", "GAIN", "3"}, 1,
                    "0xc2000000 GAIN  calibration key, not named by the library\n",
                    "GAIN is a calibration key"},
        OddFormCase{"CalibrationKeyAsJson",
                    {"--json", "key", "VOLUME_STEP"},
                    1,
                    R"({"calibration_key": {"id": "0xc1000000", "name": "VOLUME_STEP"}, )"
                    R"("named_by_library": false})"
                    "\n",
                    "VOLUME_STEP is a calibration key"},
        OddFormCase{"NoSuchKey", {"key", "0xC3000000"}, 1, "", "the library names no key 0xC3000000"},
        OddFormCase{"ShadowedTagByName", {"tag", "SHADOWED"}, 1, "",
                    "module tag SHADOWED has the id 0xc0000004, which the library names FIRST"},
        OddFormCase{"TagByNumber", {"tag", "0xC0000004"}, 0,
                    "graph_open:                        tag FIRST\n", ""},
        OddFormCase{"TagAsJson", {"--json", "tag", "FIRST"}, 0,
                    R"({"tag": {"id": "0xc0000004", "name": "FIRST"}, "pairs": []})"
                    "\n",
                    ""}),
    [](const auto &info) { return info.param.name; });

// Used only to label failures. The longest result is "0x" with eight digits and the terminating
// zero, 11 characters, so the buffer of 16 cannot cut it short.
std::string hex_text(uint32_t number) {
    char text[16];
    snprintf(text, sizeof text, "0x%x", number);
    return text;
}

// Every value number of every key id, asked of the tool and of gkv2str in
// this process on the same file: the tool names a value exactly when the
// lookup logs a line, prints that line, and exits 1 exactly when it logs
// none.
TEST_F(MorvanectlTest, DictKeyValueAgreesWithTheLibrarysLookup) {
    // The tool and this process must read the same text, so the file is written once and given to
    // both. The parse has to come before the first gkv2str, which answers from the dictionary it
    // loaded.
    const std::string odd = dir.write("odd.xml", kOddForms);
    use_files(config, odd);
    ASSERT_EQ(parse_kv_xml(), 0);
    LogCapture log;
    // The three numbers are the id of a real key, of a calibration key and of a module tag, so
    // that ids from the wrong section are tried as keys too. With 20 values each, from 0 to 0x13,
    // the tool is started 60 times.
    for (const uint32_t key : {0xB5000000u, 0xC1000000u, 0xC0000004u}) {
        for (uint32_t value = 0; value <= 0x13; ++value) {
            // Cleared before each lookup so that the captured lines belong to this pair alone.
            // Otherwise a line left by an earlier value would make a lookup that found nothing
            // look like one that did.
            log.clear();
            gkv2str(key, value);
            const std::vector<std::string> logged = log.texts("kv_xml_parser");
            // Key and value are passed in decimal, so the tool has to convert them itself before
            // they can match the hexadecimal forms in the dictionary.
            const ToolRun run = run_tool({"dict", "--dictionary", odd, "key", std::to_string(key),
                                          std::to_string(value)});
            const std::string label = hex_text(key) + " " + hex_text(value);
            if (logged.empty()) {
                EXPECT_EQ(run.exit_code, 1) << label;
                // Nothing, or a calibration key marked as not named.
                if (!run.out.empty()) {
                    EXPECT_THAT(run.out, ::testing::EndsWith("not named by the library\n")) << label;
                }
            } else {
                EXPECT_EQ(run.exit_code, 0) << label << ": " << run.err;
                EXPECT_EQ(run.out, logged[0] + "\n") << label;
            }
        }
    }
}

// The tool's dump is kv_dump's own lines, unchanged and in order, with a
// heading of the tool's before the GRAPH_KEY pairs and one before the
// CAL_KEY pairs, which kv_dump logs with no line of their own.
TEST_F(MorvanectlTest, DictDumpIsTheLibrarysDumpWithSectionHeadings) {
    const ToolRun run = run_tool({"dict", "--dictionary", dictionary, "dump"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    use_files(config, dictionary);
    ASSERT_EQ(parse_kv_xml(), 0);
    // Capturing starts after the dictionary is parsed, so that the lines kept are those of
    // kv_dump. They are taken without a filter and compared one for one with the tool's output.
    LogCapture log;
    kv_dump();
    std::vector<std::string> library;
    for (const LogLine &line : log.lines()) {
        std::string text = line.text;
        while (!text.empty() && text.back() == '\n') text.pop_back();  // as the tool prints it
        library.push_back(text);
    }

    std::vector<std::string> shown = lines_of(run.out);
    // Both headings are lines that only the tool prints. They are located first and checked for
    // presence, since the ranges and distances below are computed from the two positions.
    const auto graph = std::find(shown.begin(), shown.end(), "GRAPH_KEY pairs:");
    const auto cal = std::find(shown.begin(), shown.end(),
                               "CAL_KEY pairs (calibration keys, not named by the library):");
    ASSERT_NE(graph, shown.end());
    ASSERT_NE(cal, shown.end());
    // The GRAPH_KEY heading comes after the last key's pairs, and each
    // heading is followed by exactly its section's pairs (in the set's own
    // order).
    EXPECT_EQ(std::set<std::string>(graph + 1, cal),
              (std::set<std::string>{"key: '0xB2000000' value: 'ROUTE_KIND'",
                                     "key: '0xB3000000' value: 'SINK_DEVICE'",
                                     "key: '0xB4000000' value: 'CAPTURE_SOURCE'"}))
        << run.out;
    const auto tags = std::find(cal, shown.end(), "kv_dump: mod_tags[0]: TAG_PCM_DECODER, 0x0c000001");
    // The heading and three calibration pairs make four lines before the first tag. One pair more
    // or less, or any other line in between, would change the distance.
    EXPECT_EQ(tags - cal, 4) << run.out;
    // Removing the later heading first leaves everything before it in place. With both headings
    // gone, the tool's output must be the library's lines and nothing else, in the same order.
    shown.erase(cal);
    shown.erase(std::find(shown.begin(), shown.end(), "GRAPH_KEY pairs:"));
    EXPECT_EQ(shown, library);
}

// ---- errors and usage ----------------------------------------------------

struct ErrorCase {
    const char *name;
    // {config}, {dictionary}, {missing}, {malformed}, {broken_dictionary},
    // {folder} and {fifo} stand for the fixture's files.
    std::vector<std::string> arguments;
    // The cases use 1 when a file cannot be read or parsed and 2 when the command line itself is
    // wrong.
    int exit_code;
    // Placeholders are replaced here as well, so a message can demand the path it was given.
    // Brackets and question marks meant literally have to be escaped.
    const char *message;  // a regular expression for the one stderr line
};

void PrintTo(const ErrorCase &test_case, std::ostream *os) { *os << test_case.name; }

class ErrorTest : public MorvanectlTest, public ::testing::WithParamInterface<ErrorCase> {
  protected:
    // Only a path: nothing is created under it, so opening it fails with the system's message for
    // a file that does not exist.
    const std::string missing = dir.file("missing.xml");
    const std::string malformed = dir.write(
        "malformed.xml",
        "<audio_dynamic_log>\n    <module name=\"hal\" log_mode=\"FILE\">\n</audio_dynamic_log>\n");
    const std::string broken_dictionary =
        dir.write("broken.xml", "<dravix>\n  <KEY_LIST>\n    <KEY name=\"A\" id=\"1\">\n");
    const std::string fifo = dir.fifo("fifo.xml");

    std::string substitute(std::string text) const {
        const std::pair<std::string, std::string> names[] = {
            {"{config}", config},     {"{dictionary}", dictionary},
            {"{missing}", missing},   {"{malformed}", malformed},
            {"{folder}", dir.path()}, {"{broken_dictionary}", broken_dictionary},
            {"{fifo}", fifo}};
        for (const auto &[placeholder, value] : names) {
            // Replaces the placeholder until none is left, so one text may hold it several times.
            // The loop ends only when the search fails, which means that no value may contain its
            // own placeholder.
            for (size_t at; (at = text.find(placeholder)) != std::string::npos;) {
                text.replace(at, placeholder.size(), value);
            }
        }
        return text;
    }
};

// Holds every refused command to one form: the expected status, exactly one line on stderr and
// nothing on stdout. The single line matters for scripts that pass the message on. It also rules
// out a usage text printed after the error.
TEST_P(ErrorTest, ExitsWithOneLineNamingTheCause) {
    const std::string config_before = read_file(config);
    const std::string malformed_before = read_file(malformed);
    std::vector<std::string> arguments;
    for (const std::string &argument : GetParam().arguments)
        arguments.push_back(substitute(argument));

    const ToolRun run = run_tool(arguments);
    EXPECT_EQ(run.exit_code, GetParam().exit_code) << run.err;
    const std::vector<std::string> err_lines = lines_of(run.err);
    ASSERT_EQ(err_lines.size(), 1u) << run.err;
    EXPECT_THAT(err_lines[0], ContainsRegex(substitute(GetParam().message)));
    EXPECT_THAT(run.out, IsEmpty());
    // No failing command rewrites a file.
    EXPECT_EQ(read_file(config), config_before);
    EXPECT_EQ(read_file(malformed), malformed_before);
}

// These cases have valid command lines and fail on the file, so the status is 1 for each. Every
// command that takes a path is given one it cannot use, to show that they report it in the same
// words.
INSTANTIATE_TEST_SUITE_P(
    Files, ErrorTest,
    ::testing::Values(
        ErrorCase{"MaskMissing",
                  {"mask", "--config", "{missing}"},
                  1,
                  "^morvanectl: {missing}: cannot read: No such file or directory$"},
        ErrorCase{"MaskMalformed",
                  {"mask", "--config", "{malformed}"},
                  1,
                  "^morvanectl: {malformed}: not a well-formed XML document: line 3, column "
                  "[0-9]+: mismatched tag$"},
        ErrorCase{
            "MaskFolder", {"mask", "--config", "{folder}"}, 1, ": cannot read: is a directory$"},
        // A FIFO is refused before anything opens it: no read waits for a writer.
        ErrorCase{"MaskFifo",
                  {"mask", "--config", "{fifo}"},
                  1,
                  ": cannot read: is not a regular file$"},
        ErrorCase{"SetFifo",
                  {"set", "--config", "{fifo}", "hal=module"},
                  1,
                  ": cannot read: is not a regular file$"},
        ErrorCase{"DictFifo",
                  {"dict", "--dictionary", "{fifo}", "dump"},
                  1,
                  ": cannot read: is not a regular file$"},
        ErrorCase{"CheckFifo",
                  {"check", "--config", "{fifo}"},
                  1,
                  ": cannot read: is not a regular file$"},
        ErrorCase{"MaskJsonMissing",
                  {"mask", "--json", "--config={missing}"},
                  1,
                  "^morvanectl: {missing}: cannot read:"},
        ErrorCase{"SetMissing",
                  {"set", "--config", "{missing}", "hal=module"},
                  1,
                  "^morvanectl: {missing}: cannot read: No such file or directory$"},
        ErrorCase{"SetMalformed",
                  {"set", "--config", "{malformed}", "hal=module"},
                  1,
                  "^morvanectl: {malformed}: not a well-formed XML document: line 3"},
        ErrorCase{"WatchMissing",
                  {"watch", "--config", "{missing}"},
                  1,
                  "^morvanectl: {missing}: cannot read: No such file or directory$"},
        ErrorCase{"DictMissing",
                  {"dict", "--dictionary", "{missing}", "dump"},
                  1,
                  "^morvanectl: {missing}: cannot read: No such file or directory$"},
        ErrorCase{"DictMalformed",
                  {"dict", "--dictionary", "{broken_dictionary}", "dump"},
                  1,
                  "^morvanectl: {broken_dictionary}: not a well-formed XML document: line 4, "
                  "column [0-9]+: no element found$"}),
    [](const auto &info) { return info.param.name; });

// These cases are refused for their arguments, with status 2. SixModules counts names as given,
// although several of them would select ryn. DictTooLarge uses 2 to the power of 32, one more than
// a 32-bit number can hold. A suggestion must be close and fit the command: dict gets no hint for
// "--dry-rn".
INSTANTIATE_TEST_SUITE_P(
    Usage, ErrorTest,
    ::testing::Values(
        ErrorCase{"NoCommand", {}, 2, "^morvanectl: no command given"},
        ErrorCase{"UnknownCommand", {"frob"}, 2, "^morvanectl: unknown command 'frob'"},
        ErrorCase{"OptionBeforeCommand", {"--json", "mask"}, 2, "unknown option '--json'"},
        ErrorCase{
            "UnknownOption", {"mask", "--frob"}, 2, "^morvanectl mask: unknown option '--frob'"},
        ErrorCase{"OptionOfAnotherCommand",
                  {"dict", "--config", "{config}", "dump"},
                  2,
                  "^morvanectl dict: unknown option '--config'"},
        ErrorCase{"MissingValue", {"mask", "--config"}, 2, "option '--config' needs a value"},
        ErrorCase{"EmptyValue", {"mask", "--config="}, 2, "option '--config' needs a value"},
        ErrorCase{
            "MaskOperand", {"mask", "--config", "{config}", "hal"}, 2, "unexpected argument 'hal'"},
        ErrorCase{"SixModules",
                  {"mask", "--config", "{config}", "--module", "hal", "--module", "ryn", "--module",
                   "r", "--module", "ry", "--module", "a", "--module", "b"},
                  2,
                  "at most 5 module names"},
        ErrorCase{
            "SetNothing", {"set", "--config", "{config}"}, 2, "^morvanectl set: nothing to set"},
        ErrorCase{"SetNoEquals",
                  {"set", "--config", "{config}", "audio_hw.c"},
                  2,
                  "'audio_hw.c' is not NAME=VALUE"},
        ErrorCase{"SetBadFileValue",
                  {"set", "--config", "{config}", "audio_hw.c=true"},
                  2,
                  "a file takes 'on' or 'off'"},
        ErrorCase{"SetBadModuleValue",
                  {"set", "--config", "{config}", "hal=MOD"},
                  2,
                  "a module takes 'module', 'files', 'on' or 'off'"},
        // Whole names only; a bad setting after a good one still writes nothing.
        ErrorCase{"SetPrefixName",
                  {"set", "--config", "{config}", "hal=files", "audio=on"},
                  2,
                  "'audio' is neither hal, ryn, all nor a name or pattern matching one of the 51 "
                  "file names"},
        ErrorCase{"DictNoRequest",
                  {"dict", "--dictionary", "{dictionary}"},
                  2,
                  "give dump, key KEY \\[VALUE\\] or tag TAG"},
        ErrorCase{"DictUnknownRequest",
                  {"dict", "--dictionary", "{dictionary}", "lookup"},
                  2,
                  "unknown request 'lookup'"},
        ErrorCase{"DictKeyThreeArguments",
                  {"dict", "--dictionary", "{dictionary}", "key", "0x1", "0x2", "0x3"},
                  2,
                  "'key' takes 1 or 2 arguments"},
        ErrorCase{"DictNotANumber",
                  {"dict", "--dictionary", "{dictionary}", "tag", "0xzz"},
                  2,
                  "'0xzz' is not a 32-bit number"},
        ErrorCase{"DictTooLarge",
                  {"dict", "--dictionary", "{dictionary}", "tag", "0x100000000"},
                  2,
                  "'0x100000000' is not a 32-bit number"},
        ErrorCase{"DictTrailingText",
                  {"dict", "--dictionary", "{dictionary}", "tag", "12ab"},
                  2,
                  "'12ab' is not a 32-bit number"},
        ErrorCase{
            "DemoOperand", {"demo", "now"}, 2, "^morvanectl demo: unexpected argument 'now'"},
        ErrorCase{"SetWaitNotANumber",
                  {"set", "--config", "{config}", "--wait", "soon", "hal=on"},
                  2,
                  "--wait takes a number of seconds above 0, at most 3600"},
        ErrorCase{"SetWaitZero",
                  {"set", "--config", "{config}", "--wait=0", "hal=on"},
                  2,
                  "--wait takes a number of seconds above 0"},
        ErrorCase{"SetWaitAndNoWait",
                  {"set", "--config", "{config}", "--wait", "1", "--no-wait", "hal=on"},
                  2,
                  "--wait and --no-wait together"},
        // A slip gets the nearest names, as check gives them; still exit 2.
        ErrorCase{"SuggestsFileName",
                  {"set", "--config", "{config}", "a2pd.c=on"},
                  2,
                  "'a2pd.c' is neither .*; did you mean 'a2dp.c'\\? \\(see"},
        ErrorCase{"SuggestsModuleInLowerCase",
                  {"set", "--config", "{config}", "HAL=off"},
                  2,
                  "'HAL' is neither .*; did you mean 'hal'\\?"},
        ErrorCase{"SuggestsValue",
                  {"set", "--config", "{config}", "ryn=modul"},
                  2,
                  "a module takes 'module', 'files', 'on' or 'off'; did you mean 'module'\\?"},
        ErrorCase{"SuggestsCommand",
                  {"stauts"},
                  2,
                  "^morvanectl: unknown command 'stauts'; did you mean 'status'\\?"},
        ErrorCase{"SuggestsOption",
                  {"status", "--josn"},
                  2,
                  "^morvanectl status: unknown option '--josn'; did you mean '--json'\\?"},
        // Only the options the command takes are offered.
        ErrorCase{"SuggestsOnlyTheCommandsOptions",
                  {"dict", "--dictionary", "{dictionary}", "--dry-rn", "dump"},
                  2,
                  "unknown option '--dry-rn' \\(see"},
        // Nothing near: no guess.
        ErrorCase{"NoSuggestionForAFarName",
                  {"set", "--config", "{config}", "speaker=on"},
                  2,
                  "names that 'morvanectl mask' lists \\(see"}),
    [](const auto &info) { return info.param.name; });

// ---- common options -------------------------------------------------------

class VerboseTest : public MorvanectlTest,
                    public ::testing::WithParamInterface<std::vector<std::string>> {};

// Checks that verbose mode passes the library's debug lines on with their level and tag, and that
// they go to stderr alone. The table on stdout must still parse to 51 rows, so output can be piped
// on with the option switched on.
TEST_P(VerboseTest, ShowsEveryLibraryLineOnStderr) {
    std::vector<std::string> arguments = GetParam();
    for (std::string &argument : arguments) {
        // Only an argument that is the placeholder as a whole is replaced. The parameters are
        // built before any fixture exists, so they cannot contain the path themselves.
        if (argument == "{config}") argument = config;
    }
    const ToolRun run = run_tool(arguments);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_THAT(run.err, HasSubstr("D/log_xml_parser: set_log_value: log mode set to FILE\n"));
    EXPECT_THAT(run.err,
                HasSubstr("D/log_xml_parser: set_log_value: file audio_hw.c, log enable true\n"));
    EXPECT_THAT(run.err, HasSubstr("D/log_xml_parser: value of index is 0\n"));
    EXPECT_EQ(table_rows(run.out).size(), 51u) << "the table still goes to stdout";
}

// The verbose option is accepted on either side of the command, in its short and long form. That
// sets it apart from --json, which is refused when it stands before the command.
INSTANTIATE_TEST_SUITE_P(
    Positions, VerboseTest,
    ::testing::Values(std::vector<std::string>{"-v", "mask", "--config", "{config}"},
                      std::vector<std::string>{"mask", "--config", "{config}", "--verbose"}));

// The counterpart to the verbose cases: the same reading of the same file must leave stderr empty
// when the option is not given.
TEST_F(MorvanectlTest, WithoutVerboseNoLibraryLineReachesStderr) {
    const ToolRun run = mask();
    ASSERT_EQ(run.exit_code, 0);
    EXPECT_THAT(run.err, IsEmpty());
}

// Needs none of the fixture's files, so it is a plain TEST. Each command's own help must start
// with its usage line, and the general help must list each of them.
TEST(MorvanectlHelpTest, EveryCommandHasHelp) {
    for (const std::string command :
         {"demo", "mask", "set", "check", "watch", "dict", "install-default"}) {
        const ToolRun run = run_tool({command, "--help"});
        EXPECT_EQ(run.exit_code, 0) << command;
        EXPECT_THAT(run.out, ::testing::StartsWith("usage: morvanectl " + command)) << command;
    }
    const ToolRun tool = run_tool({"--help"});
    EXPECT_EQ(tool.exit_code, 0);
    for (const std::string command :
         {"demo", "mask", "set", "check", "watch", "dict", "install-default"}) {
        // The newline and two blanks before the name and the blank after it tie the match to an
        // entry of the command list, so that a mention of "set" or "mask" in running text is not
        // enough.
        EXPECT_THAT(tool.out, ContainsRegex("\n  " + command + " ")) << command;
    }
    // Blanks are matched with \s+ so that the sentence may be wrapped at another place without
    // failing the test. Only its wording is fixed.
    EXPECT_THAT(run_tool({"set", "-h"}).out,
                ContainsRegex("Comments, other elements\\s+and the\\s+layout are kept"));
    // The status of its own that set exits with, beside 0, 1 and 2.
    EXPECT_THAT(run_tool({"set", "-h"}).out, ContainsRegex("2 a usage error, 3 written but not live"));
    EXPECT_THAT(tool.out, ContainsRegex("3 \\(set\\) written but\\s+not live"));
}

TEST(MorvanectlHelpTest, VersionIsTheProjectVersion) {
    const ToolRun run = run_tool({"--version"});
    EXPECT_EQ(run.exit_code, 0);
    // Compares the whole output with the version macro the test was compiled with, so a tool built
    // from another version fails here, as does any extra text in the line.
    EXPECT_EQ(run.out, std::string("morvanectl ") + MORVANE_VERSION + "\n");
}

}  // namespace
}  // namespace morvane::test
