#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "edns.h"
#include "header.h"
#include "name.h"
#include "octets.h"
#include "record.h"
#include "result.h"

// A received query, parsed strictly. Read-only once built; it borrows the
// packet (octet strings inside `msg` are views into it), so the packet must
// outlive the context. Of a message with another opcode than QUERY, which
// is answered NOTIMP, every record is checked but only its OPT records are
// kept in `msg`.
struct QueryParseContext {
  DnsMessage msg;
  std::optional<edns::EdnsInfo> edns_info;  // absent without an OPT record
  QType qtype = QType::a;
  QClass qclass = QClass::in;
  uint16_t query_id = 0;
  DnsName qname;                // empty when the message has no question
  bool valid_question = false;  // QDCOUNT is exactly 1
};

namespace query_protocol {

// A query needs no record in its answer and authority sections (but an IXFR,
// which carries the client's SOA in its authority section), and in the
// additional section at most an OPT record and one signature record.
inline constexpr uint16_t max_query_additional_records = 2;

// True for a QUERY (opcode 0) whose header counts more records than a query
// needs. Its records are never read: the parse fails with InvalidHeader and
// the FORMERR is built from the header and question alone, so that a long
// query costs no more memory than a short one.
[[nodiscard]] bool carriesExcessRecords(std::span<const uint8_t> packet) noexcept;

// Parses a query: codec errors come back unchanged, a misplaced, non-root or
// repeated OPT record is MalformedEdns, a QUERY that carriesExcessRecords is
// InvalidHeader. Another opcode costs no more memory than a short query,
// however many records it carries (DnsMessage::parseKeepingOpt).
[[nodiscard]] Result<QueryParseContext> parseQuery(std::span<const uint8_t> packet);
// The same, the query's records kept in `records` (DnsMessage::parse).
[[nodiscard]] Result<QueryParseContext> parseQuery(std::span<const uint8_t> packet,
                                                   std::vector<DnsRecord>&& records);

// True for the errors that mean "the client sent a malformed packet" and are
// answered FORMERR; everything else (OutOfMemory) is a failure of ours.
[[nodiscard]] bool isMalformedPacketError(Error e) noexcept;

// A reply built from whatever can still be read of `packet`: the 12-octet
// minimal FORMERR header when it does not parse, otherwise the reply of
// buildErrorResponseFromContext with leniently read EDNS (none for a query
// that carriesExcessRecords: only its header and question are read). Fails only with
// OutOfMemory or a writer failure.
[[nodiscard]] Result<Octets> buildErrorResponse(std::span<const uint8_t> packet, RCode rcode);

// Header-only reply without a usable question, the reply with the question
// echoed otherwise; an OPT record whenever the query had EDNS. Every error
// reply carries the query's ID and opcode: a client drops a reply whose
// opcode is not its query's.
[[nodiscard]] Result<Octets> buildErrorResponseFromContext(const QueryParseContext& context,
                                                           RCode rcode);

// 12 octets, or 23 with an empty OPT record when `edns_info` is present.
[[nodiscard]] Result<Octets> buildHeaderOnlyErrorResponse(
    uint16_t id, Opcode opcode, RCode rcode, const std::optional<edns::EdnsInfo>& edns_info);

// 12 octets: ID, opcode, QR, RCODE FORMERR, all counts zero. A packet too
// short for a header gets ID 0 and opcode QUERY.
[[nodiscard]] Result<Octets> buildMinimalHeaderErrorResponse(uint16_t id, Opcode opcode);

// BADVERS: question echoed, header RCODE 0, OPT with extended RCODE 1 and
// version 0.
[[nodiscard]] Result<Octets> buildBadVersResponse(const QueryParseContext& context);

// The BADVERS reply when the query asked for an EDNS version other than 0,
// none otherwise.
[[nodiscard]] Result<std::optional<Octets>> checkEdnsBadVers(const QueryParseContext& context);

// Largest UDP reply for the query: its payload size clamped to 512..4096, at most 1232
// with EDNS, 512 without.
[[nodiscard]] uint16_t responseUdpLimit(const std::optional<edns::EdnsInfo>& edns_info) noexcept;

}  // namespace query_protocol
