#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "edns.h"
#include "name.h"
#include "octets.h"
#include "record.h"
#include "result.h"

// Cuts a finished reply to a UDP size limit by rebuilding it from the whole
// records that fit, so that every DNS program sizes UDP replies alike.
namespace udp_truncation {

// What a client accepts over UDP: 512 octets without EDNS, else its
// advertised payload size clamped to 512..4096.
uint16_t udpLimit(const std::optional<edns::EdnsInfo>& edns_info) noexcept;

// The largest UDP reply to send that client: udpLimit, and never more than
// edns::reply_udp_payload_size (1232).
uint16_t replyLimit(const std::optional<edns::EdnsInfo>& edns_info) noexcept;

// The rebuild of a reply longer than `udp_limit`: question (`fallback_qname`
// when the reply has none) and the reply's ID, flags and RCODE; records
// copied in wire order until the first that does not fit (none after it is
// tried); the OPT record added back last when it fits. TC is set when a
// record of the answer or authority section was left out; additional
// records are dropped without it. OutOfMemory, or
// the parse and writer errors of the rebuild; a result still over the limit
// is BufferTooSmall.
Result<Octets> truncateToLimit(std::span<const uint8_t> reply, size_t udp_limit,
                               const DnsName& fallback_qname);

// Octets a parsed OPT record takes on the wire: owner name, the 10 fixed
// octets and its RDATA.
size_t encodedRecordSize(const DnsRecord& record);

}  // namespace udp_truncation
