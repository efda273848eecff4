#pragma once

// The field vocabulary every RDATA layout is written in, and the common
// record types (A, AAAA, NS, CNAME, PTR, MX, SOA, SRV, TXT).
//
// Each RDATA struct lists its fields once, in wire order, in a static
// `fields(self, codec)` template. The same list drives reading (codec::In),
// writing (codec::Out) and plain field walks (codec::Each: equality, owned
// copies, diagnostics), so read and write cannot disagree about a layout.
// Type-specific read checks sit in that list at the point where they apply.

#include <algorithm>
#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "name.h"
#include "octets.h"
#include "reader.h"
#include "result.h"
#include "writer.h"

// The octets of an RDATA field are an OctetView: a view into the received
// packet, or into an OwnedOctets buffer kept next to the record
// (RData::owned, DNSKEY::owned).

namespace rdata {
// The one buffer holding every octet string of a record that outlives its
// packet; shared, so copies of the record stay valid.
using OwnedOctets = std::shared_ptr<const std::vector<uint8_t>>;
}  // namespace rdata

// How a name inside RDATA is written. Either way the writer remembers it as
// a target for later names.
enum class NameForm : uint8_t { compressed, uncompressed };

namespace rdata::codec {

enum class Mode : uint8_t { read, write, walk };

// Reads one RDATA from a packet reader positioned at its start. Reads are
// bounded by the packet only; staying inside the RDATA length is checked
// where a layout asks for it (and by the message parser afterwards).
class In {
 public:
  static constexpr Mode mode = Mode::read;

  In(PacketReader& r, uint16_t rdlength) noexcept : r_(r), start_(r.pos), rdlength_(rdlength) {}

  size_t consumed() const noexcept { return r_.pos - start_; }

  Status u8(uint8_t& v) noexcept { return take(r_.readU8(), v); }
  Status u16(uint16_t& v) noexcept { return take(r_.readU16(), v); }
  Status u32(uint32_t& v) noexcept { return take(r_.readU32(), v); }
  // 48 bits: a u16 high part, then a u32 low part.
  Status u48(uint64_t& v) noexcept {
    uint16_t hi = 0;
    uint32_t lo = 0;
    DNS_TRY(u16(hi));
    DNS_TRY(u32(lo));
    v = (uint64_t{hi} << 32) | lo;
    return {};
  }
  template <size_t N>
  Status octets(std::array<uint8_t, N>& a) noexcept {
    auto b = r_.readBlob(N);
    if (!b) return b.error();
    std::copy(b->begin(), b->end(), a.begin());
    return {};
  }
  Status name(DnsName& n, NameForm) noexcept { return take(r_.readName(), n); }
  // One length octet, then that many octets.
  Status str8(OctetView& s) noexcept {
    uint8_t n = 0;
    DNS_TRY(u8(n));
    return take(r_.readBlob(n), s);
  }
  // A u16 length, then that many octets.
  Status str16(OctetView& s) noexcept {
    uint16_t n = 0;
    DNS_TRY(u16(n));
    return take(r_.readBlob(n), s);
  }
  Status fixed(OctetView& s, size_t n) noexcept { return take(r_.readBlob(n), s); }
  // Everything from here to the end of the RDATA.
  Status rest(OctetView& s) noexcept {
    if (consumed() > rdlength_) return Error::PacketTooShort;
    return take(r_.readBlob(rdlength_ - consumed()), s);
  }

  // Read-side checks; the other modes pass them.
  Status atLeast(size_t n, Error e) const noexcept { return rdlength_ < n ? Status(e) : Status(); }
  Status within(Error e) const noexcept { return consumed() > rdlength_ ? Status(e) : Status(); }
  Status exact(Error e) const noexcept { return consumed() != rdlength_ ? Status(e) : Status(); }
  Status check(bool ok, Error e) const noexcept { return ok ? Status() : Status(e); }

 private:
  template <typename R, typename T>
  static Status take(R&& r, T& out) noexcept {
    if (!r) return r.error();
    out = *r;
    return {};
  }

  PacketReader& r_;
  size_t start_;
  uint16_t rdlength_;
};

// Appends one RDATA to the pending record of a packet writer.
class Out {
 public:
  static constexpr Mode mode = Mode::write;

  explicit Out(PacketWriter& w) noexcept : w_(w) {}

