/*
 * Builds outgoing messages that hold just one question. PacketWriter::init writes the header and
 * question, the header view then sets the ID and flags, and finish returns the octets. Any failure
 * from init or finish is passed back unchanged.
 */
#include "query.h"

#include "writer.h"

namespace query {

Result<std::vector<uint8_t>> buildQuery(const DnsName& qname, QType qtype,
                                        uint16_t query_id) noexcept {
  auto w = PacketWriter::init(qname, qtype, QClass::in);
  if (!w) return w.error();
  HeaderView h = w->getHeader();
  h.setId(query_id);
  h.setRd(true);
  return w->finish();
}

Result<std::vector<uint8_t>> buildResponse(uint16_t query_id, const DnsName& qname, QType qtype,
                                           RCode rcode, const ResponseOptions& options) noexcept {
  auto w = PacketWriter::init(qname, qtype, options.qclass);
  if (!w) return w.error();
  HeaderView h = w->getHeader();
  h.setId(query_id);
  h.setQr(true);
  h.setAa(options.authoritative);
  h.setRd(options.recursion_desired);
  h.setRa(options.recursion_available);
  h.setRcode(rcode);
  return w->finish();
}

}  // namespace query
