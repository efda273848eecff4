#pragma once

#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

#include "constants.h"

// Every named RR type in ascending numeric order: enumerator, mnemonic,
// number. `ent` (0) stands apart: it has no mnemonic.
#define DNS_QTYPES(X)           \
  X(a, A, 1)                    \
  X(ns, NS, 2)                  \
  X(cname, CNAME, 5)            \
  X(soa, SOA, 6)                \
  X(mb, MB, 7)                  \
  X(mg, MG, 8)                  \
  X(mr, MR, 9)                  \
  X(ptr, PTR, 12)               \
  X(hinfo, HINFO, 13)           \
  X(minfo, MINFO, 14)           \
  X(mx, MX, 15)                 \
  X(txt, TXT, 16)               \
  X(rp, RP, 17)                 \
  X(afsdb, AFSDB, 18)           \
  X(sig, SIG, 24)               \
  X(key, KEY, 25)               \
  X(aaaa, AAAA, 28)             \
  X(loc, LOC, 29)               \
  X(srv, SRV, 33)               \
  X(naptr, NAPTR, 35)           \
  X(kx, KX, 36)                 \
  X(cert, CERT, 37)             \
  X(a6, A6, 38)                 \
  X(dname, DNAME, 39)           \
  X(opt, OPT, 41)               \
  X(apl, APL, 42)               \
  X(ds, DS, 43)                 \
  X(sshfp, SSHFP, 44)           \
  X(ipseckey, IPSECKEY, 45)     \
  X(rrsig, RRSIG, 46)           \
  X(nsec, NSEC, 47)             \
  X(dnskey, DNSKEY, 48)         \
  X(dhcid, DHCID, 49)           \
  X(nsec3, NSEC3, 50)           \
  X(nsec3param, NSEC3PARAM, 51) \
  X(tlsa, TLSA, 52)             \
  X(smimea, SMIMEA, 53)         \
  X(rkey, RKEY, 57)             \
  X(cds, CDS, 59)               \
  X(cdnskey, CDNSKEY, 60)       \
  X(openpgpkey, OPENPGPKEY, 61) \
  X(csync, CSYNC, 62)           \
  X(zonemd, ZONEMD, 63)         \
  X(svcb, SVCB, 64)             \
  X(https, HTTPS, 65)           \
  X(spf, SPF, 99)               \
  X(nid, NID, 104)              \
  X(l32, L32, 105)              \
  X(l64, L64, 106)              \
  X(lp, LP, 107)                \
  X(eui48, EUI48, 108)          \
  X(eui64, EUI64, 109)          \
  X(tkey, TKEY, 249)            \
  X(tsig, TSIG, 250)            \
  X(ixfr, IXFR, 251)            \
  X(axfr, AXFR, 252)            \
  X(mailb, MAILB, 253)          \
  X(maila, MAILA, 254)          \
  X(any, ANY, 255)              \
  X(uri, URI, 256)              \
  X(caa, CAA, 257)              \
  X(dlv, DLV, 32769)            \
  X(addr, ADDR, 65400)          \
  X(alias, ALIAS, 65401)        \
  X(lua, LUA, 65402)

// RR types. Any 16-bit number may be held; only these have names.
enum class QType : uint16_t {
  ent = 0,
#define DNS_QTYPE_ENUMERATOR(id, mnemonic, number) id = (number),
  DNS_QTYPES(DNS_QTYPE_ENUMERATOR)
#undef DNS_QTYPE_ENUMERATOR
};

// Classes; any 16-bit number may be held (OPT carries a payload size here).
enum class QClass : uint16_t { in = 1, chaos = 3, none = 254, any = 255 };

// Response codes; the header carries the low 4 bits, EDNS the upper 8.
enum class RCode : uint8_t {
  no_error = 0,
  form_err = 1,
  serv_fail = 2,
  nx_domain = 3,
  not_imp = 4,
  refused = 5,
  yx_domain = 6,
  yx_rrset = 7,
  nx_rrset = 8,
  not_auth = 9,
  not_zone = 10,
};

