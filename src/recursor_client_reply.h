#pragma once

// The replies the recursor sends its clients: the error replies, and the
// client's form of a resolution's result. Every listener builds its replies
// here, so that a client gets the same answer whichever way it asks.

#include <cstdint>
#include <optional>
#include <span>

#include "metrics.h"
#include "octets.h"
#include "query_protocol.h"
#include "recursor_resolve_result.h"
#include "result.h"

namespace recursor {

namespace client_reply {

// FORMERR for whatever can be read of the packet (the 12-octet minimal reply
// when nothing parses), with RA set and RD clear. OutOfMemory.
Result<Octets> buildFormErrResponse(std::span<const uint8_t> packet);
// REFUSED with the question, when it reads, and the query's opcode and RD
// bit, RA set. OutOfMemory.
Result<Octets> buildRefusedResponse(std::span<const uint8_t> packet);
// SERVFAIL with the question only: the query's ID, class and RD bit, RA set,
// no OPT record. OutOfMemory.
Result<Octets> buildServfailResponse(const QueryParseContext& context);
// A failed resolution, counted: SERVFAIL; OutOfMemory gives no reply and
// counts nothing.
Result<Octets> replyToFailure(metrics::Metrics& metrics, const QueryParseContext& context,
                              Error err);
// A resolution's result, counted by its verdict too, with the client's ID
// and RD bit and fitted to the client's UDP limit; the result's packet is
// taken over. A bogus verdict: SERVFAIL as for a failure. OutOfMemory;
// BufferTooSmall when the reply cannot be fitted.
Result<Octets> replyToResult(metrics::Metrics& metrics, const QueryParseContext& context,
                             ResolveResult& result);

// A query read from a client's packet, or the reply that answers it at once
// because it cannot be read: FORMERR, counted.
struct Screened {
  std::optional<QueryParseContext> context;
  std::optional<Octets> reply;
};
// The context borrows `packet`. OutOfMemory.
Result<Screened> screenQuery(metrics::Metrics& metrics, std::span<const uint8_t> packet);

}  // namespace client_reply

}  // namespace recursor
