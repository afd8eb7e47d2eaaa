// SPDX-License-Identifier: Apache-2.0
#include "support/read_fixtures.h"

#include <cutils/str_parms.h>
#include <stdint.h>

#include "morvane.h"
#include "support/bench_files.h"

namespace morvane::bench {
namespace {

constexpr const char kModule[] = "hal";

// The exact floor's lines beside the reader's; false, with the error set,
// when they differ.
bool floor_matches(ReadFixture &f, bool floor_ok, const std::vector<LoggedLine> &floor_lines) {
    std::string difference;
    if (!floor_ok) {
        f.error = "the exact floor cannot read the file";
    } else if (!same_lines(f.lines, floor_lines, difference)) {
        f.error = "reader and exact floor log different lines: " + difference;
    }
    return f.error.empty();
}

ReadFixture make_config_fixture(const ConfigFile &config) {
    ReadFixture f;
    f.path = scratch_file(std::string("config_") + config.name + ".xml");
    if (!config.write(f.path)) {
        f.error = "the file cannot be written";
        return f;
    }
    f.bytes = file_size(f.path);
    use_config_file(f.path);
    bool read_ok = false;
    f.lines = record_log_lines([&] { read_ok = read_config(f); });
    // The plan is built only after a successful read, and before the floor runs, because the floor
    // takes it from the fixture.
    if (!read_ok || !plan_config_calls(f.path.c_str(), kModule, f.plan)) {
        f.error = "the file cannot be read";
        return f;
    }
    bool floor_ok = false;
    const std::vector<LoggedLine> floor_lines =
        record_log_lines([&] { floor_ok = config_floor(f); });
    floor_matches(f, floor_ok, floor_lines);
    return f;
}

ReadFixture make_dictionary_fixture() {
    ReadFixture f;
    f.path = scratch_file("dictionary_full.xml");
    if (!write_dictionary(f.path, kFullDictionary, 0, &f.sets)) {
        f.error = "the dictionary cannot be written";
        return f;
    }
    f.bytes = file_size(f.path);
    use_dictionary_file(f.path);
    bool read_ok = false;
    f.lines = record_log_lines([&] { read_ok = read_dictionary(f); });
    if (!read_ok || !plan_dictionary_calls(f.path.c_str(), f.plan)) {
        f.error = "the dictionary cannot be read";
        return f;
    }
    bool floor_ok = false;
    std::vector<str_parms *> floor_sets;
    const std::vector<LoggedLine> floor_lines = record_log_lines(
        [&] { floor_ok = dictionary_exact_floor(f.path.c_str(), f.plan, &floor_sets); });
    std::string difference;
    // The sets are compared only when the lines agree, so a line mismatch keeps its own message.
    if (floor_matches(f, floor_ok, floor_lines) && !same_sets_as_record(floor_sets, difference)) {
        f.error = "reader and exact floor build different sets: " + difference;
    }
    return f;
}

}  // namespace

const ConfigFile kConfigFiles[3] = {
    {"typical", "typical file",
     [](const std::string &path) { return write_file(path, typical_config()); }, true},
    {"per_file_1MiB", "1 MiB per-file file",
     [](const std::string &path) { return write_per_file_config(path, 1024 * 1024); }, true},
    {"module_wide", "module-wide file",
     [](const std::string &path) { return write_file(path, module_wide_config()); }, false},
};

const ReadFixture &config_fixture(const ConfigFile &config) {
    static ReadFixture fixtures[std::size(kConfigFiles)];
    static bool made[std::size(kConfigFiles)];
    // The index comes from the address, so config must be an element of kConfigFiles itself, not a
    // copy.
    const size_t index = static_cast<size_t>(&config - kConfigFiles);
    if (!made[index]) {
        // Set before the attempt, so a fixture that failed is kept with its error and not made
        // again.
        made[index] = true;
        fixtures[index] = make_config_fixture(config);
    }
    // Repeated on every call, since another fixture may have redirected the library in the
    // meantime.
    use_config_file(fixtures[index].path);
    return fixtures[index];
}

const ReadFixture &dictionary_fixture() {
    static const ReadFixture fixture = make_dictionary_fixture();
    use_dictionary_file(fixture.path);
    return fixture;
}

bool read_config(const ReadFixture & /*f*/) {
    return parse_log_xml(kModule, hal_log_mask, HAL_MOD_FILE_COUNT) == 0;
}

bool config_floor(const ReadFixture &f) {
    return config_exact_floor(f.path.c_str(), kModule, f.plan);
}

bool read_dictionary(const ReadFixture & /*f*/) { return parse_kv_xml() == 0; }

// Passes no place for the sets, unlike the call that makes the fixture.
bool dictionary_floor(const ReadFixture &f) {
    return dictionary_exact_floor(f.path.c_str(), f.plan);
}

}  // namespace morvane::bench
