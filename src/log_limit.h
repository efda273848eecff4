#pragma once

// Log lines that remote clients can cause (a query, a connection, a bad
// datagram), limited per kind, so that a flood of traffic cannot become a
// flood of lines.

#include <cstdint>
#include <mutex>
#include <string_view>

#include "log.h"

namespace diag {

// Milliseconds on a monotonic clock.
using ClockMs = int64_t (*)();

// Replaces the clock that every LineLimit reads; returns the one it replaced.
// For tests.
ClockMs setLineLimitClock(ClockMs clock);

// Lets at most `lines_per_second` lines of one kind through per second and
// holds back the rest. The first line let through after some were held back
// comes after one line, "<kind>: N more lines left out". `kind` must outlive
// the limit (a literal). Safe to share between threads.
class LineLimit {
 public:
  explicit LineLimit(std::string_view kind, uint32_t lines_per_second = 5)
      : kind_(kind), lines_per_second_(lines_per_second) {}
  LineLimit(const LineLimit&) = delete;
  LineLimit& operator=(const LineLimit&) = delete;

  template <typename... Args>
  void error(const Args&... args) { write(Level::error, args...); }
  template <typename... Args>
  void warning(const Args&... args) { write(Level::warning, args...); }

 private:
  template <typename... Args>
  void write(Level level, const Args&... args) {
    uint64_t left_out = 0;
    if (!admit(left_out)) return;
    if (left_out != 0) diag::line(level, kind_, ": ", left_out, " more lines left out");
    diag::line(level, args...);
  }
  // Whether a line may be written now; `left_out` is set to the number held
  // back since the last one written.
  bool admit(uint64_t& left_out);

  const std::string_view kind_;
  const uint32_t lines_per_second_;
  std::mutex mutex_;
  bool started_ = false;
  int64_t window_start_ms_ = 0;
  uint32_t written_in_window_ = 0;
  uint64_t held_back_ = 0;
};

}  // namespace diag
