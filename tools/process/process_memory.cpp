// SPDX-License-Identifier: Apache-2.0
#include "tools/process/process_memory.h"

#include <errno.h>
#include <sys/uio.h>

namespace morvanectl {

int read_process_memory(pid_t pid, uint64_t address, void *out, size_t size) {
    const RemoteRead piece{address, out, size};
    return read_process_memory(pid, &piece, 1).error;
}

MemoryRead read_process_memory(pid_t pid, const RemoteRead *reads, size_t count) {
    constexpr size_t kMostPieces = 16;
    MemoryRead result;
    if (count > kMostPieces) return {EINVAL, 0};
    iovec local[kMostPieces];
    iovec remote[kMostPieces];
    size_t total = 0;
    for (size_t i = 0; i < count; ++i) {
        const RemoteRead &piece = reads[i];
        if (piece.address > UINTPTR_MAX || piece.size > UINTPTR_MAX - piece.address) {
            return {EOVERFLOW, i};
        }
        local[i] = {piece.out, piece.size};
        remote[i] = {reinterpret_cast<void *>(static_cast<uintptr_t>(piece.address)), piece.size};
        total += piece.size;
    }
    const ssize_t got = process_vm_readv(pid, local, count, remote, count, 0);
    if (got < 0) return {errno, 0};
    if (static_cast<size_t>(got) == total) return result;
    // A partial copy: the pieces before the one it stopped in are whole.
    size_t whole = 0;
    for (size_t done = 0; whole < count && done + reads[whole].size <= static_cast<size_t>(got);
         ++whole) {
        done += reads[whole].size;
    }
    return {EFAULT, whole};
}

}  // namespace morvanectl