enum class Opcode : uint8_t { query = 0, iquery = 1, status = 2, notify = 4, update = 5 };

enum class Section : uint8_t { question = 0, answer = 1, authority = 2, additional = 3 };

namespace header {

inline constexpr size_t header_size = 12;
inline constexpr size_t record_header_size = 10;

// Big-endian loads at `offset`; the caller guarantees the octets exist.
inline uint16_t readU16(std::span<const uint8_t> bytes, size_t offset) noexcept {
  assert(offset + 2 <= bytes.size());
  return static_cast<uint16_t>((bytes[offset] << 8) | bytes[offset + 1]);
}
inline uint32_t readU32(std::span<const uint8_t> bytes, size_t offset) noexcept {
  assert(offset + 4 <= bytes.size());
  return (static_cast<uint32_t>(bytes[offset]) << 24) |
         (static_cast<uint32_t>(bytes[offset + 1]) << 16) |
         (static_cast<uint32_t>(bytes[offset + 2]) << 8) | bytes[offset + 3];
}

}  // namespace header

// Reads and writes of the header fields over 12 octets held by `Self` (its
// `bytes`): a Header holds a copy, a HeaderView the octets of a message.
template <typename Self>
class HeaderFields {
 public:
  uint16_t id() const noexcept { return u16(0); }
  bool qr() const noexcept { return bit(2, 0x80); }
  Opcode opcode() const noexcept { return static_cast<Opcode>((at(2) >> 3) & 0x0F); }
  bool aa() const noexcept { return bit(2, 0x04); }
  bool tc() const noexcept { return bit(2, 0x02); }
  bool rd() const noexcept { return bit(2, 0x01); }
  bool ra() const noexcept { return bit(3, 0x80); }
  bool z() const noexcept { return bit(3, 0x40); }
  bool ad() const noexcept { return bit(3, 0x20); }
  bool cd() const noexcept { return bit(3, 0x10); }
  RCode rcode() const noexcept { return static_cast<RCode>(at(3) & 0x0F); }
  // Octets 2-3 as one word: QR, opcode, AA, TC, RD, RA, Z, AD, CD, RCODE.
  uint16_t flags() const noexcept { return u16(2); }
  uint16_t qdCount() const noexcept { return u16(4); }
  uint16_t anCount() const noexcept { return u16(6); }
  uint16_t nsCount() const noexcept { return u16(8); }
  uint16_t arCount() const noexcept { return u16(10); }
  // QDCOUNT for the question, else the count of the record section.
  uint16_t count(Section s) const noexcept { return u16(countOffset(s)); }
  // Records after the question: ANCOUNT + NSCOUNT + ARCOUNT.
  uint32_t totalRecordCount() const noexcept {
    return uint32_t{anCount()} + uint32_t{nsCount()} + uint32_t{arCount()};
  }

  // Each setter changes its own field and leaves every other bit as it was.
  void setId(uint16_t v) noexcept { setU16(0, v); }
  void setQr(bool on) noexcept { setBit(2, 0x80, on); }
  void setOpcode(Opcode op) noexcept {
    put(2, static_cast<uint8_t>((at(2) & ~0x78) | ((static_cast<uint8_t>(op) & 0x0F) << 3)));
  }
  void setAa(bool on) noexcept { setBit(2, 0x04, on); }
  void setTc(bool on) noexcept { setBit(2, 0x02, on); }
  void setRd(bool on) noexcept { setBit(2, 0x01, on); }
  void setRa(bool on) noexcept { setBit(3, 0x80, on); }
  void setZ(bool on) noexcept { setBit(3, 0x40, on); }
  void setAd(bool on) noexcept { setBit(3, 0x20, on); }
  void setCd(bool on) noexcept { setBit(3, 0x10, on); }
  // The code's low 4 bits; the upper bits of an extended code belong in OPT.
  void setRcode(RCode code) noexcept {
    put(3, static_cast<uint8_t>((at(3) & 0xF0) | (static_cast<uint8_t>(code) & 0x0F)));
  }
  void setFlags(uint16_t v) noexcept { setU16(2, v); }
  void setQdCount(uint16_t v) noexcept { setU16(4, v); }
  void setAnCount(uint16_t v) noexcept { setU16(6, v); }
  void setNsCount(uint16_t v) noexcept { setU16(8, v); }
  void setArCount(uint16_t v) noexcept { setU16(10, v); }
  void setCount(Section s, uint16_t v) noexcept { setU16(countOffset(s), v); }

