#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "result.h"
#include "socket_address.h"
#include "socket_util.h"
#include "tcp_framing.h"

namespace loadbalancer {

// Open TCP connections to one backend, reused across queries and threads.
// Each connection carries one exchange at a time: a caller owns it from
// acquire until release (after a clean exchange) or discard (after a failure).
class ConnectionPool {
 public:
  struct Connection {
    socket_util::Fd stream;
    tcp_framing::StreamReader reader;
    // Monotonic microseconds of creation, hand-out or release.
    std::atomic<int64_t> last_used{0};
    ConnectionPool* pool = nullptr;
    std::atomic<bool> in_use{false};
    // Handed out from the pool, after an earlier exchange; false when opened
    // for the caller. Written by acquire, read by the owner.
    bool reused = false;

    // Free and unused for more than idle_us before now.
    bool isIdle(int64_t now, uint64_t idle_us) const;
    // Whether a query may be written on it: one non-blocking peek finds
    // nothing to read. The backend closed it (end of stream), reset it (an
    // error) or sent octets nobody asked for (a late duplicate reply).
    bool isUsable() const;
    void close() { stream.reset(); }
  };

  // A new connection is given up after connect_timeout_ms.
  ConnectionPool(const SocketAddress& backend, uint32_t max_connections, uint32_t idle_timeout_ms,
                 uint32_t connect_timeout_ms = 2000);
  ~ConnectionPool();  // closes every connection
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // A connection the caller now owns: a free pooled one that isUsable, else
  // a new one; a pooled one that is not is closed on the way. When
  // max_connections exist and none is free, waits for one to be released
  // or closed until `deadline_ms` (socket_util's clock; a passed one, 0
  // included, does not wait): PoolFull when none came. A connect is given
  // up at the connect time-out or the deadline, whichever is first
  // (ConnectionFailed). OutOfMemory.
  Result<Connection*> acquire(int64_t deadline_ms = 0);
  // A new connection the caller now owns, never a pooled one; waits for
  // room as acquire does. PoolFull, ConnectionFailed or OutOfMemory.
  Result<Connection*> acquireNew(int64_t deadline_ms = 0);
  // Returns a connection after a clean exchange; it stays open for reuse.
  // One with octets left in its reader beyond the reply is closed instead.
  void release(Connection* connection);
  // Closes and forgets a connection after a failed exchange.
  void discard(Connection* connection);

  // Closes free connections idle for longer than the idle time-out.
  // The caller holds the pool's mutex.
  void pruneIdleUnsafe(int64_t now);
  const SocketAddress& backend() const { return backend_; }
  // Test seam: how a connect in progress is waited for (socket_util::waitReady).
  void setConnectWait(socket_util::ReadyWait wait) { connect_wait_ = std::move(wait); }
  // Connections currently held, free and busy (for tests and tear-down checks).
  size_t size();

 private:
  // A free pooled connection when `pooled_first` and there is one, else a new one.
  Result<Connection*> obtain(bool pooled_first, int64_t deadline_ms);
  // Wakes the callers waiting for a connection or for room, if any.
  void wakeWaiters();
  // A free connection claimed for the caller, or null. The caller holds the mutex.
  Connection* claimFreeUnsafe();
  // Connects (the caller holds no lock) and adds the connection; its place
  // was reserved in connecting_.
  Result<Connection*> createConnection(int64_t deadline_ms);
  void removeAtUnsafe(size_t index);

  const SocketAddress backend_;
  const uint32_t max_connections_;
  const uint64_t idle_timeout_us_;  // 64 bits: every u32 millisecond value fits
  const uint32_t connect_timeout_ms_;
  socket_util::ReadyWait connect_wait_ = socket_util::waitReady;
  std::mutex mutex_;  // guards connections_ and connecting_
  std::vector<std::unique_ptr<Connection>> connections_;
  size_t connecting_ = 0;  // connects under way, each holding a place within max_connections
  // Callers waiting in obtain, and how they are woken: by a release, a
  // discard or a failed connect.
  std::atomic<uint32_t> waiters_{0};
  std::condition_variable freed_;
};

}  // namespace loadbalancer
