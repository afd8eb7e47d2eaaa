// SPDX-License-Identifier: Apache-2.0
/* The sites as C, built as C99 with -Wpedantic: morvane.h comes first, so it
 * must compile on its own. */
#include "morvane.h"

#include "client_helper/sites.h"

#define CLIENT_SITE(name)                       \
    int c_site_##name(const char **file) {      \
        *file = __FILE__;                       \
        return MORVANE_FILE_LOGS();             \
    }

#include "client_helper/sites.inc"
