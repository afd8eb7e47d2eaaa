// SPDX-License-Identifier: Apache-2.0
// morvanectl's command line: one table of options and one of commands, which
// drive the parsing, the help of the tool and of each command, the
// suggestions for a mistyped name, the man page and the bash completion.
//
// An option is named once in kOptions, with its argument, what it does and
// the member of CommandLine it sets; a command lists the options it takes,
// each with what it means there. Adding an option is one line in kOptions
// and one in each command that takes it (tests/tools/tool_docs_test.cpp
// then regenerates the man page and the completion).
#include "tools/morvanectl.h"

#include <stdio.h>

#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "morvane_seams.h"
#include "tools/commands/commands.h"
#include "tools/core/errors.h"
#include "tools/core/library_log.h"
#include "tools/core/nearest_names.h"
#include "tools/core/print.h"
#include "tools/core/text_width.h"
#include "tools/process/process_inspect.h"

namespace morvanectl {
namespace {

// What an option sets: a switch, a value (the last one given), or values
// (every one, in order). Exactly one of them.
struct Target {
    bool CommandLine::*flag = nullptr;
    std::string CommandLine::*value = nullptr;
    std::vector<std::string> CommandLine::*values = nullptr;
};

struct Option {
    std::string_view name;      // "--config"
    std::string_view shorter;   // "-v", or ""
    std::string_view argument;  // "FILE", or "" for a switch
    std::string_view help;      // what it does, in the tool's help
    Target target;
    // A value's check before the command runs: "" or why it is refused.
    std::string (*check)(const std::string &value) = nullptr;
    // Taken by every command, and before the command.
    bool everywhere = false;
};

std::string check_timeout(const std::string &value) {
    return parse_scan_timeout(value) ? ""
                                     : "--timeout takes a number of seconds above 0, at most 3600";
}

constexpr Option kOptions[] = {
    {"--config", "", "FILE",
     "the dynamic log configuration (default /data/vendor/audio/audio_dynamic_log.xml)",
     {.value = &CommandLine::config}},
    {"--dictionary", "", "FILE", "the key-vector dictionary (default /vendor/etc/dravix.xml)",
     {.value = &CommandLine::dictionary}},
    {"--module", "", "NAME", "a registered module name; repeat it for more",
     {.values = &CommandLine::modules}},
    {"--pid", "", "PID", "a running process to look at; repeat it for more",
     {.values = &CommandLine::pids}},
    {"--changed", "", "", "only the files where a process and the file differ",
     {.flag = &CommandLine::changed_only}},
    {"--on", "", "", "only the files a process logs", {.flag = &CommandLine::on_only}},
    {"--timeout", "", "SECONDS", "the bound of a look at processes (default 1)",
     {.value = &CommandLine::timeout}, check_timeout},
    {"--dry-run", "", "", "show what would change; write nothing",
     {.flag = &CommandLine::dry_run}},
    {"--wait", "", "SECONDS", "how long to wait for the services (default 2)",
     {.value = &CommandLine::wait}},
    {"--no-wait", "", "", "do not wait for the services", {.flag = &CommandLine::no_wait}},
    {"--from", "", "FILE", "the vendor default to copy", {.value = &CommandLine::from}},
    {"--owner", "", "USER:GROUP", "the owner of what is created",
     {.value = &CommandLine::owner}},
    {"--json", "", "", "print the outcome as JSON (docs/json.md)", {.flag = &CommandLine::json}},
    {"--verbose", "-v", "", "show every line the library logs, as \"D/tag: text\" on stderr",
     {.flag = &CommandLine::verbose}, nullptr, true},
    {"--help", "-h", "", "show this help, or the command's", {.flag = &CommandLine::help},
     nullptr, true},
    {"--version", "", "", "print the version (before a command)", {.flag = &CommandLine::version}},
};

// Each option sets exactly one member, and takes an argument exactly when
// that member is not a switch.
constexpr bool options_are_sound() {
    for (const Option &option : kOptions) {
        const int targets = (option.target.flag != nullptr) + (option.target.value != nullptr) +
                            (option.target.values != nullptr);
        if (targets != 1) return false;
        if (option.argument.empty() != (option.target.flag != nullptr)) return false;
        if (!option.name.starts_with("--")) return false;
    }
    return true;
}
static_assert(options_are_sound(), "an option of kOptions sets no member, or more than one");

// An option a command takes, with what it does there ("" for the option's
// own help).
struct CommandOption {
    std::string_view name;
    std::string_view help;
};

struct Command {
    std::string_view name;
    std::string_view summary;  // its line in the tool's help
    std::string_view usage;    // "usage: morvanectl NAME ..." lines
    std::string_view about;    // what it does
    std::span<const CommandOption> options;
    std::string_view epilogue;  // after the options: its exit status, when its own
    std::string_view operands;  // words the completion offers as its operands
    // Called only after the arguments have parsed without error and the file paths are set; its
    // return value becomes the exit status of the process.
    int (*run)(const CommandLine &);
};

int run_help(const CommandLine &command_line);

constexpr std::string_view kMaskUsage =
    R"(usage: morvanectl mask [--config FILE] [--module NAME]... [--json]
       morvanectl mask [--config FILE] [--module NAME]... --pid PID [--changed] [--on]
                       [--timeout SECONDS] [--json])";
constexpr std::string_view kMaskAbout =
    R"(Reads the configuration as the library's reload does for the registered
module names (default: hal, then ryn) and prints all 51 source files with
their module and whether they log. A name registered as "hal", or as any
beginning of "ryn", reads that module; other names read nothing. The lines
the library reports for the file (unknown file names, misplaced elements)
are shown as warnings on stderr.)";
constexpr CommandOption kMaskOptions[] = {
    {"--config", ""},
    {"--module",
     "a registered module name; repeat it for more (at most 5)"},
    {"--pid",
     "show the live flags of that running process beside the file's; without "
     "--config, the file is the one the process sees at the device path"},
    {"--changed",
     "with --pid: only the files where the process and the file differ"},
    {"--on",
     "with --pid: only the files the process logs"},
    {"--timeout",
     "with --pid: the bound of the look at the process (default 1)"},
    {"--json",
     "print the table, the modules and the warnings as JSON (the flags in "
     "the shape docs/json.md gives every command)"},
};
constexpr std::string_view kMaskEpilogue = "";

