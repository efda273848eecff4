#include "loadbalancer/connection_pool.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "loadbalancer/backend_server.h"
#include "syn_drop_listener.h"
#include "vantor_fakes.h"

namespace {

using loadbalancer::ConnectionPool;

using test_support::FakeTcpBackend;

// Ages a connection as if it had been unused for `ms` milliseconds.
void age(ConnectionPool::Connection* c, int64_t ms) {
  c->last_used.store(socket_util::monotonicUs() - ms * 1000);
}

TEST(ConnectionPool, CreatesLazilyAndReusesAfterRelease) {
  FakeTcpBackend backend;
  loadbalancer::BackendServer server(backend.address(), 1);
  EXPECT_EQ(server.connectionPool(), nullptr);
  ConnectionPool* pool = server.initConnectionPool(4, 60000);
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(server.initConnectionPool(9, 1), pool);  // the first pool stays

  auto a = pool->acquire();
  ASSERT_TRUE(a.ok()) << errorName(a.error());
  EXPECT_TRUE((*a)->in_use.load());
  int no_delay = 0;
  socklen_t len = sizeof no_delay;
  ASSERT_EQ(getsockopt((*a)->stream.get(), IPPROTO_TCP, TCP_NODELAY, &no_delay, &len), 0);
  EXPECT_EQ(no_delay, 1);  // queries go out at once
  pool->release(*a);
  EXPECT_FALSE((*a)->in_use.load());
  auto b = pool->acquire();
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(pool->size(), 1u);
  EXPECT_TRUE(test_support::eventually([&] { return backend.accepted() == 1; }));

  server.deinitConnectionPool();
  EXPECT_EQ(server.connectionPool(), nullptr);
  EXPECT_TRUE(test_support::eventually([&] { return backend.openConnections() == 0; }));
}

TEST(ConnectionPool, FullPoolFailsAtOnce) {
  FakeTcpBackend backend;
  ConnectionPool pool(backend.address(), 1, 60000);
  auto a = pool.acquire();
  ASSERT_TRUE(a.ok());
  auto b = pool.acquire();
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error(), Error::PoolFull);
  pool.release(*a);
  EXPECT_TRUE(pool.acquire().ok());
}

