#pragma once

// State the validator keeps beside the resolution engine: what it has said
// about the trust anchor.

#include <atomic>
#include <cstdint>
#include <limits>

namespace recursor_dnssec {

// Seconds between two warnings that the anchor zone's keys do not verify.
inline constexpr int64_t anchor_warning_interval = 60;

// Lets one warning through per interval, whichever thread asks first.
class WarningGate {
 public:
  // True when a warning may be written at `now` (seconds).
  bool due(int64_t now) noexcept;

 private:
  std::atomic<int64_t> last_{std::numeric_limits<int64_t>::min()};
};

}  // namespace recursor_dnssec
