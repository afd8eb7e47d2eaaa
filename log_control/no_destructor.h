// SPDX-License-Identifier: Apache-2.0
// A static object that is built once and never destroyed.
//
//   ConditionVariable &changed() {
//       static NoDestructor<ConditionVariable> changed;  // built at first use
//       return *changed;
//   }
//
// The library's threads may still run while exit() destroys the process's
// static objects (audio services never call morvane_deinit), so nothing the
// monitor touches may have an exit-time destructor. Globals that can be
// constant-initialised and are trivially destructible need no wrapper; this
// is for the few types that are neither, and only as a function-local
// static, so that no constructor runs when the library is loaded either.
#pragma once

#include <new>
#include <type_traits>
#include <utility>

namespace morvane {

template <typename T>
class NoDestructor {
  public:
    template <typename... Arguments>
    explicit NoDestructor(Arguments &&...arguments) {
        new (storage_) T(std::forward<Arguments>(arguments)...);
    }
    NoDestructor(const NoDestructor &) = delete;
    NoDestructor &operator=(const NoDestructor &) = delete;

    T &operator*() { return *std::launder(reinterpret_cast<T *>(storage_)); }
    T *operator->() { return &**this; }

  private:
    alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace morvane
