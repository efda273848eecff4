#pragma once

// Reader-writer locks and the wrapper that makes data reachable only under
// its lock.

#include <pthread.h>

#include <mutex>
#include <shared_mutex>
#include <utility>

// Reader-writer lock that prefers waiting writers, so a reload is not starved
// by a steady stream of queries. Consequence: a thread holding the shared
// lock must not take it again (a writer queued in between would deadlock it).
class RwLock {
 public:
  RwLock();
  ~RwLock();
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  void lock();
  void unlock();
  void lock_shared();
  void unlock_shared();

 private:
  pthread_rwlock_t rw_;
};

// A reader-writer lock for sections of a few hundred nanoseconds: a caller
// that finds it taken retries for a few microseconds before it sleeps, since
// a sleep and the wake-up cost far more than the section it waits for.
class BriefSharedMutex {
 public:
  void lock();
  bool try_lock() { return mutex_.try_lock(); }
  void unlock() { mutex_.unlock(); }
  void lock_shared();
  bool try_lock_shared() { return mutex_.try_lock_shared(); }
  void unlock_shared() { mutex_.unlock_shared(); }

 private:
  std::shared_mutex mutex_;
};

// A value that can be reached only through a guard holding its lock: shared
// guards give const access, exclusive guards mutable access. `Lock` is any
// shared mutex (RwLock for long readers that must not starve a writer,
// BriefSharedMutex for short sections).
template <typename T, typename Lock = RwLock>
class RwGuarded {
 public:
  template <typename Held, typename Ptr>
  class Guard {
   public:
    Guard(Held lock, Ptr data) : lock_(std::move(lock)), data_(data) {}
    auto& operator*() const noexcept { return *data_; }
    Ptr operator->() const noexcept { return data_; }

   private:
    Held lock_;
    Ptr data_;
  };
  using SharedGuard = Guard<std::shared_lock<Lock>, const T*>;
  using ExclusiveGuard = Guard<std::unique_lock<Lock>, T*>;

  SharedGuard readLock() const { return SharedGuard(std::shared_lock<Lock>(lock_), &data_); }
  ExclusiveGuard writeLock() { return ExclusiveGuard(std::unique_lock<Lock>(lock_), &data_); }

 private:
  mutable Lock lock_;
  T data_;
};
