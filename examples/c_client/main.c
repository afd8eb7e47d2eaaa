// SPDX-License-Identifier: Apache-2.0
/* A client of libmorvane in plain C: it registers the two modules, starts the
 * library, tests source files' flags, prints a graph key by name and stops.
 *
 * What the library reports goes to the Android system log; on a host,
 * liblog prints warnings and errors to stderr. Without the device files
 * (/data/vendor/audio/audio_dynamic_log.xml, /vendor/etc/dravix.xml) the
 * library logs that it could not read them, every flag stays 0 and the
 * dictionary is empty; the program still runs through. */
#include <inttypes.h>
#include <stdio.h>

#include <morvane.h>

#ifdef MORVANE_CLIENT_DEBUG_LINES
#include <android/log.h> /* the client's own liblog: see docs/integration.md */
#endif

#include "audio_hw.h"

/* A graph key and one of its values, named in examples/dravix.xml. */
#define SINK_DEVICE 0xB3000000u
#define LOUDSPEAKER 0xb3000001u

/* register_for_dynamic_logging takes a plain char pointer. */
static char hal_module[] = "hal";
static char ryn_module[] = "ryn";

/* The flag of a source file, looked up by name the way a client does when it
 * keeps the index itself instead of using MORVANE_FILE_LOGS(). */
static void print_flag(const char *file) {
    const int32_t index = stringToValue(halModFiles, HAL_MOD_FILE_COUNT, file);
    if (index < 0) {
        printf("%s: not in halModFiles\n", file);
        return;
    }
    printf("%s (row %" PRId32 ") logs: %s\n", file, index,
           __atomic_load_n(&hal_log_mask[index], __ATOMIC_RELAXED) ? "yes" : "no");
}

/* The dictionary is in use once data points to a record whose loaded is 1. */
static void print_dictionary(void) {
    const kv_data *dictionary = __atomic_load_n(&data, __ATOMIC_ACQUIRE);
    if (dictionary == NULL || __atomic_load_n(&dictionary->loaded, __ATOMIC_ACQUIRE) != 1) {
        printf("dictionary: not loaded\n");
        return;
    }
    printf("dictionary: %" PRId32 " keys, %" PRId32 " tags\n", dictionary->key_idx,
           dictionary->tag_idx);
}

int main(void) {
#ifdef MORVANE_CLIENT_DEBUG_LINES
    /* On a host liblog prints INFO and above; this shows the library's debug
     * lines (the readers' traces, the lookups' results) as well. */
    __android_log_set_minimum_priority(ANDROID_LOG_DEBUG);
#endif
    register_for_dynamic_logging(hal_module);
    register_for_dynamic_logging(ryn_module);
    morvane_init();
    printf("started\n");

    printf("audio_hw.c logs: %s\n", audio_hw_logs() ? "yes" : "no");
    audio_hw_open_stream(1);
    print_flag("platform.c");
    print_flag("ryn_stream.c");
    print_dictionary();

    /* Writes "metadata_print:    key[SINK_DEVICE] value[LOUDSPEAKER]" to the
     * system log (debug priority) when the dictionary names the pair. */
    gkv2str(SINK_DEVICE, LOUDSPEAKER);
    printf("gkv2str(0x%08x, 0x%x) sent to the system log\n", SINK_DEVICE, LOUDSPEAKER);

    morvane_deinit();
    printf("stopped\n");
    return 0;
}
