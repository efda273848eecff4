#pragma once

// What every client query of the recursor shares: the caches (answers,
// delegations, zone keys), the trust anchors, the back-off of silent
// servers, the way to the network and the settings each resolution reads.
// Set up before the workers start; each query's resolution reads and
// updates it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "dnssec/trust_anchor.h"
#include "header.h"
#include "log_limit.h"
#include "name.h"
#include "recursor_backoff.h"
#include "recursor_cache.h"
#include "recursor_dnssec_state.h"
#include "recursor_key_cache.h"
#include "recursor_no_edns.h"
#include "recursor_own_addresses.h"
#include "resolver.h"
#include "result.h"
#include "socket_address.h"
#include "socket_util.h"
#include "wall_clock.h"

namespace recursor {

// Milliseconds on a monotonic clock: deadlines, never record lifetimes.
using MonotonicMs = std::function<int64_t()>;

// Sends one step's query to its servers: one server alone, two or more at
// once. The engine's only way to the network, so tests can replay replies.
class UpstreamExchange {
 public:
  virtual ~UpstreamExchange() = default;
  virtual Result<QueryResult> exchange(const UpstreamEngine& upstream,
                                       std::span<const SocketAddress> servers, const DnsName& qname,
                                       QType qtype) = 0;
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
  // The workers that resolve, for the share that slow waits on one upstream
  // address, or on one zone's servers, may hold (worker_share_percent); 0:
  // no bound.
  size_t workers = 0;
  // How long a query whose servers' slow waits hold their share waits for
  // its turn (share_turn_ms); tests lengthen it.
  int64_t share_turn_ms = recursor::share_turn_ms;
};

class RecursorState {
 public:
  explicit RecursorState(RecursorOptions options = {});
  ~RecursorState();
  RecursorState(const RecursorState&) = delete;
  RecursorState& operator=(const RecursorState&) = delete;

  Cache& cache() noexcept { return cache_; }
  // Set up before the server runs, read without a lock afterwards.
  TrustAnchorStore& trustStore() noexcept { return trust_store_; }
  const TrustAnchorStore& trustStore() const noexcept { return trust_store_; }
  uint16_t defaultNameserverPort() const noexcept { return default_nameserver_port_; }
  bool validationEnabled() const noexcept { return validation_enabled_; }
  int64_t monotonicMs() const { return monotonic_ms_(); }
  int64_t shareTurnMs() const noexcept { return share_turn_ms_; }
  UpstreamExchange& exchange() noexcept { return *exchange_; }
  // Paces the warning that the root's keys do not verify with the anchor.
  recursor_dnssec::WarningGate& anchorWarning() noexcept { return anchor_warning_; }
  // Zone keys the validator found, kept across queries.
  recursor_dnssec::KeyCache& keyCache() noexcept { return key_cache_; }
  // Paces the warning that no root server answered.
  diag::IntervalGate& rootSilenceWarning() noexcept { return root_silence_warning_; }
  const recursor_dnssec::SignatureCheck& signatureCheck() const noexcept {
    return signature_check_;
  }
  // Records every validation so far has looked at (for tests).
  std::atomic<uint64_t>& validatorVisits() noexcept { return validator_visits_; }
  uint64_t validatorRecordVisits() const noexcept { return validator_visits_.load(); }
  // Where the recursor listens: never asked upstream. Filled in before the
  // workers start, read without a lock afterwards.
  OwnAddresses& ownAddresses() noexcept { return own_addresses_; }
  // What is known of each upstream address: its round trip and time-out,
  // and whether it went silent lately; shared by every worker.
  ServerBackoff& backoff() noexcept { return backoff_; }
  // The workers' waits on upstream servers now.
  UpstreamWaits& upstreamWaits() noexcept { return upstream_waits_; }
  // Client queries that missed the cache and wait for a worker; the front
  // end keeps it, resolutions read it: while it is not 0, workers are
  // scarce.
  std::atomic<size_t>& queuedMisses() noexcept { return queued_misses_; }
  // Client queries being resolved now, each on a worker of its own.
  std::atomic<size_t>& resolving() noexcept { return resolving_; }
  // No worker is free for the next client query: misses are queued, or
  // every worker resolves one.
  bool workersScarce() const noexcept {
    return queued_misses_.load(std::memory_order_relaxed) > 0 ||
           (workers_ != 0 && resolving_.load(std::memory_order_relaxed) >= workers_);
  }
  // Upstream addresses that refused EDNS lately: asked without it.
  NoEdnsServers& noEdns() noexcept { return no_edns_; }

 private:
  Cache cache_;
  OwnAddresses own_addresses_;
  ServerBackoff backoff_;
  TrustAnchorStore trust_store_;
  const uint16_t default_nameserver_port_;
  const bool validation_enabled_;
  const MonotonicMs monotonic_ms_;
  const int64_t share_turn_ms_;
  UpstreamWaits upstream_waits_;
  NoEdnsServers no_edns_;
  std::unique_ptr<UpstreamExchange> exchange_;
  recursor_dnssec::WarningGate anchor_warning_;
  recursor_dnssec::KeyCache key_cache_;
  diag::IntervalGate root_silence_warning_;
  const recursor_dnssec::SignatureCheck signature_check_;
  std::atomic<uint64_t> validator_visits_{0};
  std::atomic<size_t> queued_misses_{0};
  std::atomic<size_t> resolving_{0};
  const size_t workers_;
};

}  // namespace recursor
