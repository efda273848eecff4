#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "loadbalancer/connection_pool.h"
#include "loadbalancer/server_pool.h"
#include "result.h"

namespace loadbalancer {

// Relays one client query over a pooled TCP connection to the backend the
// pool's policy picks and returns the backend's reply octets unchanged. No
// retry: failures go back to the front end. Shared by all front-end threads;
// read-only after construction.
class QueryForwarder {
 public:
  QueryForwarder(ServerPool& pool, uint32_t timeout_ms, uint32_t max_connections, uint32_t idle_timeout_ms)
      : pool_(pool), timeout_ms_(timeout_ms), max_connections_(max_connections), idle_timeout_ms_(idle_timeout_ms) {}
  ~QueryForwarder() { deinit(); }
  QueryForwarder(const QueryForwarder&) = delete;
  QueryForwarder& operator=(const QueryForwarder&) = delete;

  // The reply, or NoHealthyServers, PoolFull, ConnectionFailed, QueryFailed,
  // Timeout, OutOfMemory. A reply whose message ID differs from the query's
  // is never relayed (QueryFailed).
  Result<std::vector<uint8_t>> forward(std::span<const uint8_t> query, std::optional<uint64_t> hash);

  // One exchange on `connection`. `stale` is set when the failure shows that
  // a reused connection had gone stale before the query was sent.
  Result<std::vector<uint8_t>> exchange(ConnectionPool::Connection& connection, std::span<const uint8_t> query,
                                        bool& stale) const;
  // Writes the query with its two-octet length prefix.
  static Status sendQuery(ConnectionPool::Connection& connection, std::span<const uint8_t> query);
  // Reads one framed reply; the whole reply must arrive within the time-out.
  // `nothing_received` tells whether a failure came before any octet of it.
  Result<std::vector<uint8_t>> readResponse(ConnectionPool::Connection& connection,
                                            bool* nothing_received = nullptr) const;

  // Closes every backend's pooled connections; only after the front ends stopped.
  void deinit();

 private:
  ServerPool& pool_;
  const uint32_t timeout_ms_;
  const uint32_t max_connections_;
  const uint32_t idle_timeout_ms_;
};

}  // namespace loadbalancer
