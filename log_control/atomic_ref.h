// SPDX-License-Identifier: Apache-2.0
// Atomic loads and stores of a plain word that stays a plain word.
//
//   AtomicRef<int32_t>(mask[index]).store(1, std::memory_order_relaxed);
//   kv_data *record = AtomicRef<kv_data *>(data).load(std::memory_order_acquire);
//
// The flag arrays, `data` and the account are C objects of a fixed layout
// that clients and other processes read as plain memory, so they cannot be
// std::atomic members. C++20's atomic_ref would do, but libc++ has it only
// from release 19, and the library builds with libc++ from release 14 on as well
// as with libstdc++; the compilers' __atomic builtins, which both libraries
// use underneath, are the same operations with every one of them.
//
// Only whole words the target loads and stores without a lock: another
// process reads them with process_vm_readv, which no lock of this process
// can order, and a lock-based fallback (libatomic) would not be one access.
#pragma once

#include <stddef.h>

#include <atomic>
#include <type_traits>

namespace morvane {

// The orders are passed on as the builtins' constants; both C++ libraries
// define std::memory_order with these values.
static_assert(static_cast<int>(std::memory_order_relaxed) == __ATOMIC_RELAXED &&
              static_cast<int>(std::memory_order_consume) == __ATOMIC_CONSUME &&
              static_cast<int>(std::memory_order_acquire) == __ATOMIC_ACQUIRE &&
              static_cast<int>(std::memory_order_release) == __ATOMIC_RELEASE &&
              static_cast<int>(std::memory_order_acq_rel) == __ATOMIC_ACQ_REL &&
              static_cast<int>(std::memory_order_seq_cst) == __ATOMIC_SEQ_CST);

template <typename T>
class AtomicRef {
    using Word = std::remove_const_t<T>;
    static_assert(std::is_integral_v<Word> || std::is_pointer_v<Word>,
                  "the builtins' _n forms take integers and pointers");
    static_assert(__atomic_always_lock_free(sizeof(Word), 0),
                  "a word of this size is not one lock-free access on this target");

  public:
    // A word aligned to its size is one access on every target (on i386 a
    // uint64_t's own alignment is only 4).
    static constexpr size_t required_alignment = sizeof(Word);

    explicit AtomicRef(T &word) : word_(&word) {}

    Word load(std::memory_order order) const {
        return __atomic_load_n(word_, static_cast<int>(order));
    }

    void store(Word value, std::memory_order order) const
        requires(!std::is_const_v<T>)
    {
        __atomic_store_n(word_, value, static_cast<int>(order));
    }

  private:
    T *word_;
};

}  // namespace morvane
