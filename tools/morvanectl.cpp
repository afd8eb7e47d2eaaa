// SPDX-License-Identifier: Apache-2.0
// morvanectl: shows what a dynamic log configuration switches on, changes it
// in place, runs the library to watch it reload, and reads the key-vector
// dictionary by name. It links the library's internal static library, so it
// drives the real readers, lifecycle and lookups, and points them at any file
// through the path seam.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <string_view>
#include <vector>

#include "morvane_seams.h"
#include "tools/commands/commands.h"
#include "tools/core/errors.h"
#include "tools/core/library_log.h"
#include "tools/core/nearest_names.h"
#include "tools/core/print.h"
#include "tools/process/process_inspect.h"

namespace morvanectl {
namespace {

constexpr const char kToolHelp[] = R"(usage: morvanectl [-v] COMMAND [OPTIONS] [ARGUMENTS]

Checks, changes and watches the dynamic log configuration of libmorvane, and
reads its key-vector dictionary by name, with the library's own code.

commands:
  demo    a short tour of the library on copies of the bundled examples
  mask    show which of the 51 source files a configuration switches on
  set     switch a module or files on or off, editing the configuration in place
  check   point at every element the library rejects, ignores or misreads
  watch   run the library and print each flag change as it reloads
  dict    print names from the key-vector dictionary
  status  what running processes that load libmorvane.so do now: their
          live flags, whether live reload follows the file, the dictionary
  install-default  create the configuration from the vendor default if missing

options (each command takes those that concern it):
  --config FILE       the dynamic log configuration, for mask, set, check, watch
                      and install-default
                      (default /data/vendor/audio/audio_dynamic_log.xml)
  --dictionary FILE   the key-vector dictionary, for dict and watch
                      (default /vendor/etc/dravix.xml)
  -v, --verbose       show every line the library logs, as "D/tag: text" on stderr
  -h, --help          show this help; 'morvanectl COMMAND --help' for a command
  --version           print the version

exit status: 0 success, 1 a file cannot be read, parsed or written (or a
process cannot be inspected; for check: the library would reject or misread
something; for dict: nothing is named), 2 a usage error, 3 (set) written but
not live in a running service that reads the file.
)";

constexpr const char kMaskHelp[] =
    R"(usage: morvanectl mask [--config FILE] [--module NAME]... [--json]
       morvanectl mask [--config FILE] [--module NAME]... --pid PID [--changed] [--on]
                       [--timeout SECONDS] [--json]

Reads the configuration as the library's reload does for the registered
module names (default: hal, then ryn) and prints all 51 source files with
their module and whether they log. A name registered as "hal", or as any
beginning of "ryn", reads that module; other names read nothing. The lines
the library reports for the file (unknown file names, misplaced elements)
are shown as warnings on stderr.

  --module NAME   a registered module name; repeat it for more (at most 5)
  --pid PID       show the live flags of that running process beside the
                  file's; without --config, the file is the one the process
                  sees at the device path
  --changed       with --pid: only the files where the process and the file
                  differ
  --on            with --pid: only the files the process logs
  --timeout SECONDS
                  with --pid: the bound of the look at the process (default 1)
  --json          print the table, the modules and the warnings as JSON (the
                  flags in the shape docs/json.md gives every command)
)";

constexpr const char kStatusHelp[] =
    R"(usage: morvanectl status [--pid PID]... [--changed] [--on] [--timeout SECONDS] [-v]
                         [--json]

Looks at running processes that load libmorvane.so (all that have it mapped,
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
before it was looked at") and counts as one that could not be looked at.

  --pid PID   only this process; repeat it for more
  --changed   only the files where the process and the file differ
  --on        only the files the process logs
  --timeout SECONDS
              the bound of the whole look at processes (default 1)
  -v          name the processes that could not be looked at
  --json      {"processes": [{"pid", "command", "library", "word_bits",
              "flags", "file_flags", "file_problem", "live_reload",
              "config": {"path", "watched_inode", "file_inode"},
              "cause": {"kind", "text", "fix"}, "credentials", "modules",
              "reloads", "monitor", "watch", "dictionary"}],
              "unreadable": [{"pid", "reason"}]}; every key is described in
              docs/json.md
)";

constexpr const char kSetHelp[] =
    R"(usage: morvanectl set [--config FILE] [--dry-run] [--wait SECONDS | --no-wait] [--json]
                      [--pid PID]... [--timeout SECONDS] SETTING...

Edits the configuration in place, prints which flags change, and waits until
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
library's rule); set says when a file therefore stays on.

  --dry-run        print the lines that would change, each with one line
                   around it, and the flags; write nothing
  --wait SECONDS   wait at most this long for the services (default 2)
  --no-wait        write, and do not wait for the services
  --pid PID        look only at this process for services that read the
                   file (repeat it for more); default: every process
  --timeout SECONDS
                   the bound of that look at processes (default 1; see
                   'morvanectl status --help')
  --json           print the outcome as one JSON document (docs/json.md)

