/*
 * Updates per-backend statistics and creates and tears down a backend's connection pool on demand
 * under a mutex.
 */
#include "loadbalancer/backend_server.h"

namespace loadbalancer {

void ServerStats::recordSuccess(uint64_t latency_us) {
  queries_sent.fetch_add(1, std::memory_order_relaxed);
  uint64_t avg = avg_latency_us.load(std::memory_order_relaxed);
  // The first success seeds the average. After that, e.g. avg 800 and new 1600 give (5600+1600)/8
  // = 900.
  avg_latency_us.store(avg == 0 ? latency_us : (7 * avg + latency_us) / 8,
                       std::memory_order_relaxed);
}

void ServerStats::recordFailure() {
  queries_sent.fetch_add(1, std::memory_order_relaxed);
  queries_failed.fetch_add(1, std::memory_order_relaxed);
}

ConnectionPool* BackendServer::initConnectionPool(uint32_t max_connections,
                                                  uint32_t idle_timeout_ms,
                                                  uint32_t connect_timeout_ms) {
  // The lock-free check makes later calls cheap, and the second check under the mutex makes
  // concurrent first callers share one pool.
  if (ConnectionPool* pool = connectionPool()) return pool;
  std::lock_guard lock(pool_init_mutex_);
  if (!owned_pool_) {
    owned_pool_.emplace(address, max_connections, idle_timeout_ms, connect_timeout_ms);
    conn_pool_.store(&*owned_pool_, std::memory_order_release);
  }
  return &*owned_pool_;
}

void BackendServer::deinitConnectionPool() {
  std::lock_guard lock(pool_init_mutex_);
  // The published pointer is cleared before the pool is destroyed, so later readers see null.
  conn_pool_.store(nullptr, std::memory_order_release);
  owned_pool_.reset();
}

}  // namespace loadbalancer
