#include "loadbalancer/forwarder.h"

#include <cstring>
#include <new>

#include "socket_util.h"
#include "tcp_framing.h"

namespace loadbalancer {

namespace {

constexpr size_t header_size = 12;

Error mapExchangeError(Error e) {
  switch (e) {
    case Error::OutOfMemory:
    case Error::Timeout:
      return e;
    case Error::ConnectionResetByPeer:
    case Error::SocketUnconnected:
    case Error::ConnectionFailed:
      return Error::ConnectionFailed;
    default:
      return Error::QueryFailed;
  }
}

}  // namespace

Status QueryForwarder::sendQuery(ConnectionPool::Connection& connection, std::span<const uint8_t> query) {
  if (query.size() > tcp_framing::max_message_size) return Error::QueryFailed;
  return tcp_framing::writeFrame(connection.stream.get(), query, socket_util::no_deadline);
}

Result<std::vector<uint8_t>> QueryForwarder::readResponse(ConnectionPool::Connection& connection,
                                                          std::span<const uint8_t> query, int64_t spin_us) const {
  const int64_t deadline = now_ms_() + timeout_ms_;
  const int fd = connection.stream.get();
  int64_t spin_until = spin_us > 0 ? socket_util::monotonicUs() + spin_us : 0;
  std::vector<uint8_t> reply;
  for (;;) {
    DNS_TRY(connection.reader.awaitData(fd, deadline, spin_until));
    spin_until = 0;
    auto len = connection.reader.readLength(fd, deadline);
    if (!len) return len.error();
    if (*len < header_size) return Error::QueryFailed;
    try {
      reply.resize(*len);
    } catch (const std::bad_alloc&) {
      return Error::OutOfMemory;
    }
    DNS_TRY(connection.reader.read(fd, reply, deadline));
    // A reply to some other query (a late duplicate of an earlier one on
    // this connection) must not reach this client, nor cost it its answer.
    if (query.size() < 2 || std::memcmp(reply.data(), query.data(), 2) == 0) return reply;
    // Waits end at the deadline, but a backend that keeps sending never
    // makes the reader wait: the skipping must look at the clock itself.
    if (now_ms_() >= deadline) return Error::Timeout;
  }
}

Result<std::vector<uint8_t>> QueryForwarder::forward(std::span<const uint8_t> query, std::optional<uint64_t> hash,
                                                     ReplyWait wait) {
  const int64_t start = socket_util::monotonicUs();
  BackendServer* backend = pool_.selectServerWithQuery(hash);
  if (backend == nullptr) return Error::NoHealthyServers;
  // The smoothed latency is 0 until a first reply: no spinning on a guess.
  const uint64_t latency_us = backend->stats.avg_latency_us.load(std::memory_order_relaxed);
  const int64_t spin_us =
      wait == ReplyWait::spin && latency_us > 0 && latency_us <= static_cast<uint64_t>(spin_window_us)
          ? spin_window_us
          : 0;

  // A connect is given the same time as a reply.
  ConnectionPool* pool = backend->initConnectionPool(max_connections_, idle_timeout_ms_, timeout_ms_);
  // A pooled connection that went stale while it waited (closed or reset by
  // the backend) is replaced inside acquire, before the query is written.
  auto acquired = pool->acquire();
  if (!acquired) {
    backend->stats.recordFailure();
    return acquired.error();
  }
  ConnectionPool::Connection* connection = *acquired;
  auto reply = exchange(*connection, query, spin_us);
  if (reply) {
    backend->stats.recordSuccess(static_cast<uint64_t>(socket_util::monotonicUs() - start));
    pool->release(connection);
    return reply;
  }
  // Once written, a query is never written again: the backend may have
  // acted on it (an UPDATE, a NOTIFY) whatever became of the connection.
  pool->discard(connection);
  backend->stats.recordFailure();
  return mapExchangeError(reply.error());
}

Result<std::vector<uint8_t>> QueryForwarder::exchange(ConnectionPool::Connection& connection,
                                                      std::span<const uint8_t> query, int64_t spin_us) const {
  DNS_TRY(sendQuery(connection, query));
  return readResponse(connection, query, spin_us);
}

void QueryForwarder::deinit() {
  for (const auto& s : pool_.servers()) s->deinitConnectionPool();
}

}  // namespace loadbalancer
