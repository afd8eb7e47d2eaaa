// SPDX-License-Identifier: Apache-2.0
// Copies bytes out of another process's memory into the tool's own.
//
//   uint32_t word;
//   if (const int error = read_process_memory(pid, address, &word, sizeof(word))) ...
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

}  // namespace morvanectl
