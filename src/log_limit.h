#pragma once

// Log lines that remote clients can cause (a query, a connection, a bad
// datagram), limited per kind, so that a flood of traffic cannot become a
// flood of lines.

#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string_view>

#include "log.h"

namespace diag {

// Milliseconds on a monotonic clock.
using ClockMs = int64_t (*)();

// Replaces the clock that every LineLimit reads; returns the one it replaced.
// For tests. While a replaced clock is in force the background writer of
// held-back counts rests: the test moves its clock and calls
// flushEndedLineLimits itself.
ClockMs setLineLimitClock(ClockMs clock);

// Writes the count of lines that each limit held back in a second that has
// ended. A background thread, started with the first line held back, calls
// it about four times a second, so a burst that ends for good is still
// accounted for about a second later.
void flushEndedLineLimits();
// Writes every count held back so far, whatever the second: at shutdown.
void flushAllLineLimits();

// Lets at most `lines_per_second` lines of one kind through per second and
// holds back the rest. How many were held back is written as one line,
// "<kind>: N more lines left out", before the next line let through, or
// when their second has ended (flushEndedLineLimits), or when the limit
// goes away. `kind` must outlive the limit (a literal). Safe to share between
// threads.
class LineLimit {
 public:
  explicit LineLimit(std::string_view kind, uint32_t lines_per_second = 5);
  ~LineLimit();  // writes what it still holds back
  LineLimit(const LineLimit&) = delete;
  LineLimit& operator=(const LineLimit&) = delete;

  template <typename... Args>
  void error(const Args&... args) {
    write(Level::error, args...);
  }
  template <typename... Args>
  void warning(const Args&... args) {
    write(Level::warning, args...);
  }

  // Writes the held-back count when there is one and, unless `all`, its
  // second has ended at `now`.
  void flushHeld(int64_t now, bool all);

 private:
  template <typename... Args>
  void write(Level level, const Args&... args) {
    uint64_t left_out = 0;
    if (!admit(level, left_out)) return;
    if (left_out != 0) writeLeftOut(level, left_out);
    diag::line(level, args...);
  }
  // Whether a line may be written now; `left_out` is set to the number held
  // back since the last one written.
  bool admit(Level level, uint64_t& left_out);
  void writeLeftOut(Level level, uint64_t count) const {
    diag::line(level, kind_, ": ", count, " more lines left out");
  }

  const std::string_view kind_;
  const uint32_t lines_per_second_;
  std::mutex mutex_;
  bool started_ = false;
  int64_t window_start_ms_ = 0;
  uint32_t written_in_window_ = 0;
  uint64_t held_back_ = 0;
  Level held_level_ = Level::warning;  // of the last line held back
};

// Lets one line through per interval of the caller's clock, whichever
// thread asks first: for a warning about a lasting state of things that
// every query would otherwise repeat.
class IntervalGate {
 public:
  // True the first time, then once `interval` or more has passed since the
  // last time it was true.
  bool due(int64_t now, int64_t interval) noexcept;

 private:
  std::atomic<int64_t> last_{std::numeric_limits<int64_t>::min()};
};

}  // namespace diag
