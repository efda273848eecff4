/*
 * Builds DNS wire octets by hand. Small helpers write big-endian 16-bit fields, wire names, TCP
 * frames and hex fixtures. PacketBuilder keeps the questions and the three record sections in
 * separate buffers with their own counts, and joins them under a header only in bytes(). Records
 * can therefore be added in any order, and the question count can be overridden independently of
 * the questions written.
 */
#include "packet.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace test_support {

namespace {

// Network order puts the high octet first: 0x1234 gives 12 34.
void putU16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void append(Bytes& out, std::span<const uint8_t> more) {
  out.insert(out.end(), more.begin(), more.end());
}

}  // namespace

Bytes cat(std::initializer_list<std::span<const uint8_t>> parts) {
  Bytes out;
  for (auto p : parts) append(out, p);
  return out;
}

Bytes text(std::string_view s) { return {s.begin(), s.end()}; }

Bytes wireName(std::string_view dotted) {
  Bytes out;
  // Each pass cuts one label off the front, and a trailing dot leaves "." to end the loop, so
  // "a.b." and "a.b" both give 01 61 01 62 00; "a..b" gives 01 61 00 01 62 00.
  while (!dotted.empty() && dotted != ".") {
    const size_t dot = dotted.find('.');
    const std::string_view label = dotted.substr(0, dot);
    out.push_back(static_cast<uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    dotted = dot == std::string_view::npos ? std::string_view{} : dotted.substr(dot + 1);
  }
  out.push_back(0);
  return out;
}

Bytes frame(std::span<const uint8_t> message) {
  Bytes out;
  putU16(out, static_cast<uint16_t>(message.size()));
  append(out, message);
  return out;
}

Bytes packetWith(std::span<const uint8_t> body) {
  Bytes out(12, 0);
  append(out, body);
  return out;
}

// The fixture is looked up under the source tree named by DNS_SOURCE_DIR, and an unreadable file
// aborts just as bad hex does.
Bytes fixture(std::string_view relative_path) {
  const std::string path =
      std::string(DNS_SOURCE_DIR) + "/tests/fixtures/" + std::string(relative_path);
  std::ifstream in(path);
  if (!in.good()) {
    std::fprintf(stderr, "cannot read test fixture %s\n", path.c_str());
    std::abort();
  }
  std::string line, all;
  // Lines starting with '#' are dropped and the rest are joined without separators, so a digit
  // pair may be split across a line break.
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] == '#') continue;
    all += line;
  }
  return hex(all);
}

DnsName dn(std::string_view dotted) {
  auto n = DnsName::fromStr(dotted);
  if (!n) {
    std::fprintf(stderr, "bad test name \"%.*s\"\n", static_cast<int>(dotted.size()),
                 dotted.data());
    std::abort();
  }
  return *n;
}

std::string str(const DnsName& n) {
  char buf[256];
  // toStr writes into the 256-octet buffer; when it fails, the error's name in angle brackets
  // stands in for the text.
  auto r = n.toStr(buf);
  return r.ok() ? std::string(*r) : std::string("<") + std::string(errorName(r.error())) + ">";
}

PacketBuilder& PacketBuilder::question(std::string_view name, uint16_t qtype, uint16_t qclass) {
  return question(wireName(name), qtype, qclass);
}

PacketBuilder& PacketBuilder::question(std::span<const uint8_t> wire_name, uint16_t qtype,
                                       uint16_t qclass) {
  append(questions_, wire_name);
  putU16(questions_, qtype);
  putU16(questions_, qclass);
  ++qd_;
  return *this;
}

PacketBuilder& PacketBuilder::record(int section, std::span<const uint8_t> owner, uint16_t rtype,
                                     uint16_t rclass, uint32_t ttl,
                                     std::span<const uint8_t> rdata) {
  // section must be 1, 2 or 3; one is subtracted to index both sections_ and counts_.
  Bytes& out = sections_[section - 1];
  append(out, owner);
  putU16(out, rtype);
  putU16(out, rclass);
  // The 32-bit TTL goes out as two 16-bit halves, high half first, which is its big-endian form.
  putU16(out, static_cast<uint16_t>(ttl >> 16));
  putU16(out, static_cast<uint16_t>(ttl));
  putU16(out, static_cast<uint16_t>(rdata.size()));
  append(out, rdata);
  ++counts_[section - 1];
  return *this;
}

PacketBuilder& PacketBuilder::opt(uint16_t payload, uint32_t ttl, std::span<const uint8_t> options,
                                  int section, std::span<const uint8_t> owner) {
  // OPT is record type 41: the payload size is written where CLASS goes and the flags where TTL
  // goes. Section and owner are parameters, so an OPT can be placed outside the additional section
  // or given a non-root owner.
  return record(section, owner, 41, payload, ttl, options);
}

Bytes PacketBuilder::bytes() const {
  Bytes out;
  putU16(out, id_);
  out.push_back(flags2_);
  out.push_back(flags3_);
  // The override replaces only the count, not the questions written, so the header can disagree
  // with the body.
  putU16(out, qd_override_ >= 0 ? static_cast<uint16_t>(qd_override_) : qd_);
  for (uint16_t c : counts_) putU16(out, c);
  append(out, questions_);
  for (const Bytes& s : sections_) append(out, s);
  return out;
}

Bytes makeQuery(uint16_t id, std::string_view name, uint16_t qtype) {
  // 0x01 in the third header octet is the RD bit.
  return PacketBuilder(id).flags(0x01).question(name, qtype).bytes();
}

}  // namespace test_support
