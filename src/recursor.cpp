/*
 * Answers a question for the recursor in three steps: a copy from the answer cache, then a bogus
 * verdict straight from the bad cache when validation is on, and otherwise one fresh resolution.
 * Each step runs inside guardAllocation. A bogus result from the network is recorded in the bad
 * cache at the cache clock's time, so the next ask of the same question skips resolution.
 */
#include "recursor.h"

#include <utility>

namespace recursor {

Recursor::Recursor(RecursorOptions options) : RecursorState(std::move(options)) {}

Recursor::~Recursor() = default;

Result<ResolveResult> Recursor::resolveWithTransport(const UpstreamEngine& upstream,
                                                     const DnsName& qname, QType qtype,
                                                     bool with_dnssec) {
  return guardAllocation([&]() -> Result<ResolveResult> {
    auto cached = cachedAnswer(qname, qtype, with_dnssec);
    // A cache failure is passed on as the error; an empty optional means a miss and falls through.
    if (!cached) return cached.error();
    if (*cached) return std::move(**cached);
    // A question found bogus a moment ago is not validated again.
    if (validationEnabled() && bad_cache_.contains(qname, qtype, cache().now())) {
      return ResolveResult::bogus();
    }
    auto result = resolveFromNetwork(upstream, qname, qtype);
    // Only a successful result with the bogus verdict is recorded; errors such as ServFail leave
    // the bad cache untouched.
    if (result && result->verdict == Verdict::bogus) bad_cache_.put(qname, qtype, cache().now());
    return result;
  });
}

Result<std::optional<ResolveResult>> Recursor::cachedAnswer(const DnsName& qname, QType qtype,
                                                            bool with_dnssec) {
  auto hit = cache().getAnswerCopy(qname, qtype, with_dnssec);
  if (!hit) return hit.error();
  // A miss is an empty optional, not an error.
  if (!*hit) return std::optional<ResolveResult>();
  CacheHit& h = **hit;
  ResolveResult result;
  result.packet = std::move(h.packet);
  result.answer_count = h.meta.answer_count;
  result.rcode = h.meta.rcode;
  result.from_cache = true;
  result.verdict = h.meta.verdict;
  return std::optional<ResolveResult>(std::move(result));
}

Result<ResolveResult> Recursor::resolveFromNetwork(const UpstreamEngine& upstream,
                                                   const DnsName& qname, QType qtype) {
  return guardAllocation([&]() -> Result<ResolveResult> {
    // Each call builds its own Resolution over this state and the given upstream, with every
    // policy switch left at its default.
    Resolution resolution(*this, upstream);
    return resolution.resolveFromNetworkWithPolicy(qname, qtype, ResolutionPolicy{});
  });
}

}  // namespace recursor