  Status u8(uint8_t v) noexcept { return w_.writeU8(v); }
  Status u16(uint16_t v) noexcept { return w_.writeU16(v); }
  Status u32(uint32_t v) noexcept { return w_.writeU32(v); }
  Status u48(uint64_t v) noexcept {
    DNS_TRY(w_.writeU16(static_cast<uint16_t>(v >> 32)));
    return w_.writeU32(static_cast<uint32_t>(v));
  }
  template <size_t N>
  Status octets(const std::array<uint8_t, N>& a) noexcept {
    return w_.writeBlob(a);
  }
  Status name(const DnsName& n, NameForm form) noexcept {
    return w_.writeName(n, form == NameForm::compressed);
  }
  // Longer than its length field can say: FieldTooLong, before anything of
  // the field is appended.
  Status str8(OctetView s) noexcept {
    if (s.size() > 0xFF) return Error::FieldTooLong;
    DNS_TRY(w_.writeU8(static_cast<uint8_t>(s.size())));
    return w_.writeBlob(s);
  }
  Status str16(OctetView s) noexcept {
    if (s.size() > 0xFFFF) return Error::FieldTooLong;
    DNS_TRY(w_.writeU16(static_cast<uint16_t>(s.size())));
    return w_.writeBlob(s);
  }
  // A field whose size the layout fixes; any other size cannot be encoded.
  Status fixed(OctetView s, size_t n) noexcept {
    if (s.size() != n) return Error::InvalidRdata;
    return w_.writeBlob(s);
  }
  Status rest(OctetView s) noexcept { return w_.writeBlob(s); }

  Status atLeast(size_t, Error) const noexcept { return {}; }
  Status within(Error) const noexcept { return {}; }
  Status exact(Error) const noexcept { return {}; }
  Status check(bool, Error) const noexcept { return {}; }

 private:
  PacketWriter& w_;
};

// Hands every field, in wire order, to `f`: integers widened to uint64_t
// (f.integer), fixed-size arrays as a view (f.array), octet-string fields as
// the field itself, an Octets& or const Octets& (f.octets), names as
// DnsName& or const DnsName& (f.name). Checks pass.
template <typename F>
class Each {
 public:
  static constexpr Mode mode = Mode::walk;

  explicit Each(F& f) noexcept : f_(f) {}

  Status u8(auto& v) { return integer(v); }
  Status u16(auto& v) { return integer(v); }
  Status u32(auto& v) { return integer(v); }
  Status u48(auto& v) { return integer(v); }
  template <typename A>
  Status octets(A& a) {
    f_.array(OctetView(a.data(), a.size()));
    return {};
  }
  Status name(auto& n, NameForm) {
    f_.name(n);
    return {};
  }
  Status str8(auto& s) { return field(s); }
  Status str16(auto& s) { return field(s); }
  Status fixed(auto& s, size_t) { return field(s); }
  Status rest(auto& s) { return field(s); }

  Status atLeast(size_t, Error) const noexcept { return {}; }
  Status within(Error) const noexcept { return {}; }
  Status exact(Error) const noexcept { return {}; }
  Status check(bool, Error) const noexcept { return {}; }

 private:
  Status integer(auto v) {
    f_.integer(static_cast<uint64_t>(v));
    return {};
  }
  Status field(auto& s) {
    f_.octets(s);
    return {};
  }
  F& f_;
};

}  // namespace rdata::codec

namespace rdata {

// Reads T's fields; the reader is left after what was read.
template <typename T>
Result<T> readLayout(PacketReader& r, uint16_t rdlength) noexcept {
  T value{};
  codec::In in(r, rdlength);
  DNS_TRY(T::fields(value, in));
  return value;
}

template <typename T>
Status writeLayout(PacketWriter& w, const T& value) noexcept {
  codec::Out out(w);
  return T::fields(value, out);
}

// Field-by-field equality: integers and octets by value, names octet for
// octet (ASCII case included). Owned storage holders do not take part.
template <typename T>
bool sameFields(const T& a, const T& b) noexcept {
  // No layout has more than 16 fields.
  struct Flat {
    std::array<uint64_t, 16> ints{};
    std::array<OctetView, 16> bytes{};
    size_t n = 0;
    void integer(uint64_t v) { ints[next()] = v; }
    void octets(OctetView s) { bytes[next()] = s; }
    void array(OctetView s) { bytes[next()] = s; }
    void name(const DnsName& d) { bytes[next()] = d.wireBytes(); }
    size_t next() {
      assert(n < 16);
      return n < 16 ? n++ : 15;
    }
  };
  Flat fa, fb;
  codec::Each<Flat> ea(fa), eb(fb);
  (void)T::fields(a, ea);
  (void)T::fields(b, eb);
  if (fa.n != fb.n) return false;
  for (size_t i = 0; i < fa.n; ++i) {
    if (fa.ints[i] != fb.ints[i]) return false;
    if (!std::ranges::equal(fa.bytes[i], fb.bytes[i])) return false;
  }
  return true;
}

// Copies every octet-string field of `value` into one new buffer and points
// the field there; returns the buffer, or null when `value` has no octets
// (names and integers are values already). Throws std::bad_alloc.
template <typename T>
OwnedOctets ownOctets(T& value) {
  struct Copier {
    std::vector<uint8_t>* buf = nullptr;  // null: only count
    size_t total = 0;
    void integer(uint64_t) {}
    void array(OctetView) {}
    void name(const DnsName&) {}
    void octets(OctetView& s) {
      if (buf == nullptr) {
        total += s.size();
        return;
      }
      const size_t at = buf->size();
      buf->insert(buf->end(), s.begin(), s.end());
      s = OctetView(buf->data() + at, s.size());
    }
  };
  Copier count;
  codec::Each<Copier> counter(count);
  (void)T::fields(value, counter);
  if (count.total == 0) return nullptr;
  auto buf = std::make_shared<std::vector<uint8_t>>();
  // Reserved in full, so no view taken while filling is invalidated.
  buf->reserve(count.total);
  Copier fill{buf.get()};
  codec::Each<Copier> filler(fill);
  (void)T::fields(value, filler);
  return buf;
}

}  // namespace rdata

