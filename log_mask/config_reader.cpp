// Reader of the dynamic log configuration file.
//
// The file names, per client module, whether the whole module logs
// (log_mode="MOD") or which of its source files do:
//
//   <module name="hal" log_mode="FILE">
//       <file name="audio_hw.c" log_enable="true"/>
//   </module>
//
// Attributes are taken by position: the first must be `name`, the second
// `log_mode` (module) or `log_enable` (file). parse_log_xml() streams the file
// through expat in 1024-byte pieces and stores 1 or 0 into the caller's flags;
// it never clears a flag the file does not mention.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <memory>

#include "log_control/file_paths.h"
#include "log_control/system_log.h"
#include "log_control/xml_input.h"
#include "log_mask/config_reader.h"
#include "log_mask/mod_file_table.h"
#include "morvane.h"

namespace morvane {
namespace {

constexpr const char kParseLabel[] = "parse_log_xml";
constexpr const char kElementLabel[] = "set_log_value";
// Module names in the file are compared over at most this many characters.
constexpr size_t kModuleNameCompareLength = 8;

// One call's state, handed to expat as user data.
struct log_parse_ctx {
    bool file_level;         // inside a per-file module element of the wanted module
    bool has_file_table;     // whether the module's files are in halModFiles
    const char *module_name; // the caller's text, not copied
    int32_t *mask;
    uint32_t mask_count;
    uint32_t log_mask_cursor; // file elements applied in the current per-file module
};

// Applied module elements by mode; see module_mode_counts().
std::atomic<uint32_t> module_wide_count{0};
std::atomic<uint32_t> per_file_count{0};

struct FreeDeleter {
    void operator()(void *memory) const { free(memory); }
};

void start_module(log_parse_ctx *ctx, const PositionalAttributes &attrs) {
    // A missing first attribute is not `name`: the module is refused.
    if (!is_named(attrs.first, "name")) {
        MORVANE_LOG(kLogError, kTagLogXml, "%s: 'name' not found for module tag", kElementLabel);
        return;
    }
    if (strncmp(attrs.first.value, ctx->module_name, kModuleNameCompareLength) != 0) {
        MORVANE_LOG(kLogDebug, kTagLogXml, "%s: module name does not match attr %s, mod name %s",
                    kElementLabel, attrs.first.value, ctx->module_name);
        return;
    }
    // A missing second attribute is not `log_mode`: the module sets nothing.
    if (!is_named(attrs.second, "log_mode")) return;

    MORVANE_LOG(kLogDebug, kTagLogXml, "%s: log mode set to %s", kElementLabel,
                attrs.second.value);
    if (equals_keyword(attrs.second.value, "MOD")) {
        MORVANE_LOG(kLogDebug, kTagLogXml, "%s: logging module level,do not parse module",
                    kElementLabel);
        for (uint32_t i = 0; i < ctx->mask_count; ++i) store_flag(ctx->mask, i, 1);
        module_wide_count.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    MORVANE_LOG(kLogDebug, kTagLogXml, "%s: logging file level, parse module further",
                kElementLabel);
    ctx->file_level = true;
    ctx->log_mask_cursor = 0;
    per_file_count.fetch_add(1, std::memory_order_relaxed);
}

// Decided once per call: the answer is the same at every file element.
bool module_has_file_table(const char *module_name) {
    return equals_keyword(module_name, "hal") || strncmp(module_name, "ryn", 3) == 0;
}

// Takes expat's attribute list itself rather than PositionalAttributes: this
// runs at every file element, and the second attribute is read only once the
// first has been accepted, from the list, with the same positional meaning
// (a name at [0] and [2], its value after it, a null name ending the list).
void start_file(log_parse_ctx *ctx, const XML_Char *element, const XML_Char **attributes) {
    if (!equals_keyword(element, "file")) {
        MORVANE_LOG(kLogError, kTagLogXml, "%s: 'file' not found under module tag", kElementLabel);
        return;
    }
    // A missing first attribute is not `name`: the element is passed over.
    if (attributes[0] == nullptr || !equals_keyword(attributes[0], "name")) return;
    const XML_Char *file_name = attributes[1];
    if (!ctx->has_file_table) {
        MORVANE_LOG(kLogError, kTagLogXml, "Module name does not match");
        return;
    }
    const int32_t index = file_table_row(file_name);
    if (index < 0 || index >= HAL_MOD_FILE_COUNT) {
        MORVANE_LOG(kLogError, kTagLogXml, "error in value of file returned");
        return;
    }
    // A missing second attribute is not `log_enable`: no flag is stored.
    if (attributes[2] == nullptr || !equals_keyword(attributes[2], "log_enable")) return;
    const XML_Char *log_enable = attributes[3];

    MORVANE_LOG(kLogDebug, kTagLogXml, "%s: file %s, log enable %s", kElementLabel, file_name,
                log_enable);
    if (ctx->log_mask_cursor >= ctx->mask_count) {
        MORVANE_LOG(kLogError, kTagLogXml, "%s: ERROR: SHOULD NOT BE HERE", kElementLabel);
        return;
    }
    int32_t flag = 0;
    if (equals_keyword(log_enable, "true")) {
        MORVANE_LOG(kLogDebug, kTagLogXml, "%s: set logging to true for value %d", kElementLabel,
                    static_cast<int>(ctx->log_mask_cursor));
        MORVANE_LOG(kLogDebug, kTagLogXml, "value of index is %d", static_cast<int>(index));
        flag = 1;
    } else {
        MORVANE_LOG(kLogDebug, kTagLogXml, "%s: set logging to false for value %d", kElementLabel,
                    static_cast<int>(ctx->log_mask_cursor));
    }
    store_flag(ctx->mask, static_cast<size_t>(index), flag);
    ++ctx->log_mask_cursor;
}

void XMLCALL start_tag(void *user_data, const XML_Char *element, const XML_Char **attributes) {
    auto *ctx = static_cast<log_parse_ctx *>(user_data);
    if (ctx->file_level) {
        start_file(ctx, element, attributes);
    } else if (equals_keyword(element, "module")) {
        start_module(ctx, PositionalAttributes(attributes));
    }
}

void XMLCALL end_tag(void *user_data, const XML_Char *element) {
    auto *ctx = static_cast<log_parse_ctx *>(user_data);
    if (equals_keyword(element, "module")) ctx->file_level = false;
}

}  // namespace

ModuleModeCounts module_mode_counts() {
    return {module_wide_count.load(std::memory_order_relaxed),
            per_file_count.load(std::memory_order_relaxed)};
}

}  // namespace morvane

int32_t parse_log_xml(const char *module_name, int32_t *mask, uint32_t count) {
    using namespace morvane;

    if (module_name == nullptr || mask == nullptr) {
        MORVANE_LOG(kLogDebug, kTagLogXml, "%s: Invalid module name %p or log value %p",
                    kParseLabel, static_cast<const void *>(module_name),
                    static_cast<void *>(mask));
        return -ENODEV;
    }
    XmlInput input;
    if (const int32_t status = open_xml_input(kTagLogXml, kParseLabel, config_path(), input);
        status != 0) {
        return status;
    }
    std::unique_ptr<log_parse_ctx, FreeDeleter> ctx(
        static_cast<log_parse_ctx *>(calloc(1, sizeof(log_parse_ctx))));
    if (!ctx) {
        MORVANE_LOG(kLogDebug, kTagLogXml, "%s: Insufficient memory to allocate for data",
                    kParseLabel);
        return -ENOMEM;
    }
    ctx->module_name = module_name;
    ctx->has_file_table = module_has_file_table(module_name);
    ctx->mask = mask;
    ctx->mask_count = count;
    XML_SetUserData(input.parser.get(), ctx.get());
    XML_SetElementHandler(input.parser.get(), start_tag, end_tag);
    // A read error ends the input as the end of the file does.
    return feed_xml_input(kTagLogXml, kParseLabel, input, PieceLog::none, ReadError::ends_input);
}
