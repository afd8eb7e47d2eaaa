#include "support/floors.h"

#include <android/log.h>
#include <cutils/str_parms.h>
#include <expat.h>
#include <stdio.h>

#include <algorithm>

#include "log_control/handles.h"

namespace morvane::bench {
namespace {

constexpr int kPieceSize = 1024;

void XMLCALL ignore_start(void * /*user_data*/, const XML_Char * /*element*/,
                          const XML_Char ** /*attributes*/) {}
void XMLCALL ignore_end(void * /*user_data*/, const XML_Char * /*element*/) {}

// Streams the file through a parser with these handlers and user data.
bool stream_file(const char *path, XML_StartElementHandler on_start, XML_EndElementHandler on_end,
                 void *user_data) {
    UniqueFile file(fopen(path, "r"));
    if (!file) return false;
    UniqueParser parser(XML_ParserCreate(nullptr));
    if (!parser) return false;
    XML_SetUserData(parser.get(), user_data);
    XML_SetElementHandler(parser.get(), on_start, on_end);
    for (;;) {
        void *buffer = XML_GetBuffer(parser.get(), kPieceSize);
        if (buffer == nullptr) return false;
        const size_t bytes_read = fread(buffer, 1, kPieceSize, file.get());
        const bool is_final = bytes_read == 0;
        if (XML_ParseBuffer(parser.get(), static_cast<int>(bytes_read), is_final) ==
            XML_STATUS_ERROR) {
            return false;
        }
        if (is_final) return true;
    }
}

void XMLCALL count_start(void *user_data, const XML_Char * /*element*/,
                         const XML_Char ** /*attributes*/) {
    ++*static_cast<size_t *>(user_data);
}

struct Replay {
    const std::vector<LoggedLine> *lines;
    size_t element_count;
    size_t elements_seen;
    size_t next_line;
};

void send_lines_up_to(Replay &replay, size_t end) {
    for (; replay.next_line < end; ++replay.next_line) {
        const LoggedLine &line = (*replay.lines)[replay.next_line];
        __android_log_print(line.priority, line.tag.c_str(), "%s", line.text.c_str());
    }
}

void XMLCALL replay_start(void *user_data, const XML_Char * /*element*/,
                          const XML_Char ** /*attributes*/) {
    auto &replay = *static_cast<Replay *>(user_data);
    ++replay.elements_seen;
    const size_t total = replay.lines->size();
    send_lines_up_to(replay, std::min(total, total * replay.elements_seen / replay.element_count));
}

}  // namespace

bool expat_read_with_empty_handlers(const char *path) {
    return stream_file(path, ignore_start, ignore_end, nullptr);
}

size_t count_elements(const char *path) {
    size_t count = 0;
    return stream_file(path, count_start, ignore_end, &count) ? count : 0;
}

bool expat_read_logging_in_handlers(const char *path, const std::vector<LoggedLine> &lines,
                                    size_t element_count) {
    Replay replay{&lines, element_count > 0 ? element_count : 1, 0, 0};
    if (!stream_file(path, replay_start, ignore_end, &replay)) return false;
    send_lines_up_to(replay, lines.size());
    return true;
}

void build_pair_sets(const std::vector<PairSet> &sets) {
    for (const PairSet &pairs : sets) {
        str_parms *set = str_parms_create();
        if (set == nullptr) continue;
        for (const auto &[key, value] : pairs) str_parms_add_str(set, key.c_str(), value.c_str());
    }
}

}  // namespace morvane::bench
