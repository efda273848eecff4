#include "recursor.h"

#include <algorithm>
#include <new>

#include "recursor_machine.h"

namespace {

// The real network: one server alone, two or more at once.
class TransportExchange final : public UpstreamExchange {
 public:
  Result<QueryResult> exchange(const UpstreamEngine& upstream,
                               std::span<const SocketAddress> servers, const DnsName& qname,
                               QType qtype) override {
    if (servers.size() == 1) {
      return recursor_transport::queryUpstream(upstream, servers.front(), qname, qtype);
    }
    return recursor_transport::queryUpstreamFanout(upstream, servers, qname, qtype);
  }
};

// Marks a question as being resolved for as long as the guard lives.
class InProgress {
 public:
  InProgress(ResolutionBudget& budget, const OpenQuestion& question) : budget_(budget) {
    budget_.in_progress.push_back(question);
  }
  ~InProgress() { budget_.in_progress.pop_back(); }
  InProgress(const InProgress&) = delete;
  InProgress& operator=(const InProgress&) = delete;

 private:
  ResolutionBudget& budget_;
};

bool inProgress(const ResolutionBudget& budget, const OpenQuestion& question) {
  return std::any_of(budget.in_progress.begin(), budget.in_progress.end(), [&](const auto& q) {
    return q.qtype == question.qtype && q.validates == question.validates &&
           q.name.eql(question.name);
  });
}

}  // namespace

Recursor::Recursor(RecursorOptions options)
    : cache(std::move(options.clock)),
      default_nameserver_port(options.default_nameserver_port),
      validation_enabled(options.validation_enabled),
      exchange_(options.exchange ? std::move(options.exchange)
                                 : std::make_unique<TransportExchange>()) {}

Recursor::~Recursor() = default;

Result<ResolveResult> Recursor::resolveWithTransport(const UpstreamEngine& upstream,
                                                     const DnsName& qname, QType qtype) {
  try {
    auto hit = cache.getAnswerCopy(qname, qtype);
    if (!hit) return hit.error();
    if (*hit) {
      CacheHit& h = **hit;
      ResolveResult result;
      result.packet = std::move(h.packet);
      result.answer_count = h.meta.answer_count;
      result.rcode = h.meta.rcode;
      result.from_cache = true;
      result.validated = h.meta.validated;
      result.has_dnssec_records = h.meta.has_dnssec_records;
      return result;
    }
    return resolveFromNetwork(upstream, qname, qtype);
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
}

Result<ResolveResult> Recursor::resolveFromNetwork(const UpstreamEngine& upstream,
                                                   const DnsName& qname, QType qtype) {
  try {
    ResolutionBudget budget;
    return resolveFromNetworkWithPolicy(upstream, qname, qtype, 0, ResolutionPolicy{}, budget);
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
}

Result<ResolveResult> Recursor::resolveFromNetworkWithPolicy(const UpstreamEngine& upstream,
                                                             const DnsName& qname, QType qtype,
                                                             uint8_t depth,
                                                             const ResolutionPolicy& policy,
                                                             ResolutionBudget& budget) {
  try {
    if (depth > recursor::max_recursion_depth) return Error::MaxDepthExceeded;
    // A question already open further up this stack would only ask itself.
    const OpenQuestion question{qname, qtype, policy.validate_answers && validation_enabled};
    if (inProgress(budget, question)) return Error::ServFail;
    InProgress open(budget, question);
    ResolutionMachine machine(*this, qname, qtype, depth, policy, budget);
    return machine.run(upstream);
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
}
