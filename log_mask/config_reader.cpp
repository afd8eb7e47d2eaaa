// SPDX-License-Identifier: Apache-2.0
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
// it never clears a flag the file does not mention. It is read_log_xml() for
// the file in force without a trace: one implementation of the rules, whose
// traced form (for the tool) only reports what the same steps did.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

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
    // Set only for a traced read, whose handlers alone use them.
    ReadTrace *trace;
    XML_Parser parser;
};

struct FreeDeleter {
    void operator()(void *memory) const { free(memory); }
};

// What the steps did with an element; the row and flag when a file element
// was applied.
struct FileOutcome {
    ReadStep step;
    int32_t row;
    int32_t flag;
};

// The steps return their outcome for the trace. They are inlined into both
// the plain and the traced handler, so the plain read computes nothing of it.
[[gnu::always_inline]] inline ReadStep start_module(log_parse_ctx *ctx,
                                                    const PositionalAttributes &attrs) {
    // A missing first attribute is not `name`: the module is refused.
    if (!is_named(attrs.first, "name")) {
        MORVANE_LOG(kLogError, kTagLogXml, "%s: 'name' not found for module tag", kElementLabel);
        return ReadStep::module_no_name;
    }
    if (strncmp(attrs.first.value, ctx->module_name, kModuleNameCompareLength) != 0) {
        MORVANE_LOG(kLogDebug, kTagLogXml, "%s: module name does not match attr %s, mod name %s",
                    kElementLabel, attrs.first.value, ctx->module_name);
        return ReadStep::module_other;
    }
    // A missing second attribute is not `log_mode`: the module sets nothing.
    if (!is_named(attrs.second, "log_mode")) return ReadStep::module_no_mode;

    MORVANE_LOG(kLogDebug, kTagLogXml, "%s: log mode set to %s", kElementLabel,
                attrs.second.value);
    if (equals_keyword(attrs.second.value, "MOD")) {
        MORVANE_LOG(kLogDebug, kTagLogXml, "%s: logging module level,do not parse module",
                    kElementLabel);
        for (uint32_t i = 0; i < ctx->mask_count; ++i) store_flag(ctx->mask, i, 1);
        return ReadStep::module_wide;
    }
    MORVANE_LOG(kLogDebug, kTagLogXml, "%s: logging file level, parse module further",
                kElementLabel);
    ctx->file_level = true;
    ctx->log_mask_cursor = 0;
    return ReadStep::module_per_file;
}

// Decided once per call: the answer is the same at every file element.
bool module_has_file_table(const char *module_name) {
    return equals_keyword(module_name, "hal") || strncmp(module_name, "ryn", 3) == 0;
}

