// SPDX-License-Identifier: Apache-2.0
/*
 * morvane: dynamic per-file logging and the key-vector dictionary for the
 * Android audio services ("hal" and "ryn").
 *
 * Usage, from a client module:
 *
 *   register_for_dynamic_logging(name);      // "hal" or "ryn", before the start
 *   morvane_init();                           // loads the flags, the dictionary,
 *                                             // starts the file monitor
 *   if (MORVANE_FILE_LOGS()) ...              // before logging from a file
 *   gkv2str(key, value);                      // prints the pair by name
 *   morvane_deinit();                         // stops the monitor
 *
 * Every outcome is reported through the Android system log; the lifecycle
 * calls and the lookups return nothing. docs/integration.md in the source
 * tree gives the whole contract.
 */
#ifndef MORVANE_H
#define MORVANE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define MORVANE_EXPORT __attribute__((visibility("default")))
#else
#define MORVANE_EXPORT
#endif

/* ---- Lifecycle ---------------------------------------------------------- */

/* Adds a client module name ("hal" or "ryn") to the registry of at most five
 * names; a name is kept to its first 63 characters, a null name is refused.
 * Static storage only, no allocation; takes only the registry's own short
 * lock, which no file read holds, so it never waits for a read and any
 * thread may call it; meant before morvane_init (a later name is read at the
 * next reload). Logs the outcome. The text is only read. */
MORVANE_EXPORT void register_for_dynamic_logging(char *name);

/* Zeroes hal_log_mask, reads the configuration for every registered module,
 * reads the dictionary and starts the monitor thread; while a monitor runs, a
 * further call reloads but starts no second one, and after morvane_deinit a
 * further call rereads both files but starts no live reload. Blocks on file
 * reads on the caller's thread; holds the lifecycle lock through them, so a
 * start or stop call on another thread waits for the whole start (a
 * registration does not), and waits for a reload the monitor is running. The
 * readers allocate while they run, and the dictionary is kept. Logs. Any
 * thread; meant once, after registering.
 * Memory across restarts: every call whose dictionary read succeeds keeps a
 * new record for the life of the process (see parse_kv_xml), so a client
 * that stops and starts the library again pays, per start, about 37 KiB for
 * the record (64-bit; 35 KiB on 32-bit) plus the dictionary's sets, which
 * grow with its pairs: the shipped example dictionary (3 KiB file) costs
 * 43 KiB of heap per start, a full one (128 keys of 32 values, 128 tags of 8
 * pairs) 731 KiB. Without a readable dictionary a restart keeps nothing. */
MORVANE_EXPORT void morvane_init(void);

/* Stops the monitor thread: wakes it and joins it, so no reload runs once it
 * returns (unless the wake-up cannot be written, which it logs as a warning
 * and then returns without waiting). Blocks until the monitor has finished a
 * reload in progress, holding the lifecycle lock meanwhile (a registration
 * does not wait for it), and otherwise for the thread's wake-up and exit,
 * which includes the monitor's close of its inotify instance: the kernel
 * makes that close wait for the watch's release, typically well under a
 * millisecond but up to some 25 ms (docs/performance.md). No allocation.
 * Logs. Any thread; meant once, at shutdown; harmless when nothing was
 * started. A process may also end with exit() while the monitor runs:
 * nothing the monitor uses is destroyed at exit. */
MORVANE_EXPORT void morvane_deinit(void);

/* fork() without exec: the child has none of its parent's threads, so its
 * library is not started. A fork waits for a start, a stop or a reload in
 * progress to finish; the child then has the parent's flags, registry and
 * dictionary as they were, free locks, and no monitor. In the child,
 * morvane_deinit finds nothing to stop and touches nothing of the parent's
 * (also from an atexit handler), and morvane_init is a fresh start with a
 * monitor of the child's own. Nothing a child does affects the parent. Do
 * not fork from a signal handler that may have interrupted a library call.
 * docs/integration.md, "A client that forks". */

/* ---- Per-file log mask ---------------------------------------------------- */

#define HAL_MOD_FILE_COUNT 51

/* One row of halModFiles: a source file's bare name and its flag's index. */
typedef struct hal_mod_file {
    const char *file_name;
    int32_t value;
} hal_mod_file;

/* The 51 known source files: rows 0 to 33 are the "hal" module's, 34 to 50
 * the "ryn" module's. Row i has value i, so a row's position is its flag's
 * index. Constant; readable from any thread at any time. */
