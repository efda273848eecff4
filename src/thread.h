#pragma once

#include <pthread.h>

#include <functional>
#include <new>

#include "result.h"

// Threads with a 16 MiB stack and a 4 KiB guard page. Service threads are
// started through here so that deep resolutions and big stack buffers fit.
namespace thread {

inline constexpr size_t stack_size = size_t{16} * 1024 * 1024;
inline constexpr size_t guard_size = 4096;

class Thread {
 public:
  Thread() = default;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  Thread(Thread&& o) noexcept : id_(o.id_), joinable_(o.joinable_) { o.joinable_ = false; }
  Thread& operator=(Thread&& o) noexcept;
  ~Thread();  // joins a thread still running, so none is ever leaked

  bool joinable() const { return joinable_; }
  void join();

 private:
  friend Result<Thread> spawnFunction(std::function<void()> fn);
  pthread_t id_{};
  bool joinable_ = false;
};

Result<Thread> spawnFunction(std::function<void()> fn);
Status spawnDetachedFunction(std::function<void()> fn);

// Starts a joinable thread. Fails with OutOfMemory or SystemFdQuotaExceeded
// style errors when the system refuses, OutOfMemory also when `fn` cannot be
// stored. A std::bad_alloc that escapes `fn` ends that thread only.
template <typename Fn>
Result<Thread> spawn(Fn&& fn) {
  return guardAllocation([&]() -> Result<Thread> {
    return spawnFunction(std::function<void()>(std::forward<Fn>(fn)));
  });
}
// Starts a detached thread, as spawn.
template <typename Fn>
Status spawnDetached(Fn&& fn) {
  return guardAllocation([&]() -> Status {
    return spawnDetachedFunction(std::function<void()>(std::forward<Fn>(fn)));
  });
}

}  // namespace thread