// Declares the reader and writer of one RDATA struct (defined next to its
// group with DNS_RDATA_DEFINE_CODEC).
#define DNS_RDATA_CODEC(T)                                                              \
  [[nodiscard]] static Result<T> readFrom(PacketReader& r, uint16_t rdlength) noexcept; \
  [[nodiscard]] Status writeTo(PacketWriter& w) const noexcept;                         \
  friend bool operator==(const T& a, const T& b) noexcept { return rdata::sameFields(a, b); }

#define DNS_RDATA_DEFINE_CODEC(T)                                      \
  Result<T> T::readFrom(PacketReader& r, uint16_t rdlength) noexcept { \
    return rdata::readLayout<T>(r, rdlength);                          \
  }                                                                    \
  Status T::writeTo(PacketWriter& w) const noexcept { return rdata::writeLayout(w, *this); }

// Shared layouts: one body for every type that has the same wire form.
namespace rdata::layout {

// A single name (NS, CNAME, PTR, DNAME, MB, MG, MR, ALIAS).
template <typename C>
Status oneName(C& c, auto& n, NameForm form) {
  return c.name(n, form);
}

// The whole RDATA as one octet string (APL, TXT, DHCID, OPENPGPKEY, SPF).
template <typename C>
Status whole(C& c, auto& data) {
  return c.rest(data);
}

// A u16 and a name (MX, AFSDB, KX).
template <typename C>
Status u16Name(C& c, auto& number, auto& n, NameForm form) {
  DNS_TRY(c.u16(number));
  return c.name(n, form);
}

}  // namespace rdata::layout

struct A {
  std::array<uint8_t, 4> addr{};
  template <typename S, typename C>
  static Status fields(S& s, C& c) {
    return c.octets(s.addr);
  }
  DNS_RDATA_CODEC(A)
};

struct AAAA {
  std::array<uint8_t, 16> addr{};
  template <typename S, typename C>
  static Status fields(S& s, C& c) {
    return c.octets(s.addr);
  }
  DNS_RDATA_CODEC(AAAA)
};

struct NS {
  DnsName nsdname;
  template <typename S, typename C>
  static Status fields(S& s, C& c) {
    return rdata::layout::oneName(c, s.nsdname, NameForm::compressed);
  }
  DNS_RDATA_CODEC(NS)
};

struct CNAME {
  DnsName target;
  template <typename S, typename C>
  static Status fields(S& s, C& c) {
    return rdata::layout::oneName(c, s.target, NameForm::compressed);
  }
  DNS_RDATA_CODEC(CNAME)
};

struct PTR {
  DnsName target;
  template <typename S, typename C>
  static Status fields(S& s, C& c) {
    return rdata::layout::oneName(c, s.target, NameForm::compressed);
  }
  DNS_RDATA_CODEC(PTR)
};

struct MX {
  uint16_t preference = 0;
  DnsName exchange;
  template <typename S, typename C>
  static Status fields(S& s, C& c) {
    return rdata::layout::u16Name(c, s.preference, s.exchange, NameForm::compressed);
  }
  DNS_RDATA_CODEC(MX)
};

struct SOA {
  DnsName mname;
  DnsName rname;
  uint32_t serial = 0;
  uint32_t refresh = 0;
  uint32_t retry = 0;
  uint32_t expire = 0;
  uint32_t minimum = 0;
  template <typename S, typename C>
  static Status fields(S& s, C& c) {
    DNS_TRY(c.name(s.mname, NameForm::compressed));
    DNS_TRY(c.name(s.rname, NameForm::compressed));
    DNS_TRY(c.u32(s.serial));
    DNS_TRY(c.u32(s.refresh));
    DNS_TRY(c.u32(s.retry));
    DNS_TRY(c.u32(s.expire));
    return c.u32(s.minimum);
  }
  DNS_RDATA_CODEC(SOA)
};

struct SRV {
  uint16_t priority = 0;
  uint16_t weight = 0;
  uint16_t port = 0;
  DnsName target;
  template <typename S, typename C>
  static Status fields(S& s, C& c) {
    DNS_TRY(c.u16(s.priority));
    DNS_TRY(c.u16(s.weight));
    DNS_TRY(c.u16(s.port));
    // Never compressed (RFC 2782): a peer that reads SRV as an unknown type
    // would take a pointer for part of the name.
    return c.name(s.target, NameForm::uncompressed);
  }
  DNS_RDATA_CODEC(SRV)
};

// The RDATA octets as they stand: one or more character strings, which are
// not taken apart (malformed ones pass through unchanged).
struct TXT {
  OctetView data;
  template <typename S, typename C>
  static Status fields(S& s, C& c) {
    return rdata::layout::whole(c, s.data);
  }
  DNS_RDATA_CODEC(TXT)
};
