#pragma once

// The canonical form of an RRset as a signature covers it (RFC 4034
// section 6): names expanded and, where the type calls for it, lower-cased;
// records in canonical order without duplicates; every record with the
// RRSIG's original TTL.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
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

// The length of the RRSIG prefix up to the end of its signer's name, which
// starts at octet 18. InvalidRRSIG for a prefix shorter than 19 octets, a
// label length above 63, or a name running past the end.
Result<size_t> rrsigPrefixLength(std::span<const uint8_t> prefix) noexcept;

// One RRset prepared for the signature checks over it: its records'
// canonical RDATA, sorted once, and the signed data of the last check. The
// records are borrowed and must outlive the set.
struct CanonicalRRset {
  std::vector<const DnsRecord*> records;
  // Indices into `records` in canonical order; a record whose canonical
  // RDATA repeats an earlier one's is left out (RFC 4034 section 6.3).
  std::vector<size_t> order;
  // Entry i is the canonical RDATA of records[i].
  std::vector<std::vector<uint8_t>> rdata_wire;

  // At least one record, all of one owner (ASCII case ignored), type and
  // class. MixedNames, MixedTypes, MixedClasses (the first record that
  // differs, tested in that order), OutOfMemory.
  static Result<CanonicalRRset> init(std::span<const DnsRecord> records) noexcept;
  // The same over records[i] for each i of `members`, in that order.
  static Result<CanonicalRRset> init(std::span<const DnsRecord> records,
                                     std::span<const size_t> members) noexcept;

  // The signed data of the RRSIG whose RDATA starts with `prefix` (octets
  // after its signer's name are ignored): the prefix through the signer's
  // name, then each record in canonical order with the owner name
  // `signedOwner` gives for the prefix's labels field and the prefix's
  // original TTL. Valid until the next call. The records part is written
  // again only when the labels field or original TTL differ from the
  // previous call's. InvalidRRSIG (a malformed prefix, a labels field above
  // the owner's label count, a canonical RDATA too long for its length
  // field), OutOfMemory.
  Result<std::span<const uint8_t>> signedData(std::span<const uint8_t> prefix) noexcept;

  // Records written into signed data so far, over every call.
  uint64_t recordsWritten() const noexcept { return records_written_; }

 private:
  // The records part after room for the longest prefix, so that each
  // check writes its own prefix in front of it. One at a time: signatures
  // over one RRset share labels and original TTL but for a hostile few,
  // and writing it again costs a fraction of hashing it.
  std::vector<uint8_t> signed_;
  // The labels field and original TTL the records part was written for.
  std::optional<std::array<uint8_t, 5>> written_for_;
  uint64_t records_written_ = 0;

  Status writeRecords(const DnsName& owner, std::span<const uint8_t, 4> ttl);
};

}  // namespace dnssec::canonical
