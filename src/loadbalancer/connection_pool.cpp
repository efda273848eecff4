#include "loadbalancer/connection_pool.h"

#include <sys/socket.h>

#include <cerrno>

namespace loadbalancer {

bool ConnectionPool::Connection::isIdle(int64_t now, uint64_t idle_us) const {
  if (in_use.load(std::memory_order_acquire)) return false;
  int64_t unused = now - last_used.load(std::memory_order_relaxed);
  return unused > 0 && static_cast<uint64_t>(unused) > idle_us;
}

bool ConnectionPool::Connection::isUsable() const {
  uint8_t octet = 0;
  const ssize_t n = ::recv(stream.get(), &octet, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
}

ConnectionPool::ConnectionPool(const SocketAddress& backend, uint32_t max_connections,
                               uint32_t idle_timeout_ms, uint32_t connect_timeout_ms)
    : backend_(backend),
      max_connections_(max_connections),
      idle_timeout_us_(static_cast<uint64_t>(idle_timeout_ms) * 1000),
      connect_timeout_ms_(connect_timeout_ms) {}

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

Result<ConnectionPool::Connection*> ConnectionPool::acquire() { return obtain(true); }

Result<ConnectionPool::Connection*> ConnectionPool::acquireNew() { return obtain(false); }

Result<ConnectionPool::Connection*> ConnectionPool::obtain(bool pooled_first) {
  {
    std::lock_guard lock(mutex_);
    if (pooled_first) {
      if (Connection* pooled = claimFreeUnsafe()) return pooled;
    }
    if (connections_.size() + connecting_ >= max_connections_) return Error::PoolFull;
    ++connecting_;
  }
  return createConnection();
}

ConnectionPool::Connection* ConnectionPool::claimFreeUnsafe() {
  const int64_t now = socket_util::monotonicUs();
  if (!connections_.empty()) {
    int64_t unused = now - connections_.front()->last_used.load(std::memory_order_relaxed);
    if (unused > 0 && static_cast<uint64_t>(unused) > idle_timeout_us_) pruneIdleUnsafe(now);
  }
  size_t i = 0;
  while (i < connections_.size()) {
    Connection& c = *connections_[i];
    if (c.in_use.load(std::memory_order_acquire) ||
        c.in_use.exchange(true, std::memory_order_acq_rel)) {  // claimed by another thread
      ++i;
      continue;
    }
    if (!c.isUsable()) {
      removeAtUnsafe(i);  // examines the entry moved into place next
      continue;
    }
    c.last_used.store(now, std::memory_order_relaxed);
    c.reused = true;
    return &c;
  }
  return nullptr;
}

Result<ConnectionPool::Connection*> ConnectionPool::createConnection() {
  // Outside the mutex: a slow connect holds up no other query to this backend.
  auto fd = socket_util::connectTcpWithin(
      backend_, socket_util::monotonicMs() + connect_timeout_ms_, connect_wait_);
  std::lock_guard lock(mutex_);
  --connecting_;
  if (!fd) return Error::ConnectionFailed;
  return guardAllocation([&]() -> Result<ConnectionPool::Connection*> {
    auto c = std::make_unique<Connection>();
    c->stream = std::move(*fd);
    c->pool = this;
    c->last_used.store(socket_util::monotonicUs(), std::memory_order_relaxed);
    c->in_use.store(true, std::memory_order_relaxed);
    Connection* raw = c.get();
    connections_.push_back(std::move(c));
    return raw;
  });
}

void ConnectionPool::release(Connection* connection) {
  // Octets past the reply belong to no query: the stream is out of step.
  if (connection->reader.buffered() != 0) {
    discard(connection);
    return;
  }
  connection->last_used.store(socket_util::monotonicUs(), std::memory_order_relaxed);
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