constexpr std::string_view kStatusUsage =
    R"(usage: morvanectl status [--pid PID]... [--changed] [--on] [--timeout SECONDS] [-v]
                         [--json])";
constexpr std::string_view kStatusAbout =
    R"(Looks at running processes that load libmorvane.so (all that have it mapped,
or those given) from outside, reading their memory and /proc as a debugger
does, and prints for each what its library says it did (its account):

  runs as       the process's user and group, which its file reads use
  modules       the names it registered, the module each reads, and how each
                one's last read ended (errno, or the line and column of an
                XML error)
  live reload   following: its monitor watches the file now at
                /data/vendor/audio/audio_dynamic_log.xml (as the process sees
                it), so a write in place is reloaded; lost: the monitor runs
                but cannot see changes of the file at the path; off: no
                monitor runs. Then the cause, from what the service itself
                saw (moved away, renamed onto, deleted, missing at the start,
                unreadable for its user, refused by a security policy,
                stopped, a failed poll), and the fix
  dictionary    whether a complete record is published, its key and tag counts
  flags         the 51 live flags, beside what the file gives for the modules
                the process registered, where it differs; the file is read on
                the process's behalf only when its user may read it

Reading another process needs the rights of a debugger: root, or the same
user where ptrace is allowed. Without them status says so and exits 1; a
scan that finds no process but could not look at some exits 1 too, and
names them (with -v also when it found some).

Other users' processes cannot slow a scan down without end: each one gets a
bounded look (at most 4 MiB of its memory map, a few copies of its account
while it is being written), and the whole scan at most 1 s (--timeout).
Every process not looked at fully is named with the reason ("skipped: its
memory map is more than 4 MiB, none of it the library's", "skipped: its
account kept changing while it was read", "skipped: the scan's 1 s ran out
before it was looked at") and counts as one that could not be looked at.)";
constexpr CommandOption kStatusOptions[] = {
    {"--pid",
     "only this process; repeat it for more"},
    {"--changed",
     "only the files where the process and the file differ"},
    {"--on",
     "only the files the process logs"},
    {"--timeout",
     "the bound of the whole look at processes (default 1)"},
    {"--verbose",
     "name the processes that could not be looked at"},
    {"--json",
     "{\"processes\": [{\"pid\", \"command\", \"library\", \"word_bits\", \"flags\", "
     "\"file_flags\", \"file_problem\", \"live_reload\", \"config\": {\"path\", "
     "\"watched_inode\", \"file_inode\"}, \"cause\": {\"kind\", \"text\", \"fix\"}, "
     "\"credentials\", \"modules\", \"reloads\", \"monitor\", \"watch\", "
     "\"dictionary\"}], \"unreadable\": [{\"pid\", \"reason\"}]}; every key is "
     "described in docs/json.md"},
};
constexpr std::string_view kStatusEpilogue = "";

constexpr std::string_view kSetUsage =
    R"(usage: morvanectl set [--config FILE] [--dry-run] [--wait SECONDS | --no-wait] [--json]
                      [--pid PID]... [--timeout SECONDS] SETTING...)";
