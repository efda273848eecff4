#pragma once

#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "packet.h"
#include "rdata.h"

namespace test_support {

// A view of octets kept alive for the whole test program (for expected
// values in static tables).
OctetView keep(Bytes octets);
inline OctetView keepHex(std::string_view h) { return keep(hex(h)); }

struct ReadOutcome {
  Result<RData> rdata;
  size_t consumed = 0;
};
// RData::readFrom for RDATA at offset `at` of `packet` (names may point
// back as far as offset 12), followed by the message parser's check that no
// more than `rdlength` octets were consumed (RdataLengthMismatch).
ReadOutcome readRdata(std::span<const uint8_t> packet, size_t at, QType type, uint16_t rdlength);

// A message with question (qname, type, IN) and one answer record owned by
// `owner` whose RDATA is written by `rd`: what RData::writeTo and then
// PacketWriter::finish said, the octets written (all of them, or as far as
// they got) and where the RDATA starts.
struct Written {
  Status write;
  Status finish;
  std::vector<uint8_t> message;
  size_t rdata_start = 0;
  std::span<const uint8_t> rdata() const { return std::span(message).subspan(rdata_start); }
};
Written writeRecord(const RData& rd, const DnsName& qname = DnsName::root(),
                    const DnsName& owner = DnsName::root());

}  // namespace test_support

// Readable failure messages: the tag number and every field in wire order.
void PrintTo(const RData& rd, std::ostream* os);
