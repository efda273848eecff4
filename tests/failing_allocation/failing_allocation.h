#pragma once

// Allocation failures for the out-of-memory tests, injected through the
// program's replaceable operator new (all four forms; the nothrow ones give
// null where the others throw std::bad_alloc). Only the test executables
// listed for it in tests/CMakeLists.txt link it: it replaces the allocator
// of the whole program.

#include <atomic>
#include <cstddef>

namespace failing_allocation {

// The n-th next allocation on the thread that sets it fails; 0: none.
extern thread_local int fail_countdown;
// Marks the test's own thread, which the two switches below spare.
extern thread_local bool is_test_thread;
// Every allocation off the test's thread fails.
extern std::atomic<bool> fail_server_threads;
// Allocations of at least this many octets off the test's thread fail.
extern std::atomic<size_t> fail_from_size;

}  // namespace failing_allocation
