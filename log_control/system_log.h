// SPDX-License-Identifier: Apache-2.0
// The library's one way into the Android system log.
//
// Every message the library writes is one __android_log_print call with a
// priority, a tag and a literal printf format: no level filter of its own, no
// other sink, and the result is never used. Keeping the format a literal at
// every call site lets the compiler check each format against its arguments
// and guarantees that no file-provided text is ever used as a format.
#pragma once

#include <android/log.h>

namespace morvane {

// The only priorities the library writes.
inline constexpr int kLogDebug = ANDROID_LOG_DEBUG;  // 3
inline constexpr int kLogWarn = ANDROID_LOG_WARN;    // 5
inline constexpr int kLogError = ANDROID_LOG_ERROR;  // 6

static_assert(kLogDebug == 3 && kLogWarn == 5 && kLogError == 6);

// The only tags the library writes.
inline constexpr const char kTagLifecycle[] = "morvane";
inline constexpr const char kTagLogXml[] = "log_xml_parser";
inline constexpr const char kTagKvXml[] = "kv_xml_parser";

}  // namespace morvane

#define MORVANE_LOG(priority, tag, ...) \
    static_cast<void>(__android_log_print((priority), (tag), __VA_ARGS__))
