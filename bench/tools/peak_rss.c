// SPDX-License-Identifier: Apache-2.0
// peak_rss COMMAND [ARGUMENTS...]: runs the command with its output on
// /dev/null and prints its peak resident set in KiB and its exit status,
// "KIB STATUS".
//
// A process's ru_maxrss includes the resident set of the process it was
// forked from, taken when it calls exec, so a benchmark that has grown its
// own heap cannot measure a command it starts itself. This small program
// is that parent instead: the figure is the command's own.
#include <fcntl.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: peak_rss COMMAND [ARGUMENTS...]\n");
        return 2;
    }
    const pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid == 0) {
        const int null_fd = open("/dev/null", O_WRONLY);
        if (null_fd < 0 || dup2(null_fd, STDOUT_FILENO) < 0 || dup2(null_fd, STDERR_FILENO) < 0) {
            _exit(127);
        }
        execv(argv[1], argv + 1);
        _exit(127);
    }
    int status = 0;
    struct rusage usage;
    if (wait4(pid, &status, 0, &usage) != pid) return 1;
    printf("%ld %d\n", usage.ru_maxrss, WIFEXITED(status) ? WEXITSTATUS(status) : 128);
    return 0;
}
