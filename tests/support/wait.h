#pragma once

#include <chrono>
#include <cstdint>
#include <thread>

// Bounded waits for tests: a deadline is a bound on a wait, never an
// expectation about speed.
namespace test_support {

// Milliseconds on the monotonic clock.
inline int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

inline void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Polls `pred` every `step_ms` until it holds or `timeout_ms` passes.
template <typename Pred>
bool eventually(Pred pred, int timeout_ms = 2000, int step_ms = 1) {
  const int64_t deadline = nowMs() + timeout_ms;
  while (!pred()) {
    if (nowMs() > deadline) return pred();
    sleepMs(step_ms);
  }
  return true;
}

}  // namespace test_support
