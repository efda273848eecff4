#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "loadbalancer/connection_pool.h"
#include "loadbalancer/server_pool.h"
#include "result.h"

namespace loadbalancer {

// Where the first question of a message ends (after its name, type and
// class), whatever QDCOUNT says; none when it does not read: a label past
// the end, a label type other than a plain length (compression included: a
// pointer there could only point into the header), a name over 255 octets,
// or no room for type and class.
std::optional<size_t> firstQuestionEnd(std::span<const uint8_t> message);

// Relays one client query over a pooled TCP connection to the backend the
// pool's policy picks and returns the backend's reply octets unchanged. No
// retry: failures go back to the front end. Shared by all front-end threads;
// read-only after construction.
class QueryForwarder {
 public:
  // How a thread waits for a backend's reply. A thread that relays one query
  // at a time (the UDP front end) is as fast as each round trip: for a
  // backend that usually answers within `spin_window_us` it polls the socket
  // for that long before it sleeps, and so saves a wake-up per query. Other
  // backends, and every other thread, sleep at once.
  enum class ReplyWait : uint8_t { sleep, spin };
  static constexpr int64_t spin_window_us = 100;

  QueryForwarder(ServerPool& pool, uint32_t timeout_ms, uint32_t max_connections,
                 uint32_t idle_timeout_ms)
      : pool_(pool),
        timeout_ms_(timeout_ms),
        max_connections_(max_connections),
        idle_timeout_ms_(idle_timeout_ms) {}
  ~QueryForwarder() { deinit(); }
  QueryForwarder(const QueryForwarder&) = delete;
  QueryForwarder& operator=(const QueryForwarder&) = delete;

  // The reply, or NoHealthyServers, PoolFull, ConnectionFailed, QueryFailed,
  // Timeout, OutOfMemory. A reply is the query's when its message ID and
  // its question (name in any letter case, type, class) are the query's;
  // others (late answers to earlier queries on the connection) are skipped.
  // A query is written once, and a second time only when the reused pooled
  // connection it was written on ended before any octet of a reply (most
  // often the backend had closed it before the query came): then on a new
  // connection. One deadline, the time-out from the call, bounds it all:
  // the wait for a pooled connection when all are busy, connects, both
  // writes and every reply read. `chosen`, when given, is set to the backend
  // the query went to (null when none was chosen).
  Result<std::vector<uint8_t>> forward(std::span<const uint8_t> query, std::optional<uint64_t> hash,
                                       ReplyWait wait = ReplyWait::sleep,
                                       const BackendServer** chosen = nullptr);

  // One exchange on `connection`, ending at `deadline_ms` (on the
  // forwarder's clock). `spin_us`: how long to poll for the reply before
  // sleeping. `reply_began`, when given, is set once an octet of any reply
  // has come.
  Result<std::vector<uint8_t>> exchange(ConnectionPool::Connection& connection,
                                        std::span<const uint8_t> query, int64_t deadline_ms,
                                        int64_t spin_us = 0, bool* reply_began = nullptr) const;
  // Writes the query with its two-octet length prefix by `deadline_ms`
  // (socket_util's clock).
  static Status sendQuery(ConnectionPool::Connection& connection, std::span<const uint8_t> query,
                          int64_t deadline_ms = socket_util::no_deadline);
  // Reads framed replies until one answers `query`; all of it, skipped
  // replies included, must arrive by `deadline_ms` (the forwarder's clock).
  Result<std::vector<uint8_t>> readResponse(ConnectionPool::Connection& connection,
                                            std::span<const uint8_t> query, int64_t deadline_ms,
                                            int64_t spin_us = 0, bool* reply_began = nullptr) const;

  // Closes every backend's pooled connections; only after the front ends stopped.
  void deinit();

  // Test seam: the millisecond clock a query's deadline is set and checked
  // on (socket_util::monotonicMs). Waits (pool, connect, socket) sleep for
  // what is left of the deadline on the real clock.
  using ClockMs = int64_t (*)();
  void setClock(ClockMs clock) { now_ms_ = clock; }

 private:
  // `deadline_ms` of the forwarder's clock on socket_util's.
  int64_t realDeadline(int64_t deadline_ms) const {
    return socket_util::monotonicMs() + (deadline_ms - now_ms_());
  }

  ServerPool& pool_;
  const uint32_t timeout_ms_;
  const uint32_t max_connections_;
  const uint32_t idle_timeout_ms_;
  ClockMs now_ms_ = socket_util::monotonicMs;
};

}  // namespace loadbalancer
