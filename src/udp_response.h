#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "octets.h"
#include "query_protocol.h"
#include "record.h"
#include "result.h"
#include "udp_truncation.h"

// Fits a finished reply to the UDP limit (udp_truncation::replyLimit): 512
// octets without EDNS, else the client's advertised payload size clamped to
// 512..4096, at most 1232. A reply
// that fits goes out as it is; a longer one is rebuilt from the whole records
// that fit, in wire order, with the OPT record kept; TC is set only when an
// answer or authority record had to go.
namespace udp_response {

// The reply to send: a copy when it fits, the rebuild otherwise.
// OutOfMemory; BufferTooSmall for every other failure of the rebuild.
Result<Octets> buildUdpResponse(const QueryParseContext& ctx, std::span<const uint8_t> reply);
// The same, taking the reply over so that a reply that fits is not copied.
Result<Octets> buildUdpResponse(const QueryParseContext& ctx, Octets&& reply);

// The rebuild alone (udp_truncation::truncateToLimit), the query's name
// standing in for a reply without a question.
Result<Octets> truncateUdpResponse(const QueryParseContext& ctx, std::span<const uint8_t> reply,
                                   size_t udp_limit);

using udp_truncation::encodedRecordSize;

// True for a UDP source port whose service answers any datagram: echo (7),
// daytime (13), quote of the day (17), chargen (19), time (37), and port 0.
// No reply goes there: one spoofed packet would set the two answering each
// other for ever.
bool isReflectingSource(const sockaddr& client) noexcept;

}  // namespace udp_response
