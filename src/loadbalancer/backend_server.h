#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "loadbalancer/connection_pool.h"
#include "socket_address.h"

namespace loadbalancer {

enum class ServerState : uint8_t { up = 0, down = 1, checking = 2 };

// Per-backend counters; all atomic, never reset.
struct ServerStats {
  std::atomic<uint64_t> queries_sent{0};
  std::atomic<uint64_t> queries_failed{0};
  std::atomic<uint64_t> avg_latency_us{0};  // smoothed; 0 until the first success
  // Queries written a second time, on a new connection, because the reused
  // one they were first written on ended before any octet of the reply.
  // Published nowhere; the tests and benchmarks read it.
  std::atomic<uint64_t> queries_resent{0};

  // Counts one complete reply and folds its latency into the average
  // (7/8 old + 1/8 new). Concurrent callers may overwrite each other's
  // average; the counters stay exact.
  void recordSuccess(uint64_t latency_us);
  // Counts one query that failed after this backend was chosen.
  void recordFailure();
};

// One upstream DNS server: its address, weight, state, statistics and the
// connection pool created by its first forwarded query.
class BackendServer {
 public:
  BackendServer(const SocketAddress& address, uint32_t weight) : address(address), weight(weight) {}
  ~BackendServer() { deinitConnectionPool(); }
  BackendServer(const BackendServer&) = delete;
  BackendServer& operator=(const BackendServer&) = delete;

  const SocketAddress address;
  const uint32_t weight;
  std::atomic<ServerState> state{ServerState::checking};
  ServerStats stats;

  bool isAvailable() const { return state.load(std::memory_order_acquire) == ServerState::up; }

  // The pool, or null before the first forwarded query.
  ConnectionPool* connectionPool() const { return conn_pool_.load(std::memory_order_acquire); }
  // Creates the pool when there is none; concurrent callers get one pool.
  ConnectionPool* initConnectionPool(uint32_t max_connections, uint32_t idle_timeout_ms,
                                     uint32_t connect_timeout_ms = 2000);
  // Closes every pooled connection and forgets the pool. Runs only when no
  // thread forwards any more.
  void deinitConnectionPool();

 private:
  std::mutex pool_init_mutex_;
  std::optional<ConnectionPool>
      owned_pool_;  // guarded by pool_init_mutex_; held in place, no allocation
  std::atomic<ConnectionPool*> conn_pool_{nullptr};
};

}  // namespace loadbalancer