constexpr std::string_view kSetAbout =
    R"(Edits the configuration in place, prints which flags change, and waits until
the running services that follow the file hold what was asked. Settings
apply left to right:

  hal=module, ryn=module   every file of the module logs
  hal=files, ryn=files     the module logs per file; its files keep their
                           current states
  FILE=on, FILE=off        a source file by its full name (e.g. audio_hw.c=off)
                           or a shell pattern ('ryn_*.c=off'); a module that
                           logged module-wide becomes per-file
  hal=on|off, ryn=on|off   every file of the module, the module per-file
  all=on|off               every file of both modules, both per-file

Only what must change is touched: attribute values are replaced, and file
elements (or a module element) are added where the module lacks one, so that
a per-file module lists all of its files. Comments, other elements and the
layout are kept. A module made module-wide keeps its file elements, which
the library ignores there, so that hal=files restores them. When nothing
changes the file is not written.

A reload clears no flag, so what a running service holds can differ from
what the file says. set reads the live flags of every service that follows
the file and writes what makes its next reload give exactly what was asked:
a file such a service still logs is listed with log_enable="false"; when the
text already says what was asked but a service differs, the same text is
written again, so that the service reloads. Then set waits (at most 2 s, or
--wait SECONDS) until each such service has finished a reload after the
write (counted in the library's account) that leaves it holding what was
asked, and prints per process "live: ..." with how long after the write, or
"not live: ..." with why: no reload in time, the read that failed (from its
account), or what still differs. A service that no longer follows the file
(live reload lost or off, see 'morvanectl status') is named with its fix.

The file keeps its inode, so a running library sees the modification. It
is locked while set edits it (a second set waits), and written in one write
padded with spaces to at least its old length, then cut to length once on
disk: a reader never finds it empty or cut, and a failure says what the file
holds. A module-wide switch of either module turns on all 51 files (the
library's rule); set says when a file therefore stays on.)";
constexpr CommandOption kSetOptions[] = {
    {"--config", ""},
    {"--dry-run",
     "print the lines that would change, each with one line around it, and "
     "the flags; write nothing"},
    {"--wait",
     "wait at most this long for the services (default 2)"},
    {"--no-wait",
     "write, and do not wait for the services"},
    {"--pid",
     "look only at this process for services that read the file (repeat it "
     "for more); default: every process"},
    {"--timeout",
     "the bound of that look at processes (default 1; see 'morvanectl status "
     "--help')"},
    {"--json",
     "print the outcome as one JSON document (docs/json.md)"},
};
constexpr std::string_view kSetEpilogue = R"(exit status: 0 written and live in every service that reads the file (or
nothing to write, or --no-wait, or a dry run), 1 the file cannot be read,
edited or written, 2 a usage error, 3 written but not live: a service that
reads the file did not hold what was asked in time, or no longer follows it.)";

constexpr std::string_view kCheckUsage =
    R"(usage: morvanectl check [--config FILE] [--json])";
constexpr std::string_view kCheckAbout =
    R"(Reads the configuration as the library's reload does for hal then ryn, and
prints every element it rejects, ignores or reads otherwise than it looks,
one line each:

  FILE:LINE:COLUMN: SEVERITY: what the library does with it; suggestion

error: the library logs an error, ignores the element or reads a value
otherwise than written (log_enable="TRUE" switches the file off, a file name
that is only a beginning switches the first file that begins with it);
warning: legal, but probably not what was meant; note: no effect, as
intended (the files kept in a module-wide module).)";
constexpr CommandOption kCheckOptions[] = {
    {"--config", ""},
    {"--json",
     "the findings, the flags the reload leaves and the number of error "
     "lines it logs, as JSON"},
};
constexpr std::string_view kCheckEpilogue = R"(exit status: 0 no error, 1 the library would reject or misread something
(or the file cannot be read), 2 a usage error.)";

constexpr std::string_view kWatchUsage =
    R"(usage: morvanectl watch [--config FILE] [--dictionary FILE] [--pid PID]...
                        [--timeout SECONDS] [--json])";
constexpr std::string_view kWatchAbout =
    R"(Runs the library for real: registers "hal" and "ryn", starts it (reading the
configuration and the dictionary), prints the flag table, then prints each
flag change, with the time, whenever the library's monitor reloads the
configuration after a modification. Stop it with Ctrl-C (SIGINT) or SIGTERM;
it then stops the library. Rewrite the file in place (e.g. with
'morvanectl set'): the monitor does not follow a file replaced by a rename.

