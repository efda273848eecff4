#pragma once

// The classification of an upstream reply and the results built from it.

#include <cstdint>
#include <vector>

#include "header.h"

// The outcome of one resolution: a complete response message, the final
// client answer apart from the client's ID, RD bit and UDP size fitting.
struct ResolveResult {
  std::vector<uint8_t> packet;
  uint16_t answer_count = 0;
  RCode rcode = RCode::no_error;
  bool from_cache = false;
  bool validated = false;  // equals the AD bit of `packet`
  bool has_dnssec_records = false;
};
