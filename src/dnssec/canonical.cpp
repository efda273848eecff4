/*
 * Builds the octets an RRSIG signature covers. serializeRData writes one record's RDATA through
 * its type's field routine using CanonicalOut, lower-casing embedded names for the types
 * lowersNames lists. CanonicalRRset::init checks that the chosen records share owner, type and
 * class, serializes each one, and sorts and deduplicates their indexes by RDATA octets. signedData
 * then lays out the RRSIG prefix followed by every record in that order, rewriting the records
 * only when the labels field or original TTL differs from the previous call. signedOwner and
 * labelCount use the labels field to restore a wildcard owner.
 */
#include "dnssec/canonical.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace dnssec::canonical {

namespace {

// The types whose RDATA names are lower-cased in the canonical form: those
// of RFC 4034 section 6.2 that the codec types, less NSEC (RFC 6840
// section 5.1 keeps its next name as it stands).
bool lowersNames(RDataTag tag) noexcept {
  switch (tag) {
    case RDataTag::ns:
    case RDataTag::cname:
    case RDataTag::ptr:
    case RDataTag::mx:
    case RDataTag::soa:
    case RDataTag::srv:
    case RDataTag::rp:
    case RDataTag::afsdb:
    case RDataTag::kx:
    case RDataTag::naptr:
    case RDataTag::minfo:
    case RDataTag::mb:
    case RDataTag::mg:
    case RDataTag::mr:
    case RDataTag::a6:
    case RDataTag::sig:
    case RDataTag::dname:
    case RDataTag::rrsig: return true;
    default: return false;
  }
}

// Writes one RDATA layout into a buffer: the writer's field order, names
// never compressed and lower-cased when the type says so. Throws
// std::bad_alloc.
class CanonicalOut {
 public:
  // Marks this as a writer for the shared field routines. The validation hooks below therefore
  // accept everything, since nothing is being parsed.
  static constexpr rdata::codec::Mode mode = rdata::codec::Mode::write;

  CanonicalOut(std::vector<uint8_t>& buf, bool lower) noexcept : buf_(buf), lower_(lower) {}

