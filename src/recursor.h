#pragma once

// The resolution engine: answers one question by iterative resolution from
// the closest known delegation, following referrals and CNAMEs.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "dnssec/trust_anchor.h"
#include "header.h"
#include "name.h"
#include "recursor_backoff.h"
#include "recursor_cache.h"
#include "recursor_dnssec_state.h"
#include "recursor_machine.h"
#include "recursor_own_addresses.h"
#include "recursor_policy.h"
#include "recursor_transport.h"
#include "result.h"
#include "socket_address.h"
#include "socket_util.h"

namespace recursor {

inline constexpr uint8_t max_recursion_depth = 20;
inline constexpr uint8_t max_steps = 20;
inline constexpr uint8_t max_cname_count = 10;
// Datagrams one client query may send upstream, nested NS-address lookups
// and DNSSEC fetches included; each server of a fan-out is one.
inline constexpr uint32_t max_upstream_datagrams = 300;
// Datagrams one client query may send to any one address: hostile
// referrals can point many names at one third party.
inline constexpr uint32_t max_datagrams_per_address = 32;
// How long one client query may take, nested lookups and DNSSEC fetches
// included: longer than stub resolvers wait, so a query into silent servers
// ends with SERVFAIL instead of holding its worker for minutes.
inline constexpr int64_t resolution_deadline_ms = 10'000;

// Milliseconds on a monotonic clock: deadlines, never record lifetimes.
using MonotonicMs = std::function<int64_t()>;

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

struct RecursorOptions {
  bool validation_enabled = true;
  uint16_t default_nameserver_port = 53;
  // The root's trust anchors; empty: the compiled-in key.
  std::vector<DNSKEY> trust_anchors;
  // Every signature check goes through it; empty: the real one. For tests.
  recursor_dnssec::SignatureCheck signature_check;
  wall_clock::Source clock = wall_clock::nowSeconds;
  // For deadlines; tests put their own in its place to move time.
  MonotonicMs monotonic_ms = socket_util::monotonicMs;
  // Null: the real transport.
  std::unique_ptr<UpstreamExchange> exchange;
};

class Recursor {
 public:
  explicit Recursor(RecursorOptions options = {});
  ~Recursor();
  Recursor(const Recursor&) = delete;
  Recursor& operator=(const Recursor&) = delete;

  // The answer cache first, then the bad cache of questions found bogus,
  // then the network. A bogus answer is a result with that verdict.
  // ServFail, MaxDepthExceeded, CnameLoop, OutOfMemory.
  Result<ResolveResult> resolveWithTransport(const UpstreamEngine& upstream, const DnsName& qname,
                                             QType qtype);
  // Depth 0, every policy switch on, a resolution of its own.
  Result<ResolveResult> resolveFromNetwork(const UpstreamEngine& upstream, const DnsName& qname,
                                           QType qtype);

  Cache& cache() noexcept { return cache_; }
  // Set up before the server runs, read without a lock afterwards.
  TrustAnchorStore& trustStore() noexcept { return trust_store_; }
  const TrustAnchorStore& trustStore() const noexcept { return trust_store_; }
  uint16_t defaultNameserverPort() const noexcept { return default_nameserver_port_; }
  bool validationEnabled() const noexcept { return validation_enabled_; }
  int64_t monotonicMs() const { return monotonic_ms_(); }
  UpstreamExchange& exchange() noexcept { return *exchange_; }
  // Paces the warning that the root's keys do not verify with the anchor.
  recursor_dnssec::WarningGate& anchorWarning() noexcept { return anchor_warning_; }
  const recursor_dnssec::SignatureCheck& signatureCheck() const noexcept {
    return signature_check_;
  }
  // Where the recursor listens: never asked upstream. Filled in before the
  // workers start, read without a lock afterwards.
  OwnAddresses& ownAddresses() noexcept { return own_addresses_; }
  // Upstream addresses that went silent lately, shared by every worker.
  ServerBackoff& backoff() noexcept { return backoff_; }

 private:
  Cache cache_;
  OwnAddresses own_addresses_;
  ServerBackoff backoff_;
  TrustAnchorStore trust_store_;
  const uint16_t default_nameserver_port_;
  const bool validation_enabled_;
  const MonotonicMs monotonic_ms_;
  std::unique_ptr<UpstreamExchange> exchange_;
  recursor_dnssec::WarningGate anchor_warning_;
  const recursor_dnssec::SignatureCheck signature_check_;
  recursor_dnssec::BadCache bad_cache_;
};

// What one client query may still send upstream, counted in datagrams, in
// all and to each address. Every exchange of the query pays from it, those
// of nested lookups and DNSSEC fetches included.
class DatagramBudget {
 public:
  uint32_t datagrams_left = max_upstream_datagrams;

  // The query has `datagrams` left to send to `server`, in all and for that
  // address.
  bool allows(const SocketAddress& server, uint32_t datagrams) const noexcept;
  // Pays for them: false, and nothing paid, when they are not allowed.
  bool take(const SocketAddress& server, uint32_t datagrams);

 private:
  struct PerAddress {
    SocketAddress address;
    uint32_t datagrams;
  };
  // The few addresses one query reaches; searched in order.
  std::vector<PerAddress> per_address_;
};

// One client query's resolution from its cache miss to its result: what
// every step, nested lookup and validation of the query shares. It lives on
// the worker's stack for that query alone.
struct Resolution {
  Resolution(Recursor& recursor, const UpstreamEngine& upstream);
  Resolution(const Resolution&) = delete;
  Resolution& operator=(const Resolution&) = delete;

  Recursor& recursor;
  const UpstreamEngine& upstream;
  const int64_t now;  // wall-clock seconds when the resolution began
  // On the recursor's monotonic clock: past it the query sends nothing.
  const int64_t deadline_ms;
  DatagramBudget budget;
  std::vector<OpenQuestion> in_progress;  // the questions open on the stack now
  recursor_dnssec::Validation validation;  // checks left, zone keys found

  // Resolves the question as a resolution of its own at `depth` under
  // `policy`, within this query's budget. A bogus answer is a result with
  // that verdict. ServFail (also for a question already open on the stack,
  // or a spent budget), MaxDepthExceeded, CnameLoop, OutOfMemory.
  Result<ResolveResult> resolveFromNetworkWithPolicy(const DnsName& qname, QType qtype,
                                                     uint8_t depth, const ResolutionPolicy& policy);

  // The nested lookup of NS addresses and DNSSEC records, done for another
  // resolution of this query: the reply its result was built from, parsed
  // once, whose answer records are the result's after any CNAME chain.
  // Errors as resolveFromNetworkWithPolicy, and DnssecBogus for a bogus
  // answer, which has no reply to use.
  Result<QueryResult> lookup(const DnsName& qname, QType qtype, uint8_t depth,
                             const ResolutionPolicy& policy);

  // Sends one step's query, paid from the budget, to the servers that are
  // not the recursor's own, not backed off and that the budget still
  // allows (NetworkError, nothing sent, when none is left), waiting no longer
  // than the deadline allows. ServFail when the query may send no more
  // (budget spent or deadline passed), which ends the resolution; any other
  // error is this exchange's failure alone.
  Result<QueryResult> exchange(std::span<const SocketAddress> servers, const DnsName& qname,
                               QType qtype);

 private:
  // Either entry; `last_reply`, when given, receives the reply the result
  // was built from.
  Result<ResolveResult> resolve(const DnsName& qname, QType qtype, uint8_t depth,
                                const ResolutionPolicy& policy, QueryResult* last_reply);
};

}  // namespace recursor
