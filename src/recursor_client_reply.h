#pragma once

// The replies the recursor sends its clients: the error replies, and the
// client's form of a resolution's result. Every listener builds its replies
// here, so that a client gets the same answer whichever way it asks.
//
// What every reply carries: the query's ID, opcode and RD and CD bits, QR
// and RA; the question as the client wrote it (letter case and class); and,
// when the query had an OPT record, an OPT record of version 0 with the
// recursor's own UDP payload size and the query's DO bit.

#include <cstdint>
#include <optional>
#include <span>

#include "metrics.h"
#include "octets.h"
#include "query_protocol.h"
#include "recursor_resolve_result.h"
#include "result.h"

namespace recursor {

// How a reply reaches the client: a datagram is fitted to the client's UDP
// limit; over TCP the reply goes whole.
enum class Transport { udp, tcp };

namespace client_reply {

// The UDP payload size the recursor advertises: a datagram that large
// crosses most paths unfragmented.
inline constexpr uint16_t udp_payload_size = 1232;

// FORMERR for whatever can be read of the packet: the question and RD bit
// when the question reads, the 12-octet minimal reply when not even the
// header does. OutOfMemory.
Result<Octets> buildFormErrResponse(std::span<const uint8_t> packet);
// REFUSED with the question, when it reads. OutOfMemory.
Result<Octets> buildRefusedResponse(std::span<const uint8_t> packet);
// An error reply to a parsed query: the question when the query has exactly
// one, no answer. OutOfMemory.
Result<Octets> buildErrorResponse(const QueryParseContext& context, RCode rcode);
// SERVFAIL with the question only. OutOfMemory.
Result<Octets> buildServfailResponse(const QueryParseContext& context);
// A failed resolution, counted: SERVFAIL; OutOfMemory gives no reply and
// counts nothing.
Result<Octets> replyToFailure(metrics::Metrics& metrics, const QueryParseContext& context,
                              Error err);
// A resolution's result for this client, counted by its verdict too: the
// form without DNSSEC records unless the query set DO, AD only when the data
// validated and the query set DO or AD, over UDP fitted to the client's UDP
// limit. The result's packets are taken over. A bogus verdict: SERVFAIL as
// for a failure. OutOfMemory; BufferTooSmall when the reply cannot be fitted.
Result<Octets> replyToResult(metrics::Metrics& metrics, const QueryParseContext& context,
                             ResolveResult& result, Transport transport = Transport::udp);

// The client asked for DNSSEC records (EDNS with DO set).
bool wantsDnssec(const QueryParseContext& context) noexcept;

// The reply that answers a client's query at once, counted, because it is
// not to be resolved; none for a query fit to resolve. `context` is the
// packet's parse. FORMERR for what does not read, NOTIMP for another opcode
// than QUERY and for the mail types, BADVERS for an EDNS version above 0,
// REFUSED for a class other than IN and for zone transfers, FORMERR for a
// type that only a message's own records have. OutOfMemory.
Result<std::optional<Octets>> screenQuery(metrics::Metrics& metrics,
                                          std::span<const uint8_t> packet,
                                          const Result<QueryParseContext>& context);

}  // namespace client_reply

}  // namespace recursor
