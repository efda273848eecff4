#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "hex.h"
#include "name.h"

// Wire octets built by hand, without the code under test, for feeding
// parsers well-formed and hostile input and for pinning expected replies.
namespace test_support {

// Concatenated octet strings: cat({hex("1234"), wireName("a.b"), kQuestion}).
Bytes cat(std::initializer_list<std::span<const uint8_t>> parts);
// The octets of a text, as they stand.
Bytes text(std::string_view s);
// Uncompressed wire form of dotted text ("a.b" -> 01 61 01 62 00); "" and
// "." give the root.
Bytes wireName(std::string_view dotted);
// A 2-octet length, then `message` (DNS over TCP).
Bytes frame(std::span<const uint8_t> message);
// A received message: 12 zero header octets, then `body`.
Bytes packetWith(std::span<const uint8_t> body);
// A hex file below tests/fixtures/ ('#' starts a comment line).
Bytes fixture(std::string_view relative_path);

// A name from dotted text; bad text is a mistake in the test and aborts.
DnsName dn(std::string_view dotted);
// Dotted text of a name ("<Error>" when it has none).
std::string str(const DnsName& n);

// A DNS message. Counts follow what was added unless overridden.
class PacketBuilder {
 public:
  explicit PacketBuilder(uint16_t id) : id_(id) {}

  // The third and fourth header octets (QR, opcode, AA, TC, RD; RA, Z, RCODE).
  PacketBuilder& flags(uint8_t octet2, uint8_t octet3 = 0) {
    flags2_ = octet2;
    flags3_ = octet3;
    return *this;
  }
  PacketBuilder& question(std::string_view name, uint16_t qtype = 1, uint16_t qclass = 1);
  // A question whose name is given in wire form, for names text cannot
  // carry (a label holding '.' or a zero octet).
  PacketBuilder& question(std::span<const uint8_t> wire_name, uint16_t qtype = 1,
                          uint16_t qclass = 1);
  // section: 1 answer, 2 authority, 3 additional.
  PacketBuilder& record(int section, std::span<const uint8_t> owner, uint16_t rtype,
                        uint16_t rclass, uint32_t ttl, std::span<const uint8_t> rdata);
  // An OPT record: payload size in CLASS, extended RCODE, version and DO in TTL.
  PacketBuilder& opt(uint16_t payload, uint32_t ttl, std::span<const uint8_t> options = {},
                     int section = 3, std::span<const uint8_t> owner = kRoot);
  PacketBuilder& qdCount(uint16_t n) {
    qd_override_ = n;
    return *this;
  }
  Bytes bytes() const;

 private:
  static constexpr uint8_t kRoot[1] = {0};
  uint16_t id_;
  uint8_t flags2_ = 0;
  uint8_t flags3_ = 0;
  int qd_override_ = -1;
  uint16_t qd_ = 0;
  Bytes questions_;
  Bytes sections_[3];
  uint16_t counts_[3] = {0, 0, 0};
};

// A query as a stub resolver sends it: RD set, one question of class IN.
Bytes makeQuery(uint16_t id, std::string_view name, uint16_t qtype = 1);

}  // namespace test_support
