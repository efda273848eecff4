#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace authresp_test {

using Bytes = std::vector<uint8_t>;

// Concatenates octet lists: cat({0x12, 0x34}, name, {0x00, 0x01}).
Bytes cat(std::initializer_list<Bytes> parts);

// Uncompressed wire form of dotted text ("a.b" -> 01 61 01 62 00); "" and "."
// give the root.
Bytes wireName(std::string_view dotted);

// "12 34 ab" -> {0x12, 0x34, 0xab}; blanks and line feeds are ignored.
Bytes hex(std::string_view text);
std::string toHex(const Bytes& b);

// Hand-built DNS messages for feeding parsers hostile and well-formed input
// without going through the code under test. Counts follow what was added
// unless overridden.
class PacketBuilder {
 public:
  explicit PacketBuilder(uint16_t id) : id_(id) {}

  PacketBuilder& flags(uint8_t octet2, uint8_t octet3 = 0) {
    flags2_ = octet2;
    flags3_ = octet3;
    return *this;
  }
  PacketBuilder& question(std::string_view name, uint16_t qtype = 1, uint16_t qclass = 1);
  // section: 1 answer, 2 authority, 3 additional.
  PacketBuilder& record(int section, const Bytes& owner, uint16_t rtype, uint16_t rclass,
                        uint32_t ttl, const Bytes& rdata);
  PacketBuilder& opt(uint16_t payload, uint32_t ttl, const Bytes& options = {}, int section = 3,
                     const Bytes& owner = {0x00}) {
    return record(section, owner, 41, payload, ttl, options);
  }
  PacketBuilder& qdCount(uint16_t n) {
    qd_override_ = n;
    return *this;
  }
  Bytes bytes() const;

 private:
  uint16_t id_;
  uint8_t flags2_ = 0;
  uint8_t flags3_ = 0;
  int qd_override_ = -1;
  uint16_t qd_ = 0;
  Bytes questions_;
  Bytes sections_[3];
  uint16_t counts_[3] = {0, 0, 0};
};

}  // namespace authresp_test