MORVANE_EXPORT extern const hal_mod_file halModFiles[HAL_MOD_FILE_COUNT];

/* One flag per row of halModFiles: 1 = the file logs, 0 = it does not; all 0
 * until morvane_init has read the configuration. Written only by the
 * library's reloads, as whole 32-bit words, while clients read them: read
 * each flag as one relaxed 32-bit load (__atomic_load_n(&hal_log_mask[i],
 * __ATOMIC_RELAXED)), from any thread, without a lock; never write it. */
MORVANE_EXPORT extern int32_t hal_log_mask[HAL_MOD_FILE_COUNT];

/* Returns the value of the first of the count rows whose file name begins
 * with name (compared over at most 64 characters), or -22 (-EINVAL) when
 * count is 0 or no row matches. No allocation, no lock, no log; any thread. */
MORVANE_EXPORT int32_t stringToValue(const hal_mod_file *table, size_t count,
                                     const char *name);

/* Reads the dynamic log configuration file for module_name and stores the
 * module's switches (1 or 0) into mask; mask needs room for
 * max(51, count) flags. Clears no flag the file does not set. Returns 0, or
 * -19 (-ENODEV: null argument, file not opened, no parser), -12 (-ENOMEM) or
 * -22 (-EINVAL: not well-formed). Allocates a parser and a context for the
 * call, blocks on the file, logs. Memory: elements and text are streamed in
 * 1024-byte pieces and cost the same for any length of file, but expat keeps
 * a comment, an attribute value or a processing instruction whole until it
 * ends, so the call's peak heap grows with the longest such token: about 3
 * times its length for a comment or an instruction, 4 times for an
 * attribute value (a 64 MiB comment: 192 MiB of heap at the peak). Any
 * thread; a call that overlaps the library's reload leaves each flag with
 * the value stored last. */
MORVANE_EXPORT int32_t parse_log_xml(const char *module_name, int32_t *mask,
                                     uint32_t count);

/* ---- Client helper: the calling source file's flag ---------------------- */

/* MORVANE_FILE_LOGS() is nonzero while the flag of the source file that
 * contains the call is on:
 *
 *   if (MORVANE_FILE_LOGS()) ALOGD("%s: stream %d", __func__, id);
 *
 * The file is the base name of __FILE__ ("hal/audio_hw.c" -> "audio_hw.c"),
 * looked up once per call site in halModFiles by the rule of stringToValue;
 * afterwards a test costs two relaxed loads (the site's cached flag address,
 * then the flag) and no call. A file that the table does not list,
 * "audio_hw.cpp" for instance, is never on. Header-only: compiles as C and as
 * C++ with GCC or Clang, adds no exported symbol, allocates nothing, takes no
 * lock, logs nothing; any thread, at any time, also before morvane_init (all
 * flags are 0 until the start call has read the configuration). */
#define MORVANE_FILE_LOGS()                                                    \
    __extension__({                                                            \
        static const int32_t *morvane_site_flag_;                              \
        const int32_t *morvane_flag_ =                                         \
            __atomic_load_n(&morvane_site_flag_, __ATOMIC_RELAXED);            \
        if (__builtin_expect(morvane_flag_ == 0, 0)) {                         \
            morvane_flag_ = morvane_resolve_file_flag_(__FILE__);              \
            __atomic_store_n(&morvane_site_flag_, morvane_flag_,               \
                             __ATOMIC_RELAXED);                                \
        }                                                                      \
        __atomic_load_n(morvane_flag_, __ATOMIC_RELAXED) != 0;                 \
    })

/* The slow path of MORVANE_FILE_LOGS: the address of the flag of the file
 * whose path is given, or of a constant 0 when the table does not list it.
 * Threads that race to fill one site store the same address, and the flag
 * array is static, so the site's relaxed store needs no stronger order. It
 * runs once per call site, so it is kept out of line and cold: every site
 * stays a few loads and a call, and the search sits away from the hot code
 * (one copy per translation unit; `unused` keeps the units that include the
 * header without testing a flag free of warnings). */
