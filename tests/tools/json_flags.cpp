// SPDX-License-Identifier: Apache-2.0
#include "tools/json_flags.h"

#include <gtest/gtest.h>

#include "morvane.h"

namespace morvane::test {

std::vector<int> flag_rows(const nlohmann::json &list) {
    std::vector<int> rows;
    if (!list.is_array()) {
        ADD_FAILURE() << "not a list of flags: " << list.dump();
        return {};
    }
    for (const nlohmann::json &flag : list) {
        const auto has = [&](const char *key, bool (nlohmann::json::*type)() const noexcept) {
            return flag.contains(key) && (flag[key].*type)();
        };
        const bool shaped = flag.is_object() && flag.size() == 4 &&
                            has("row", &nlohmann::json::is_number_integer) &&
                            has("file", &nlohmann::json::is_string) &&
                            has("module", &nlohmann::json::is_string) &&
                            has("on", &nlohmann::json::is_boolean);
        if (!shaped) {
            ADD_FAILURE() << "not a flag: " << flag.dump();
            return {};
        }
        const int row = flag["row"];
        if (row < 0 || row >= HAL_MOD_FILE_COUNT || (!rows.empty() && row <= rows.back())) {
            ADD_FAILURE() << "row out of order or range: " << list.dump();
            return {};
        }
        EXPECT_EQ(flag["file"], halModFiles[row].file_name);
        EXPECT_EQ(flag["module"], row < 34 ? "hal" : "ryn") << flag.dump();
        rows.push_back(row);
    }
    return rows;
}

std::string flag_string(const nlohmann::json &list) {
    if (flag_rows(list).size() != HAL_MOD_FILE_COUNT) {
        ADD_FAILURE() << "not all 51 flags: " << list.dump();
        return "";
    }
    std::string flags;
    for (const nlohmann::json &flag : list) flags += flag["on"].get<bool>() ? '1' : '0';
    return flags;
}

int check_every_flag_list(const nlohmann::json &value) {
    int lists = 0;
    if (value.is_object()) {
        for (const auto &[key, item] : value.items()) {
            const bool list_key = key == "flags" || key == "file_flags" || key == "changes" ||
                                  key == "differs";
            if (list_key && !item.is_null()) {
                flag_rows(item);
                ++lists;
            } else {
                lists += check_every_flag_list(item);
            }
        }
    } else if (value.is_array()) {
        for (const nlohmann::json &item : value) lists += check_every_flag_list(item);
    }
    return lists;
}

}  // namespace morvane::test
