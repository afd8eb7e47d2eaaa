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
    printf("ready %d\n", (int)getpid());
    fflush(stdout);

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