// Takes expat's attribute list itself rather than PositionalAttributes: this
// runs at every file element, and the second attribute is read only once the
// first has been accepted, from the list, with the same positional meaning
// (a name at [0] and [2], its value after it, a null name ending the list).
[[gnu::always_inline]] inline FileOutcome start_file(log_parse_ctx *ctx, const XML_Char *element,
                                                     const XML_Char **attributes) {
    if (!equals_keyword(element, "file")) {
        MORVANE_LOG(kLogError, kTagLogXml, "%s: 'file' not found under module tag", kElementLabel);
        return {ReadStep::not_file, -1, 0};
    }
    // A missing first attribute is not `name`: the element is passed over.
    if (attributes[0] == nullptr || !equals_keyword(attributes[0], "name")) {
        return {ReadStep::file_no_name, -1, 0};
    }
    const XML_Char *file_name = attributes[1];
    if (!ctx->has_file_table) {
        MORVANE_LOG(kLogError, kTagLogXml, "Module name does not match");
        return {ReadStep::file_no_table, -1, 0};
    }
    const int32_t index = file_table_row(file_name);
    if (index < 0 || index >= HAL_MOD_FILE_COUNT) {
        MORVANE_LOG(kLogError, kTagLogXml, "error in value of file returned");
        return {ReadStep::file_unknown, -1, 0};
    }
    // A missing second attribute is not `log_enable`: no flag is stored.
    if (attributes[2] == nullptr || !equals_keyword(attributes[2], "log_enable")) {
        return {ReadStep::file_no_enable, -1, 0};
    }
    const XML_Char *log_enable = attributes[3];

    MORVANE_LOG(kLogDebug, kTagLogXml, "%s: file %s, log enable %s", kElementLabel, file_name,
                log_enable);
    if (ctx->log_mask_cursor >= ctx->mask_count) {
        MORVANE_LOG(kLogError, kTagLogXml, "%s: ERROR: SHOULD NOT BE HERE", kElementLabel);
        return {ReadStep::file_over_count, -1, 0};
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
    return {ReadStep::file_applied, index, flag};
}

// The dispatch of the state table: the same for both handlers.
[[gnu::always_inline]] inline FileOutcome dispatch_start(log_parse_ctx *ctx,
                                                         const XML_Char *element,
                                                         const XML_Char **attributes) {
    if (ctx->file_level) return start_file(ctx, element, attributes);
    if (equals_keyword(element, "module")) {
        return {start_module(ctx, PositionalAttributes(attributes)), -1, 0};
    }
    return {ReadStep::none, -1, 0};
}

void XMLCALL start_tag(void *user_data, const XML_Char *element, const XML_Char **attributes) {
    dispatch_start(static_cast<log_parse_ctx *>(user_data), element, attributes);
}

void XMLCALL end_tag(void *user_data, const XML_Char *element) {
    auto *ctx = static_cast<log_parse_ctx *>(user_data);
    if (equals_keyword(element, "module")) ctx->file_level = false;
}

// Whether the current event is an entity reference of the document rather
// than a tag: expat gives the elements of an internal entity's replacement
// text the reference's position. Its first character is '&', in any of the
// encodings expat reads (one byte, or two in UTF-16 of either order). The end
// of an empty-element tag is an event of no bytes, never a reference.
bool event_is_reference(XML_Parser parser) {
    if (XML_GetCurrentByteCount(parser) <= 0) return false;
    int offset = 0;
    int size = 0;
    const char *context = XML_GetInputContext(parser, &offset, &size);
    if (context == nullptr || offset >= size) return false;
    return context[offset] == '&' ||
           (context[offset] == '\0' && offset + 1 < size && context[offset + 1] == '&');
}

TracedElement traced_event(XML_Parser parser, bool is_end, const XML_Char *element) {
    TracedElement traced{};
    traced.is_end = is_end;
    traced.name = element;
    traced.byte_index = static_cast<int64_t>(XML_GetCurrentByteIndex(parser));
    traced.byte_count = XML_GetCurrentByteCount(parser);
    traced.line = static_cast<uint64_t>(XML_GetCurrentLineNumber(parser));
    traced.column = static_cast<uint64_t>(XML_GetCurrentColumnNumber(parser)) + 1;
    traced.from_entity = event_is_reference(parser);
    traced.row = -1;
    return traced;
}

// The traced handlers: the plain handlers' steps, then the account of them.
void XMLCALL traced_start_tag(void *user_data, const XML_Char *element,
                              const XML_Char **attributes) {
    auto *ctx = static_cast<log_parse_ctx *>(user_data);
    const FileOutcome outcome = dispatch_start(ctx, element, attributes);
    TracedElement traced = traced_event(ctx->parser, false, element);
    traced.attributes = attributes;
    traced.specified_count = XML_GetSpecifiedAttributeCount(ctx->parser);
    traced.step = outcome.step;
    traced.row = outcome.row;
    traced.flag = outcome.flag;
    ctx->trace->on_element(ctx->trace->user, traced);
}

void XMLCALL traced_end_tag(void *user_data, const XML_Char *element) {
    auto *ctx = static_cast<log_parse_ctx *>(user_data);
    end_tag(user_data, element);
    ctx->trace->on_element(ctx->trace->user, traced_event(ctx->parser, true, element));
}

}  // namespace

int32_t read_log_xml(const char *path, const char *module_name, int32_t *mask, uint32_t count,
                     ReadTrace *trace) {
    if (module_name == nullptr || mask == nullptr) {
        MORVANE_LOG(kLogDebug, kTagLogXml, "%s: Invalid module name %p or log value %p",
                    kParseLabel, static_cast<const void *>(module_name),
                    static_cast<void *>(mask));
        return -ENODEV;
    }
    XmlInput input;
    if (const int32_t status = open_xml_input(kTagLogXml, kParseLabel, path, input);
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
    XML_Parser parser = input.parser.get();
    XML_SetUserData(parser, ctx.get());
    if (trace == nullptr) {
        XML_SetElementHandler(parser, start_tag, end_tag);
    } else {
        ctx->trace = trace;
        ctx->parser = parser;
        XML_SetElementHandler(parser, traced_start_tag, traced_end_tag);
    }
    // A read error ends the input as the end of the file does.
    const int32_t status =
        feed_xml_input(kTagLogXml, kParseLabel, input, PieceLog::none, ReadError::ends_input);
    if (trace != nullptr && status == -EINVAL) {
        trace->fault = {static_cast<int>(XML_GetErrorCode(parser)),
                        static_cast<int64_t>(XML_GetCurrentByteIndex(parser)),
                        static_cast<uint64_t>(XML_GetCurrentLineNumber(parser)),
                        static_cast<uint64_t>(XML_GetCurrentColumnNumber(parser)) + 1};
    }
    return status;
}

}  // namespace morvane

int32_t parse_log_xml(const char *module_name, int32_t *mask, uint32_t count) {
    return morvane::read_log_xml(morvane::config_path(), module_name, mask, count, nullptr);
}
