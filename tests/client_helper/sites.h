// SPDX-License-Identifier: Apache-2.0
// Call sites of MORVANE_FILE_LOGS() compiled as C and as C++.
//
// sites.inc holds the sites, each under a #line that gives it the path a
// client's source file would have; sites_c.c and sites_cxx.cpp include it,
// so the same sites exist once per language. Each site returns what
// MORVANE_FILE_LOGS() says and reports the __FILE__ it was compiled under.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef int (*client_site)(const char **file);

#define CLIENT_SITE_NAMES(X) \
    X(audio_hw)              \
    X(platform_info)         \
    X(ryn_utils)             \
    X(ryn_stream)            \
    X(audio_hw_cpp)          \
    X(unlisted)              \
    X(voice)

#define CLIENT_SITE_DECLARE(name)              \
    int c_site_##name(const char **file);      \
    int cxx_site_##name(const char **file);
CLIENT_SITE_NAMES(CLIENT_SITE_DECLARE)
#undef CLIENT_SITE_DECLARE

#ifdef __cplusplus
}
#endif
