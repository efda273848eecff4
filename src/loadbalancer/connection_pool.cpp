/*
 * Keeps TCP connections to one backend in connections_, each owned by a unique_ptr and marked free
 * or busy by its in_use flag. obtain either claims a free one under the mutex or reserves a place
 * by counting connecting_. createConnection then connects outside the lock and lists the result.
 * release frees a connection for reuse, and discard drops it. Callers that find no room wait on
 * freed_ and are counted in waiters_, so wakeWaiters takes the mutex only when someone waits.
 * Stale entries are dropped during a claim.
 */
#include "loadbalancer/connection_pool.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace loadbalancer {

bool ConnectionPool::Connection::isIdle(int64_t now, uint64_t idle_us) const {
  // The acquire pairs with release's clearing of in_use, so a free connection's last_used is the
  // one release wrote.
  if (in_use.load(std::memory_order_acquire)) return false;
  int64_t unused = now - last_used.load(std::memory_order_relaxed);
  // A non-positive difference, from a time read before another thread's store, is never idle.
  // Example: 60000 ms is 60,000,000 µs, so a connection unused for 60,000,001 µs is idle.
  return unused > 0 && static_cast<uint64_t>(unused) > idle_us;
}

bool ConnectionPool::Connection::isUsable() const {
  uint8_t octet = 0;
  const ssize_t n = ::recv(stream.get(), &octet, 1, MSG_PEEK | MSG_DONTWAIT);
  // n == 0 is end of stream and n > 0 is pending octets; only "nothing to read yet" counts as
  // usable, an interrupted peek included.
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
  // Swap-with-last removal: order is not kept, and the overwritten unique_ptr destroys that
  // Connection.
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

Result<ConnectionPool::Connection*> ConnectionPool::acquire(int64_t deadline_ms) {
  return obtain(true, deadline_ms);
}

Result<ConnectionPool::Connection*> ConnectionPool::acquireNew(int64_t deadline_ms) {
  return obtain(false, deadline_ms);
}

Result<ConnectionPool::Connection*> ConnectionPool::obtain(bool pooled_first, int64_t deadline_ms) {
  {
    std::unique_lock lock(mutex_);
    // connecting_ counts too, so concurrent connects cannot push the total past max_connections.
    const auto room = [&] { return connections_.size() + connecting_ < max_connections_; };
    if (pooled_first) {
      if (Connection* pooled = claimFreeUnsafe()) return pooled;
    }
    if (!room()) {
      // A deadline of 0, or one already passed, fails at once without waiting.
      if (deadline_ms <= socket_util::monotonicMs()) return Error::PoolFull;
      // Registered before the next look, so that a release in between sees
      // the waiter (both sides sequentially consistent) and wakes it.
      waiters_.fetch_add(1);
      const auto until = std::chrono::steady_clock::now() +
                         std::chrono::milliseconds(deadline_ms - socket_util::monotonicMs());
      Connection* pooled = nullptr;
      bool timed_out = false;
      while (!timed_out) {
        if (pooled_first && (pooled = claimFreeUnsafe()) != nullptr) break;
        if (room()) break;
        // Each wake-up looks again, so a spurious wake-up only costs a pass.
        timed_out = freed_.wait_until(lock, until) == std::cv_status::timeout;
      }
      waiters_.fetch_sub(1);
      if (pooled != nullptr) return pooled;
      // Room seen at the last look is taken even after a time-out.
      if (!room()) return Error::PoolFull;
    }
    // The reserved place is given back in createConnection under the mutex, whatever the connect's
    // outcome.
    ++connecting_;
  }
  return createConnection(deadline_ms);
}

void ConnectionPool::wakeWaiters() {
  if (waiters_.load() == 0) return;
  // Taking the mutex orders this after a waiter's last look: it is waiting.
  { std::lock_guard lock(mutex_); }
  freed_.notify_all();
}

ConnectionPool::Connection* ConnectionPool::claimFreeUnsafe() {
  const int64_t now = socket_util::monotonicUs();
  if (!connections_.empty()) {
    int64_t unused = now - connections_.front()->last_used.load(std::memory_order_relaxed);
    // Only the first entry's age triggers a full prune, so no scan runs while it is fresh.
    if (unused > 0 && static_cast<uint64_t>(unused) > idle_timeout_us_) pruneIdleUnsafe(now);
  }
  size_t i = 0;
  while (i < connections_.size()) {
    Connection& c = *connections_[i];
    // The plain load skips busy entries without a write. The exchange wins the claim against a
    // release, which clears in_use without the mutex.
    if (c.in_use.load() ||
        c.in_use.exchange(true, std::memory_order_acq_rel)) {  // claimed by another thread
      ++i;
      continue;
    }
    if (!c.isUsable()) {
      // Claimed above, so no other caller holds it while it is removed.
      removeAtUnsafe(i);  // examines the entry moved into place next
      continue;
    }
    c.last_used.store(now, std::memory_order_relaxed);
    c.reused = true;
    return &c;
  }
  return nullptr;
}

Result<ConnectionPool::Connection*> ConnectionPool::createConnection(int64_t deadline_ms) {
  int64_t connect_deadline = socket_util::monotonicMs() + connect_timeout_ms_;
  // Example: a 2000 ms connect time-out at 10000 ms with deadline 11500 gives 11500; a deadline of
  // 0 leaves 12000.
  if (deadline_ms > 0) connect_deadline = std::min(connect_deadline, deadline_ms);
  // Outside the mutex: a slow connect holds up no other query to this backend.
  auto fd = socket_util::connectTcpWithin(backend_, connect_deadline, connect_wait_);
  std::unique_lock lock(mutex_);
  // On success the new entry in connections_ takes over this place, so the total is unchanged and
  // no one is woken.
  --connecting_;
  if (!fd) {
    lock.unlock();
    // A failed connect frees a place, so waiters are woken once the lock is dropped.
    wakeWaiters();
    return Error::ConnectionFailed;
  }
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
  // last_used is stored before in_use is cleared, so a claimer or isIdle that sees the connection
  // free also sees the new time.
  connection->last_used.store(socket_util::monotonicUs(), std::memory_order_relaxed);
  connection->in_use.store(false);
  wakeWaiters();
}

void ConnectionPool::discard(Connection* connection) {
  {
    std::lock_guard lock(mutex_);
    const auto listed =
        std::find_if(connections_.begin(), connections_.end(),
                     [&](const std::unique_ptr<Connection>& c) { return c.get() == connection; });
    if (listed != connections_.end()) {
      removeAtUnsafe(static_cast<size_t>(listed - connections_.begin()));
    } else {
      // Not in the list: close it all the same. Only the pool allocates
      // connections, so one missing from the list has no other owner.
      connection->close();
    }
  }
  // The removal frees a place within max_connections, which callers waiting for room need.
  wakeWaiters();
}

}  // namespace loadbalancer