// With a deadline ahead, a caller that finds every connection busy waits
// for one to come back, or for room when one is closed.
TEST(ConnectionPool, FullPoolWaitsForAConnectionWithinTheDeadline) {
  FakeTcpBackend backend;
  ConnectionPool pool(backend.address(), 1, 60000);
  auto a = pool.acquire();
  ASSERT_TRUE(a.ok());
  std::optional<Result<ConnectionPool::Connection*>> waited;
  std::thread waiter([&] { waited = pool.acquire(socket_util::monotonicMs() + 60000); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  pool.release(*a);
  waiter.join();
  ASSERT_TRUE(waited && waited->ok());
  EXPECT_EQ(**waited, *a);

  std::thread new_one([&] { waited = pool.acquireNew(socket_util::monotonicMs() + 60000); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  pool.discard(*a);
  new_one.join();
  ASSERT_TRUE(waited && waited->ok());
  EXPECT_EQ(pool.size(), 1u);
  EXPECT_TRUE(test_support::eventually([&] { return backend.accepted() == 2; }));
}

TEST(ConnectionPool, WaitForAConnectionEndsAtTheDeadline) {
  FakeTcpBackend backend;
  ConnectionPool pool(backend.address(), 1, 60000);
  auto a = pool.acquire();
  ASSERT_TRUE(a.ok());
  const int64_t start = socket_util::monotonicMs();
  auto b = pool.acquire(start + 100);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error(), Error::PoolFull);
  EXPECT_GE(socket_util::monotonicMs() - start, 100);
}

TEST(ConnectionPool, IdleConnectionIsReplaced) {
  FakeTcpBackend backend;
  ConnectionPool pool(backend.address(), 4, 1000);
  auto a = pool.acquire();
  ASSERT_TRUE(a.ok());
  pool.release(*a);
  age(*a, 2000);
  auto b = pool.acquire();
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(pool.size(), 1u);
  EXPECT_TRUE(test_support::eventually([&] { return backend.accepted() == 2; }));
}

TEST(ConnectionPool, BusyConnectionIsNeverPrunedButLetsPruningRun) {
  FakeTcpBackend backend;
  ConnectionPool pool(backend.address(), 4, 1000);
  auto busy = pool.acquire();
  auto idle = pool.acquire();
  ASSERT_TRUE(busy.ok() && idle.ok());
  pool.release(*idle);
  age(*busy, 5000);  // first in the list: decides that pruning runs
  age(*idle, 5000);
  auto fresh = pool.acquire();
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(pool.size(), 2u);  // the busy one and a new one
  EXPECT_TRUE(test_support::eventually([&] { return backend.accepted() == 3; }));
  EXPECT_TRUE((*busy)->in_use.load());
}

TEST(ConnectionPool, IdleTimeoutAboveFourMillionMillisecondsStillWorks) {
  // 5,000,000 ms in microseconds does not fit 32 bits; connections an hour
  // old must not be taken for idle.
  FakeTcpBackend backend;
  ConnectionPool pool(backend.address(), 4, 5'000'000);
  auto a = pool.acquire();
  ASSERT_TRUE(a.ok());
  pool.release(*a);
  age(*a, 3'600'000);
  auto b = pool.acquire();
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(*a, *b);
  pool.release(*b);
  age(*b, 5'000'001);
  auto c = pool.acquire();
  ASSERT_TRUE(c.ok());
  EXPECT_TRUE(test_support::eventually([&] { return backend.accepted() == 2; }));
}

TEST(ConnectionPool, RefusedConnectLeavesNothingBehind) {
  SocketAddress closed_port = SocketAddress::v4(127, 0, 0, 1, 0);
  {
    auto probe = socket_util::listenTcp(closed_port, socket_util::Reuse::address_and_port, 1);
    ASSERT_TRUE(probe.ok());
    closed_port = probe->address;
  }  // closed again: nothing listens on that port now
  ConnectionPool pool(closed_port, 4, 60000);
  for (int i = 0; i < 2; ++i) {
    auto r = pool.acquire();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), Error::ConnectionFailed);
  }
  EXPECT_EQ(pool.size(), 0u);
}

// The connect to a backend that drops SYNs ends at the pool's connect
// time-out, and while it waits the pool stays usable by other threads.
TEST(ConnectionPool, ConnectIsBoundedAndHoldsNoLock) {
  test_support::SynDropListener backend(SocketAddress::v4(127, 0, 0, 1, 0));
  ASSERT_TRUE(backend.started());
  ConnectionPool pool(backend.address(), 1, 60000, 250);
  std::vector<int64_t> allowed_ms;
  bool pool_usable_meanwhile = false;
  pool.setConnectWait([&](int, short events, int64_t deadline_ms) -> Status {
    EXPECT_EQ(events, POLLOUT);
    allowed_ms.push_back(deadline_ms - socket_util::monotonicMs());
    // size() takes the pool's mutex: it would never return if it were held.
    std::thread other([&] { pool_usable_meanwhile = pool.size() == 0; });
    other.join();
    return Error::Timeout;  // the deadline passes without an answer to the SYN
  });
  for (int attempt = 0; attempt < 2; ++attempt) {  // the failed connect frees its place
    auto r = pool.acquire();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), Error::ConnectionFailed);
  }
  ASSERT_EQ(allowed_ms.size(), 2u);
  for (int64_t ms : allowed_ms) EXPECT_LE(ms, 250);  // never the kernel's two minutes
  EXPECT_TRUE(pool_usable_meanwhile);
  EXPECT_EQ(pool.size(), 0u);
}

// A caller's deadline bounds the connect too, when it comes first.
TEST(ConnectionPool, ConnectEndsAtTheCallersDeadline) {
  test_support::SynDropListener backend(SocketAddress::v4(127, 0, 0, 1, 0));
  ASSERT_TRUE(backend.started());
  ConnectionPool pool(backend.address(), 1, 60000, 60000);
  int64_t allowed_ms = -1;
  pool.setConnectWait([&](int, short, int64_t deadline_ms) -> Status {
    allowed_ms = deadline_ms - socket_util::monotonicMs();
    return Error::Timeout;
  });
  auto r = pool.acquire(socket_util::monotonicMs() + 100);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), Error::ConnectionFailed);
  EXPECT_GE(allowed_ms, 0);
  EXPECT_LE(allowed_ms, 100);
}

TEST(ConnectionPool, DiscardClosesAndForgets) {
  FakeTcpBackend backend;
  ConnectionPool pool(backend.address(), 4, 60000);
  auto a = pool.acquire();
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(test_support::eventually([&] { return backend.openConnections() == 1; }));
  pool.discard(*a);
  EXPECT_EQ(pool.size(), 0u);
  EXPECT_TRUE(test_support::eventually([&] { return backend.openConnections() == 0; }));
}

}  // namespace
