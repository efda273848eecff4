/*
 * Both readings come from one coarse CLOCK_REALTIME_COARSE read; nowUs keeps only whole
 * microseconds of tv_nsec, so 999 ns count as none.
 */
#include "wall_clock.h"

#include <ctime>

namespace wall_clock {

namespace {

timespec now() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return ts;
}

}  // namespace

int64_t nowUs() noexcept {
  const timespec ts = now();
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

int64_t nowSeconds() noexcept { return static_cast<int64_t>(now().tv_sec); }

}  // namespace wall_clock
