#pragma once

// What a resolution may do besides resolving: the three switches its caller
// passes, never changed while it runs.

namespace recursor {

struct ResolutionPolicy {
  bool validate_answers = true;   // DNSSEC-validate authoritative answers
  bool cache_answers = true;      // store answers and negative answers
  bool cache_delegations = true;  // store referrals

  // Nested work for another resolution (DNSSEC fetches): everything off.
  static constexpr ResolutionPolicy helper() noexcept { return {false, false, false}; }
};

}  // namespace recursor
