#include "query.h"

#include "writer.h"

namespace query {

Result<std::vector<uint8_t>> buildQuery(const DnsName& qname, QType qtype,
                                        uint16_t query_id) noexcept {
  auto w = PacketWriter::init(qname, qtype, QClass::in);
  if (!w) return w.error();
  auto h = w->getHeader();
  writer::writeHeaderU16(h, 0, query_id);
  h[2] = 0x01;  // RD
  h[3] = 0x00;
  return w->finish();
}

Result<std::vector<uint8_t>> buildResponse(uint16_t query_id, const DnsName& qname, QType qtype,
                                           RCode rcode, const ResponseOptions& options) noexcept {
  auto w = PacketWriter::init(qname, qtype, options.qclass);
  if (!w) return w.error();
  auto h = w->getHeader();
  writer::writeHeaderU16(h, 0, query_id);
  h[2] = static_cast<uint8_t>(0x80 | (options.authoritative ? 0x04 : 0) |
                              (options.recursion_desired ? 0x01 : 0));
  // An extended code's upper bits belong in an OPT record, never in RA/Z/AD/CD.
  h[3] = static_cast<uint8_t>((options.recursion_available ? 0x80 : 0) |
                              (static_cast<uint8_t>(rcode) & 0x0F));
  return w->finish();
}

}  // namespace query
