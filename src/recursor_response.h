#pragma once

// The classification of an upstream reply and the results built from it.

#include <cstdint>
#include <variant>
#include <vector>

#include "header.h"
#include "name.h"
#include "record.h"
#include "result.h"

class Recursor;
struct QueryContext;
struct QueryResult;
namespace recursor {
struct Resolution;
}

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

// What a reply means for the resolution.
enum class ReplyKind : uint8_t {
  answer,    // authoritative, with answers: the result
  cname,     // authoritative, with a CNAME of the name asked: restart at its target
  negative,  // authoritative, no answers, an SOA: NXDOMAIN or no data
  referral,  // no answers, authority records: servers closer to the name
  other,     // nothing to use (non-authoritative answers, empty, errors)
};

struct ReplyClass {
  ReplyKind kind = ReplyKind::other;
  const DnsRecord* cname = nullptr;  // for `cname`: the record in the reply
};

// What the engine does next with a reply.
struct FollowDelegation {};
struct ContinueLoop {};
using NetworkAction = std::variant<ResolveResult, FollowDelegation, ContinueLoop>;

namespace recursor_response {

// The one place a reply is classified, from its header (AA, RCODE and the
// counts as written) and its records, for the name and type asked now.
ReplyClass classifyReply(const DnsMessage& reply, const DnsName& current_qname, QType qtype);

// The first answer-section CNAME owned by `name`; null without one.
const DnsRecord* findCnameTarget(const DnsMessage& reply, const DnsName& name) noexcept;

// Turns a reply into the engine's next action, validating authoritative
// answers, restarting the context at CNAME targets and building results.
// CnameLoop, DnssecBogus, ServFail, OutOfMemory.
Result<NetworkAction> handleNetworkResponse(recursor::Resolution& resolution, QueryContext& ctx,
                                            const QueryResult& reply);

// DnssecBogus and OutOfMemory as the validator says; its other failures are
// ServFail.
Result<bool> validateAuthoritativeResponse(recursor::Resolution& resolution,
                                           const QueryResult& reply);

// The answer for the context's question, cached when the policy says so.
// OutOfMemory, ServFail.
Result<ResolveResult> buildCachedResult(Recursor& recursor, const QueryContext& ctx,
                                        const QueryResult& reply, bool validated);

// A name error or no-data result for the question, cached (for the SOA's
// negative TTL) when `cache_answers`. OutOfMemory, ServFail.
Result<ResolveResult> buildNegativeResult(Recursor& recursor, const DnsName& qname, QType qtype,
                                          RCode rcode, const DnsMessage& reply,
                                          bool cache_answers);

}  // namespace recursor_response
