// SPDX-License-Identifier: Apache-2.0
// Copies bytes out of another process's memory into the tool's own.
//
//   uint32_t word;
//   if (const int error = read_process_memory(pid, address, &word, sizeof(word))) ...
//
//   RemoteRead reads[] = {{flags_at, flags, sizeof(flags)}, {data_at, &data, 8}};
//   const MemoryRead read = read_process_memory(pid, reads, 2);   // one system call
//   if (read.error != 0 && read.failed == 1) ...                  // the flags were read
//
// process_vm_readv needs the rights a debugger has over the process (root,
// or the same user with ptrace allowed); nothing here asks for more.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

namespace morvanectl {

// Reads `size` bytes at the process's address: 0, or an errno value
// (EPERM/EACCES: no rights; EOVERFLOW: the address is beyond what this
// tool's own word can name, a 64-bit process seen by a 32-bit tool; EFAULT:
// not all of it is mapped). One system call; no allocation.
int read_process_memory(pid_t pid, uint64_t address, void *out, size_t size);

// One piece of a vectored read: `size` bytes at the process's `address`.
struct RemoteRead {
    uint64_t address;
    void *out;
    size_t size;
};

struct MemoryRead {
    int error = 0;     // 0, or as read_process_memory's
    size_t failed = 0;  // with an error: the first piece not read whole
};

// Reads every piece in one process_vm_readv (at most 16 pieces). The kernel
// copies them in order and stops at the first that is not mapped: the
// pieces before `failed` are whole. No allocation.
MemoryRead read_process_memory(pid_t pid, const RemoteRead *reads, size_t count);

}  // namespace morvanectl
