#include "support/floors.h"

#include <cutils/str_parms.h>
#include <expat.h>
#include <stdio.h>

#include "log_control/handles.h"

namespace morvane::bench {
namespace {

constexpr int kPieceSize = 1024;

void XMLCALL ignore_start(void * /*user_data*/, const XML_Char * /*element*/,
                          const XML_Char ** /*attributes*/) {}
void XMLCALL ignore_end(void * /*user_data*/, const XML_Char * /*element*/) {}

}  // namespace

bool expat_read_with_empty_handlers(const char *path) {
    UniqueFile file(fopen(path, "r"));
    if (!file) return false;
    UniqueParser parser(XML_ParserCreate(nullptr));
    if (!parser) return false;
    XML_SetUserData(parser.get(), nullptr);
    XML_SetElementHandler(parser.get(), ignore_start, ignore_end);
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

void build_pair_sets(const std::vector<PairSet> &sets) {
    for (const PairSet &pairs : sets) {
        str_parms *set = str_parms_create();
        if (set == nullptr) continue;
        for (const auto &[key, value] : pairs) str_parms_add_str(set, key.c_str(), value.c_str());
    }
}

}  // namespace morvane::bench
