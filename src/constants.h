#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

// DNSSEC algorithm numbers (DNSKEY, RRSIG, DS).
enum class DnssecAlgorithm : uint8_t {
  delete_ = 0,
  rsamd5 = 1,
  dh = 2,
  dsa = 3,
  rsasha1 = 5,
  dsa_nsec3_sha1 = 6,
  rsasha1_nsec3_sha1 = 7,
  rsasha256 = 8,
  rsasha512 = 10,
  ecc_gost = 12,
  ecdsap256sha256 = 13,
  ecdsap384sha384 = 14,
  ed25519 = 15,
  ed448 = 16,
  indirect = 252,
  privatedns = 253,
  privateoid = 254,
};

// DS digest types.
enum class DigestType : uint8_t {
  sha1 = 1,
  sha256 = 2,
  gost = 3,
  sha384 = 4,
};

namespace dnssec_algorithm {
// The algorithms this system can verify: 8, 10, 13, 14 and 15.
constexpr bool isSupported(uint8_t algorithm) noexcept {
  return algorithm == 8 || algorithm == 10 || algorithm == 13 || algorithm == 14 || algorithm == 15;
}
}  // namespace dnssec_algorithm

namespace digest_type {
// Digest length in octets, or none for an unknown digest type.
constexpr std::optional<size_t> digestLength(uint8_t digest_type) noexcept {
  switch (digest_type) {
    case 1: return 20;
    case 2:  // SHA-256
    case 3:  // GOST R 34.11-94
      return 32;
    case 4: return 48;
    default: return std::nullopt;
  }
}
}  // namespace digest_type