watch follows the path, though: when the file is moved onto, or deleted and
created anew, it says so, reads the new file as a start call reads it (from
every flag off), and from then on gives each modification of it the
library's reload, watching it itself, since the library's monitor keeps the
old file as a running service's would. When the file is deleted it says so
and waits for a new one; when its folder goes, or a new file cannot be read,
it says that it cannot follow.

A reload that fails is printed as "reload failed", with where the document
breaks (line and column) and whether the flags were kept or the elements
before the fault applied. A rewrite by truncation and write can make the
monitor read an empty file in between; when the next reload, within a
second, reads the whole document, only its changes are printed.)";
constexpr CommandOption kWatchOptions[] = {
    {"--config", ""},
    {"--dictionary", ""},
    {"--pid",
     "look only at this process for services that no longer follow the file "
     "(repeat it for more); default: every one"},
    {"--timeout",
     "the bound of that look (default 1)"},
    {"--json",
     "one JSON object a line for each event: started, reload, reload_failed, "
     "warning, replaced, deleted, cannot_follow, stopped (docs/json.md)"},
};
constexpr std::string_view kWatchEpilogue = "";

constexpr std::string_view kDictUsage =
    R"(usage: morvanectl dict [--dictionary FILE] [--json] dump
       morvanectl dict [--dictionary FILE] [--json] key KEY VALUE
       morvanectl dict [--dictionary FILE] [--json] key KEY
       morvanectl dict [--dictionary FILE] [--json] tag TAG)";
constexpr std::string_view kDictAbout =
    R"(Loads the dictionary with the library's reader and prints what the library
logs for the request, found by the library's own lookups:

  dump            the whole dictionary: kv_dump's lines, with a heading
                  before the GRAPH_KEY pairs and one before the CAL_KEY pairs
  key KEY VALUE   the names of a graph key and one of its values (gkv2str)
  key KEY         the key's name and every value gkv2str names for it; then
                  the key's pairs it never names (a value written in a form
                  the lookup does not ask for, or shadowed by another name),
                  each with the reason
  tag TAG         the name of a module tag (mod2str)

KEY, VALUE and TAG are numbers, hexadecimal with 0x (0xb3000004) or decimal,
or names from the dictionary (key SINK_DEVICE LOUDSPEAKER); a value's name
is looked up among the values gkv2str names for its key. A calibration key
(a CAL_KEY pair, by name or number) is shown with its number and name and
marked as not named: the library names no calibration key. With --json the
answer is printed as JSON. When the library would log nothing for the
request, a message goes to stderr and the exit status is 1.)";
constexpr CommandOption kDictOptions[] = {
    {"--dictionary", ""},
    {"--json", "print the answer as JSON (docs/json.md)"},
};
constexpr std::string_view kDictEpilogue = "";

constexpr std::string_view kDemoUsage =
    R"(usage: morvanectl demo)";
constexpr std::string_view kDemoAbout =
    R"(A tour of the library in a few seconds, on copies of the bundled examples in
a temporary folder: starts the library for "hal" and "ryn", prints the flags,
rewrites the configuration in place and waits for the monitor's reload,
prints which flags changed, looks up names in the dictionary, dumps it, and
stops the library.)";
constexpr std::string_view kDemoEpilogue = "";

constexpr std::string_view kInstallDefaultUsage =
    R"(usage: morvanectl install-default [--from FILE] [--config FILE] [--owner USER:GROUP])";
constexpr std::string_view kInstallDefaultAbout =
    R"(Creates the configuration file from the vendor default when it is missing,
so that the library has a file to watch when the audio services start (the
init fragment runs it at boot). An existing file is kept byte for byte; a
symbolic link or anything else at the path is left alone and reported.

A missing folder (only the last one of the path) is created with mode 0770,
the file with mode 0660, both for USER:GROUP. Only root can set the owner;
anyone else creates them as itself, and a note says so when that is not
USER:GROUP. The file appears complete or not at all.)";
constexpr CommandOption kInstallDefaultOptions[] = {
    {"--from",
     "the default to copy (default "
     "/vendor/etc/morvane/audio_dynamic_log.xml, where a device has it; a "
     "host install has the same file, every source file off, under its "
     "prefix as share/morvane/vendor/audio_dynamic_log.xml)"},
    {"--config",
     "the file to create (default /data/vendor/audio/audio_dynamic_log.xml)"},
    {"--owner",
     "the owner of what is created, by name or by number (default "
     "audioserver:audio)"},
};
constexpr std::string_view kInstallDefaultEpilogue = R"(exit status: 0 the file was created or already there, 1 it cannot be created
or something other than a file is at the path, 2 a usage error.)";
constexpr std::string_view kHelpUsage = "usage: morvanectl help [COMMAND]";
constexpr std::string_view kHelpAbout =
    "Prints the help of the tool, or of the command: the same as 'morvanectl --help' and "
    "'morvanectl COMMAND --help'.";

