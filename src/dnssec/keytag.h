#pragma once

// Key tags: the 16-bit checksum by which RRSIG and DS records name a DNSKEY.

#include <cstdint>

#include "rdata/dnssec.h"

namespace dnssec::keytag {

// The checksum of the DNSKEY RDATA (flags, protocol, algorithm, key) as
// RFC 4034 Appendix B sums it, for every algorithm alike (algorithm 1 gets
// the sum too, not its modulus-based tag).
uint16_t computeKeytag(const DNSKEY& key) noexcept;

}  // namespace dnssec::keytag
