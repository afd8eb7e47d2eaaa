#include "tools/config_file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <string_view>

#include "log_control/handles.h"
#include "log_control/lifecycle.h"
#include "log_control/system_log.h"
#include "tools/library_log.h"

namespace morvanectl {
namespace {

// The reader's line for a module element that switches the whole module on.
constexpr std::string_view kModuleWideLine =
    "set_log_value: logging module level,do not parse module";
constexpr std::string_view kPerFileLine = "set_log_value: logging file level, parse module further";
std::string xml_attribute(std::string_view text) {
    std::string escaped;
    for (const char c : text) {
        switch (c) {
            case '&':
                escaped += "&amp;";
                break;
            case '<':
                escaped += "&lt;";
                break;
            case '>':
                escaped += "&gt;";
                break;
            case '"':
                escaped += "&quot;";
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

}  // namespace

const char *module_name(Module module) { return module == kHal ? "hal" : "ryn"; }

Module module_of_row(int row) { return row < kHalFileCount ? kHal : kRyn; }

ConfigReading read_config(const std::vector<std::string> &registered_names, const Flags &start) {
    ConfigReading reading;
    reading.flags = start;
    take_library_lines();  // lines of earlier calls are not this reading's
    for (const std::string &name : registered_names) {
        const char *module = morvane::select_module(name.c_str());
        if (module == nullptr) continue;
        const Module which = std::string_view(module) == "hal" ? kHal : kRyn;
        const int32_t status = parse_log_xml(module, reading.flags.data(), kFileCount);
        for (const LibraryLine &line : take_library_lines()) {
            if (line.tag != morvane::kTagLogXml) continue;
            if (line.text == kModuleWideLine) reading.module_wide[which] = true;
            if (line.text == kPerFileLine) reading.per_file[which] = true;
            if (is_fault(line)) reading.warnings.push_back({module, line.text});
        }
        if (status != 0 && reading.status == 0) reading.status = status;
    }
    return reading;
}

ModelReading read_model() {
    ModelReading result;
    // Each module alone tells whether a module element switched it on
    // module-wide; a module-wide element hides the module's file elements.
    for (const Module module : kModules) {
        const ConfigReading alone = read_config({module_name(module)});
        if (alone.status != 0) {
            result.status = alone.status;
            return result;
        }
        result.model.mode[module] =
            alone.module_wide[module] ? LogMode::kModuleWide : LogMode::kPerFile;
    }
    // The per-file modules' entries together, in the reload's order, give the
    // switches of their files; a module-wide module's files keep the states
    // the reload leaves them in (all on, unless a per-file module's entry
    // switched one off after), for when it is made per-file.
    std::vector<std::string> per_file_modules;
    for (const Module module : kModules) {
        if (result.model.mode[module] == LogMode::kPerFile) {
            per_file_modules.push_back(module_name(module));
        }
    }
    const ConfigReading per_file = read_config(per_file_modules);
    const ConfigReading effective = read_config({"hal", "ryn"});
    if (per_file.status != 0 || effective.status != 0) {
        result.status = per_file.status != 0 ? per_file.status : effective.status;
        return result;
    }
    for (int row = 0; row < kFileCount; ++row) {
        const bool per_file_module = result.model.mode[module_of_row(row)] == LogMode::kPerFile;
        result.model.enabled[row] = (per_file_module ? per_file : effective).flags[row] == 1;
    }
    result.effective = effective.flags;
    result.warnings = effective.warnings;
    return result;
}

std::string canonical_config(const ConfigModel &model) {
    std::string text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!-- Dynamic log configuration of the audio services, written by morvanectl.\n"
        "     log_mode=\"MOD\": every file of the module logs; \"FILE\": the files below. -->\n"
        "<audio_dynamic_log>\n";
    for (const Module module : kModules) {
        const std::string name = module_name(module);
        if (model.mode[module] == LogMode::kModuleWide) {
            text += "    <module name=\"" + name + "\" log_mode=\"MOD\"/>\n";
            continue;
        }
        text += "    <module name=\"" + name + "\" log_mode=\"FILE\">\n";
        for (int row = 0; row < kFileCount; ++row) {
            if (module_of_row(row) != module) continue;
            text += "        <file name=\"" + xml_attribute(halModFiles[row].file_name) +
                    "\" log_enable=\"" + (model.enabled[row] ? "true" : "false") + "\"/>\n";
        }
        text += "    </module>\n";
    }
    text += "</audio_dynamic_log>\n";
    return text;
}

int write_in_place(const std::string &path, const std::string &content) {
    // No O_CREAT: the monitor watches the file that existed when it started,
    // so only that file is worth writing.
    morvane::UniqueFd fd(open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (!fd) return errno;
    size_t written = 0;
    while (written < content.size()) {
        const ssize_t count = write(fd.get(), content.data() + written, content.size() - written);
        if (count < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        written += static_cast<size_t>(count);
    }
    if (close(fd.release()) != 0) return errno;
    return 0;
}

}  // namespace morvanectl
