#pragma once

// One client query's resolution from its cache miss to its result: the
// questions open on the worker's stack, the datagrams the query may still
// send, its deadline and its validation state, shared by every step, nested
// lookup and DNSSEC fetch of the query.

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "header.h"
#include "name.h"
#include "recursor_dnssec_state.h"
#include "recursor_policy.h"
#include "recursor_resolve_result.h"
#include "recursor_scope.h"
#include "recursor_state.h"
#include "recursor_transport.h"
#include "resolver.h"
#include "result.h"
#include "socket_address.h"

namespace recursor {

// Resolutions open on one query's stack at most besides the client's own:
// NS-address lookups and DNSSEC fetches nest, each one level deeper than
// the resolution that needs it.
inline constexpr uint8_t max_recursion_depth = 20;
// Datagrams one client query may send upstream, nested NS-address lookups
// and DNSSEC fetches included; each server of a fan-out is one.
inline constexpr uint32_t max_upstream_datagrams = 300;
// Datagrams one client query may send to any one address, an IPv4-mapped
// address counted as the IPv4 address (recursor_transport::addressKey):
// hostile referrals can point many names at one third party.
inline constexpr uint32_t max_datagrams_per_address = 32;
// Datagrams one client query may send into any one network (a /24 of IPv4,
// a /64 of IPv6; recursor_transport::networkKey): referrals can point many
// names at one third party through many of its addresses. A deep signed
// chain whose zones one operator serves from one network needs more than
// one address's cap: 36 datagrams for 20 labels with a cut every fourth,
// 59 for 30 labels (an IPv6 reverse name is 34). The bound leaves half as
// much again above that, and is a third of what a victim network could be
// sent within the whole budget.
inline constexpr uint32_t max_datagrams_per_network = 96;
// While client queries wait for a worker, a query that has spent longer than
// this waiting on upstream servers (or for its turn at them) sends nothing
// more and ends with SERVFAIL: its worker goes to a query that may be
// answered sooner. A query to servers that answer in time never waits this
// long in all.
inline constexpr int64_t jostle_after_ms = 200;
// How long one client query may take, nested lookups and DNSSEC fetches
// included: longer than stub resolvers wait, so a query into silent servers
// ends with SERVFAIL instead of holding its worker for minutes.
inline constexpr int64_t resolution_deadline_ms = 10'000;

// A question being resolved on the stack now. Whether its answers are
// validated is part of it: validating a zone's keys fetches the same
// question unvalidated, which is other work, not a loop.
struct OpenQuestion {
  DnsName name;
  QType qtype = QType::a;
  bool validates = false;
};

// What one client query may still send upstream, counted in datagrams, in
// all, to each address and into each network. Every exchange of the query
// pays from it, those of nested lookups and DNSSEC fetches included.
class DatagramBudget {
 public:
  uint32_t datagrams_left = max_upstream_datagrams;

  // The query has `datagrams` left to send to `server`, in all, for its
  // address and for its network.
  bool allows(const SocketAddress& server, uint32_t datagrams) const noexcept;
  // Pays for them: false, and nothing paid, when they are not allowed.
  bool take(const SocketAddress& server, uint32_t datagrams);

 private:
  // Datagrams sent per key, for the few addresses or networks one query
  // reaches; searched in order.
  class Sent {
   public:
    uint32_t to(const recursor_transport::AddressKey& key) const noexcept;
    void add(const recursor_transport::AddressKey& key, uint32_t datagrams);

   private:
    std::vector<std::pair<recursor_transport::AddressKey, uint32_t>> counts_;
  };
  Sent per_address_;
  Sent per_network_;
};

// It lives on the worker's stack for that query alone.
class Resolution final : public QueryScope {
 public:
  Resolution(RecursorState& recursor, const UpstreamEngine& upstream);
  ~Resolution();
  Resolution(const Resolution&) = delete;
  Resolution& operator=(const Resolution&) = delete;

  // On the recursor's monotonic clock: past it the query sends nothing.
  int64_t deadlineMs() const noexcept { return deadline_ms_; }
  // What the query may still send.
  DatagramBudget& budget() noexcept { return budget_; }
  // The questions open on the stack now, innermost last.
  std::vector<OpenQuestion>& openQuestions() noexcept { return in_progress_; }

  // Resolves the question under `policy` as a resolution of its own, one
  // level deeper than those open on the stack, within this query's budget.
  // A bogus answer is a result with that verdict. ServFail (also for a
  // question already open on the stack, or a spent budget),
  // MaxDepthExceeded (with more than max_recursion_depth open), CnameLoop,
  // OutOfMemory.
  Result<ResolveResult> resolveFromNetworkWithPolicy(const DnsName& qname, QType qtype,
                                                     const ResolutionPolicy& policy);

  Result<QueryResult> lookup(const DnsName& qname, QType qtype,
                             const ResolutionPolicy& policy) override;

  // Paid from the budget, to the servers that are not the recursor's own,
  // not backed off (but for the query's one try), that the budget still
  // allows and whose slow waits do not hold their share of the workers,
  // waiting their time-out (of a fan-out, the longest), never past the
  // deadline; a TCP retry is paid too. QueryExhausted when the budget is
  // spent, the deadline passed, the slow waits on `zone`'s servers or on
  // every server asked still hold their share after the query's turn, or
  // workers are scarce and the query has waited upstream past
  // jostle_after_ms.
  Result<QueryResult> exchange(std::span<const SocketAddress> servers, const DnsName& zone,
                               const DnsName& qname, QType qtype,
                               const KeepsAnswerOf& keeps_answer_of = {}) override;

  int64_t now() const noexcept override { return now_; }
  recursor_dnssec::Validation& validation() noexcept override { return validation_; }
  Cache& cache() noexcept override { return recursor_.cache(); }
  uint16_t nameserverPort() const noexcept override { return recursor_.defaultNameserverPort(); }
  bool validationEnabled() const noexcept override { return recursor_.validationEnabled(); }
  const TrustAnchorStore& trustStore() const noexcept override { return recursor_.trustStore(); }
  recursor_dnssec::WarningGate& anchorWarning() noexcept override {
    return recursor_.anchorWarning();
  }
  recursor_dnssec::KeyCache& keyCache() noexcept override { return recursor_.keyCache(); }
  diag::IntervalGate& rootSilenceWarning() noexcept override {
    return recursor_.rootSilenceWarning();
  }

 private:
  // Either entry; `last_reply`, when given, receives the reply the result
  // was built from.
  Result<ResolveResult> resolve(const DnsName& qname, QType qtype, const ResolutionPolicy& policy,
                                QueryResult* last_reply);

  RecursorState& recursor_;
  const UpstreamEngine& upstream_;
  const int64_t deadline_ms_;
  DatagramBudget budget_;
  std::vector<OpenQuestion> in_progress_;
  // The query may still ask a server set that is wholly backed off, once.
  bool backed_off_try_ = true;
  const int64_t now_;  // wall-clock seconds when the resolution began
  // Monotonic milliseconds spent waiting on upstream servers so far.
  int64_t waited_ms_ = 0;
  recursor_dnssec::Validation validation_;
};

}  // namespace recursor
