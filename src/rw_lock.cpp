#include "rw_lock.h"

#include <sched.h>

#include <cerrno>
#include <cstdlib>

RwLock::RwLock() {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  if (pthread_rwlock_init(&rw_, &attr) != 0) std::abort();
  pthread_rwlockattr_destroy(&attr);
}

RwLock::~RwLock() { pthread_rwlock_destroy(&rw_); }

// Lock failures here mean a corrupted lock or a self-deadlock: not recoverable.
void RwLock::lock() {
  if (pthread_rwlock_wrlock(&rw_) != 0) std::abort();
}
void RwLock::unlock() { pthread_rwlock_unlock(&rw_); }
void RwLock::lock_shared() {
  int rc;
  // EAGAIN: the reader count is saturated; wait for readers to leave.
  while ((rc = pthread_rwlock_rdlock(&rw_)) == EAGAIN) sched_yield();
  if (rc != 0) std::abort();
}
void RwLock::unlock_shared() { pthread_rwlock_unlock(&rw_); }

namespace {

// A few microseconds at most: a pause takes from ten to some 140 cycles,
// depending on the core.
constexpr int kLockRetries = 64;

inline void cpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

void BriefSharedMutex::lock() {
  for (int i = 0; i < kLockRetries; ++i) {
    if (mutex_.try_lock()) return;
    cpuRelax();
  }
  mutex_.lock();
}

void BriefSharedMutex::lock_shared() {
  for (int i = 0; i < kLockRetries; ++i) {
    if (mutex_.try_lock_shared()) return;
    cpuRelax();
  }
  mutex_.lock_shared();
}
