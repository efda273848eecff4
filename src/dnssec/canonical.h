#pragma once

// The canonical form of an RRset as a signature covers it (RFC 4034
// section 6): names expanded and, where the type calls for it, lower-cased;
// records in canonical order without duplicates; every record with the
// RRSIG's original TTL.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "name.h"
#include "record.h"
#include "result.h"

namespace dnssec::canonical {

// The name with ASCII letters lower-cased.
DnsName canonicalName(const DnsName& name) noexcept;

// Labels of the name as an RRSIG counts them: neither the root label nor a
// leading "*" label counts.
uint8_t labelCount(const DnsName& name) noexcept;

// The owner name the signed data holds for a record owned by `owner` under
// an RRSIG with `labels`: the owner itself (lower-cased) when `labels`
// equals its label count; "*." and the rightmost `labels` labels when it is
// smaller (the RRset was expanded from a wildcard). InvalidRRSIG when
// `labels` is larger than the owner has.
Result<DnsName> signedOwner(const DnsName& owner, uint8_t labels) noexcept;

// The canonical RDATA of one record: names uncompressed, lower-cased in the
// types RFC 4034 section 6.2 lists (NSEC's next name excepted, RFC 6840
// section 5.1). OutOfMemory.
Result<std::vector<uint8_t>> serializeRData(const DnsRecord& record) noexcept;

// One RRset prepared for one signature check. The records are borrowed and
// must outlive the set.
struct CanonicalRRset {
  std::span<const DnsRecord> records;
  // Indices into `records` in canonical order; a record whose canonical
  // RDATA repeats an earlier one's is left out (RFC 4034 section 6.3).
  std::vector<size_t> order;
  // Entry i is the canonical RDATA of records[i].
  std::vector<std::vector<uint8_t>> rdata_wire;

  // At least one record, all of one owner (ASCII case ignored), type and
  // class. MixedNames, MixedTypes, MixedClasses (the first record that
  // differs, tested in that order), OutOfMemory.
  static Result<CanonicalRRset> init(std::span<const DnsRecord> records) noexcept;
};

// The length of the RRSIG prefix up to the end of its signer's name, which
// starts at octet 18. InvalidRRSIG for a prefix shorter than 19 octets, a
// label length above 63, or a name running past the end.
Result<size_t> rrsigPrefixLength(std::span<const uint8_t> prefix) noexcept;

// Feeds the signed data into `sink` (anything with update(span of octets)):
// the RRSIG prefix through the signer's name, then each record in canonical
// order with the owner name `signedOwner` gives for the prefix's labels
// field and the prefix's original TTL. InvalidRRSIG (a malformed prefix, a
// labels field above the owner's label count, a canonical RDATA too long
// for its length field), before anything is fed.
template <typename Sink>
Status rrsetDigest(std::span<const uint8_t> prefix, const CanonicalRRset& set, Sink& sink) {
  auto prefix_len = rrsigPrefixLength(prefix);
  if (!prefix_len) return prefix_len.error();
  auto owner = signedOwner(set.records[0].name, prefix[3]);
  if (!owner) return owner.error();
  for (size_t i : set.order) {
    if (set.rdata_wire[i].size() > 0xFFFF) return Error::InvalidRRSIG;
  }
  sink.update(prefix.first(*prefix_len));
  const auto owner_wire = owner->wireBytes();
  for (size_t i : set.order) {
    const DnsRecord& r = set.records[i];
    const auto& rdata = set.rdata_wire[i];
    const auto type = static_cast<uint16_t>(r.rtype);
    const auto rclass = static_cast<uint16_t>(r.rclass);
    const uint8_t fixed[10] = {
        static_cast<uint8_t>(type >> 8),   static_cast<uint8_t>(type),
        static_cast<uint8_t>(rclass >> 8), static_cast<uint8_t>(rclass),
        prefix[4], prefix[5], prefix[6], prefix[7],
        static_cast<uint8_t>(rdata.size() >> 8), static_cast<uint8_t>(rdata.size()),
    };
    sink.update(owner_wire);
    sink.update(std::span<const uint8_t>(fixed, sizeof fixed));
    sink.update(std::span<const uint8_t>(rdata));
  }
  return {};
}

}  // namespace dnssec::canonical
