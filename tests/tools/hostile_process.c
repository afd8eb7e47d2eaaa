// SPDX-License-Identifier: Apache-2.0
/* A process that does to its own files what a user who wants to stall,
 * crash or mislead root's morvanectl could do, for the tests that run it as
 * an unprivileged user. It runs its steps in order, prints "ready PID" and
 * then waits for the end of its input (or, with shrink, rewrites a file
 * until then):
 *
 *   load PATH            dlopen the library at PATH
 *   record BYTES         publish a zeroed block of BYTES through the loaded
 *                        library's data (the test gives sizeof(kv_data))
 *   word OFFSET VALUE    store the 32-bit VALUE at OFFSET in that block
 *   flag ROW VALUE       store VALUE in the loaded library's hal_log_mask[ROW]
 *   data ADDRESS         store ADDRESS (decimal) in the loaded library's data
 *   odd                  make the loaded library's account look written without
 *                        end: its generation count odd
 *   layout1              rewrite the loaded library's note and account in
 *                        layout 1, as a library built before layout 2 keeps
 *                        them (after its first write: call "register" first)
 *   register NAME        register NAME with the loaded library
 *   mappings DIR COUNT   map one page of a file COUNT times, each mapping apart,
 *                        the file at a path of about 3,500 bytes under DIR
 *   copies COUNT         after the steps, fork until COUNT processes are alike;
 *                        "ready" then lists every pid
 *   map PATH             map PATH at offset 0, read-only, and keep it open
 *   lease                take a write lease on the file of the last map
 *   unlink PATH          remove the name
 *   fifo PATH            make a FIFO there
 *   symlink TARGET PATH  make a symbolic link there
 *   shrink PATH          after "ready": cut PATH to a third, then restore
 *                        its bytes, over and over until the input ends
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <stdint.h>
#include <unistd.h>

static int fail(const char *step, const char *path) {
    fprintf(stderr, "hostile_process: %s %s: %s\n", step, path, strerror(errno));
    return 1;
}

/* The account of the library mapped at `base`, found as the tool finds it:
 * the note named "morvane" of type 0x4d56 in a PT_NOTE segment, whose first
 * word is the record's offset from the descriptor. */
struct account_search {
    uintptr_t base;
    unsigned char *record;
    unsigned char *note;  /* the descriptor: record offset, layout */
};

static int find_account(struct dl_phdr_info *info, size_t size, void *data) {
    (void)size;
    struct account_search *search = data;
    if (info->dlpi_addr != search->base) return 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr) *segment = &info->dlpi_phdr[i];
        if (segment->p_type != PT_NOTE) continue;
        unsigned char *notes = (unsigned char *)(info->dlpi_addr + segment->p_vaddr);
        size_t offset = 0;
        while (offset + 12 <= segment->p_memsz) {
            uint32_t sizes[3];
            memcpy(sizes, notes + offset, sizeof(sizes));
            unsigned char *name = notes + offset + 12;
            unsigned char *desc = name + ((sizes[0] + 3) & ~3u);
            if (sizes[0] == 8 && sizes[2] == 0x4d56 && memcmp(name, "morvane", 8) == 0) {
                int32_t record_offset;
                memcpy(&record_offset, desc, sizeof(record_offset));
                search->record = desc + record_offset;
                search->note = desc;
                return 1;
            }
            offset = (size_t)(desc - notes) + ((sizes[1] + 3) & ~3u);
        }
    }
    return 0;
}

/* Maps one page of a file COUNT times at a path of about 3,500 bytes:
 * 14 folders of 240 characters. Mappings of the same page never merge. */
static int map_many(const char *dir, long count) {
    if (chdir(dir) != 0) return fail("mappings", dir);
    char name[241];
    memset(name, 'm', 240);
    name[240] = '\0';
    for (int depth = 0; depth < 14; ++depth) {
        if ((mkdir(name, 0755) != 0 && errno != EEXIST) || chdir(name) != 0) {
            return fail("mappings", name);
        }
    }
    const int fd = open("page", O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || ftruncate(fd, 4096) != 0) return fail("mappings", "page");
    for (long i = 0; i < count; ++i) {
        if (mmap(NULL, 4096, PROT_READ, MAP_PRIVATE, fd, 0) == MAP_FAILED) {
            return fail("mappings", "mmap");
        }
    }
    close(fd);
    return 0;
}