exit status: 0 written and live in every service that reads the file (or
nothing to write, or --no-wait, or a dry run), 1 the file cannot be read,
edited or written, 2 a usage error, 3 written but not live: a service that
reads the file did not hold what was asked in time, or no longer follows it.
)";

constexpr const char kCheckHelp[] = R"(usage: morvanectl check [--config FILE] [--json]

Reads the configuration as the library's reload does for hal then ryn, and
prints every element it rejects, ignores or reads otherwise than it looks,
one line each:

  FILE:LINE:COLUMN: SEVERITY: what the library does with it; suggestion

error: the library logs an error, ignores the element or reads a value
otherwise than written (log_enable="TRUE" switches the file off, a file name
that is only a beginning switches the first file that begins with it);
warning: legal, but probably not what was meant; note: no effect, as
intended (the files kept in a module-wide module).

  --json   the findings, the flags the reload leaves and the number of error
           lines it logs, as JSON

exit status: 0 no error, 1 the library would reject or misread something
(or the file cannot be read), 2 a usage error.
)";

constexpr const char kWatchHelp[] =
    R"(usage: morvanectl watch [--config FILE] [--dictionary FILE] [--pid PID]...
                        [--timeout SECONDS] [--json]

Runs the library for real: registers "hal" and "ryn", starts it (reading the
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
second, reads the whole document, only its changes are printed.

  --pid PID            look only at this process for services that no longer
                       follow the file (repeat it for more); default: every one
  --timeout SECONDS    the bound of that look (default 1)
  --json   one JSON object a line for each event: started, reload,
           reload_failed, warning, replaced, deleted, cannot_follow, stopped
           (docs/json.md)
)";

constexpr const char kDictHelp[] = R"(usage: morvanectl dict [--dictionary FILE] [--json] dump
       morvanectl dict [--dictionary FILE] [--json] key KEY VALUE
       morvanectl dict [--dictionary FILE] [--json] key KEY
       morvanectl dict [--dictionary FILE] [--json] tag TAG

Loads the dictionary with the library's reader and prints what the library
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
request, a message goes to stderr and the exit status is 1.
)";

constexpr const char kDemoHelp[] = R"(usage: morvanectl demo

A tour of the library in a few seconds, on copies of the bundled examples in
a temporary folder: starts the library for "hal" and "ryn", prints the flags,
rewrites the configuration in place and waits for the monitor's reload,
prints which flags changed, looks up names in the dictionary, dumps it, and
stops the library.
)";

// Which options a command takes besides -v and -h.
enum OptionSet : unsigned {
    kConfigOption = 1u << 0,
    kDictionaryOption = 1u << 1,
    kModuleOption = 1u << 2,
    kJsonOption = 1u << 3,
    kPidOption = 1u << 4,
    kFromOption = 1u << 5,
    kOwnerOption = 1u << 6,
    kDryRunOption = 1u << 7,
    kWaitOption = 1u << 8,    // --wait SECONDS, --no-wait
    kFilterOption = 1u << 9,  // --changed, --on
    kTimeoutOption = 1u << 10,  // --timeout SECONDS: the bound of a look at processes
};

struct Command {
    const char *name;
    unsigned options;
    const char *help;
    int (*run)(const CommandLine &);
};

constexpr Command kCommands[] = {
    {"demo", 0, kDemoHelp, run_demo},
    {"mask",
     kConfigOption | kModuleOption | kPidOption | kJsonOption | kFilterOption | kTimeoutOption,
     kMaskHelp, run_mask},
    {"set", kConfigOption | kDryRunOption | kWaitOption | kJsonOption | kPidOption | kTimeoutOption,
     kSetHelp, run_set},
    {"check", kConfigOption | kJsonOption, kCheckHelp, run_check},
    {"watch", kConfigOption | kDictionaryOption | kJsonOption | kPidOption | kTimeoutOption,
     kWatchHelp, run_watch},
    {"dict", kDictionaryOption | kJsonOption, kDictHelp, run_dict},
    {"status", kPidOption | kJsonOption | kFilterOption | kTimeoutOption, kStatusHelp, run_status},
    {"install-default", kConfigOption | kFromOption | kOwnerOption, kInstallDefaultHelp,
     run_install_default},
};

// The options that take no value, and the switch each one sets.
struct FlagOption {
    std::string_view name;
    OptionSet option;
    bool CommandLine::*member;
};
constexpr FlagOption kFlagOptions[] = {
    {"--json", kJsonOption, &CommandLine::json},
    {"--dry-run", kDryRunOption, &CommandLine::dry_run},
    {"--no-wait", kWaitOption, &CommandLine::no_wait},
    {"--changed", kFilterOption, &CommandLine::changed_only},
    {"--on", kFilterOption, &CommandLine::on_only},
};

struct ValueOption {
    std::string_view name;
    OptionSet option;
};
constexpr ValueOption kValueOptions[] = {
    {"--config", kConfigOption},
    {"--dictionary", kDictionaryOption},
    {"--module", kModuleOption},
    {"--pid", kPidOption},
    {"--from", kFromOption},
    {"--owner", kOwnerOption},
    {"--wait", kWaitOption},
    {"--timeout", kTimeoutOption},
};

