#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "authoritative_protocol.h"
#include "record.h"
#include "result.h"

// Fits a finished reply to what the client accepts over UDP: 512 octets
// without EDNS, else its advertised payload size clamped to 512..4096. A reply
// that fits goes out as it is; a longer one is rebuilt from the whole records
// that fit, in wire order, with TC set and the OPT record kept.
namespace udp_response {

using Octets = std::vector<uint8_t>;

// The reply to send: a copy when it fits, the rebuild otherwise.
// OutOfMemory; BufferTooSmall for every other failure of the rebuild.
Result<Octets> buildUdpResponse(const QueryParseContext& ctx, std::span<const uint8_t> reply);
// The same, taking the reply over so that a reply that fits is not copied.
Result<Octets> buildUdpResponse(const QueryParseContext& ctx, Octets&& reply);

// The rebuild alone, for a reply longer than `udp_limit`: question and the
// reply's ID, flags (TC set) and RCODE; records copied in wire order until
// the first that does not fit (none after it is tried); the OPT record added
// back last when it fits. OutOfMemory, or the parse and writer errors of the
// rebuild; a result still over the limit is BufferTooSmall.
Result<Octets> truncateUdpResponse(const QueryParseContext& ctx, std::span<const uint8_t> reply,
                                   size_t udp_limit);

// Octets a parsed OPT record takes on the wire: owner name, the 10 fixed
// octets and its RDATA.
size_t encodedRecordSize(const DnsRecord& record);

}  // namespace udp_response
