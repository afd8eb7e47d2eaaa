#include "tools/config/config_file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string_view>

#include "log_control/file_paths.h"
#include "log_control/handles.h"
#include "log_control/lifecycle.h"
#include "log_control/system_log.h"
#include "log_mask/config_reader.h"
#include "tools/config/library_log.h"

namespace morvanectl {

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
        const morvane::ModuleModeCounts before = morvane::module_mode_counts();
        const int32_t status = parse_log_xml(module, reading.flags.data(), kFileCount);
        const morvane::ModuleModeCounts after = morvane::module_mode_counts();
        if (after.module_wide != before.module_wide) reading.module_wide[which] = true;
        if (after.per_file != before.per_file) reading.per_file[which] = true;
        for (const LibraryLine &line : take_library_lines()) {
            if (line.tag == morvane::kTagLogXml && is_fault(line)) {
                reading.warnings.push_back({module, line.text});
            }
        }
        if (status != 0 && reading.status == 0) reading.status = status;
    }
    return reading;
}

ConfigReading read_document(const std::string &text,
                            const std::vector<std::string> &registered_names, const Flags &start) {
    // In memory, not in a folder: a service has no writable /tmp, and no one
    // else can open or change the text meanwhile. The reader opens it by its
    // /proc/self/fd path, as it opens any file by path.
    morvane::UniqueFd fd(memfd_create("morvanectl-document", MFD_CLOEXEC));
    ConfigReading reading;
    size_t written = 0;
    while (fd && written < text.size()) {
        const ssize_t count = write(fd.get(), text.data() + written, text.size() - written);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        written += static_cast<size_t>(count);
    }
    if (!fd || written != text.size()) {
        reading.status = -ENOMEM;
        return reading;
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd.get());
    const std::string in_force = morvane::config_path();
    const std::string dictionary = morvane::dictionary_path();
    morvane::set_file_paths(path.c_str(), dictionary.c_str());
    reading = read_config(registered_names, start);
    morvane::set_file_paths(in_force.c_str(), dictionary.c_str());
    return reading;
}

}  // namespace morvanectl