__attribute__((cold, noinline, unused)) static const int32_t *morvane_resolve_file_flag_(
    const char *path) {
    static const int32_t never_on = 0;
    const char *base = path;
    const char *cursor;
    int32_t index;
    for (cursor = path; *cursor != '\0'; ++cursor) {
        if (*cursor == '/') base = cursor + 1;
    }
    index = stringToValue(halModFiles, HAL_MOD_FILE_COUNT, base);
    return index >= 0 && index < HAL_MOD_FILE_COUNT ? &hal_log_mask[index] : &never_on;
}

/* ---- Key-vector dictionary ---------------------------------------------- */

#define KV_NAME_LEN 128
#define KV_MAX_ENTRIES 128

struct str_parms;

/* One named entry of the dictionary: a graph key or a module tag. */
typedef struct kv_entry {
    char name[KV_NAME_LEN];  /* NUL-terminated, at most 127 characters */
    uint32_t id;             /* the number the name stands for */
    struct str_parms *parms; /* the entry's own key/value set */
} kv_entry;

/* The whole dictionary. Readers use a record only when loaded is 1 (load it
 * with acquire order); such a record never changes and is never released. */
typedef struct kv_data {
    uint32_t loaded;
    int32_t key_idx;                     /* completed entries of key_list */
    kv_entry key_list[KV_MAX_ENTRIES];   /* graph keys, values in each set */
    struct str_parms *graph_key_parms;   /* the GRAPH_KEY section's pairs */
    struct str_parms *cal_key_parms;     /* the CAL_KEY section's pairs */
    int32_t tag_idx;                     /* completed entries of mod_tags */
    kv_entry mod_tags[KV_MAX_ENTRIES];   /* module tags, pairs in each set */
} kv_data;

/* The current dictionary record, or null. Written by parse_kv_xml (with
 * release order); load it with acquire order. While a parse runs it points to
 * the record being filled (loaded 0); after a failed parse it is null. A
 * client may point it at a complete record of its own (loaded 1, counts
 * within KV_MAX_ENTRIES, a set for every counted entry): the lookups then
 * answer from that record's entries.
 * The name is global: a client must not define an object or function named
 * data of its own with external linkage and default visibility (in the
 * program, or a library loaded before this one). The loader would bind the
 * library's references to it, and the library would write its record
 * pointer into the client's object. A static or hidden one, or one inside a
 * C++ namespace, does not collide. */
MORVANE_EXPORT extern kv_data *data;

/* Reads the dictionary file into a new record published through data.
 * Returns 0, or -19 (file not opened, no parser), -12 (no memory) or -22
 * (not well-formed); a read error gives -5 (-EIO). Allocates the record and
 * its sets (a complete record is kept for the life of the process), blocks
 * on the file, logs. Memory during the call: as for parse_log_xml, the
 * parser's buffer grows with the file's longest comment, attribute value or
 * processing instruction (3 to 4 times its length at the peak) and with
 * nothing else the file's length brings. Any thread: a second call waits for
 * the first; while a call runs, the lookups print nothing.
 * Every successful call keeps its record and sets for good, because a lookup
 * or a client may still hold a pointer into an earlier record, and a record
 * that has reached loaded 1 must stay valid: each call therefore adds about
 * 37 KiB (the record, 64-bit; 35 KiB on 32-bit) plus the sets of the file's
 * pairs, 43 KiB in all for the shipped example, 731 KiB for a full
 * dictionary. A failed call keeps one spare record for the next call and
 * nothing more. */
MORVANE_EXPORT int32_t parse_kv_xml(void);

/* Logs the names of a graph key and one of its values (debug priority);
 * nothing when the dictionary does not name them. No allocation, no lock;
 * any thread, at any time. */
MORVANE_EXPORT void gkv2str(uint32_t key, uint32_t value);

/* Calibration counterpart of gkv2str; does nothing: no allocation, no
 * lock, no log; any thread. */
MORVANE_EXPORT void ckv2str(uint32_t key, uint32_t value);

/* Logs the name of a module tag (debug priority); nothing when the
 * dictionary does not name it. No allocation, no lock; any thread, at any
 * time. */
MORVANE_EXPORT void mod2str(uint32_t tag);

/* Logs the whole dictionary (debug priority): its counts, its keys with their
 * values, the GRAPH_KEY and CAL_KEY pairs, and the module tags with their
 * pairs; nothing before a dictionary is complete. No allocation of its own,
 * no lock; any thread, at any time. */
MORVANE_EXPORT void kv_dump(void);

#ifdef __cplusplus
}
#endif

#endif /* MORVANE_H */
