/*
 * Starts pthreads with the fixed stack and guard sizes, passing the callable on the heap to a
 * trampoline that owns and frees it. A joinable thread is wrapped in Thread, which joins on
 * reassignment and on destruction.
 */
#include "thread.h"

#include <cerrno>
#include <memory>

#include "log.h"

namespace thread {

namespace {

void* trampoline(void* arg) {
  // The thread takes ownership here, so the callable is freed when the thread's work ends.
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  try {
    (*fn)();
  } catch (const std::bad_alloc&) {
    // Out of memory ends this thread, never the process.
    diag::error("Thread ended: ", Error::OutOfMemory);
  }
  return nullptr;
}

Error spawnError(int rc) {
  // EAGAIN, the system's refusal for lack of resources, maps to SystemFdQuotaExceeded and ENOMEM
  // to OutOfMemory.
  return rc == EAGAIN   ? Error::SystemFdQuotaExceeded
         : rc == ENOMEM ? Error::OutOfMemory
                        : Error::Unexpected;
}

Result<pthread_t> start(std::function<void()> fn, bool detached) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return Error::OutOfMemory;
  pthread_attr_setstacksize(&attr, stack_size);
  pthread_attr_setguardsize(&attr, guard_size);
  if (detached) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto* heap = new (std::nothrow) std::function<void()>(std::move(fn));
  if (heap == nullptr) {
    pthread_attr_destroy(&attr);
    return Error::OutOfMemory;
  }
  pthread_t id;
  int rc = pthread_create(&id, &attr, trampoline, heap);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // The thread never started, so no trampoline will free the callable; it is freed here.
    delete heap;
    return spawnError(rc);
  }
  return id;
}

}  // namespace

Thread& Thread::operator=(Thread&& o) noexcept {
  if (this != &o) {
    // The thread held before is joined first, so its handle is not lost by the overwrite.
    join();
    id_ = o.id_;
    joinable_ = o.joinable_;
    o.joinable_ = false;
  }
  return *this;
}

Thread::~Thread() { join(); }

void Thread::join() {
  if (joinable_) {
    pthread_join(id_, nullptr);
    joinable_ = false;
  }
}

Result<Thread> spawnFunction(std::function<void()> fn) {
  auto id = start(std::move(fn), false);
  if (!id) return id.error();
  Thread t;
  t.id_ = *id;
  t.joinable_ = true;
  return t;
}

Status spawnDetachedFunction(std::function<void()> fn) {
  auto id = start(std::move(fn), true);
  if (!id) return id.error();
  return {};
}

}  // namespace thread
