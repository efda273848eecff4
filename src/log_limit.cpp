#include "log_limit.h"

#include <atomic>
#include <chrono>

namespace diag {

namespace {

int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::atomic<ClockMs> line_limit_clock{steadyMs};

constexpr int64_t window_ms = 1000;

}  // namespace

ClockMs setLineLimitClock(ClockMs clock) { return line_limit_clock.exchange(clock); }

bool LineLimit::admit(uint64_t& left_out) {
  const int64_t now = line_limit_clock.load()();
  std::lock_guard<std::mutex> lock(mutex_);
  // A clock that went back (a replaced one) opens a new window as well.
  if (!started_ || now - window_start_ms_ >= window_ms || now < window_start_ms_) {
    started_ = true;
    window_start_ms_ = now;
    written_in_window_ = 0;
  }
  if (written_in_window_ >= lines_per_second_) {
    ++held_back_;
    return false;
  }
  ++written_in_window_;
  left_out = held_back_;
  held_back_ = 0;
  return true;
}

}  // namespace diag
