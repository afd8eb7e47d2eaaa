// SPDX-License-Identifier: Apache-2.0
#include "support/private_pids.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace morvane::test {
namespace {

// This process's own namespaces, to go back to at its exit: tools that run
// then (LeakSanitizer's check, which starts a tracer of this process and
// reads /proc/self) need this process's own /proc and PID namespace.
int own_pid_namespace = -1;
int own_mount_namespace = -1;

void return_to_own_namespaces() {
    if (own_mount_namespace >= 0) setns(own_mount_namespace, CLONE_NEWNS);
    if (own_pid_namespace >= 0) setns(own_pid_namespace, CLONE_NEWPID);
}

// Makes the namespaces in this process and starts their first process,
// which mounts the namespace's /proc and then lives until `hold` ends (the
// caller's end closes when the caller ends). "" or what failed.
std::string make_namespaces(int *hold_write_end) {
    if (unshare(CLONE_NEWNS | CLONE_NEWPID) != 0) {
        return std::string("cannot make a PID namespace: ") + strerror(errno);
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return std::string("cannot make the mounts private: ") + strerror(errno);
    }
    int ready[2];
    int hold[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(hold, O_CLOEXEC) != 0) {
        return std::string("pipe: ") + strerror(errno);
    }
    const pid_t first = fork();
    if (first < 0) return std::string("fork: ") + strerror(errno);
    if (first == 0) {
        // The namespace's pid 1: its /proc, then it reaps orphans (SIGCHLD
        // ignored) until the caller's end of `hold` closes.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        close(ready[0]);
        close(hold[1]);
        signal(SIGCHLD, SIG_IGN);
        const int error =
            mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0 ? 0
                                                                                          : errno;
        if (write(ready[1], &error, sizeof(error)) != sizeof(error)) _exit(1);
        close(ready[1]);
        char byte;
        while (read(hold[0], &byte, 1) != 0 && errno == EINTR) {
        }
        _exit(0);
    }
    close(ready[1]);
    close(hold[0]);
    int error = 0;
    const ssize_t got = read(ready[0], &error, sizeof(error));
    close(ready[0]);
    if (got != sizeof(error)) return "the namespace's first process ended";
    if (error != 0) return std::string("cannot mount the namespace's /proc: ") + strerror(error);
    *hold_write_end = hold[1];
    return "";
}

}  // namespace

std::string enter_private_pid_namespace() {
    static bool entered = false;
    if (entered) return "";
    if (geteuid() != 0) return "a PID namespace of the test's own needs root";
    // First in a child, which ends with its namespaces: a failure half-way
    // (a namespace made, no /proc for it) would leave this process unable
    // to start what the test needs.
    int result[2];
    if (pipe2(result, O_CLOEXEC) != 0) return std::string("pipe: ") + strerror(errno);
    const pid_t probe = fork();
    if (probe == 0) {
        close(result[0]);
        int hold = -1;
        const std::string why = make_namespaces(&hold);
        const ssize_t written = write(result[1], why.data(), why.size());
        _exit(written == static_cast<ssize_t>(why.size()) ? 0 : 1);
    }
    close(result[1]);
    std::string why;
    char piece[256];
    for (ssize_t got; (got = read(result[0], piece, sizeof(piece))) != 0;) {
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) break;
        why.append(piece, static_cast<size_t>(got));
    }
    close(result[0]);
    int status = 0;
    if (probe < 0 || waitpid(probe, &status, 0) != probe || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        return why.empty() ? "the namespace probe failed" : why;
    }
    if (!why.empty()) return why;
    own_pid_namespace = open("/proc/self/ns/pid", O_RDONLY | O_CLOEXEC);
    own_mount_namespace = open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
    int hold = -1;
    why = make_namespaces(&hold);
    if (!why.empty()) return why;  // after a probe that passed: not expected
    atexit(return_to_own_namespaces);
    entered = true;
    return "";
}

}  // namespace morvane::test
