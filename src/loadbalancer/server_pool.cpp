/*
 * Chooses a backend for each query. Each policy is a free function over the backend list, built
 * from pure helpers that count, index or weigh the backends whose isAvailable() holds.
 * selectServerWithQuery dispatches through a table indexed by the policy's numeric value, so the
 * table's order is tied to the LoadBalancePolicy enumerators. Round robin, and hashed queries
 * without a hash, share the pool's atomic counter, while the weighted policy draws a fresh secure
 * random number for each query.
 */
#include "loadbalancer/server_pool.h"

#include "secure_random.h"

namespace loadbalancer {

size_t countAvailable(Servers servers) {
  size_t n = 0;
  for (const auto& s : servers) n += s->isAvailable() ? 1 : 0;
  return n;
}

BackendServer* pickModulo(Servers servers, size_t available, uint64_t value) {
  if (available == 0) return nullptr;
  // Example: 5 backends, 3 of them available, and value 7 give k = 1, the second available backend
  // in list order.
  uint64_t k = value % available;
  for (const auto& s : servers) {
    if (!s->isAvailable()) continue;
    if (k == 0) return s.get();
    --k;
  }
  return nullptr;  // a backend went away between counting and walking
}

uint64_t availableWeight(Servers servers) {
  uint64_t total = 0;
  for (const auto& s : servers) {
    if (s->isAvailable()) total += s->weight;
  }
  return total;
}

BackendServer* weightedFromDraw(Servers servers, uint64_t draw) {
  uint64_t running = 0;
  for (const auto& s : servers) {
    if (!s->isAvailable()) continue;
    // Example: available weights 100, 0 and 50 give running sums 100, 100 and 150. Draw 120 picks
    // the third, and the weight-0 backend never gets a range of its own.
    running += s->weight;
    if (draw < running) return s.get();
  }
  return nullptr;
}

BackendServer* leastLoadedOf(Servers servers) {
  BackendServer* best = nullptr;
  uint64_t best_load = 0;
  for (const auto& s : servers) {
    if (!s->isAvailable()) continue;
    // Failures count as load too: a backend that fails every query must not
    // look idle and draw all the traffic.
    uint64_t load = s->stats.queries_sent.load(std::memory_order_relaxed);
    // Strict less-than keeps the earliest backend on ties.
    if (best == nullptr || load < best_load) {
      best = s.get();
      best_load = load;
    }
  }
  return best;
}

BackendServer* selectRoundRobin(ServerPool& pool, std::optional<uint64_t>) {
  size_t n = countAvailable(pool.servers());
  if (n == 0) return nullptr;
  // Relaxed ordering is enough, since only the uniqueness of each increment matters.
  return pickModulo(pool.servers(), n, pool.rrCounter().fetch_add(1, std::memory_order_relaxed));
}

BackendServer* selectWeighted(ServerPool& pool, std::optional<uint64_t>) {
  uint64_t total = availableWeight(pool.servers());
  if (total == 0) return nullptr;
  return weightedFromDraw(pool.servers(), secure_random::uniform(total));
}

BackendServer* selectHashed(ServerPool& pool, std::optional<uint64_t> hash) {
  size_t n = countAvailable(pool.servers());
  if (n == 0) return nullptr;
  // With a hash, the same query name lands on the same backend as long as the set of available
  // backends stays the same.
  uint64_t h = hash ? *hash : pool.rrCounter().fetch_add(1, std::memory_order_relaxed);
  return pickModulo(pool.servers(), n, h);
}

BackendServer* selectLeastLoaded(ServerPool& pool, std::optional<uint64_t>) {
  return leastLoadedOf(pool.servers());
}

Status ServerPool::addServer(const SocketAddress& address, uint32_t weight) {
  return guardAllocation(
      [&] { servers_.push_back(std::make_unique<BackendServer>(address, weight)); });
}

void ServerPool::markServerUp(const SocketAddress& address) {
  for (const auto& s : servers_) {
    // Every match is updated, so backends that share an address are all marked up.
    if (s->address == address) s->state.store(ServerState::up, std::memory_order_release);
  }
}

BackendServer* ServerPool::selectServerWithQuery(std::optional<uint64_t> hash) {
  static constexpr SelectFn policies[] = {selectRoundRobin, selectWeighted, selectHashed,
                                          selectLeastLoaded};
  return policies[static_cast<uint8_t>(policy_)](*this, hash);
}

void ServerPool::deinit() {
  // This also runs from the destructor, so it may run twice.
  for (const auto& s : servers_) s->deinitConnectionPool();
}

}  // namespace loadbalancer
