#pragma once

// What validation concluded about an answer: the one value that travels
// from the validator through the resolution result and the answer cache to
// the client service, which sets AD from it and answers SERVFAIL for it.

#include <cstdint>

namespace recursor {

enum class Verdict : uint8_t {
  // Nothing to judge: the answer carries no DNSSEC records at all. Inside
  // the validator also: this signature or key proved nothing by itself.
  indeterminate,
  // DNSSEC records came with the answer but nothing proved all of it: no
  // authenticated chain, an unsigned RRset, a wildcard, a negative answer,
  // or validation not asked for.
  insecure,
  // Every RRset of the answer, those of earlier CNAME replies included,
  // verified on a chain from a trust anchor: the only verdict with AD.
  secure,
  // A signature or a link of the chain that had to verify did not, or the
  // query spent its signature checks: SERVFAIL, never an answer.
  bogus,
};

// The verdict of an answer whose earlier CNAME replies had `chain`: secure
// only when both are.
constexpr Verdict withCnameChain(Verdict chain, Verdict reply) noexcept {
  if (reply == Verdict::secure && chain != Verdict::secure) return Verdict::insecure;
  return reply;
}

}  // namespace recursor
