// SPDX-License-Identifier: Apache-2.0
// demo: a short tour of the library on copies of the bundled examples: it
// starts the library, rewrites the copy in place, shows the reload, looks up
// names in the dictionary and stops the library.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "morvane_seams.h"
#include "morvane.h"
#include "tools/commands/commands.h"
#include "tools/core/errors.h"
#include "tools/support/running_library.h"
#include "tools/config/config_edit.h"
#include "tools/config/config_file.h"
#include "tools/config/input_files.h"
#include "tools/support/examples_dir.h"
#include "tools/core/library_log.h"
#include "tools/config/locked_file.h"
#include "tools/core/output.h"
#include "tools/core/print.h"
#include "tools/config/settings.h"

namespace morvanectl {
namespace {

// A temporary folder for the demo's copies, removed with them at the end.
class DemoFolder {
  public:
    DemoFolder() {
        std::error_code error;
        // mkdtemp replaces the six X's in place, so the pattern has to be a writable string. path_
        // is set only on success and stays empty otherwise.
        std::string pattern =
            (std::filesystem::temp_directory_path(error) / "morvanectl-demo-XXXXXX").string();
        if (!error && mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    // An empty path_ means no folder was made and nothing is to be removed. The error_code
    // overload keeps a failed removal from throwing out of the destructor.
    ~DemoFolder() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    DemoFolder(const DemoFolder &) = delete;
    DemoFolder &operator=(const DemoFolder &) = delete;

    bool made() const { return !path_.empty(); }
    std::string file(const char *name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// Prints "label (count): a, b, c" wrapped under the indent.
void print_name_list(const char *label, const std::vector<std::string> &names) {
    if (names.empty()) return;
    std::string line = "     " + std::string(label) + " (" + std::to_string(names.size()) + "):";
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string item = " " + names[i] + (i + 1 < names.size() ? "," : "");
        if (line.size() + item.size() > 78) {
            print_out("%s\n", line.c_str());
            line = "       ";
        }
        line += item;
    }
    print_out("%s\n", line.c_str());
}

// Runs a lookup and prints what it logs under the indent.
void show_lookup(const std::string &call, void (*lookup)(uint32_t, uint32_t), uint32_t first,
                 uint32_t second) {
    take_library_lines();
    lookup(first, second);
    std::vector<std::string> texts;
    for (const LibraryLine &line : take_library_lines()) {
        // The monitor may log meanwhile; only the dictionary's lines answer.
        if (line.tag == morvane::kTagKvXml || line.tag == kKeyValueSetTag)
            texts.push_back(line.text);
    }
    print_out("   %s\n", call.c_str());
    if (texts.empty()) print_out("      (no line: the dictionary does not name it)\n");
    for (const std::string &text : texts) print_out("      %s\n", text.c_str());
}

// Numbers named in examples/dravix.xml, and one it does not name.
struct GraphPair {
    uint32_t key;
    uint32_t value;
};
constexpr GraphPair kDemoPairs[] = {
    {0xb3000000, 0xb3000004},  // SINK_DEVICE, BT_A2DP_SINK
    {0xb5000000, 0xbb80},      // SAMPLE_RATE 48000, written 0xbb80 in the file
    {0xb5000000, 0x17700},     // SAMPLE_RATE 96000, written 0x00017700
    {0xb3000000, 0xb30000ff},  // a sink the dictionary does not name
};
constexpr uint32_t kDemoTags[] = {0x0c000002, 0x0c000004};

// The demo's rewrite: ryn from module-wide to per-file, two of its files off.
constexpr const char *kDemoSettings[] = {"ryn=files", "ryn_buffer.c=off", "ryn_clock.c=off"};

}  // namespace

int run_demo(const CommandLine &command_line) {
    if (!command_line.operands.empty()) {
        return usage_error(command_line, "unexpected argument '" + command_line.operands[0] + "'");
    }
    DemoFolder folder;
    if (!folder.made()) {
        print_err("morvanectl: cannot make a temporary folder: %s\n", strerror(errno));
        return kExitFileError;
    }
    std::string examples_error;
    const std::string examples = examples_dir(&examples_error);
    if (examples.empty()) {
        print_err("morvanectl: %s\n", examples_error.c_str());
        return kExitFileError;
    }
    const std::string config = folder.file("audio_dynamic_log.xml");
    const std::string dictionary = folder.file("dravix.xml");
    for (const auto &[from, to] : {std::pair{examples + "/audio_dynamic_log.xml", config},
                                   std::pair{examples + "/dravix.xml", dictionary}}) {
        std::error_code error;
        std::filesystem::copy_file(from, to, error);
        if (error) return file_error(from, "cannot copy: " + error.message());
    }
    morvane::set_file_paths(config.c_str(), dictionary.c_str());

    print_out(
        "morvanectl demo: libmorvane at work on copies of examples/audio_dynamic_log.xml\n"
        "and examples/dravix.xml, in a temporary folder.\n\n");

    // Planned before the monitor runs, so that no reload's lines mix in.
    std::string command = "morvanectl set";
    std::vector<Setting> settings;
    for (const char *argument : kDemoSettings) {
        std::string error;
        const std::optional<Setting> setting = parse_setting(argument, &error);
        if (!setting) return file_error(config, error);
        settings.push_back(*setting);
        command += std::string(" ") + argument;
    }
    LockedFile file;
    if (const std::string error = lock_and_read(config, Access::kReadWrite, file); !error.empty()) {
        return file_error(config, error);
    }
    const EditResult plan = edit_config(file.text, settings);
    if (!plan.error.empty()) return file_error(config, plan.error);

    print_out(
        "1. Register the modules \"hal\" and \"ryn\" and start the library (morvane_init).\n"
        "   It reads the configuration for each module, reads the dictionary, and\n"
        "   starts a monitor thread that watches the configuration file.\n\n");
    register_both_modules();
    take_library_lines();
    // Stopped on every return below, before the folder goes.
    StartedLibrary library;
    const std::vector<LibraryLine> start_lines = take_library_lines();
    for (const LibraryLine &line : start_lines) {
        if (is_fault(line)) return file_error(config, "the library reported: " + line.text);
    }
    // A read that fails as a whole says so by its status, not by a fault line.
    if (const int32_t status = morvane::last_reload_status(morvane::account_snapshot());
        status != 0) {
        return reader_failure(config, status);
    }
    if (!wait_for_monitor_watch(std::chrono::seconds(5))) {
        print_err("morvanectl: the monitor set no watch on %s\n", config.c_str());
        return kExitFileError;
    }
    const Flags started = library_flags();
    print_out("   The flags: hal logs %s, ryn %s.\n", mode_word(plan.before.mode[kHal]),
           mode_word(plan.before.mode[kRyn]));
    for (const Module module : kModules) {
        if (plan.before.mode[module] == LogMode::kModuleWide) {
            print_out(
                "   A module-wide switch turns on all 51 files, those of the other module too.\n");
            break;
        }
    }
    print_out("\n");
    print_compact_table(stdout, started, "   ");

    print_out("\n2. Rewrite the configuration in place, as\n     %s\n", command.c_str());
    take_library_lines();
    const uint64_t reloads_before = morvane::account_snapshot().reloads;
    const WriteResult written = replace_text(file, plan.text);
    if (written.state == FileState::kOtherWriter) {
        morvane_deinit();
        return file_error(config, state_words(written.state));
    }
    if (written.error != 0) {
        return file_error(config, std::string("cannot write: ") + strerror(written.error) + "; " +
                                      state_words(written.state));
    }
    if (!wait_for_complete_reload(reloads_before, std::chrono::seconds(5))) {
        print_err("morvanectl: the monitor did not reload %s within 5 s\n", config.c_str());
        return kExitFileError;
    }
    const Flags reloaded = library_flags();
    std::vector<std::string> switched_on;
    std::vector<std::string> switched_off;
    for (int row = 0; row < kFileCount; ++row) {
        if (started[row] == reloaded[row]) continue;
        (reloaded[row] == 1 ? switched_on : switched_off).push_back(halModFiles[row].file_name);
    }
    print_out("   The monitor saw the modification and reloaded; %zu flags changed:\n",
           switched_on.size() + switched_off.size());
    print_name_list("on", switched_on);
    print_name_list("off", switched_off);
    const auto module_wide = [](const ConfigModel &m) {
        return m.mode[kHal] == LogMode::kModuleWide || m.mode[kRyn] == LogMode::kModuleWide;
    };
    if (module_wide(plan.before) && !module_wide(plan.after)) {
        print_out("   With no module-wide switch left, each module's own entries decide its files.\n");
    }
    print_out("\n");
    print_compact_table(stdout, reloaded, "   ");

    print_out("\n3. Look numbers up by name in the dictionary (gkv2str, mod2str):\n");
    for (const GraphPair &pair : kDemoPairs) {
        char call[64];
        snprintf(call, sizeof(call), "gkv2str(0x%x, 0x%x)", pair.key, pair.value);
        show_lookup(call, gkv2str, pair.key, pair.value);
    }
    for (const uint32_t tag : kDemoTags) {
        char call[64];
        snprintf(call, sizeof(call), "mod2str(0x%08x)", tag);
        show_lookup(
            call, [](uint32_t first, uint32_t) { mod2str(first); }, tag, 0);
    }

    print_out("\n4. The whole dictionary (kv_dump):\n");
    take_library_lines();
    kv_dump();
    for (const LibraryLine &line : take_library_lines()) {
        // The pairs of each set, which libcutils logs, under their entry.
        if (line.tag == morvane::kTagKvXml) print_out("   %s\n", line.text.c_str());
        if (line.tag == kKeyValueSetTag) print_out("       %s\n", line.text.c_str());
    }

    print_out("\n5. Stop the library (morvane_deinit): the monitor thread ends.\n");
    library.stop();
    print_out("\nDone. To try the commands yourself on the examples:\n"
           "  morvanectl mask --config %s/audio_dynamic_log.xml\n"
           "  morvanectl dict --dictionary %s/dravix.xml key 0xb3000000 0xb3000004\n"
           "  morvanectl --help\n",
           examples.c_str(), examples.c_str());
    return kExitSuccess;
}

}  // namespace morvanectl
