// SPDX-License-Identifier: Apache-2.0
#include "tools/process/process_memory.h"

#include <errno.h>
#include <sys/uio.h>

namespace morvanectl {

int read_process_memory(pid_t pid, uint64_t address, void *out, size_t size) {
    if (address > UINTPTR_MAX || size > UINTPTR_MAX - address) return EOVERFLOW;
    iovec local{out, size};
    iovec remote{reinterpret_cast<void *>(static_cast<uintptr_t>(address)), size};
    const ssize_t got = process_vm_readv(pid, &local, 1, &remote, 1, 0);
    if (got < 0) return errno;
    return static_cast<size_t>(got) == size ? 0 : EFAULT;
}

}  // namespace morvanectl
