/*
 * Decides whether one RRSIG verifies over one RRset with one DNSKEY public key. Both verifyRRSIG
 * overloads first run the checks that need no signed data, then dispatch on the algorithm number
 * to one per-algorithm check. The signed data is the serializeRRSIG prefix followed by what the
 * canonical RRset adds to it. RSA and ECDSA hand the crypto layer a digest of that data, while
 * Ed25519 hands over the data itself after rejecting bad encodings of the key, R and S.
 */
#include "dnssec/validator.h"

#include <algorithm>
#include <array>
#include <new>

#include "constants.h"
#include "dnssec/crypto.h"
#include "dnssec/rsa.h"

namespace dnssec::validator {

namespace {

// The digest of the signed data.
Result<std::vector<uint8_t>> signedDigest(crypto::DigestKind kind, const RRSIG& rrsig,
                                          canonical::CanonicalRRset& set) noexcept {
  // The prefix is the RRSIG RDATA minus its signature, and the set appends its canonical records
  // to it. The digest of the whole is what RSA and ECDSA verify.
  auto prefix = serializeRRSIG(rrsig);
  if (!prefix) return prefix.error();
  auto data = set.signedData(*prefix);
  if (!data) return data.error();
  return crypto::digest(kind, *data);
}

Result<bool> verifyRsa(crypto::DigestKind kind, const RRSIG& rrsig, OctetView key,
                       canonical::CanonicalRRset& set) noexcept {
  auto digest = signedDigest(kind, rrsig, set);
  if (!digest) return digest.error();
  return kind == crypto::DigestKind::sha256 ? rsa::verifyRSASHA256(key, *digest, rrsig.signature)
                                            : rsa::verifyRSASHA512(key, *digest, rrsig.signature);
}

Result<bool> verifyEcdsa(size_t coordinate, const RRSIG& rrsig, OctetView key,
                         canonical::CanonicalRRset& set) noexcept {
  // A key is two equal coordinates side by side with no room for a prefix octet: 64 octets for
  // P-256, 96 for P-384. Any other size is rejected before hashing.
  if (key.size() != 2 * coordinate) return Error::InvalidPublicKey;
  // The coordinate size alone picks curve and hash: 32 means P-256 with SHA-256, and anything else
  // means P-384 with SHA-384.
  const bool p256 = coordinate == 32;
  auto digest =
      signedDigest(p256 ? crypto::DigestKind::sha256 : crypto::DigestKind::sha384, rrsig, set);
  if (!digest) return digest.error();
  if (rrsig.signature.size() != 2 * coordinate) return Error::InvalidSignature;
  return crypto::verify(
      p256 ? crypto::Scheme::ecdsa_p256_sha256 : crypto::Scheme::ecdsa_p384_sha384,
      crypto::PublicKey{key, {}}, *digest, rrsig.signature);
}

// Ed25519 encodings (RFC 8032 section 5.1.2): y little-endian in 255 bits,
// the sign of x in the top bit.
using Encoding = std::array<uint8_t, 32>;

// y at or above p = 2^255 - 19.
bool nonCanonicalY(OctetView enc) noexcept {
  // In little-endian order, p is 0xED, then thirty 0xFF, then 0x7F. So y, with its sign bit
  // masked, reaches p only when octets 1 to 30 are 0xFF and octet 0 is at least 0xED. An octet 0
  // of 0xEC is p - 1 and passes.
  if ((enc[31] & 0x7F) != 0x7F) return false;
  for (size_t i = 1; i < 31; ++i) {
    if (enc[i] != 0xFF) return false;
  }
  return enc[0] >= 0xED;
}

// The y coordinates of the eight points of small order: the identity (1),
// the point of order 2 (p - 1), the points of order 4 (0) and of order 8.
// With either sign bit each names a small-order point or none at all.
constexpr std::array<Encoding, 5> kSmallOrderY = {{
    {0x01},
    {0xEC, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
     0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
     0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F},
    {0x00},
    {0x26, 0xE8, 0x95, 0x8F, 0xC2, 0xB2, 0x27, 0xB0, 0x45, 0xC3, 0xF4,
     0x89, 0xF2, 0xEF, 0x98, 0xF0, 0xD5, 0xDF, 0xAC, 0x05, 0xD3, 0xC6,
     0x33, 0x39, 0xB1, 0x38, 0x02, 0x88, 0x6D, 0x53, 0xFC, 0x05},
    {0xC7, 0x17, 0x6A, 0x70, 0x3D, 0x4D, 0xD8, 0x4F, 0xBA, 0x3C, 0x0B,
     0x76, 0x0D, 0x10, 0x67, 0x0F, 0x2A, 0x20, 0x53, 0xFA, 0x2C, 0x39,
     0xCC, 0xC6, 0x4E, 0xC7, 0xFD, 0x77, 0x92, 0xAC, 0x03, 0x7A},
}};

// Needs at least 32 octets, and both callers pass exactly 32. The sign bit is cleared because the
// table lists y alone, so either sign of a listed y matches.
bool smallOrder(OctetView enc) noexcept {
  Encoding y;
  std::copy_n(enc.begin(), 32, y.begin());
  y[31] &= 0x7F;
  return std::find(kSmallOrderY.begin(), kSmallOrderY.end(), y) != kSmallOrderY.end();
}

// The group order L = 2^252 + 27742317777372353535851937790883648493,
// little-endian.
constexpr Encoding kOrder = {0xED, 0xD3, 0xF5, 0x5C, 0x1A, 0x63, 0x12, 0x58, 0xD6, 0x9C, 0xF7,
                             0xA2, 0xDE, 0xF9, 0xDE, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                             0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// Compares little-endian integers from octet 31 down, and the first differing octet decides. An s
// equal to L is not below it, so the result is false.
bool belowOrder(OctetView s) noexcept {
  for (size_t i = 32; i-- > 0;) {
    if (s[i] != kOrder[i]) return s[i] < kOrder[i];
  }
  return false;
}

}  // namespace

Result<std::vector<uint8_t>> serializeRRSIG(const RRSIG& rrsig) noexcept {
  return guardAllocation([&]() -> Result<std::vector<uint8_t>> {
    std::vector<uint8_t> out;
    // There are 18 fixed octets: type covered 2, algorithm 1, labels 1, original TTL 4, expiration
    // 4, inception 4 and key tag 2. The signer's name follows them, and each multi-octet field is
    // big-endian.
    out.reserve(18 + rrsig.signer_name.len);
    auto u16 = [&out](uint16_t v) {
      out.push_back(static_cast<uint8_t>(v >> 8));
      out.push_back(static_cast<uint8_t>(v));
    };
    auto u32 = [&u16](uint32_t v) {
      u16(static_cast<uint16_t>(v >> 16));
      u16(static_cast<uint16_t>(v));
    };
    u16(rrsig.type_covered);
    out.push_back(rrsig.algorithm);
    out.push_back(rrsig.labels);
    u32(rrsig.original_ttl);
    u32(rrsig.sig_expiration);
    u32(rrsig.sig_inception);
    u16(rrsig.keytag);
    // The span must not outlive the name it views.
    const DnsName signer = canonical::canonicalName(rrsig.signer_name);
    const auto signer_wire = signer.wireBytes();
    out.insert(out.end(), signer_wire.begin(), signer_wire.end());
    return out;
  });
}

bool isWildcardExpansion(const DnsName& owner, const RRSIG& rrsig) noexcept {
  // A labels field below the owner's count means the signature covers a shorter wildcard owner. An
  // owner counted as three labels with labels 2 is an expansion; with labels 3 it is not.
  return rrsig.labels < canonical::labelCount(owner);
}

namespace {

// What can be told without the signed data: the algorithm, the validity
// period, the owner against the signer and the labels field.
Status checkBeforeSignedData(const DnsName* owner, const RRSIG& rrsig, int64_t now_unix) noexcept {
  // The order of these checks decides which error is seen when several apply; an unsupported
  // algorithm is reported even for an expired signature.
  if (!dnssec_algorithm::isSupported(rrsig.algorithm)) return Error::AlgorithmNotSupported;
  // A clock outside the 32-bit range of RRSIG times validates nothing.
  if (now_unix < 0) return Error::SignatureNotYetValid;
  if (now_unix > int64_t{UINT32_MAX}) return Error::SignatureExpired;
  // The cast is exact after the range checks. Both bounds are inclusive, so an inception or
  // expiration equal to now is accepted.
  const auto now = static_cast<uint32_t>(now_unix);
  if (rrsig.sig_inception > now) return Error::SignatureNotYetValid;
  if (rrsig.sig_expiration < now) return Error::SignatureExpired;
  // An empty RRset has no owner and fails here, after the algorithm and time checks.
  if (owner == nullptr) return Error::InvalidRRSIG;
  // The owner must equal the signer's name or lie below it, and an empty signer name is refused.
  if (rrsig.signer_name.isEmpty() || !owner->isPartOf(rrsig.signer_name)) {
    return Error::InvalidRRSIG;
  }
  if (rrsig.labels > canonical::labelCount(*owner)) return Error::InvalidRRSIG;
  return {};
}

Result<bool> verifyPrepared(canonical::CanonicalRRset& set, const RRSIG& rrsig,
                            std::span<const uint8_t> public_key) noexcept {
  switch (static_cast<DnssecAlgorithm>(rrsig.algorithm)) {
    case DnssecAlgorithm::rsasha256: return verifyRSASHA256(rrsig, public_key, set);
    case DnssecAlgorithm::rsasha512: return verifyRSASHA512(rrsig, public_key, set);
    case DnssecAlgorithm::ecdsap256sha256: return verifyECDSA_P256(rrsig, public_key, set);
    case DnssecAlgorithm::ecdsap384sha384: return verifyECDSA_P384(rrsig, public_key, set);
    case DnssecAlgorithm::ed25519: return verifyEd25519(rrsig, public_key, set);
    default: return Error::AlgorithmNotSupported;
  }
}

}  // namespace

Result<bool> verifyRRSIG(std::span<const DnsRecord> records, const RRSIG& rrsig,
                         std::span<const uint8_t> public_key, int64_t now_unix) noexcept {
  // The owner is read from the first record. The canonical set built next reports records with
  // other names, types or classes.
  DNS_TRY(checkBeforeSignedData(records.empty() ? nullptr : &records[0].name, rrsig, now_unix));
  auto set = canonical::CanonicalRRset::init(records);
  if (!set) return set.error();
  return verifyPrepared(*set, rrsig, public_key);
}

Result<bool> verifyRRSIG(canonical::CanonicalRRset& set, const RRSIG& rrsig,
                         std::span<const uint8_t> public_key, int64_t now_unix) noexcept {
  DNS_TRY(checkBeforeSignedData(set.records.empty() ? nullptr : &set.records[0]->name, rrsig,
                                now_unix));
  return verifyPrepared(set, rrsig, public_key);
}

Result<bool> verifyRSASHA256(const RRSIG& rrsig, OctetView public_key,
                             canonical::CanonicalRRset& set) noexcept {
  return verifyRsa(crypto::DigestKind::sha256, rrsig, public_key, set);
}

Result<bool> verifyRSASHA512(const RRSIG& rrsig, OctetView public_key,
                             canonical::CanonicalRRset& set) noexcept {
  return verifyRsa(crypto::DigestKind::sha512, rrsig, public_key, set);
}

Result<bool> verifyECDSA_P256(const RRSIG& rrsig, OctetView public_key,
                              canonical::CanonicalRRset& set) noexcept {
  return verifyEcdsa(32, rrsig, public_key, set);
}

Result<bool> verifyECDSA_P384(const RRSIG& rrsig, OctetView public_key,
                              canonical::CanonicalRRset& set) noexcept {
  return verifyEcdsa(48, rrsig, public_key, set);
}

Result<bool> verifyEd25519(const RRSIG& rrsig, OctetView public_key,
                           canonical::CanonicalRRset& set) noexcept {
  // Any key length other than 32 is InvalidPublicKey, and a key y at or above p is NonCanonical.
  // Both checks happen before the signature is looked at.
  if (public_key.size() != 32) return Error::InvalidPublicKey;
  if (nonCanonicalY(public_key)) return Error::NonCanonical;
  const OctetView sig = rrsig.signature;
  if (sig.size() != 64) return Error::InvalidSignature;
  // RFC 8032 section 5.1.7 with the checks some libraries skip: a
  // small-order key or R lets one signature fit every message, and a
  // non-canonical R or an S at or above L are other spellings of one.
  const OctetView r = sig.first(32);
  const OctetView s = sig.subspan(32);
  // These encoding faults yield false rather than an error, so they read like a signature that
  // does not verify.
  if (smallOrder(public_key) || smallOrder(r) || nonCanonicalY(r) || !belowOrder(s)) {
    return false;
  }
  auto prefix = serializeRRSIG(rrsig);
  if (!prefix) return prefix.error();
  // Ed25519 hashes internally, so the whole signed data goes to the library instead of a digest.
  auto message = set.signedData(*prefix);
  if (!message) return message.error();
  return crypto::verify(crypto::Scheme::ed25519, crypto::PublicKey{public_key, {}}, *message, sig);
}

}  // namespace dnssec::validator
