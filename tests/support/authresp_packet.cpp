/*
 * Builds DNS messages octet by octet for parser tests. Helpers turn dotted names and hex text into
 * wire octets and back. PacketBuilder keeps the question area and the three record sections in
 * separate buffers. bytes() joins them behind a header whose counts follow what was added. Calls
 * may come in any order, because the sections stay apart until bytes() runs.
 */
#include "authresp_packet.h"

#include <cctype>
#include <cstdio>
#include <stdexcept>

namespace authresp_test {

namespace {

// Big-endian, the order in which every 16-bit DNS header and record field is written.
void putU16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

}  // namespace

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes wireName(std::string_view dotted) {
  Bytes out;
  // Each pass takes the text up to the next dot as one label. "a.b." stops after "b" because the
  // remainder is then empty, so a trailing dot adds no extra label.
  while (!dotted.empty() && dotted != ".") {
    size_t dot = dotted.find('.');
    std::string_view label = dotted.substr(0, dot);
    out.push_back(static_cast<uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    dotted = dot == std::string_view::npos ? std::string_view{} : dotted.substr(dot + 1);
  }
  out.push_back(0);
  return out;
}

Bytes hex(std::string_view text) {
  Bytes out;
  int high = -1;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    // Anything that is not a decimal digit is read as a letter. Characters outside a–f land below
    // 0 or above 15 and are rejected. Example: "1f" sets high to 1, then pushes 0x1f.
    int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                                                        : std::tolower(c) - 'a' + 10;
    if (v < 0 || v > 15) throw std::invalid_argument("bad hex digit");
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd number of hex digits");
  return out;
}

std::string toHex(const Bytes& b) {
  std::string out;
  char buf[4];
  for (size_t i = 0; i < b.size(); ++i) {
    // buf holds " xx" plus the terminator. The space goes before every octet except the first, so
    // {0x12, 0xab} becomes "12 ab".
    std::snprintf(buf, sizeof buf, i ? " %02x" : "%02x", b[i]);
    out += buf;
  }
  return out;
}

PacketBuilder& PacketBuilder::question(std::string_view name, uint16_t qtype, uint16_t qclass) {
  Bytes n = wireName(name);
  questions_.insert(questions_.end(), n.begin(), n.end());
  putU16(questions_, qtype);
  putU16(questions_, qclass);
  ++qd_;
  return *this;
}

PacketBuilder& PacketBuilder::record(int section, const Bytes& owner, uint16_t rtype,
                                     uint16_t rclass, uint32_t ttl, const Bytes& rdata) {
  // section must be 1, 2 or 3, because it indexes sections_ directly.
  Bytes& out = sections_[section - 1];
  out.insert(out.end(), owner.begin(), owner.end());
  putU16(out, rtype);
  putU16(out, rclass);
  // The 32-bit TTL is written as its high 16-bit half, then its low half.
  putU16(out, static_cast<uint16_t>(ttl >> 16));
  putU16(out, static_cast<uint16_t>(ttl));
  putU16(out, static_cast<uint16_t>(rdata.size()));
  out.insert(out.end(), rdata.begin(), rdata.end());
  ++counts_[section - 1];
  return *this;
}

Bytes PacketBuilder::bytes() const {
  Bytes out;
  putU16(out, id_);
  out.push_back(flags2_);
  out.push_back(flags3_);
  // Counts follow the header's fixed order. Sections are emitted as answer, authority, additional,
  // whatever order the records were added in.
  putU16(out, qd_override_ >= 0 ? static_cast<uint16_t>(qd_override_) : qd_);
  for (uint16_t c : counts_) putU16(out, c);
  out.insert(out.end(), questions_.begin(), questions_.end());
  for (const Bytes& s : sections_) out.insert(out.end(), s.begin(), s.end());
  return out;
}

}  // namespace authresp_test
