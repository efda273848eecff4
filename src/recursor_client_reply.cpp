#include "recursor_client_reply.h"

#include <utility>

#include "query.h"
#include "udp_response.h"

namespace recursor {

namespace client_reply {

Result<Octets> buildFormErrResponse(std::span<const uint8_t> packet) {
  auto reply = query_protocol::buildErrorResponse(packet, RCode::form_err);
  if (!reply) return reply.error();
  if (reply->size() >= header::header_size) {
    HeaderView h = HeaderView::of(*reply);
    h.setRa(true);
    h.setRd(false);
  }
  return reply;
}

Result<Octets> buildRefusedResponse(std::span<const uint8_t> packet) {
  auto reply = query_protocol::buildErrorResponse(packet, RCode::refused);
  if (!reply) return reply.error();
  if (reply->size() >= header::header_size) {
    HeaderView h = HeaderView::of(*reply);
    h.setRa(true);
    h.setRd(packet.size() >= header::header_size && Header::fromSlice(packet).rd());
  }
  return reply;
}

Result<Octets> buildServfailResponse(const QueryParseContext& context) {
  auto reply =
      query::buildResponse(context.query_id, context.qname, context.qtype, RCode::serv_fail,
                           query::ResponseOptions{
                               .qclass = context.qclass,
                               .authoritative = false,
                               .recursion_desired = context.msg.header.rd(),
                               .recursion_available = true,
                           });
  if (reply) HeaderView::of(*reply).setOpcode(context.msg.header.opcode());
  return reply;
}

Result<Octets> replyToFailure(metrics::Metrics& metrics, const QueryParseContext& context,
                              Error err) {
  if (err == Error::OutOfMemory) return Error::OutOfMemory;
  metrics.recordQuery(RCode::serv_fail);
  return buildServfailResponse(context);
}

Result<Octets> replyToResult(metrics::Metrics& metrics, const QueryParseContext& context,
                             ResolveResult& result) {
  if (result.verdict == Verdict::bogus) {
    metrics.recordDnssecValidation(metrics::DnssecValidationResult::bogus);
    return replyToFailure(metrics, context, Error::ServFail);
  }
  if (result.from_cache) {
    metrics.cache_hits.fetch_add(1);
  } else {
    metrics.cache_misses.fetch_add(1);
  }
  metrics.recordQuery(result.rcode);
  switch (result.verdict) {
    case Verdict::secure:
      metrics.recordDnssecValidation(metrics::DnssecValidationResult::secure);
      break;
    case Verdict::insecure:
      metrics.recordDnssecValidation(metrics::DnssecValidationResult::insecure);
      break;
    case Verdict::indeterminate:
    case Verdict::bogus: break;
  }
  Octets reply = std::move(result.packet);
  if (reply.size() < header::header_size) return Error::BufferTooSmall;
  // The client's ID, opcode and RD bit; everything else as resolved.
  HeaderView h = HeaderView::of(reply);
  h.setId(context.query_id);
  h.setOpcode(context.msg.header.opcode());
  h.setRd(context.msg.header.rd());
  return udp_response::buildUdpResponse(context, std::move(reply));
}

Result<Screened> screenQuery(metrics::Metrics& metrics, std::span<const uint8_t> packet) {
  Screened out;
  auto context = query_protocol::parseQuery(packet);
  if (context && context->valid_question) {
    out.context.emplace(std::move(*context));
    return out;
  }
  if (!context && context.error() == Error::OutOfMemory) return Error::OutOfMemory;
  metrics.recordQuery(RCode::form_err);
  auto reply = buildFormErrResponse(packet);
  if (!reply) return reply.error();
  out.reply = std::move(*reply);
  return out;
}

}  // namespace client_reply

}  // namespace recursor
