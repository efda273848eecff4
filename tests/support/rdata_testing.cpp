#include "rdata_testing.h"

#include <cstdio>
#include <cstdlib>
#include <deque>

#include "test_hex.h"

namespace rdatatest {

// Used in static tables too, where no test is running yet to report a failure.
std::vector<uint8_t> hex(std::string_view text) {
  auto out = test_support::decodeHex(text, test_support::HexSpacing::blanks);
  if (!out) std::abort();
  return std::move(*out);
}

std::vector<uint8_t> cat(std::initializer_list<std::span<const uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<uint8_t> text(std::string_view s) { return {s.begin(), s.end()}; }

Octets keep(std::vector<uint8_t> octets) {
  static std::deque<std::vector<uint8_t>> kept;
  kept.push_back(std::move(octets));
  return kept.back();
}

DnsName dn(std::string_view dotted) {
  auto n = DnsName::fromStr(dotted);
  if (!n) {
    std::fprintf(stderr, "bad test name %.*s\n", static_cast<int>(dotted.size()), dotted.data());
    std::abort();
  }
  return *n;
}

std::vector<uint8_t> wire(std::string_view dotted) {
  const DnsName n = dn(dotted);
  const auto w = n.wireBytes();
  return {w.begin(), w.end()};
}

std::string toHex(std::span<const uint8_t> octets) { return test_support::encodeHex(octets, " "); }

std::vector<uint8_t> packetWith(std::span<const uint8_t> body) {
  std::vector<uint8_t> p(12, 0);
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

ReadOutcome readRdata(std::span<const uint8_t> packet, size_t at, QType type, uint16_t rdlength) {
  PacketReader r(packet, at, 12);
  auto rd = RData::readFrom(r, type, rdlength);
  const size_t consumed = r.pos - at;
  if (rd.ok() && consumed > rdlength) return {Error::RdataLengthMismatch, consumed};
  return {std::move(rd), consumed};
}

Written writeRecord(const RData& rd, const DnsName& qname, const DnsName& owner) {
  Written out;
  auto w = PacketWriter::init(qname, rd.type(), QClass::in);
  if (!w) std::abort();
  if (!w->startRecord(owner, rd.type(), QClass::in, 3600, Section::answer)) std::abort();
  out.rdata_start = w->size();
  out.write = rd.writeTo(*w);
  if (out.write) {
    out.message.assign(w->bytes().begin(), w->bytes().end());
    auto m = w->finish();
    if (m) out.message = std::move(*m);
    else out.finish = m.error();
  } else {
    out.message.assign(w->bytes().begin(), w->bytes().end());
  }
  return out;
}

}  // namespace rdatatest

void PrintTo(const RData& rd, std::ostream* os) {
  struct Printer {
    std::ostream* os;
    void integer(uint64_t v) { *os << ' ' << v; }
    void array(Octets s) { *os << " [" << rdatatest::toHex(s) << ']'; }
    void octets(Octets s) { *os << " <" << rdatatest::toHex(s) << '>'; }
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
        rdata::codec::Each<Printer> each(p);
        (void)std::remove_cvref_t<decltype(v)>::fields(v, each);
      },
      rd.value);
  *os << " }";
}
