// Arbitrary bytes as the dynamic log configuration file, read for "hal", for
// "ryn" and for a name the library has no file table for, each time into the
// library's own flag array with its real count.
//
// Besides what the sanitizers catch, the target checks what the reader
// promises for any file: the file exists and memory suffices, so the status
// is 0 or -22 (not well-formed); whether a document is well-formed does not
// depend on the module it is read for; every flag holds 0 or 1; and for the
// unknown name, whose file entries are all refused, the flags are either all
// untouched or all set by a module-wide switch.
#include <errno.h>

#include "fuzz/fuzz_support.h"
#include "log_control/file_paths.h"
#include "log_mask/mod_file_table.h"
#include "morvane.h"

namespace {

using morvane::fuzz::fail;

int32_t read_for(const char *module) {
    for (size_t i = 0; i < HAL_MOD_FILE_COUNT; ++i) morvane::store_flag(hal_log_mask, i, 0);
    const int32_t status = parse_log_xml(module, hal_log_mask, HAL_MOD_FILE_COUNT);
    if (status != 0 && status != -EINVAL) fail("status other than 0 or -22");
    for (size_t i = 0; i < HAL_MOD_FILE_COUNT; ++i) {
        const int32_t flag = morvane::load_flag(hal_log_mask, i);
        if (flag != 0 && flag != 1) fail("a flag other than 0 or 1");
    }
    return status;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    morvane::fuzz::install_checking_logger();
    morvane::set_file_paths(morvane::fuzz::input_path(), nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
    morvane::fuzz::write_input(bytes, size);

    const int32_t hal_status = read_for("hal");
    const int32_t ryn_status = read_for("ryn");
    const int32_t unknown_status = read_for("dsp");
    if (hal_status != ryn_status || hal_status != unknown_status) {
        fail("well-formedness depends on the module read for");
    }
    for (size_t i = 1; i < HAL_MOD_FILE_COUNT; ++i) {
        if (morvane::load_flag(hal_log_mask, i) != morvane::load_flag(hal_log_mask, 0)) {
            fail("a file entry took effect for a module without a file table");
        }
    }
    return 0;
}
