// SPDX-License-Identifier: Apache-2.0
/* A client of the shared libmorvane.so that stays running, for the tests of
 * morvanectl status: it registers the modules its arguments name ("hal" and
 * "ryn" when there are none), starts the library (unless the first argument
 * is "--no-start") and prints "ready PID",
 * then answers one request a line on stdin:
 *
 *   flags    "flags " and the 51 flags as it reads them, "0" or "1" each
 *   dict     "dict KEYS TAGS" for a complete dictionary, else "dict none"
 *   deinit   stops the library (morvane_deinit), then prints "stopped"
 *   restart  starts this program anew in the same process (execv): what a
 *            service's restart does to the library, with the pid kept; it
 *            prints "ready PID" again once started
 *   set ROW FLAG
 *            stores FLAG (0 or 1) at ROW of hal_log_mask, as the last reload
 *            of an unfinished file would leave it, then prints "set"
 *
 * and ends at the end of its input. */
#include <inttypes.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <morvane.h>

static void print_flags(void) {
    char text[HAL_MOD_FILE_COUNT + 1];
    for (int row = 0; row < HAL_MOD_FILE_COUNT; ++row) {
        text[row] = __atomic_load_n(&hal_log_mask[row], __ATOMIC_RELAXED) == 1 ? '1' : '0';
    }
    text[HAL_MOD_FILE_COUNT] = '\0';
    printf("flags %s\n", text);
}

static void print_dictionary(void) {
    const kv_data *dictionary = __atomic_load_n(&data, __ATOMIC_ACQUIRE);
    if (dictionary == NULL || __atomic_load_n(&dictionary->loaded, __ATOMIC_ACQUIRE) != 1) {
        printf("dict none\n");
        return;
    }
    printf("dict %" PRId32 " %" PRId32 "\n", dictionary->key_idx, dictionary->tag_idx);
}

int main(int argc, char **argv) {
    static char hal_module[] = "hal";
    static char ryn_module[] = "ryn";
    /* "--no-start" first: register, but never call morvane_init. */
    const int start = !(argc > 1 && strcmp(argv[1], "--no-start") == 0);
    const int first = start ? 1 : 2;
    if (argc <= first) {
        register_for_dynamic_logging(hal_module);
        register_for_dynamic_logging(ryn_module);
    }
    for (int argument = first; argument < argc; ++argument) {
        register_for_dynamic_logging(argv[argument]);
    }
    if (start) morvane_init();
    printf("ready %d\n", (int)getpid());
    fflush(stdout);

    char request[64];
    int row = 0;
    int flag = 0;
    while (fgets(request, sizeof(request), stdin) != NULL) {
        if (strcmp(request, "flags\n") == 0) {
            print_flags();
        } else if (strcmp(request, "dict\n") == 0) {
            print_dictionary();
        } else if (sscanf(request, "set %d %d", &row, &flag) == 2 && row >= 0 &&
                   row < HAL_MOD_FILE_COUNT && (flag == 0 || flag == 1)) {
            __atomic_store_n(&hal_log_mask[row], flag, __ATOMIC_RELAXED);
            printf("set\n");
        } else if (strcmp(request, "restart\n") == 0) {
            execv("/proc/self/exe", argv);
            printf("restart failed\n");
        } else if (strcmp(request, "deinit\n") == 0) {
            morvane_deinit();
            printf("stopped\n");
        } else {
            printf("unknown request\n");
        }
        fflush(stdout);
    }
    return 0;
}
