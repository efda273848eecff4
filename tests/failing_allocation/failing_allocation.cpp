/*
 * Replaces the global operator new and delete so tests can make chosen allocations fail. Every new
 * first asks allocationFails, and every delete frees with free what new took from malloc.
 */
#include "failing_allocation.h"

#include <cstdint>
#include <cstdlib>
#include <new>

namespace failing_allocation {

thread_local int fail_countdown = 0;
thread_local bool is_test_thread = false;
std::atomic<bool> fail_server_threads{false};
std::atomic<size_t> fail_from_size{SIZE_MAX};

namespace {

bool allocationFails(size_t n) {
  // The countdown runs on the thread that set it, test thread included: set to 2, the first
  // allocation takes it to 1 and succeeds, and the second takes it to 0 and fails.
  if (fail_countdown > 0 && --fail_countdown == 0) return true;
  if (is_test_thread) return false;
  return fail_server_threads.load(std::memory_order_relaxed) ||
         n >= fail_from_size.load(std::memory_order_relaxed);
}

}  // namespace

}  // namespace failing_allocation

// The replacements pair malloc with free themselves.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  if (failing_allocation::allocationFails(n)) throw std::bad_alloc();
  // A zero-size request asks malloc for 1 octet, so a successful new never returns null.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  try {
    return operator new(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
