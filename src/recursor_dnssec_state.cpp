#include "recursor_dnssec_state.h"

namespace recursor_dnssec {

bool WarningGate::due(int64_t now) noexcept {
  int64_t last = last_.load(std::memory_order_relaxed);
  while (last == std::numeric_limits<int64_t>::min() || now - last >= anchor_warning_interval) {
    if (last_.compare_exchange_weak(last, now, std::memory_order_relaxed)) return true;
  }
  return false;
}

}  // namespace recursor_dnssec