  Status u8(uint8_t v) { return put({&v, 1}); }
  Status u16(uint16_t v) {
    const uint8_t b[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    return put(b);
  }
  Status u32(uint32_t v) {
    const uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                          static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    return put(b);
  }
  // Six octets: the high 16 bits, then the low 32. For example, 0x000100000002 becomes 00 01 00 00
  // 00 02.
  Status u48(uint64_t v) {
    DNS_TRY(u16(static_cast<uint16_t>(v >> 32)));
    return u32(static_cast<uint32_t>(v));
  }
  template <size_t N>
  Status octets(const std::array<uint8_t, N>& a) {
    return put(a);
  }
  Status name(const DnsName& n, NameForm) {
    // Writes the name's own uncompressed wire form. It is lowered only for the listed types, so
    // for example an NSEC next name keeps its case.
    return put(lower_ ? canonicalName(n).wireBytes() : n.wireBytes());
  }
  Status str8(OctetView s) {
    if (s.size() > 0xFF) return Error::FieldTooLong;
    DNS_TRY(u8(static_cast<uint8_t>(s.size())));
    return put(s);
  }
  Status str16(OctetView s) {
    if (s.size() > 0xFFFF) return Error::FieldTooLong;
    DNS_TRY(u16(static_cast<uint16_t>(s.size())));
    return put(s);
  }
  // Unlike the other writers this one can refuse: a field declared as n octets must have exactly
  // n.
  Status fixed(OctetView s, size_t n) {
    if (s.size() != n) return Error::InvalidRdata;
    return put(s);
  }
  Status rest(OctetView s) { return put(s); }

  Status atLeast(size_t, Error) const noexcept { return {}; }
  Status within(Error) const noexcept { return {}; }
  Status exact(Error) const noexcept { return {}; }
  Status check(bool, Error) const noexcept { return {}; }

 private:
  // vector::insert may throw std::bad_alloc; every caller here runs the writer inside
  // guardAllocation.
  Status put(std::span<const uint8_t> s) {
    buf_.insert(buf_.end(), s.begin(), s.end());
    return {};
  }
  std::vector<uint8_t>& buf_;
  bool lower_;
};

}  // namespace

DnsName canonicalName(const DnsName& name) noexcept {
  DnsName out = name;
  out.makeLowerCase();
  return out;
}

// Counts labels up to the root, leaving out a leading "*" as the RRSIG labels field does. For
// example, "*.example.com" counts 2 and the root name counts 0.
uint8_t labelCount(const DnsName& name) noexcept {
  const auto wire = name.wireBytes();
  uint8_t count = 0;
  for (size_t at = 0; at < wire.size() && wire[at] != 0; at += wire[at] + 1u) ++count;
  if (count > 0 && wire[0] == 1 && wire[1] == '*') --count;
  return count;
}

// When `labels` is below the owner's count, the owner is cut to its rightmost `labels` labels with
// "*" put in front. For example, owner a.b.example.com with labels 2 gives *.example.com. The
// result is never longer than the owner: at least one label of two or more octets is removed
// before the two-octet "*" label is added.
Result<DnsName> signedOwner(const DnsName& owner, uint8_t labels) noexcept {
  const uint8_t count = labelCount(owner);
  if (labels > count) return Error::InvalidRRSIG;
  DnsName lowered = canonicalName(owner);
  if (labels == count) return lowered;
  // Keep the rightmost `labels` labels, then put "*" in front of them.
  uint8_t total = 0;
  // Unlike count, total includes a leading "*" label, so chopping down to `labels` leaves exactly
  // the labels the signature names.
  for (size_t at = 0; lowered.storage[at] != 0; at += lowered.storage[at] + 1u) ++total;
  for (uint8_t i = labels; i < total; ++i) lowered.chopOff();
  DnsName wild;
  wild.storage[0] = 1;
  wild.storage[1] = '*';
  std::copy_n(lowered.storage.begin(), lowered.len, wild.storage.begin() + 2);
  wild.len = static_cast<uint8_t>(lowered.len + 2);
  return wild;
}

Result<std::vector<uint8_t>> serializeRData(const DnsRecord& record) noexcept {
  return guardAllocation([&]() -> Result<std::vector<uint8_t>> {
    std::vector<uint8_t> buf;
    buf.reserve(64);
    // Decided once from the type tag, before the variant is visited.
    const bool lower = lowersNames(record.data.tag());
    Status st = std::visit(
        [&](const auto& v) -> Status {
          using T = std::remove_cvref_t<decltype(v)>;
          CanonicalOut out(buf, lower);
          // Each RDATA type's fields routine drives the writer through its fields in wire order.
          return T::fields(v, out);
        },
        record.data.value);
    // Only a record that could never have been read fails here.
    if (!st) return st.error();
    buf.shrink_to_fit();
    return buf;
  });
}

Result<CanonicalRRset> CanonicalRRset::init(std::span<const DnsRecord> records) noexcept {
  return guardAllocation([&]() -> Result<CanonicalRRset> {
    // Every record in the span is a member, taken in span order.
    std::vector<size_t> all(records.size());
    for (size_t i = 0; i < all.size(); ++i) all[i] = i;
    return init(records, all);
  });
}

Result<CanonicalRRset> CanonicalRRset::init(std::span<const DnsRecord> records,
                                            std::span<const size_t> members) noexcept {
  // An empty set has nothing to sign.
  if (members.empty()) return Error::InvalidRRSIG;
  const DnsRecord& ref = records[members[0]];
  for (size_t i : members.subspan(1)) {
    const DnsRecord& r = records[i];
    // Names are compared with eql, so owners that differ only in case still form one set;
    // signedData builds the owner from the first record's name alone.
    if (!r.name.eql(ref.name)) return Error::MixedNames;
    if (r.rtype != ref.rtype) return Error::MixedTypes;
    if (r.rclass != ref.rclass) return Error::MixedClasses;
  }
  return guardAllocation([&]() -> Result<CanonicalRRset> {
    CanonicalRRset set;
    set.records.reserve(members.size());
    set.rdata_wire.reserve(members.size());
    for (size_t i : members) {
      auto wire = serializeRData(records[i]);
      if (!wire) return wire.error();
      // These are pointers into `records`, so the span's storage must outlive this set.
      set.records.push_back(&records[i]);
      set.rdata_wire.push_back(std::move(*wire));
    }
    set.order.resize(members.size());
    for (size_t i = 0; i < members.size(); ++i) set.order[i] = i;
    // Octet-wise unsigned comparison; a prefix sorts first.
    const auto& wire = set.rdata_wire;
    // Sorts indexes, not octets, so records and rdata_wire keep their positions. Wires 01 02, 01
    // and 01 02 at indexes 0, 1 and 2 sort to 1, 0, 2. unique, comparing whole wires, then drops
    // index 2, so each distinct RDATA appears once.
    std::stable_sort(set.order.begin(), set.order.end(), [&wire](size_t a, size_t b) {
      const std::vector<uint8_t>& x = wire[a];
      const std::vector<uint8_t>& y = wire[b];
      const size_t common = std::min(x.size(), y.size());
      if (common != 0) {
        if (int c = std::memcmp(x.data(), y.data(), common); c != 0) return c < 0;
      }
      return x.size() < y.size();
    });
    auto last = std::unique(set.order.begin(), set.order.end(),
                            [&wire](size_t a, size_t b) { return wire[a] == wire[b]; });
    set.order.erase(last, set.order.end());
    return set;
  });
}

namespace {

// The longest prefix: the fixed fields, then the longest name.
constexpr size_t kPrefixRoom = 18 + name::max_name_length;

}  // namespace

// signed_ keeps kPrefixRoom free octets in front of the records. The prefix is copied so that it
// ends exactly where the records start, making prefix and records one contiguous span without
// moving the records; a 31-octet prefix starts 31 octets before the first record. The returned
// span points into signed_ and lasts until the next call.
Result<std::span<const uint8_t>> CanonicalRRset::signedData(
    std::span<const uint8_t> prefix) noexcept {
  auto prefix_len = rrsigPrefixLength(prefix);
  if (!prefix_len) return prefix_len.error();
  if (*prefix_len > kPrefixRoom) return Error::InvalidRRSIG;
  // Octet 3 of the prefix is the labels field and octets 4 to 7 are the original TTL. Together
  // they are all that the written records depend on.
  auto owner = signedOwner(records[0]->name, prefix[3]);
  if (!owner) return owner.error();
  std::array<uint8_t, 5> labels_and_ttl;
  std::copy_n(prefix.begin() + 3, labels_and_ttl.size(), labels_and_ttl.begin());
  if (written_for_ != labels_and_ttl) {
    // Cleared first so that a failed write leaves no marker claiming the buffer is current.
    written_for_.reset();
    DNS_TRY(writeRecords(*owner, prefix.subspan<4, 4>()));
    written_for_ = labels_and_ttl;
  }
  uint8_t* const start = signed_.data() + kPrefixRoom - *prefix_len;
  std::memcpy(start, prefix.data(), *prefix_len);
  return std::span<const uint8_t>(start, signed_.size() - (kPrefixRoom - *prefix_len));
}

Status CanonicalRRset::writeRecords(const DnsName& owner, std::span<const uint8_t, 4> ttl) {
  const auto owner_wire = owner.wireBytes();
  const auto type = static_cast<uint16_t>(records[0]->rtype);
  const auto rclass = static_cast<uint16_t>(records[0]->rclass);
  size_t size = kPrefixRoom;
  for (size_t i : order) {
    if (rdata_wire[i].size() > 0xFFFF) return Error::InvalidRRSIG;
    // Each record takes the owner, then 10 fixed octets (type 2, class 2, TTL 4, RDATA length 2),
    // then its RDATA.
    size += owner_wire.size() + 10 + rdata_wire[i].size();
  }
  DNS_TRY(guardAllocation([&] { signed_.resize(size); }));
  uint8_t* at = signed_.data() + kPrefixRoom;
  for (size_t i : order) {
    const auto& rdata = rdata_wire[i];
    std::memcpy(at, owner_wire.data(), owner_wire.size());
    at += owner_wire.size();
    // Every record gets the RRSIG's original TTL, not its own TTL.
    const uint8_t fixed[10] = {
        static_cast<uint8_t>(type >> 8),
        static_cast<uint8_t>(type),
        static_cast<uint8_t>(rclass >> 8),
        static_cast<uint8_t>(rclass),
        ttl[0],
        ttl[1],
        ttl[2],
        ttl[3],
        static_cast<uint8_t>(rdata.size() >> 8),
        static_cast<uint8_t>(rdata.size()),
    };
    std::memcpy(at, fixed, sizeof fixed);
    at += sizeof fixed;
    if (!rdata.empty()) std::memcpy(at, rdata.data(), rdata.size());
    at += rdata.size();
  }
  records_written_ += order.size();
  return {};
}

// The fixed RRSIG fields take 18 octets, and the signer name follows as uncompressed labels, so at
// least one more octet, the root, is needed. For signer "com", the length 3 at offset 18 moves on
// to 22, where the zero ends the walk and 23 is returned. A length above 63 is refused, which also
// excludes compression pointers.
Result<size_t> rrsigPrefixLength(std::span<const uint8_t> prefix) noexcept {
  if (prefix.size() < 19) return Error::InvalidRRSIG;
  size_t at = 18;
  while (true) {
    if (at >= prefix.size()) return Error::InvalidRRSIG;
    const uint8_t len = prefix[at];
    if (len == 0) return at + 1;
    if (len > 63) return Error::InvalidRRSIG;
    at += 1u + len;
  }
}

}  // namespace dnssec::canonical
