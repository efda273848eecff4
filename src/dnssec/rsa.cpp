/*
 * Splits DNSKEY RSA key octets into exponent and modulus views, refuses keys over the size bounds,
 * and passes a checked key and a digest of the right length to crypto::verify under the matching
 * PKCS #1 scheme.
 */
#include "dnssec/rsa.h"

#include "dnssec/crypto.h"

namespace dnssec::rsa {

namespace {

// Drops leading zero octets, so {0, 0, 1, 0, 1} measures as three octets against the bounds.
OctetView significant(OctetView number) noexcept {
  size_t zeros = 0;
  while (zeros < number.size() && number[zeros] == 0) ++zeros;
  return number.subspan(zeros);
}

// The key's numbers, whatever their size.
Result<PublicKey> splitKey(OctetView key) noexcept {
  if (key.size() < 3) return Error::InvalidPublicKey;
  size_t exp_len = key[0];
  size_t at = 1;
  // A zero first octet selects the long form: the next two octets give the length big-endian, and
  // the exponent starts at octet 3.
  if (exp_len == 0) {
    exp_len = (size_t{key[1]} << 8) | key[2];
    at = 3;
  }
  // Requiring more than exp_len remaining octets leaves at least one for the modulus; at is at
  // most 3, so the subtraction cannot wrap.
  if (exp_len == 0 || key.size() - at <= exp_len) return Error::InvalidPublicKey;
  return PublicKey{key.subspan(at, exp_len), key.subspan(at + exp_len)};
}

}  // namespace

std::string_view boundPassed(OctetView key) noexcept {
  auto split = splitKey(key);
  if (!split) return {};
  if (significant(split->exponent).size() > max_exponent_octets) {
    return "an exponent longer than 4 octets";
  }
  if (significant(split->modulus).size() * 8 > max_modulus_bits) {
    return "a modulus longer than 4096 bits";
  }
  return {};
}

Result<PublicKey> parseDNSSECPublicKey(OctetView key) noexcept {
  auto split = splitKey(key);
  if (!split) return split.error();
  if (!boundPassed(key).empty()) return Error::InvalidPublicKey;
  return split;
}

Result<bool> verifyRSA(OctetView key, OctetView digest, OctetView signature,
                       int hash_nid) noexcept {
  auto parsed = parseDNSSECPublicKey(key);
  if (!parsed) return parsed.error();
  crypto::Scheme scheme;
  // The key is parsed before the object number is looked at, so a bad key reports InvalidPublicKey
  // even with an unknown number.
  if (hash_nid == nid_sha256 && digest.size() == 32) {
    scheme = crypto::Scheme::rsa_pkcs1_sha256;
  } else if (hash_nid == nid_sha512 && digest.size() == 64) {
    scheme = crypto::Scheme::rsa_pkcs1_sha512;
  } else {
    return Error::OpenSSLError;
  }
  return crypto::verify(scheme, crypto::PublicKey{parsed->modulus, parsed->exponent}, digest,
                        signature);
}

Result<bool> verifyRSASHA256(OctetView key, OctetView digest, OctetView signature) noexcept {
  return verifyRSA(key, digest, signature, nid_sha256);
}

Result<bool> verifyRSASHA512(OctetView key, OctetView digest, OctetView signature) noexcept {
  return verifyRSA(key, digest, signature, nid_sha512);
}

}  // namespace dnssec::rsa
