#include "log_limit.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <vector>

#include "thread.h"

namespace diag {

namespace {

int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::atomic<ClockMs> line_limit_clock{steadyMs};

constexpr int64_t window_ms = 1000;
// How often the background writer looks for seconds that have ended.
constexpr auto flush_period = std::chrono::milliseconds(250);

// Every live limit, and the thread that writes their held-back counts once
// their second is over. Built before the first limit, so it outlives every
// limit of static storage too.
class Registry {
 public:
  static Registry& get() {
    static Registry registry;
    return registry;
  }
  ~Registry() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (writer_.joinable()) writer_.join();
  }

  void add(LineLimit* limit) {
    std::lock_guard lock(mutex_);
    limits_.push_back(limit);
  }
  void remove(LineLimit* limit) {
    std::lock_guard lock(mutex_);
    limits_.erase(std::remove(limits_.begin(), limits_.end(), limit), limits_.end());
  }
  void flush(bool all) {
    std::lock_guard lock(mutex_);
    flushUnsafe(all);
  }
  // Started with the first line held back; a thread that cannot be started
  // leaves the counts to the next line let through and to shutdown.
  void startWriter() {
    if (writer_started_.load(std::memory_order_acquire)) return;
    std::lock_guard lock(mutex_);
    if (writer_started_.exchange(true) || stopping_) return;
    auto t = thread::spawn([this] { run(); });
    if (t) writer_ = std::move(*t);
  }

 private:
  Registry() = default;

  void flushUnsafe(bool all) {
    const int64_t now = line_limit_clock.load()();
    for (LineLimit* limit : limits_) limit->flushHeld(now, all);
  }

  void run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      wake_.wait_for(lock, flush_period);
      // A test's clock moves only when the test moves it; it flushes itself.
      if (!stopping_ && line_limit_clock.load() == steadyMs) flushUnsafe(false);
    }
  }

  std::mutex mutex_;  // guards limits_, stopping_ and the start of writer_
  std::condition_variable wake_;
  std::vector<LineLimit*> limits_;
  bool stopping_ = false;
  std::atomic<bool> writer_started_{false};
  thread::Thread writer_;
};

}  // namespace

ClockMs setLineLimitClock(ClockMs clock) { return line_limit_clock.exchange(clock); }

void flushEndedLineLimits() { Registry::get().flush(false); }
void flushAllLineLimits() { Registry::get().flush(true); }

LineLimit::LineLimit(std::string_view kind, uint32_t lines_per_second)
    : kind_(kind), lines_per_second_(lines_per_second) {
  Registry::get().add(this);
}

LineLimit::~LineLimit() {
  Registry::get().remove(this);
  flushHeld(0, true);
}

bool LineLimit::admit(Level level, uint64_t& left_out) {
  const int64_t now = line_limit_clock.load()();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A clock that went back (a replaced one) opens a new window as well.
    if (!started_ || now - window_start_ms_ >= window_ms || now < window_start_ms_) {
      started_ = true;
      window_start_ms_ = now;
      written_in_window_ = 0;
    }
    if (written_in_window_ < lines_per_second_) {
      ++written_in_window_;
      left_out = held_back_;
      held_back_ = 0;
      return true;
    }
    ++held_back_;
    held_level_ = level;
  }
  Registry::get().startWriter();
  return false;
}

void LineLimit::flushHeld(int64_t now, bool all) {
  uint64_t count = 0;
  Level level = Level::warning;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (held_back_ == 0) return;
    const bool ended = now - window_start_ms_ >= window_ms || now < window_start_ms_;
    if (!all && !ended) return;
    count = held_back_;
    level = held_level_;
    held_back_ = 0;
  }
  writeLeftOut(level, count);
}

bool IntervalGate::due(int64_t now, int64_t interval) noexcept {
  int64_t last = last_.load(std::memory_order_relaxed);
  while (last == std::numeric_limits<int64_t>::min() || now - last >= interval) {
    if (last_.compare_exchange_weak(last, now, std::memory_order_relaxed)) return true;
  }
  return false;
}

}  // namespace diag
