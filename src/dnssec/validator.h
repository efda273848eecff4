#pragma once

// Does this RRSIG, checked with this one DNSKEY public key at this moment,
// validly sign this RRset?

#include <cstdint>
#include <span>
#include <vector>

#include "dnssec/canonical.h"
#include "octets.h"
#include "rdata/dnssec.h"
#include "record.h"
#include "result.h"

namespace dnssec::validator {

// The RRSIG RDATA without its signature, signer's name lower-cased: the
// first part of the signed data. OutOfMemory.
Result<std::vector<uint8_t>> serializeRRSIG(const RRSIG& rrsig) noexcept;

// True when the signature over `records` verifies with `public_key` (the
// DNSKEY's key octets) at `now_unix` (wall-clock seconds); false when it
// does not. Checked in this order: the algorithm (AlgorithmNotSupported
// for all but 8, 10, 13, 14, 15); the validity period, inclusive at both
// ends, in plain unsigned 32-bit seconds (SignatureNotYetValid,
// SignatureExpired); the owner at or below the signer's name and the
// labels field no larger than the owner's label count (InvalidRRSIG);
// the RRset (MixedNames, MixedTypes, MixedClasses); then the algorithm's
// own check (InvalidPublicKey, InvalidSignature, NonCanonical). Every
// error but OutOfMemory means only that this key does not verify this
// RRSIG.
Result<bool> verifyRRSIG(std::span<const DnsRecord> records, const RRSIG& rrsig,
                         std::span<const uint8_t> public_key, int64_t now_unix) noexcept;
// The same over an RRset put in canonical form once for all the
// signatures over it; the set holds the signed data of the check.
Result<bool> verifyRRSIG(canonical::CanonicalRRset& set, const RRSIG& rrsig,
                         std::span<const uint8_t> public_key, int64_t now_unix) noexcept;

// True when an RRset owned by `owner` and signed by `rrsig` was expanded
// from a wildcard: the labels field is below the owner's label count.
bool isWildcardExpansion(const DnsName& owner, const RRSIG& rrsig) noexcept;

// The checks of each algorithm over a prepared RRset.
Result<bool> verifyRSASHA256(const RRSIG& rrsig, OctetView public_key,
                             canonical::CanonicalRRset& set) noexcept;
Result<bool> verifyRSASHA512(const RRSIG& rrsig, OctetView public_key,
                             canonical::CanonicalRRset& set) noexcept;
Result<bool> verifyECDSA_P256(const RRSIG& rrsig, OctetView public_key,
                              canonical::CanonicalRRset& set) noexcept;
Result<bool> verifyECDSA_P384(const RRSIG& rrsig, OctetView public_key,
                              canonical::CanonicalRRset& set) noexcept;
Result<bool> verifyEd25519(const RRSIG& rrsig, OctetView public_key,
                           canonical::CanonicalRRset& set) noexcept;

}  // namespace dnssec::validator
