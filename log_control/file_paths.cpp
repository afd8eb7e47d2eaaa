#include "log_control/file_paths.h"

#include <atomic>
#include <string>

namespace morvane {
namespace {

// Copies owned by the seam; the atomics let a reader on the monitor thread
// see a consistent pointer even though the seam is meant for set-up time.
std::string config_override;
std::string dictionary_override;
std::atomic<const char *> config_in_force{kDefaultConfigPath};
std::atomic<const char *> dictionary_in_force{kDefaultDictionaryPath};

}  // namespace

const char *config_path() { return config_in_force.load(std::memory_order_acquire); }

const char *dictionary_path() {
    return dictionary_in_force.load(std::memory_order_acquire);
}

void set_file_paths(const char *config, const char *dictionary) {
    if (config != nullptr) {
        config_override = config;
        config_in_force.store(config_override.c_str(), std::memory_order_release);
    } else {
        config_in_force.store(kDefaultConfigPath, std::memory_order_release);
    }
    if (dictionary != nullptr) {
        dictionary_override = dictionary;
        dictionary_in_force.store(dictionary_override.c_str(), std::memory_order_release);
    } else {
        dictionary_in_force.store(kDefaultDictionaryPath, std::memory_order_release);
    }
}

}  // namespace morvane