static int input_ended(void) {
    struct pollfd input = {0, POLLIN, 0};
    char byte;
    return poll(&input, 1, 0) == 1 && read(0, &byte, 1) <= 0;
}

int main(int argc, char **argv) {
    int mapped_fd = -1;
    void *library = NULL;
    char *record = NULL;
    const char *shrink_path = NULL;
    long copies = 1;
    /* A lease break signals its holder; it keeps the lease and lives. */
    signal(SIGIO, SIG_IGN);
    for (int i = 1; i < argc; ++i) {
        const char *step = argv[i];
        if (strcmp(step, "load") == 0 && i + 1 < argc) {
            library = dlopen(argv[++i], RTLD_NOW | RTLD_LOCAL);
            if (library == NULL) {
                fprintf(stderr, "hostile_process: load: %s\n", dlerror());
                return 1;
            }
        } else if (strcmp(step, "record") == 0 && i + 1 < argc && library != NULL) {
            void **published = dlsym(library, "data");
            record = calloc(1, (size_t)atol(argv[++i]));
            if (record == NULL || published == NULL) return fail(step, "");
            *published = record;
        } else if (strcmp(step, "word") == 0 && i + 2 < argc && record != NULL) {
            const int32_t value = atoi(argv[i + 2]);
            memcpy(record + atol(argv[i + 1]), &value, sizeof(value));
            i += 2;
        } else if (strcmp(step, "flag") == 0 && i + 2 < argc && library != NULL) {
            int32_t *flags = dlsym(library, "hal_log_mask");
            if (flags == NULL) return fail(step, "");
            flags[atoi(argv[i + 1])] = atoi(argv[i + 2]);
            i += 2;
        } else if (strcmp(step, "data") == 0 && i + 1 < argc && library != NULL) {
            void **published = dlsym(library, "data");
            if (published == NULL) return fail(step, "");
            *published = (void *)(uintptr_t)strtoull(argv[++i], NULL, 10);
        } else if (strcmp(step, "register") == 0 && i + 1 < argc && library != NULL) {
            void (*register_module)(char *) =
                (void (*)(char *))dlsym(library, "register_for_dynamic_logging");
            if (register_module == NULL) return fail(step, "");
            register_module(argv[++i]);
        } else if (strcmp(step, "layout1") == 0 && library != NULL) {
            struct account_search search = {0, NULL, NULL};
            struct link_map *map = NULL;
            if (dlinfo(library, RTLD_DI_LINKMAP, &map) != 0) return fail(step, "");
            search.base = (uintptr_t)map->l_addr;
            if (dl_iterate_phdr(find_account, &search) == 0 || search.record == NULL) {
                fprintf(stderr, "hostile_process: layout1: no account note\n");
                return 1;
            }
            /* The note is read-only: made writable for the one word. */
            const long page = sysconf(_SC_PAGESIZE);
            const uintptr_t first = (uintptr_t)search.note & ~(uintptr_t)(page - 1);
            const size_t length =
                (((uintptr_t)search.note + 8 - first) + (size_t)page - 1) & ~((size_t)page - 1);
            if (mprotect((void *)first, length, PROT_READ | PROT_WRITE) != 0) {
                return fail(step, "mprotect");
            }
            const uint32_t old_layout = 1;
            memcpy(search.note + 4, &old_layout, sizeof(old_layout));
            /* Whatever the segment held, code included, stays usable. */
            mprotect((void *)first, length, PROT_READ | PROT_EXEC);
            /* Layout 1: the words up to offset 88, two reserved words, the
             * modules at 96; 576 bytes. Layout 2's modules are at 144. */
            const uint32_t old_size = 576;
            memcpy(search.record + 4, &old_layout, sizeof(old_layout));
            memcpy(search.record + 8, &old_size, sizeof(old_size));
            memset(search.record + 88, 0, 8);
            memmove(search.record + 96, search.record + 144, 5 * 96);
        } else if (strcmp(step, "odd") == 0 && library != NULL) {
            struct account_search search = {0, NULL, NULL};
            /* dl_iterate_phdr tells the objects apart by their load bias. */
            struct link_map *map = NULL;
            if (dlinfo(library, RTLD_DI_LINKMAP, &map) != 0) return fail(step, "");
            search.base = (uintptr_t)map->l_addr;
            if (dl_iterate_phdr(find_account, &search) == 0 || search.record == NULL) {
                fprintf(stderr, "hostile_process: odd: no account note\n");
                return 1;
            }
            uint32_t generation;
            memcpy(&generation, search.record + 12, sizeof(generation));
            generation |= 1u;
            memcpy(search.record + 12, &generation, sizeof(generation));
        } else if (strcmp(step, "mappings") == 0 && i + 2 < argc) {
            if (map_many(argv[i + 1], atol(argv[i + 2])) != 0) return 1;
            i += 2;
        } else if (strcmp(step, "copies") == 0 && i + 1 < argc) {
            copies = atol(argv[++i]);
        } else if (strcmp(step, "map") == 0 && i + 1 < argc) {
            const char *path = argv[++i];
            struct stat status;
            mapped_fd = open(path, O_RDONLY | O_CLOEXEC);
            if (mapped_fd < 0 || fstat(mapped_fd, &status) != 0) return fail(step, path);
            if (mmap(NULL, (size_t)status.st_size, PROT_READ, MAP_PRIVATE, mapped_fd, 0) ==
                MAP_FAILED) {
                return fail(step, path);
            }
        } else if (strcmp(step, "lease") == 0) {
            if (fcntl(mapped_fd, F_SETLEASE, F_WRLCK) != 0) return fail(step, "");
        } else if (strcmp(step, "unlink") == 0 && i + 1 < argc) {
            if (unlink(argv[++i]) != 0) return fail(step, argv[i]);
        } else if (strcmp(step, "fifo") == 0 && i + 1 < argc) {
            if (mkfifo(argv[++i], 0666) != 0) return fail(step, argv[i]);
        } else if (strcmp(step, "symlink") == 0 && i + 2 < argc) {
            if (symlink(argv[i + 1], argv[i + 2]) != 0) return fail(step, argv[i + 2]);
            i += 2;
        } else if (strcmp(step, "shrink") == 0 && i + 1 < argc) {
            shrink_path = argv[++i];
        } else {
            fprintf(stderr, "hostile_process: unknown step %s\n", step);
            return 2;
        }
    }
    /* The copies share the input, and end with it. */
    printf("ready %d", (int)getpid());
    for (long copy = 1; copy < copies; ++copy) {
        fflush(stdout);
        const pid_t child = fork();
        if (child < 0) return fail("copies", "fork");
        if (child == 0) {
            copies = 0;
            break;
        }
        printf(" %d", (int)child);
    }
    if (copies != 0) {
        printf("\n");
        fflush(stdout);
    } else {
        fclose(stdout);
    }

    if (shrink_path == NULL) {
        char byte;
        while (read(0, &byte, 1) > 0) {
        }
        return 0;
    }
    int fd = open(shrink_path, O_RDWR | O_CLOEXEC);
    struct stat status;
    if (fd < 0 || fstat(fd, &status) != 0) return fail("shrink", shrink_path);
    char *bytes = malloc((size_t)status.st_size);
    if (bytes == NULL || pread(fd, bytes, (size_t)status.st_size, 0) != status.st_size) {
        return fail("shrink", shrink_path);
    }
    while (!input_ended()) {
        if (ftruncate(fd, status.st_size / 3) != 0 ||
            pwrite(fd, bytes, (size_t)status.st_size, 0) != status.st_size) {
            return fail("shrink", shrink_path);
        }
    }
    return 0;
}