constexpr std::string_view kSettingWords =
    "hal=module hal=files hal=on hal=off ryn=module ryn=files ryn=on ryn=off all=on all=off";

constexpr Command kCommands[] = {
    {"demo", "a short tour of the library on copies of the bundled examples", kDemoUsage,
     kDemoAbout, {}, kDemoEpilogue, "", run_demo},
    {"mask", "show which of the 51 source files a configuration switches on", kMaskUsage,
     kMaskAbout, kMaskOptions, kMaskEpilogue, "", run_mask},
    {"set", "switch a module or files on or off, editing the configuration in place", kSetUsage,
     kSetAbout, kSetOptions, kSetEpilogue, kSettingWords, run_set},
    {"check", "point at every element the library rejects, ignores or misreads", kCheckUsage,
     kCheckAbout, kCheckOptions, kCheckEpilogue, "", run_check},
    {"watch", "run the library and print each flag change as it reloads", kWatchUsage,
     kWatchAbout, kWatchOptions, kWatchEpilogue, "", run_watch},
    {"dict", "print names from the key-vector dictionary", kDictUsage, kDictAbout, kDictOptions,
     kDictEpilogue, "dump key tag", run_dict},
    {"status",
     "what running processes that load libmorvane.so do now: their live flags, whether live "
     "reload follows the file, the dictionary",
     kStatusUsage, kStatusAbout, kStatusOptions, kStatusEpilogue, "", run_status},
    {"install-default", "create the configuration from the vendor default if missing",
     kInstallDefaultUsage, kInstallDefaultAbout, kInstallDefaultOptions, kInstallDefaultEpilogue,
     "", run_install_default},
    {"help", "show the help of the tool or of a command", kHelpUsage, kHelpAbout, {}, "",
     "demo mask set check watch dict status install-default help", run_help},
};

constexpr std::string_view kToolUsage =
    "usage: morvanectl [-v] COMMAND [OPTIONS] [ARGUMENTS]\n"
    "       morvanectl help [COMMAND]";
constexpr std::string_view kToolAbout =
    "Checks, changes and watches the dynamic log configuration of libmorvane, and\n"
    "reads its key-vector dictionary by name, with the library's own code.";
constexpr std::string_view kToolEpilogue =
    "exit status: 0 success, 1 a file cannot be read, parsed or written (or a\n"
    "process cannot be inspected; for check: the library would reject or misread\n"
    "something; for dict: nothing is named; for any command: its output could not\n"
    "be written), 2 a usage error, 3 (set) written but not live in a running\n"
    "service that reads the file.";

// Every name of a command and every option a command lists is in the tables.
constexpr bool commands_are_sound() {
    for (const Command &command : kCommands) {
        for (const CommandOption &listed : command.options) {
            bool known = false;
            for (const Option &option : kOptions) known = known || option.name == listed.name;
            if (!known) return false;
        }
    }
    return true;
}
static_assert(commands_are_sound(), "a command lists an option that kOptions lacks");

const Option *option_named(std::string_view name) {
    for (const Option &option : kOptions) {
        if (option.name == name || (!option.shorter.empty() && option.shorter == name)) {
            return &option;
        }
    }
    return nullptr;
}

const CommandOption *listed_option(const Command &command, std::string_view name) {
    for (const CommandOption &listed : command.options) {
        if (listed.name == name) return &listed;
    }
    return nullptr;
}

bool takes(const Command &command, const Option &option) {
    return option.everywhere || listed_option(command, option.name) != nullptr;
}

const Command *command_named(std::string_view name) {
    for (const Command &command : kCommands) {
        if (command.name == name) return &command;
    }
    return nullptr;
}

// "--config FILE", "-v, --verbose"
std::string option_words(const Option &option) {
    std::string words;
    if (!option.shorter.empty()) words += std::string(option.shorter) + ", ";
    words += option.name;
    if (!option.argument.empty()) words += " " + std::string(option.argument);
    return words;
}

// One entry of an options list: the option's words, then what it does,
// wrapped to the help's width at one column for the list.
void append_entry(std::string *out, const std::string &words, std::string_view help,
                  size_t column) {
    const std::string indent(column, ' ');
    std::string first = "  " + words;
    if (first.size() + 2 > column) {
        *out += first + "\n";
        first = indent;
    } else {
        first.resize(column, ' ');
    }
    for (const std::string &line : wrap_words(std::string(help), first, indent, kTextWidth)) {
        *out += line + "\n";
    }
}

