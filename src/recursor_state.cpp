/*
 * Builds the state the recursor shares across queries from its options: the answer cache on the
 * given clock, the upstream wait slots derived from the worker count, the record of servers that
 * refused EDNS, and the upstream exchange, which is the given one or else a network exchange that
 * consults that record.
 */
#include "recursor_state.h"

#include <utility>

#include "recursor_transport.h"

namespace recursor {

namespace {

// The real network: one server alone, two or more at once, without EDNS
// to those that refused it lately.
class TransportExchange final : public UpstreamExchange {
 public:
  explicit TransportExchange(NoEdnsServers& no_edns) : no_edns_(no_edns) {}
  Result<QueryResult> exchange(const UpstreamEngine& upstream,
                               std::span<const SocketAddress> servers, const DnsName& qname,
                               QType qtype) override {
    // A single server is asked directly; two or more go through the fan-out query.
    if (servers.size() == 1) {
      return recursor_transport::queryUpstream(upstream, servers.front(), qname, qtype, &no_edns_);
    }
    return recursor_transport::queryUpstreamFanout(upstream, servers, qname, qtype, &no_edns_);
  }

 private:
  NoEdnsServers& no_edns_;
};

}  // namespace

RecursorState::RecursorState(RecursorOptions options)
    : cache_(std::move(options.clock)),
      default_nameserver_port_(options.default_nameserver_port),
      validation_enabled_(options.validation_enabled),
      monotonic_ms_(std::move(options.monotonic_ms)),
      share_turn_ms_(options.share_turn_ms),
      upstream_waits_(options.workers == 0 ? 0 : workerShare(options.workers), options.workers),
      no_edns_(monotonic_ms_),
      exchange_(options.exchange ? std::move(options.exchange)
                                 : std::make_unique<TransportExchange>(no_edns_)),
      signature_check_(std::move(options.signature_check)),
      workers_(options.workers) {
  // Empty anchors leave the store's own root keys in place.
  if (!options.trust_anchors.empty()) trust_store_.root_keys = std::move(options.trust_anchors);
}

RecursorState::~RecursorState() = default;

}  // namespace recursor
