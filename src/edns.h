#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "result.h"
#include "writer.h"

struct DnsMessage;

namespace edns {

inline constexpr uint16_t min_udp_payload_size = 512;
inline constexpr uint16_t max_udp_payload_size = 4096;
// The largest UDP reply the servers send, and the size their own OPT record
// states: larger datagrams are fragmented on most paths, and a forged
// fragment can poison the resolver that reassembles it.
inline constexpr uint16_t reply_udp_payload_size = 1232;
// DNS cookies (RFC 7873).
inline constexpr uint16_t cookie_option_code = 10;

// What an OPT record says. `options_data` is a view into the parsed packet:
// every option as received (code, length, data), not taken apart.
struct EdnsInfo {
  uint16_t udp_payload_size = 0;  // the OPT class as received, not clamped
  uint8_t ext_rcode = 0;          // upper 8 bits of the extended RCODE
  uint8_t version = 0;
  bool dnssec_ok = false;
  std::span<const uint8_t> options_data;

  // Strict reading of a received query: an OPT record outside the
  // additional section, not owned by the root, or a second one is
  // MalformedEdns. None when there is no OPT record.
  static Result<std::optional<EdnsInfo>> fromQuery(const DnsMessage& msg) noexcept;
  // Lenient reading for error replies: any such fault means "no EDNS".
  static std::optional<EdnsInfo> fromResponse(const DnsMessage& msg) noexcept;
  // The common body of the two. Nothing else is judged here: not the
  // version, the options' syntax or the payload size.
  static Result<std::optional<EdnsInfo>> parseEdnsInfo(const DnsMessage& msg, bool strict) noexcept;
};

// One option to write; `data` is borrowed for the call.
struct EdnsOption {
  uint16_t code = 0;
  std::span<const uint8_t> data;
};

// What addOpt writes besides the payload size; `options` is borrowed.
struct AddOptOptions {
  std::span<const EdnsOption> options;
  uint8_t ext_rcode = 0;
  uint8_t version = 0;
  bool dnssec_ok = false;
};

// Bounds an advertised payload size to 512..4096.
constexpr uint16_t clampUdpPayloadSize(uint16_t advertised) noexcept {
  if (advertised < min_udp_payload_size + 1) return min_udp_payload_size;
  if (advertised > max_udp_payload_size) return max_udp_payload_size;
  return advertised;
}

// Appends the OPT record (root owner, class = clamped payload size) to the
// additional section; callers add it last. On a failure after the record was
// begun it is rolled back. OutOfMemory, RdataTooLong.
Status addOpt(PacketWriter& pw, uint16_t udp_payload_size, const AddOptOptions& options) noexcept;

}  // namespace edns