// The column where the help of a list's entries begins: two past its
// longest entry, but no further than a third of the line.
size_t entry_column(const std::vector<std::string> &words) {
    size_t longest = 0;
    for (const std::string &word : words) {
        if (word.size() + 4 <= 24) longest = std::max(longest, word.size());
    }
    return longest + 4;
}

// The commands that take the option, as "for mask, set and check".
std::string takers(const Option &option) {
    if (option.everywhere || option.name == "--version") return "";
    std::vector<std::string_view> names;
    for (const Command &command : kCommands) {
        if (listed_option(command, option.name)) names.push_back(command.name);
    }
    std::string text = "for ";
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) text += i + 1 == names.size() ? " and " : ", ";
        text += names[i];
    }
    return text;
}

void append_text(std::string *out, std::string_view text) {
    if (text.empty()) return;
    *out += "\n";
    *out += text;
    *out += "\n";
}

std::string help_of(const Command &command) {
    std::string out(command.usage);
    out += "\n";
    append_text(&out, command.about);
    if (!command.options.empty()) {
        std::vector<std::string> words;
        for (const CommandOption &listed : command.options) {
            words.push_back(option_words(*option_named(listed.name)));
        }
        const size_t column = entry_column(words);
        out += "\n";
        for (size_t i = 0; i < words.size(); ++i) {
            const CommandOption &listed = command.options[i];
            append_entry(&out, words[i],
                         listed.help.empty() ? option_named(listed.name)->help : listed.help,
                         column);
        }
    }
    append_text(&out, command.epilogue);
    return out;
}

int run_help(const CommandLine &command_line) {
    if (command_line.operands.size() > 1) {
        return usage_error(command_line, "give one command, or none");
    }
    if (command_line.operands.empty()) {
        write_own(stdout, tool_help());
        return kExitSuccess;
    }
    const std::string &name = command_line.operands[0];
    const Command *command = command_named(name);
    if (command == nullptr) {
        std::vector<std::string> names;
        for (const Command &candidate : kCommands) names.emplace_back(candidate.name);
        const std::string suggestion = nearest_names(name, names);
        return usage_error(command_line, "unknown command '" + name + "'" +
                                             (suggestion.empty() ? "" : "; " + suggestion));
    }
    write_own(stdout, help_of(*command));
    return kExitSuccess;
}

// "unknown option '--josn'; did you mean '--json'?", among the options the
// command takes.
std::string unknown_option(const Command &command, std::string_view name) {
    std::vector<std::string> names;
    for (const Option &option : kOptions) {
        if (takes(command, option)) names.emplace_back(option.name);
    }
    const std::string suggestion = nearest_names(std::string(name), names);
    return "unknown option '" + std::string(name) + "'" +
           (suggestion.empty() ? "" : "; " + suggestion);
}

// Fills the command line from the command's arguments through kOptions;
// returns an error message for a usage error, else "".
std::string parse_arguments(const Command &command, const std::vector<std::string> &arguments,
                            CommandLine &command_line) {
    bool options_ended = false;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string &argument = arguments[i];
        if (options_ended || argument.size() < 2 || argument[0] != '-') {
            command_line.operands.push_back(argument);
            continue;
        }
        if (argument == "--") {
            options_ended = true;
            continue;
        }
        const size_t equals = argument.starts_with("--") ? argument.find('=') : std::string::npos;
        const std::string_view name = std::string_view(argument).substr(0, equals);
        const Option *option = option_named(name);
        if (option == nullptr || !takes(command, *option)) return unknown_option(command, name);
        if (option->target.flag != nullptr) {
            if (equals != std::string::npos) {
                return "option '" + std::string(name) + "' takes no value";
            }
            command_line.*(option->target.flag) = true;
            continue;
        }
        std::string value;
        if (equals != std::string::npos) {
            value = argument.substr(equals + 1);
        } else if (i + 1 < arguments.size()) {
            value = arguments[++i];
        } else {
            return "option '" + argument + "' needs a value";
        }
        if (value.empty()) return "option '" + std::string(name) + "' needs a value";
        if (option->check) {
            if (const std::string refused = option->check(value); !refused.empty()) return refused;
        }
        if (option->target.value != nullptr) {
            command_line.*(option->target.value) = value;
        } else {
            (command_line.*(option->target.values)).push_back(value);
        }
    }
    return "";
}

int tool_usage_error(const std::string &message) {
    print_err("morvanectl: %s (see 'morvanectl --help')\n", message.c_str());
    return kExitUsage;
}

