#include "udp_response.h"

#include <new>

namespace udp_response {

namespace {

Result<Octets> copyOf(std::span<const uint8_t> reply) {
  try {
    return Octets(reply.begin(), reply.end());
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
}

Error asBuildError(Error e) { return e == Error::OutOfMemory ? e : Error::BufferTooSmall; }

}  // namespace

Result<Octets> buildUdpResponse(const QueryParseContext& ctx, std::span<const uint8_t> reply) {
  const size_t limit = authoritative_protocol::responseUdpLimit(ctx.edns_info);
  if (reply.size() <= limit) return copyOf(reply);
  auto rebuilt = truncateUdpResponse(ctx, reply, limit);
  if (!rebuilt) return asBuildError(rebuilt.error());
  return rebuilt;
}

Result<Octets> buildUdpResponse(const QueryParseContext& ctx, Octets&& reply) {
  const size_t limit = authoritative_protocol::responseUdpLimit(ctx.edns_info);
  if (reply.size() <= limit) return std::move(reply);
  auto rebuilt = truncateUdpResponse(ctx, reply, limit);
  if (!rebuilt) return asBuildError(rebuilt.error());
  return rebuilt;
}

Result<Octets> truncateUdpResponse(const QueryParseContext& ctx, std::span<const uint8_t> reply,
                                   size_t udp_limit) {
  return udp_truncation::truncateToLimit(reply, udp_limit, ctx.qname);
}

}  // namespace udp_response
