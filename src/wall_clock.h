#pragma once

#include <cstdint>
#include <functional>

// The one wall clock of every program, for record lifetimes, cache expiry
// and uptime; deadlines and time-outs use the monotonic clock
// (socket_util::monotonicMs). It is read coarsely, at the kernel's last tick
// as time() reads it: a few milliseconds of resolution are nothing against
// lifetimes counted in seconds, and it costs a fraction of the precise read.
namespace wall_clock {

// Microseconds since the epoch.
int64_t nowUs() noexcept;
// Whole seconds since the epoch.
int64_t nowSeconds() noexcept;

// Where a component reads the wall clock, in the unit its owner names
// (nowUs or nowSeconds); tests put their own in its place to move time.
using Source = std::function<int64_t()>;

}  // namespace wall_clock
