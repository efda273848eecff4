#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "loadbalancer/backend_server.h"
#include "loadbalancer/config.h"
#include "result.h"

namespace loadbalancer {

class ServerPool;

// The backend list as the policies see it, in configuration order.
using Servers = std::span<const std::unique_ptr<BackendServer>>;

// A selection policy: an available backend for a query, or null when none
// qualifies. `hash` is the query-name hash when the front end found one.
// Every policy has this signature; its state (the counter) lives in the pool.
using SelectFn = BackendServer* (*)(ServerPool& pool, std::optional<uint64_t> hash);

BackendServer* selectRoundRobin(ServerPool& pool, std::optional<uint64_t> hash);
BackendServer* selectWeighted(ServerPool& pool, std::optional<uint64_t> hash);
BackendServer* selectHashed(ServerPool& pool, std::optional<uint64_t> hash);
BackendServer* selectLeastLoaded(ServerPool& pool, std::optional<uint64_t> hash);

// Pure cores of the policies, deterministic in their inputs.
size_t countAvailable(Servers servers);
// The (value mod available)-th available backend, counting from 0. Null when
// available is 0 or fewer backends are available than counted.
BackendServer* pickModulo(Servers servers, size_t available, uint64_t value);
// Sum of the weights of the available backends.
uint64_t availableWeight(Servers servers);
// The first available backend whose running weight sum exceeds draw
// (draw in 0..availableWeight-1); weight-0 backends are never chosen.
BackendServer* weightedFromDraw(Servers servers, uint64_t draw);
// The available backend with the fewest exchanges sent, failed ones included;
// the earliest in configuration order wins ties.
BackendServer* leastLoadedOf(Servers servers);

// The backends of the load balancer. Membership is fixed after start-up, so
// the list is read without a lock; states and statistics are atomics.
class ServerPool {
 public:
  explicit ServerPool(LoadBalancePolicy policy) : policy_(policy) {}
  ~ServerPool() { deinit(); }
  ServerPool(const ServerPool&) = delete;
  ServerPool& operator=(const ServerPool&) = delete;

  // Appends a backend in state `checking`. Only before other threads start.
  Status addServer(const SocketAddress& address, uint32_t weight);
  // Sets every backend with this address to `up`.
  void markServerUp(const SocketAddress& address);
  // Picks a backend by the pool's policy, or null.
  BackendServer* selectServerWithQuery(std::optional<uint64_t> hash);
  // Closes every backend's connection pool.
  void deinit();

  Servers servers() const { return servers_; }
  LoadBalancePolicy policy() const { return policy_; }
  // Shared by round_robin and by hashed queries without a hash; wraps.
  std::atomic<uint64_t>& rrCounter() { return rr_counter_; }

 private:
  std::vector<std::unique_ptr<BackendServer>> servers_;
  std::atomic<uint64_t> rr_counter_{0};
  const LoadBalancePolicy policy_;
};

}  // namespace loadbalancer
