#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "socket_address.h"
#include "socket_util.h"
#include "tcp_framing.h"
#include "result.h"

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
    // True once an exchange completed on it: from then on it may have gone
    // stale while it waited in the pool.
    bool reused = false;

    // Free and unused for more than idle_us before now.
    bool isIdle(int64_t now, uint64_t idle_us) const;
    void close() { stream.reset(); }
  };

  // A new connection is given up after connect_timeout_ms.
  ConnectionPool(const SocketAddress& backend, uint32_t max_connections, uint32_t idle_timeout_ms,
                 uint32_t connect_timeout_ms = 2000);
  ~ConnectionPool();  // closes every connection
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // A connection the caller now owns: a free pooled one, else a new one.
  // A pooled one is not checked here: whether the backend closed it or left
  // stray octets on it shows at the first read of the next exchange, which
  // costs no system call of its own. PoolFull when max_connections exist and
  // none is free; ConnectionFailed when the connect fails; OutOfMemory.
  Result<Connection*> acquire();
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
  // A free connection claimed for the caller, or null. The caller holds the mutex.
  Connection* claimFreeUnsafe();
  // Connects (the caller holds no lock) and adds the connection; its place
  // was reserved in connecting_.
  Result<Connection*> createConnection();
  void removeAtUnsafe(size_t index);

  const SocketAddress backend_;
  const uint32_t max_connections_;
  const uint64_t idle_timeout_us_;  // 64 bits: every u32 millisecond value fits
  const uint32_t connect_timeout_ms_;
  socket_util::ReadyWait connect_wait_ = socket_util::waitReady;
  std::mutex mutex_;  // guards connections_ and connecting_
  std::vector<std::unique_ptr<Connection>> connections_;
  size_t connecting_ = 0;  // connects under way, each holding a place within max_connections
};

}  // namespace loadbalancer
