#include "loadbalancer/connection_pool.h"

#include <sys/socket.h>

#include <cerrno>
#include <new>

namespace loadbalancer {

bool ConnectionPool::Connection::isIdle(int64_t now, uint64_t idle_us) const {
  if (in_use.load(std::memory_order_acquire)) return false;
  int64_t unused = now - last_used.load(std::memory_order_relaxed);
  return unused > 0 && static_cast<uint64_t>(unused) > idle_us;
}

ConnectionPool::ConnectionPool(const IpAddress& backend, uint32_t max_connections, uint32_t idle_timeout_ms)
    : backend_(backend),
      max_connections_(max_connections),
      idle_timeout_us_(static_cast<uint64_t>(idle_timeout_ms) * 1000) {}

ConnectionPool::~ConnectionPool() {
  std::lock_guard lock(mutex_);
  connections_.clear();
}

size_t ConnectionPool::size() {
  std::lock_guard lock(mutex_);
  return connections_.size();
}

void ConnectionPool::removeAtUnsafe(size_t index) {
  connections_[index] = std::move(connections_.back());
  connections_.pop_back();
}

void ConnectionPool::pruneIdleUnsafe(int64_t now) {
  size_t i = 0;
  while (i < connections_.size()) {
    if (connections_[i]->isIdle(now, idle_timeout_us_)) {
      removeAtUnsafe(i);  // examines the entry moved into place next
    } else {
      ++i;
    }
  }
}

bool ConnectionPool::isConnectionHealthy(Connection& connection) {
  // Octets left from an earlier exchange would be read as the next reply.
  if (connection.reader.buffered() != 0) return false;
  // One non-blocking peek answers both questions: a pending socket error
  // (SO_ERROR, for example a reset) fails it with that error, and anything
  // readable (stray octets, or 0 for the peer's close) means the stream is
  // not clean. Only "nothing to read yet" is healthy.
  uint8_t probe;
  ssize_t n;
  do {
    n = ::recv(connection.stream.get(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

Result<ConnectionPool::Connection*> ConnectionPool::acquire() {
  for (;;) {
    Connection* claimed = nullptr;
    {
      std::lock_guard lock(mutex_);
      const int64_t now = net::monotonicMicros();
      if (!connections_.empty()) {
        int64_t unused = now - connections_.front()->last_used.load(std::memory_order_relaxed);
        if (unused > 0 && static_cast<uint64_t>(unused) > idle_timeout_us_) pruneIdleUnsafe(now);
      }
      for (const auto& c : connections_) {
        if (c->in_use.load(std::memory_order_acquire)) continue;
        if (c->in_use.exchange(true, std::memory_order_acq_rel)) continue;  // claimed by another thread
        claimed = c.get();
        claimed->last_used.store(now, std::memory_order_relaxed);
        break;
      }
      if (claimed == nullptr) {
        if (connections_.size() >= max_connections_) return Error::PoolFull;
        return createConnection(now);
      }
    }
    // Checked outside the mutex: the claim already makes it ours, and the
    // check's system call should not hold up other threads.
    if (isConnectionHealthy(*claimed)) return claimed;
    discard(claimed);
  }
}

Result<ConnectionPool::Connection*> ConnectionPool::createConnection(int64_t now) {
  // Blocking connect under the pool's mutex: queries to this backend wait for it.
  auto fd = net::connectTcp(backend_);
  if (!fd) return Error::ConnectionFailed;
  try {
    auto c = std::make_unique<Connection>();
    c->stream = std::move(*fd);
    c->pool = this;
    c->last_used.store(now, std::memory_order_relaxed);
    c->in_use.store(true, std::memory_order_relaxed);
    Connection* raw = c.get();
    connections_.push_back(std::move(c));
    return raw;
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
}

void ConnectionPool::release(Connection* connection) {
  connection->last_used.store(net::monotonicMicros(), std::memory_order_relaxed);
  connection->in_use.store(false, std::memory_order_release);
}

void ConnectionPool::discard(Connection* connection) {
  std::lock_guard lock(mutex_);
  for (size_t i = 0; i < connections_.size(); ++i) {
    if (connections_[i].get() == connection) {
      removeAtUnsafe(i);
      return;
    }
  }
  // Not in the list: close it all the same. Only the pool allocates
  // connections, so one missing from the list has no other owner.
  connection->close();
}

}  // namespace loadbalancer