// "unknown option '--josn'; did you mean '--json'?", among the options the
// command takes.
std::string unknown_option(const Command &command, std::string_view name) {
    std::vector<std::string> names{"--verbose", "--help"};
    for (const FlagOption &option : kFlagOptions) {
        if (command.options & option.option) names.emplace_back(option.name);
    }
    for (const ValueOption &option : kValueOptions) {
        if (command.options & option.option) names.emplace_back(option.name);
    }
    const std::string suggestion = nearest_names(std::string(name), names);
    return "unknown option '" + std::string(name) + "'" +
           (suggestion.empty() ? "" : "; " + suggestion);
}

const FlagOption *flag_option(const Command &command, const std::string &argument) {
    for (const FlagOption &option : kFlagOptions) {
        if (option.name == argument && (command.options & option.option)) return &option;
    }
    return nullptr;
}

// Fills the command line from the command's arguments; returns an error
// message for a usage error, else "". Sets *help for -h/--help.
std::string parse_arguments(const Command &command, const std::vector<std::string> &arguments,
                            CommandLine &command_line, bool *help) {
    bool options_ended = false;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string &argument = arguments[i];
        if (options_ended || argument.size() < 2 || argument[0] != '-') {
            command_line.operands.push_back(argument);
            continue;
        }
        if (argument == "--") {
            options_ended = true;
        } else if (argument == "-v" || argument == "--verbose") {
            command_line.verbose = true;
        } else if (argument == "-h" || argument == "--help") {
            *help = true;
        } else if (const FlagOption *flag = flag_option(command, argument)) {
            command_line.*(flag->member) = true;
        } else {
            const size_t equals = argument.find('=');
            const std::string_view name = std::string_view(argument).substr(0, equals);
            const ValueOption *known = nullptr;
            for (const ValueOption &option : kValueOptions) {
                if (option.name == name && (command.options & option.option)) known = &option;
            }
            if (known == nullptr) return unknown_option(command, name);
            std::string value;
            if (equals != std::string::npos) {
                value = argument.substr(equals + 1);
            } else if (i + 1 < arguments.size()) {
                value = arguments[++i];
            } else {
                return "option '" + argument + "' needs a value";
            }
            if (value.empty()) return "option '" + std::string(name) + "' needs a value";
            switch (known->option) {
                case kConfigOption:
                    command_line.config = value;
                    break;
                case kDictionaryOption:
                    command_line.dictionary = value;
                    break;
                case kPidOption:
                    command_line.pids.push_back(value);
                    break;
                case kFromOption:
                    command_line.from = value;
                    break;
                case kOwnerOption:
                    command_line.owner = value;
                    break;
                case kWaitOption:
                    command_line.wait = value;
                    break;
                case kTimeoutOption:
                    if (!parse_scan_timeout(value)) {
                        return "--timeout takes a number of seconds above 0, at most 3600";
                    }
                    command_line.timeout = value;
                    break;
                default:
                    command_line.modules.push_back(value);
                    break;
            }
        }
    }
    return "";
}

int tool_usage_error(const std::string &message) {
    fprintf(stderr, "morvanectl: %s (see 'morvanectl --help')\n", message.c_str());
    return kExitUsage;
}

int run_tool(int argc, char **argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    bool verbose = false;
    size_t next = 0;
    for (; next < arguments.size() && arguments[next].starts_with("-"); ++next) {
        const std::string &argument = arguments[next];
        if (argument == "-h" || argument == "--help") {
            fputs(kToolHelp, stdout);
            return kExitSuccess;
        }
        if (argument == "--version") {
            printf("morvanectl %s\n", MORVANE_VERSION);
            return kExitSuccess;
        }
        if (argument == "-v" || argument == "--verbose") {
            verbose = true;
            continue;
        }
        return tool_usage_error("unknown option '" + argument + "' before the command");
    }
    if (next == arguments.size()) return tool_usage_error("no command given");

    const Command *command = nullptr;
    for (const Command &candidate : kCommands) {
        if (arguments[next] == candidate.name) command = &candidate;
    }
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
    bool help = false;
    const std::string error = parse_arguments(
        *command, std::vector<std::string>(arguments.begin() + next + 1, arguments.end()),
        command_line, &help);
    if (help) {
        fputs(command->help, stdout);
        return kExitSuccess;
    }
    if (!error.empty()) return usage_error(command_line, error);

    capture_library_log(command_line.verbose);
    morvane::set_file_paths(
        command_line.config.empty() ? nullptr : command_line.config.c_str(),
        command_line.dictionary.empty() ? nullptr : command_line.dictionary.c_str());
    command_line.config = morvane::config_path();
    command_line.dictionary = morvane::dictionary_path();
    return command->run(command_line);
}

}  // namespace

}  // namespace morvanectl

int main(int argc, char **argv) {
    // A command whose output could not be written fails, whatever it found.
    return morvanectl::finish_output(morvanectl::run_tool(argc, argv));
}
