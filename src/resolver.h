#pragma once

// The socket work of one upstream exchange: UDP to one server, UDP to
// several at once, and the TCP retry after a truncated reply. Every exchange
// opens its own sockets and closes them before it returns.

#include <cstdint>
#include <span>
#include <vector>

#include "record.h"
#include "result.h"
#include "socket_address.h"

struct ResolverOptions {
  uint32_t timeout_ms = 3000;  // below 2^31
  uint8_t attempts = 1;
  bool tcp_fallback = true;
};

// A reply as received and parsed. The message's RDATA octet strings are
// views into `packet`: the two move together and are never copied apart.
struct QueryResult {
  std::vector<uint8_t> packet;
  DnsMessage response;

  QueryResult() = default;
  QueryResult(QueryResult&&) = default;
  QueryResult& operator=(QueryResult&&) = default;
  QueryResult(const QueryResult&) = delete;
  QueryResult& operator=(const QueryResult&) = delete;
};

namespace resolver {

inline constexpr size_t udp_receive_buffer = 4096;

// The question a reply must carry is read from the query packet itself.
// OutOfMemory, NetworkError, Timeout, Truncated, ParseError (and
// QueryBuildError from the TCP retry).
Result<QueryResult> queryWithPacket(std::span<const uint8_t> query, uint16_t query_id,
                                    const SocketAddress& server, const ResolverOptions& options);
Result<QueryResult> queryWithPacketFanout(std::span<const uint8_t> query, uint16_t query_id,
                                          std::span<const SocketAddress> servers,
                                          const ResolverOptions& options);
// OutOfMemory, QueryBuildError, NetworkError, Timeout, ParseError.
Result<QueryResult> queryTcp(std::span<const uint8_t> query, uint16_t query_id,
                             const SocketAddress& server, uint32_t timeout_ms);

}  // namespace resolver
