#pragma once

// RSA public keys in the DNSKEY form of RFC 3110 and the PKCS #1 v1.5
// checks of algorithms 8 and 10 over an already computed digest.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "result.h"

namespace dnssec::rsa {

using Octets = std::span<const uint8_t>;

// Object numbers of the digests an RSA check names.
inline constexpr int nid_sha256 = 672;
inline constexpr int nid_sha512 = 674;

// Keys beyond these bounds are never a match: no zone needs them, and a
// long exponent or modulus makes each check cost a private-key operation.
inline constexpr size_t max_exponent_octets = 4;
inline constexpr size_t max_modulus_bits = 4096;

// An RFC 3110 key split into its numbers; views into the key octets.
struct PublicKey {
  Octets exponent;
  Octets modulus;
};

// Which bound above the key passes ("an exponent longer than 4 octets",
// "a modulus longer than 4096 bits"); empty when it passes none or does
// not parse.
std::string_view boundPassed(Octets key) noexcept;

// One exponent-length octet (or a zero octet and two length octets), the
// exponent, then at least one modulus octet; leading zero octets are not
// counted against the bounds above. InvalidPublicKey.
Result<PublicKey> parseDNSSECPublicKey(Octets key) noexcept;

// `digest` is handed over as it stands, not hashed again; `hash_nid` names
// it (nid_sha256 with 32 octets, nid_sha512 with 64). True or false;
// InvalidPublicKey, OpenSSLError (any other object number, a digest of the
// wrong length, a failing library call), OutOfMemory.
Result<bool> verifyRSA(Octets key, Octets digest, Octets signature, int hash_nid) noexcept;
Result<bool> verifyRSASHA256(Octets key, Octets digest, Octets signature) noexcept;
Result<bool> verifyRSASHA512(Octets key, Octets digest, Octets signature) noexcept;

}  // namespace dnssec::rsa
