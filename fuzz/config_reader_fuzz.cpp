// SPDX-License-Identifier: Apache-2.0
// Arbitrary bytes as the dynamic log configuration file, read for "hal", for
// "ryn" and for a name the library has no file table for, each time into the
// library's own flag array with its real count.
//
// Besides what the sanitizers catch, the target checks what the reader
// promises for any file: the file exists and memory suffices, so the status
// is 0 or -22 (not well-formed); whether a document is well-formed does not
// depend on the module it is read for; every flag holds 0 or 1; and for the
// unknown name, whose file entries are all refused, the flags are either all
// untouched or all set by a module-wide switch. The traced read gives the
// plain read's status and flags, and an account that holds together: every
// event inside the input, ends never outnumbering starts, a start written in
// the file beginning with '<' and one from an entity at its '&', a stored
// row and value for every applied file element, and a fault's line.
#include <errno.h>

#include <string.h>

#include "fuzz/fuzz_support.h"
#include "log_control/file_paths.h"
#include "log_mask/config_reader.h"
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

struct TraceCheck {
    const uint8_t *bytes;
    size_t size;
    bool ascii_bytes;  // not UTF-16: a tag's first byte is '<'
    int open = 0;
};

void check_event(void *user, const morvane::TracedElement &element) {
    auto &check = *static_cast<TraceCheck *>(user);
    if (element.byte_index < 0 || element.byte_count < 0 ||
        static_cast<size_t>(element.byte_index) + static_cast<size_t>(element.byte_count) >
            check.size) {
        fail("a traced event outside the input");
    }
    if (element.line < 1 || element.column < 1) fail("a traced event before line 1, column 1");
    check.open += element.is_end ? -1 : 1;
    if (check.open < 0) fail("more ends than starts");
    if (element.is_end) return;
    const uint8_t first = check.bytes[element.byte_index];
    if (element.from_entity ? first != '&' && first != 0 : check.ascii_bytes && first != '<') {
        fail("a start that is neither its tag nor an entity reference");
    }
    const bool applied = element.step == morvane::ReadStep::file_applied;
    if (applied != (element.row >= 0) || (applied && element.row >= HAL_MOD_FILE_COUNT) ||
        (applied && element.flag != 0 && element.flag != 1)) {
        fail("a traced row or value that was not stored");
    }
    if (applied && morvane::load_flag(hal_log_mask, static_cast<size_t>(element.row)) !=
                       element.flag) {
        fail("a traced value other than the flag stored");
    }
}

// The traced read for hal, beside the plain one just made.
void check_traced_read(const uint8_t *bytes, size_t size, int32_t plain_status) {
    int32_t plain[HAL_MOD_FILE_COUNT];
    for (size_t i = 0; i < HAL_MOD_FILE_COUNT; ++i) plain[i] = morvane::load_flag(hal_log_mask, i);
    for (size_t i = 0; i < HAL_MOD_FILE_COUNT; ++i) morvane::store_flag(hal_log_mask, i, 0);
    const bool utf16 = size >= 2 && (bytes[0] == 0 || bytes[1] == 0 ||
                                     (bytes[0] == 0xfe && bytes[1] == 0xff) ||
                                     (bytes[0] == 0xff && bytes[1] == 0xfe));
    TraceCheck check{bytes, size, !utf16};
    morvane::ReadTrace trace{check_event, &check, {}};
    const int32_t status = morvane::read_log_xml(morvane::fuzz::input_path(), "hal", hal_log_mask,
                                                 HAL_MOD_FILE_COUNT, &trace);
    if (status != plain_status) fail("the traced read's status differs");
    for (size_t i = 0; i < HAL_MOD_FILE_COUNT; ++i) {
        if (morvane::load_flag(hal_log_mask, i) != plain[i]) fail("the traced read's flags differ");
    }
    if (status == 0 && check.open != 0) fail("a well-formed document with an element not ended");
    if (status == -EINVAL && trace.fault.line < 1) fail("a fault without its line");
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
    check_traced_read(bytes, size, hal_status);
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