// roff for a line of the help's text: backslashes and hyphens escaped, and
// a line that would start with a control character guarded.
std::string roff_line(std::string_view line) {
    std::string out;
    if (!line.empty() && (line[0] == '.' || line[0] == '\'')) out += "\\&";
    for (const char c : line) {
        if (c == '\\') {
            out += "\\e";
        } else if (c == '-') {
            out += "\\-";
        } else {
            out += c;
        }
    }
    return out;
}

std::vector<std::string_view> lines_in(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        lines.push_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// The help's paragraphs as roff: an indented block (a table, an example)
// as it is laid out, other paragraphs filled.
void append_roff_text(std::string *out, std::string_view text) {
    std::vector<std::string_view> block;
    const auto flush = [&] {
        if (block.empty()) return;
        const bool laid_out =
            std::all_of(block.begin(), block.end(), [](std::string_view l) { return l.starts_with("  "); });
        *out += ".PP\n";
        if (laid_out) *out += ".nf\n";
        for (const std::string_view line : block) *out += roff_line(line) + "\n";
        if (laid_out) *out += ".fi\n";
        block.clear();
    };
    for (const std::string_view line : lines_in(text)) {
        if (line.empty()) {
            flush();
        } else {
            block.push_back(line);
        }
    }
    flush();
}

void append_roff_usage(std::string *out, std::string_view usage) {
    *out += ".nf\n";
    for (std::string_view line : lines_in(usage)) {
        if (line.starts_with("usage: ")) line.remove_prefix(7);
        while (line.starts_with(" ")) line.remove_prefix(1);
        *out += roff_line(line) + "\n";
    }
    *out += ".fi\n";
}

void append_roff_option(std::string *out, const Option &option, std::string_view help) {
    *out += ".TP\n.B " + roff_line(option_words(option)) + "\n" + roff_line(help) + "\n";
}

std::string words_of_options(const Command &command) {
    std::string words;
    for (const Option &option : kOptions) {
        if (!takes(command, option)) continue;
        words += (words.empty() ? "" : " ") + std::string(option.name);
        if (!option.shorter.empty()) words += " " + std::string(option.shorter);
    }
    return words;
}

}  // namespace

std::string tool_help() {
    std::string out(kToolUsage);
    out += "\n";
    append_text(&out, kToolAbout);
    out += "\ncommands:\n";
    std::vector<std::string> names;
    for (const Command &command : kCommands) names.emplace_back(command.name);
    const size_t command_column = entry_column(names);
    for (const Command &command : kCommands) {
        append_entry(&out, std::string(command.name), command.summary, command_column);
    }
    out += "\noptions (each command takes those that concern it; 'morvanectl help COMMAND'):\n";
    std::vector<std::string> words;
    for (const Option &option : kOptions) words.push_back(option_words(option));
    const size_t column = entry_column(words);
    for (size_t i = 0; i < std::size(kOptions); ++i) {
        const std::string for_commands = takers(kOptions[i]);
        append_entry(&out, words[i],
                     std::string(kOptions[i].help) +
                         (for_commands.empty() ? "" : "; " + for_commands),
                     column);
    }
    append_text(&out, kToolEpilogue);
    return out;
}

std::string command_help(std::string_view name) {
    const Command *command = command_named(name);
    return command ? help_of(*command) : "";
}

std::string man_page() {
    std::string out =
        ".\\\" SPDX-License-Identifier: Apache-2.0\n"
        ".\\\" Generated from morvanectl's option and command tables (tools/morvanectl.cpp);\n"
        ".\\\" tests/tools/tool_docs_test.cpp keeps it equal to them.\n"
        ".TH MORVANECTL 1 \"\" \"morvane\" \"User Commands\"\n"
        ".SH NAME\n"
        "morvanectl \\- check, change and watch libmorvane's dynamic log configuration\n"
        ".SH SYNOPSIS\n";
    append_roff_usage(&out, kToolUsage);
    out += ".SH DESCRIPTION\n";
    append_roff_text(&out, kToolAbout);
    out += ".SH COMMANDS\n";
    for (const Command &command : kCommands) {
        out += ".SS " + roff_line(command.name) + "\n";
        append_roff_usage(&out, command.usage);
        append_roff_text(&out, command.about);
        for (const CommandOption &listed : command.options) {
            const Option &option = *option_named(listed.name);
            append_roff_option(&out, option, listed.help.empty() ? option.help : listed.help);
        }
        append_roff_text(&out, command.epilogue);
    }
    out += ".SH OPTIONS\n";
    for (const Option &option : kOptions) {
        const std::string for_commands = takers(option);
        append_roff_option(&out, option,
                           std::string(option.help) +
                               (for_commands.empty() ? "" : "; " + for_commands));
    }
    out += ".SH EXIT STATUS\n";
    append_roff_text(&out, kToolEpilogue);
    return out;
}

