#pragma once

#include <cstdint>
#include <vector>

#include "header.h"
#include "name.h"
#include "result.h"

namespace query {

// Flags of a reply that carries only the question.
struct ResponseOptions {
  QClass qclass = QClass::in;
  bool authoritative = false;
  bool recursion_desired = false;
  bool recursion_available = false;
};

// Flags of an outgoing query, kept by the resolver's options.
struct QueryOptions {
  QClass qclass = QClass::in;
  bool recursion_desired = false;
  bool checking_disabled = false;
  bool authentic_data = false;
};

// Header and one question of class IN: ID `query_id`, RD set, nothing else;
// no records and no OPT record. OutOfMemory.
Result<std::vector<uint8_t>> buildQuery(const DnsName& qname, QType qtype,
                                        uint16_t query_id) noexcept;

// A reply holding only the question: QR, AA/RD/RA as `options` says, opcode 0,
// the low 4 bits of `rcode` in the header; no records, no OPT record even when
// the query had EDNS. OutOfMemory.
Result<std::vector<uint8_t>> buildResponse(uint16_t query_id, const DnsName& qname, QType qtype,
                                           RCode rcode, const ResponseOptions& options) noexcept;

}  // namespace query
