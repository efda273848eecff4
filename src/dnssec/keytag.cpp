#include "dnssec/keytag.h"

namespace dnssec::keytag {

uint16_t computeKeytag(const DNSKEY& key) noexcept {
  // The RDATA at most 65535 octets: the sum of its words stays below 2^32.
  uint32_t acc = key.flags + ((uint32_t{key.protocol} << 8) | key.algorithm);
  const auto& pk = key.public_key;
  size_t i = 0;
  for (; i + 1 < pk.size(); i += 2) acc += (uint32_t{pk[i]} << 8) | pk[i + 1];
  if (i < pk.size()) acc += uint32_t{pk[i]} << 8;
  acc += acc >> 16;
  return static_cast<uint16_t>(acc);
}

}  // namespace dnssec::keytag