std::string bash_completion() {
    std::string out =
        "# SPDX-License-Identifier: Apache-2.0\n"
        "# bash completion of morvanectl. Generated from its option and command tables\n"
        "# (tools/morvanectl.cpp); tests/tools/tool_docs_test.cpp keeps it equal to them.\n"
        "_morvanectl() {\n"
        "    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}\n"
        "    local command= i\n"
        "    for ((i = 1; i < COMP_CWORD; i++)); do\n"
        "        case ${COMP_WORDS[i]} in\n"
        "            -*) ;;\n"
        "            *) command=${COMP_WORDS[i]}; break ;;\n"
        "        esac\n"
        "    done\n"
        "    case $prev in\n";
    std::string files;
    std::string modules;
    std::string values;
    for (const Option &option : kOptions) {
        if (option.argument.empty()) continue;
        std::string &list =
            option.argument == "FILE" ? files : option.argument == "NAME" ? modules : values;
        list += (list.empty() ? "" : "|") + std::string(option.name);
    }
    out += "        " + files + ")\n            COMPREPLY=($(compgen -f -- \"$cur\"))\n"
           "            return ;;\n";
    out += "        " + modules + ")\n            COMPREPLY=($(compgen -W \"hal ryn\" -- \"$cur\"))\n"
           "            return ;;\n";
    out += "        " + values + ")\n            COMPREPLY=()\n            return ;;\n";
    out += "    esac\n    local options= operands=\n    case $command in\n";
    std::string before;
    for (const Option &option : kOptions) {
        if (!option.everywhere && option.name != "--version") continue;
        before += (before.empty() ? "" : " ") + std::string(option.name);
        if (!option.shorter.empty()) before += " " + std::string(option.shorter);
    }
    std::string command_names;
    for (const Command &command : kCommands) {
        command_names += (command_names.empty() ? "" : " ") + std::string(command.name);
    }
    out += "        '')\n            options=\"" + before + "\"\n            operands=\"" +
           command_names + "\" ;;\n";
    for (const Command &command : kCommands) {
        out += "        " + std::string(command.name) + ")\n            options=\"" +
               words_of_options(command) + "\"\n            operands=\"" +
               std::string(command.operands) + "\" ;;\n";
    }
    out +=
        "    esac\n"
        "    if [[ $cur == -* ]]; then\n"
        "        COMPREPLY=($(compgen -W \"$options\" -- \"$cur\"))\n"
        "    else\n"
        "        COMPREPLY=($(compgen -W \"$operands\" -- \"$cur\"))\n"
        "    fi\n"
        "}\n"
        "complete -F _morvanectl morvanectl\n";
    return out;
}

int run_tool(int argc, char **argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    bool verbose = false;
    size_t next = 0;
    for (; next < arguments.size() && arguments[next].starts_with("-"); ++next) {
        const std::string &argument = arguments[next];
        if (argument == "-h" || argument == "--help") {
            write_own(stdout, tool_help());
            return kExitSuccess;
        }
        if (argument == "--version") {
            print_out("morvanectl %s\n", MORVANE_VERSION);
            return kExitSuccess;
        }
        if (argument == "-v" || argument == "--verbose") {
            verbose = true;
            continue;
        }
        return tool_usage_error("unknown option '" + argument + "' before the command");
    }
    if (next == arguments.size()) return tool_usage_error("no command given");

    const Command *command = command_named(arguments[next]);
    if (command == nullptr) {
        std::vector<std::string> names;
        for (const Command &candidate : kCommands) names.emplace_back(candidate.name);
        const std::string suggestion = nearest_names(arguments[next], names);
        return tool_usage_error("unknown command '" + arguments[next] + "'" +
                                (suggestion.empty() ? "" : "; " + suggestion));
    }

    CommandLine command_line;
    command_line.command = command->name;
    command_line.verbose = verbose;
    const std::string error = parse_arguments(
        *command, std::vector<std::string>(arguments.begin() + next + 1, arguments.end()),
        command_line);
    if (!error.empty()) return usage_error(command_line, error);
    if (command_line.help) {
        write_own(stdout, help_of(*command));
        return kExitSuccess;
    }

    capture_library_log(command_line.verbose);
    morvane::set_file_paths(
        command_line.config.empty() ? nullptr : command_line.config.c_str(),
        command_line.dictionary.empty() ? nullptr : command_line.dictionary.c_str());
    command_line.config = morvane::config_path();
    command_line.dictionary = morvane::dictionary_path();
    return command->run(command_line);
}

}  // namespace morvanectl
