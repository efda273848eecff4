/*
 * Connects tests to the record-data codec. keep pins octets for static tables, and readRdata runs
 * RData::readFrom plus the length check the message parser applies. writeRecord writes one answer
 * record through PacketWriter and keeps each step's status and the octets produced, and PrintTo
 * renders an RData for failure messages.
 */
#include "rdata_testing.h"

#include <cstdio>
#include <cstdlib>
#include <deque>

namespace test_support {

OctetView keep(Bytes octets) {
  // A deque never moves its elements on push_back, so earlier views stay valid as more octets are
  // kept; nothing is freed before the program ends.
  static std::deque<std::vector<uint8_t>> kept;
  kept.push_back(std::move(octets));
  return kept.back();
}

ReadOutcome readRdata(std::span<const uint8_t> packet, size_t at, QType type, uint16_t rdlength) {
  // The third argument is the lowest offset a compressed name may point to, 12, just past the
  // header.
  PacketReader r(packet, at, 12);
  auto rd = RData::readFrom(r, type, rdlength);
  const size_t consumed = r.pos - at;
  // Consuming more than rdlength turns a successful read into RdataLengthMismatch, still reported
  // with how far the read got.
  if (rd.ok() && consumed > rdlength) return {Error::RdataLengthMismatch, consumed};
  return {std::move(rd), consumed};
}

Written writeRecord(const RData& rd, const DnsName& qname, const DnsName& owner) {
  Written out;
  auto w = PacketWriter::init(qname, rd.type(), QClass::in);
  // Failing to start the message or the record is a mistake in the test itself, so it aborts.
  if (!w) std::abort();
  if (!w->startRecord(owner, rd.type(), QClass::in, 3600, Section::answer)) std::abort();
  out.rdata_start = w->size();
  out.write = rd.writeTo(*w);
  if (out.write) {
    // The octets are copied before finish, so message still holds what was written when finish
    // fails.
    out.message.assign(w->bytes().begin(), w->bytes().end());
    auto m = w->finish();
    if (m)
      out.message = std::move(*m);
    else
      out.finish = m.error();
  } else {
    out.message.assign(w->bytes().begin(), w->bytes().end());
  }
  return out;
}

}  // namespace test_support

void PrintTo(const RData& rd, std::ostream* os) {
  struct Printer {
    std::ostream* os;
    void integer(uint64_t v) { *os << ' ' << v; }
    void array(OctetView s) { *os << " [" << test_support::toHex(s, " ") << ']'; }
    void octets(OctetView s) { *os << " <" << test_support::toHex(s, " ") << '>'; }
    void name(const DnsName& n) {
      char buf[256];
      auto t = n.toStr(buf);
      *os << ' ' << (t ? std::string(*t) : std::string("?"));
    }
  };
  *os << "RData{tag " << static_cast<int>(rd.tag()) << ", type " << static_cast<int>(rd.type())
      << ':';
  Printer p{os};
  std::visit(
      [&p](const auto& v) {
        // Each wraps the Printer and is handed to the alternative's static fields function, whose
        // result is discarded; only the printed output matters.
        rdata::codec::Each<Printer> each(p);
        (void)std::remove_cvref_t<decltype(v)>::fields(v, each);
      },
      rd.value);
  *os << " }";
}
