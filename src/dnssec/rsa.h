#pragma once

// RSA public keys in the DNSKEY form of RFC 3110 and the PKCS #1 v1.5
// checks of algorithms 8 and 10 over an already computed digest.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "octets.h"
#include "result.h"

namespace dnssec::rsa {

// Object numbers of the digests an RSA check names.
inline constexpr int nid_sha256 = 672;
inline constexpr int nid_sha512 = 674;

// Keys beyond these bounds are never a match: no zone needs them, and a
// long exponent or modulus makes each check cost a private-key operation.
inline constexpr size_t max_exponent_octets = 4;
inline constexpr size_t max_modulus_bits = 4096;

// An RFC 3110 key split into its numbers; views into the key octets.
struct PublicKey {
  OctetView exponent;
  OctetView modulus;
};

// Which bound above the key passes ("an exponent longer than 4 octets",
// "a modulus longer than 4096 bits"); empty when it passes none or does
// not parse.
std::string_view boundPassed(OctetView key) noexcept;

// One exponent-length octet (or a zero octet and two length octets), the
// exponent, then at least one modulus octet; leading zero octets are not
// counted against the bounds above. InvalidPublicKey.
Result<PublicKey> parseDNSSECPublicKey(OctetView key) noexcept;

// `digest` is handed over as it stands, not hashed again; `hash_nid` names
// it (nid_sha256 with 32 octets, nid_sha512 with 64). True or false;
// InvalidPublicKey, OpenSSLError (any other object number, a digest of the
// wrong length, a failing library call), OutOfMemory.
Result<bool> verifyRSA(OctetView key, OctetView digest, OctetView signature, int hash_nid) noexcept;
Result<bool> verifyRSASHA256(OctetView key, OctetView digest, OctetView signature) noexcept;
Result<bool> verifyRSASHA512(OctetView key, OctetView digest, OctetView signature) noexcept;

}  // namespace dnssec::rsa
