// SPDX-License-Identifier: Apache-2.0
// Owners for the resources the readers and the monitor hold for one call.
//
//   UniqueFile file(fopen(path, "re"));
//   if (!file) return -ENODEV;
//   fread(buffer, 1, size, file.get());   // closed when `file` goes away
//
// Each owner releases its resource exactly once, and releasing keeps errno,
// so an error report made after a clean-up still names the original failure.
#pragma once

#include <errno.h>
#include <expat.h>
#include <stdio.h>
#include <unistd.h>

namespace morvane {

template <typename Handle, Handle kEmpty, void (*kRelease)(Handle)>
class UniqueHandle {
  public:
    UniqueHandle() = default;
    explicit UniqueHandle(Handle handle) : handle_(handle) {}
    ~UniqueHandle() { reset(); }

    UniqueHandle(const UniqueHandle &) = delete;
    UniqueHandle &operator=(const UniqueHandle &) = delete;
    UniqueHandle(UniqueHandle &&other) noexcept : handle_(other.release()) {}
    UniqueHandle &operator=(UniqueHandle &&other) noexcept {
        reset(other.release());
        return *this;
    }

    Handle get() const { return handle_; }
    // True while a resource is held (for a descriptor: not -1).
    explicit operator bool() const { return handle_ != kEmpty; }

    Handle release() {
        Handle handle = handle_;
        handle_ = kEmpty;
        return handle;
    }

    void reset(Handle handle = kEmpty) {
        if (handle_ != kEmpty) {
            int saved_errno = errno;
            kRelease(handle_);
            errno = saved_errno;
        }
        handle_ = handle;
    }

  private:
    Handle handle_ = kEmpty;
};

namespace detail {
inline void close_file(FILE *file) { fclose(file); }
inline void free_parser(XML_Parser parser) { XML_ParserFree(parser); }
inline void close_fd(int fd) { close(fd); }
}  // namespace detail

using UniqueFile = UniqueHandle<FILE *, nullptr, detail::close_file>;
using UniqueParser = UniqueHandle<XML_Parser, nullptr, detail::free_parser>;
using UniqueFd = UniqueHandle<int, -1, detail::close_fd>;

}  // namespace morvane
