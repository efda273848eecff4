#pragma once

// The resolution engine: answers one question by iterative resolution from
// the closest known delegation, following referrals and CNAMEs.

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "dnssec/trust_anchor.h"
#include "header.h"
#include "name.h"
#include "recursor_cache.h"
#include "recursor_policy.h"
#include "recursor_response.h"
#include "recursor_transport.h"
#include "result.h"

namespace recursor {

inline constexpr uint8_t max_recursion_depth = 20;
inline constexpr uint8_t max_steps = 20;
inline constexpr uint8_t max_cname_count = 10;
// Upstream exchanges one client query may cause, nested NS-address lookups
// and DNSSEC fetches included.
inline constexpr uint32_t max_upstream_exchanges = 300;

}  // namespace recursor

// Sends one step's query to its servers: one server alone, two or more at
// once. The engine's only way to the network, so tests can replay replies.
class UpstreamExchange {
 public:
  virtual ~UpstreamExchange() = default;
  virtual Result<QueryResult> exchange(const UpstreamEngine& upstream,
                                       std::span<const SocketAddress> servers,
                                       const DnsName& qname, QType qtype) = 0;
};

// A question being resolved on the stack now. Whether its answers are
// validated is part of it: validating a zone's keys fetches the same
// question unvalidated, which is other work, not a loop.
struct OpenQuestion {
  DnsName name;
  QType qtype = QType::a;
  bool validates = false;
};

// What one client query may still cost, shared by every resolution nested in
// it, and the questions being resolved on its stack now.
struct ResolutionBudget {
  uint32_t exchanges_left = recursor::max_upstream_exchanges;
  std::vector<OpenQuestion> in_progress;
};

struct RecursorOptions {
  bool validation_enabled = true;
  uint16_t default_nameserver_port = 53;
  recursor_cache::WallClock clock = recursor_cache::realtimeSeconds;
  // Null: the real transport.
  std::unique_ptr<UpstreamExchange> exchange;
};

class Recursor {
 public:
  explicit Recursor(RecursorOptions options = {});
  ~Recursor();
  Recursor(const Recursor&) = delete;
  Recursor& operator=(const Recursor&) = delete;

  Cache cache;
  // Read without a lock: never changed once the server runs.
  TrustAnchorStore trust_store;
  const uint16_t default_nameserver_port;
  const bool validation_enabled;

  // The answer cache first, then the network. ServFail, MaxDepthExceeded,
  // CnameLoop, DnssecBogus, OutOfMemory.
  Result<ResolveResult> resolveWithTransport(const UpstreamEngine& upstream, const DnsName& qname,
                                             QType qtype);
  // Depth 0, every policy switch on, a fresh budget.
  Result<ResolveResult> resolveFromNetwork(const UpstreamEngine& upstream, const DnsName& qname,
                                           QType qtype);
  Result<ResolveResult> resolveFromNetworkWithPolicy(const UpstreamEngine& upstream,
                                                     const DnsName& qname, QType qtype,
                                                     uint8_t depth, const ResolutionPolicy& policy,
                                                     ResolutionBudget& budget);

  UpstreamExchange& exchange() { return *exchange_; }

 private:
  std::unique_ptr<UpstreamExchange> exchange_;
};
