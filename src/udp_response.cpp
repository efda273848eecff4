/*
 * Fits finished replies to the client's UDP limit from query_protocol::responseUdpLimit. A reply
 * within that limit is returned as it is: copied from a span, or taken over when moved in. A
 * longer one is rebuilt by udp_truncation::truncateToLimit, with the query's name as the fallback
 * question. isReflectingSource separately flags source ports that answer any datagram.
 */
#include "udp_response.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace udp_response {

namespace {

Result<Octets> copyOf(std::span<const uint8_t> reply) {
  return guardAllocation([&]() -> Result<Octets> { return Octets(reply.begin(), reply.end()); });
}

}  // namespace

Result<Octets> buildUdpResponse(const QueryParseContext& ctx, std::span<const uint8_t> reply) {
  const size_t limit = query_protocol::responseUdpLimit(ctx.edns_info);
  if (reply.size() <= limit) return copyOf(reply);
  auto rebuilt = truncateUdpResponse(ctx, reply, limit);
  if (!rebuilt) return outOfMemoryOr(rebuilt.error(), Error::BufferTooSmall);
  return rebuilt;
}

Result<Octets> buildUdpResponse(const QueryParseContext& ctx, Octets&& reply) {
  const size_t limit = query_protocol::responseUdpLimit(ctx.edns_info);
  // Moved out, not copied: a 300-octet reply under a 512-octet limit keeps its own buffer.
  if (reply.size() <= limit) return std::move(reply);
  auto rebuilt = truncateUdpResponse(ctx, reply, limit);
  if (!rebuilt) return outOfMemoryOr(rebuilt.error(), Error::BufferTooSmall);
  return rebuilt;
}

Result<Octets> truncateUdpResponse(const QueryParseContext& ctx, std::span<const uint8_t> reply,
                                   size_t udp_limit) {
  return udp_truncation::truncateToLimit(reply, udp_limit, ctx.qname);
}

bool isReflectingSource(const sockaddr& client) noexcept {
  uint16_t port_be = 0;
  // The copy needs the referenced storage to hold the whole address of its family, as a
  // sockaddr_storage does; memcpy reads it without going through a mistyped reference.
  if (client.sa_family == AF_INET) {
    sockaddr_in in{};
    std::memcpy(&in, &client, sizeof in);
    port_be = in.sin_port;
  } else if (client.sa_family == AF_INET6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, &client, sizeof in6);
    port_be = in6.sin6_port;
  } else {
    return false;
  }
  switch (ntohs(port_be)) {
    case 0:   // no service; never a real client
    case 7:   // echo
    case 13:  // daytime
    case 17:  // quote of the day
    case 19:  // chargen
    case 37:  // time
      return true;
    default: return false;
  }
}

}  // namespace udp_response