 private:
  static constexpr size_t countOffset(Section s) noexcept { return 4 + 2 * static_cast<size_t>(s); }
  uint8_t at(size_t i) const noexcept { return static_cast<const Self&>(*this).bytes[i]; }
  void put(size_t i, uint8_t v) noexcept { static_cast<Self&>(*this).bytes[i] = v; }
  bool bit(size_t i, uint8_t mask) const noexcept { return (at(i) & mask) != 0; }
  void setBit(size_t i, uint8_t mask, bool on) noexcept {
    put(i, on ? static_cast<uint8_t>(at(i) | mask) : static_cast<uint8_t>(at(i) & ~mask));
  }
  uint16_t u16(size_t i) const noexcept { return static_cast<uint16_t>((at(i) << 8) | at(i + 1)); }
  void setU16(size_t i, uint16_t v) noexcept {
    put(i, static_cast<uint8_t>(v >> 8));
    put(i + 1, static_cast<uint8_t>(v));
  }
};

// The 12 header octets exactly as on the wire. A copy: setters change only
// this value, never the packet it came from.
struct Header : HeaderFields<Header> {
  std::array<uint8_t, header::header_size> bytes{};

  static Header fromBytes(std::span<const uint8_t, header::header_size> b) noexcept {
    Header h;
    std::memcpy(h.bytes.data(), b.data(), header::header_size);
    return h;
  }
  // The caller has checked that `packet` holds at least 12 octets.
  static Header fromSlice(std::span<const uint8_t> packet) noexcept {
    assert(packet.size() >= header::header_size);
    Header h;
    std::memcpy(h.bytes.data(), packet.data(), header::header_size);
    return h;
  }
};

// The header of a message in place: its setters change the message itself.
// Valid as long as the octets it views stay where they are.
struct HeaderView : HeaderFields<HeaderView> {
  std::span<uint8_t, header::header_size> bytes;

  explicit HeaderView(std::span<uint8_t, header::header_size> b) noexcept : bytes(b) {}
  // The caller has checked that `packet` holds at least 12 octets.
  static HeaderView of(std::span<uint8_t> packet) noexcept {
    assert(packet.size() >= header::header_size);
    return HeaderView(packet.first<header::header_size>());
  }
};

// The fixed part after a record's owner name: type, class, TTL, RDATA length.
struct RecordHeader {
  QType rtype = QType::ent;
  QClass rclass = QClass::in;
  uint32_t ttl = 0;
  uint16_t rdlength = 0;

  // The caller guarantees at least 10 octets.
  static RecordHeader fromSlice(std::span<const uint8_t> b) noexcept {
    return RecordHeader{static_cast<QType>(header::readU16(b, 0)),
                        static_cast<QClass>(header::readU16(b, 2)), header::readU32(b, 4),
                        header::readU16(b, 8)};
  }
};

namespace qtype {

struct NameEntry {
  std::string_view name;  // upper-case mnemonic
  QType qtype;
};

// Every named type except `ent`, in ascending numeric order.
inline constexpr auto name_map = std::to_array<NameEntry>({
#define DNS_QTYPE_NAME_ENTRY(id, mnemonic, number) {#mnemonic, QType::id},
    DNS_QTYPES(DNS_QTYPE_NAME_ENTRY)
#undef DNS_QTYPE_NAME_ENTRY
});

// A mnemonic (ASCII case ignored) or TYPE<decimal>; none otherwise.
std::optional<QType> fromStr(std::string_view token) noexcept;

}  // namespace qtype

namespace qclass {
// IN, CH/CHAOS, NONE, ANY (ASCII case ignored); none otherwise.
std::optional<QClass> fromStr(std::string_view token) noexcept;
}  // namespace qclass
