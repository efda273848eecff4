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

// RR types. Any 16-bit number may be held; only these have names.
enum class QType : uint16_t {
  ent = 0,
  a = 1,
  ns = 2,
  cname = 5,
  soa = 6,
  mb = 7,
  mg = 8,
  mr = 9,
  ptr = 12,
  hinfo = 13,
  minfo = 14,
  mx = 15,
  txt = 16,
  rp = 17,
  afsdb = 18,
  sig = 24,
  key = 25,
  aaaa = 28,
  loc = 29,
  srv = 33,
  naptr = 35,
  kx = 36,
  cert = 37,
  a6 = 38,
  dname = 39,
  opt = 41,
  apl = 42,
  ds = 43,
  sshfp = 44,
  ipseckey = 45,
  rrsig = 46,
  nsec = 47,
  dnskey = 48,
  dhcid = 49,
  nsec3 = 50,
  nsec3param = 51,
  tlsa = 52,
  smimea = 53,
  rkey = 57,
  cds = 59,
  cdnskey = 60,
  openpgpkey = 61,
  csync = 62,
  zonemd = 63,
  svcb = 64,
  https = 65,
  spf = 99,
  nid = 104,
  l32 = 105,
  l64 = 106,
  lp = 107,
  eui48 = 108,
  eui64 = 109,
  tkey = 249,
  tsig = 250,
  ixfr = 251,
  axfr = 252,
  mailb = 253,
  maila = 254,
  any = 255,
  uri = 256,
  caa = 257,
  dlv = 32769,
  addr = 65400,
  alias = 65401,
  lua = 65402,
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

// The 12 header octets exactly as on the wire. A copy: setters change only
// this value, never the packet it came from.
struct Header {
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

  uint16_t id() const noexcept { return header::readU16(bytes, 0); }
  bool qr() const noexcept { return bytes[2] & 0x80; }
  bool aa() const noexcept { return bytes[2] & 0x04; }
  bool tc() const noexcept { return bytes[2] & 0x02; }
  bool rd() const noexcept { return bytes[2] & 0x01; }
  void setTc(bool on) noexcept { setBit(2, 0x02, on); }
  void setRd(bool on) noexcept { setBit(2, 0x01, on); }
  void setRa(bool on) noexcept { setBit(3, 0x80, on); }
  RCode rcode() const noexcept { return static_cast<RCode>(bytes[3] & 0x0F); }
  void setRcode(RCode code) noexcept {
    bytes[3] = static_cast<uint8_t>((bytes[3] & 0xF0) | (static_cast<uint8_t>(code) & 0x0F));
  }
  uint16_t qdCount() const noexcept { return header::readU16(bytes, 4); }
  uint16_t anCount() const noexcept { return header::readU16(bytes, 6); }
  uint16_t nsCount() const noexcept { return header::readU16(bytes, 8); }
  uint16_t arCount() const noexcept { return header::readU16(bytes, 10); }
  // Records after the question: ANCOUNT + NSCOUNT + ARCOUNT.
  uint32_t totalRecordCount() const noexcept {
    return uint32_t{anCount()} + uint32_t{nsCount()} + uint32_t{arCount()};
  }

 private:
  void setBit(size_t octet, uint8_t mask, bool on) noexcept {
    bytes[octet] = on ? static_cast<uint8_t>(bytes[octet] | mask)
                      : static_cast<uint8_t>(bytes[octet] & ~mask);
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
extern const std::array<NameEntry, 65> name_map;

// A mnemonic (ASCII case ignored) or TYPE<decimal>; none otherwise.
std::optional<QType> fromStr(std::string_view token) noexcept;

}  // namespace qtype

namespace qclass {
// IN, CH/CHAOS, NONE, ANY (ASCII case ignored); none otherwise.
std::optional<QClass> fromStr(std::string_view token) noexcept;
}  // namespace qclass
