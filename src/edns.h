#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "result.h"
#include "writer.h"

namespace edns {

inline constexpr uint16_t min_udp_payload_size = 512;
inline constexpr uint16_t max_udp_payload_size = 4096;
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
