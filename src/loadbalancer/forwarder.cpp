#include "loadbalancer/forwarder.h"

#include <algorithm>
#include <cstring>
#include <new>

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

Status QueryForwarder::fillWithin(ConnectionPool::Connection& connection, size_t needed, int64_t deadline_us) {
  while (connection.reader.buffered() < needed) {
    int64_t remaining_ms = (deadline_us - net::monotonicMicros()) / 1000;
    if (remaining_ms < 1) return Error::Timeout;
    DNS_TRY(net::readWithin(connection.reader, connection.stream.get(), remaining_ms, connection.recv_timeout_ms));
  }
  return {};
}

Status QueryForwarder::sendQuery(ConnectionPool::Connection& connection, std::span<const uint8_t> query) {
  if (query.size() > 65535) return Error::QueryFailed;
  const uint8_t prefix[2] = {static_cast<uint8_t>(query.size() >> 8), static_cast<uint8_t>(query.size())};
  int fd = connection.stream.get();
  DNS_TRY(connection.writer.write(fd, prefix));
  DNS_TRY(connection.writer.write(fd, query));
  return connection.writer.flush(fd);
}

Result<std::vector<uint8_t>> QueryForwarder::readResponse(ConnectionPool::Connection& connection,
                                                          bool* nothing_received) const {
  // With the socket's receive time-out equal to the whole allowance, the
  // first read of a reply needs no poll.
  if (connection.recv_timeout_ms != timeout_ms_) {
    connection.recv_timeout_ms = net::setReceiveTimeout(connection.stream.get(), timeout_ms_) ? timeout_ms_ : 0;
  }
  const int64_t deadline = net::monotonicMicros() + static_cast<int64_t>(timeout_ms_) * 1000;
  if (Status st = fillWithin(connection, 2, deadline); !st) {
    if (nothing_received != nullptr) *nothing_received = connection.reader.buffered() == 0;
    return st.error();
  }
  const uint8_t* p = connection.reader.data();
  size_t len = static_cast<size_t>(p[0]) << 8 | p[1];
  connection.reader.consume(2);
  if (len < header_size) return Error::QueryFailed;

  std::vector<uint8_t> reply;
  try {
    reply.resize(len);
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  size_t filled = 0;
  while (filled < len) {
    DNS_TRY(fillWithin(connection, 1, deadline));
    size_t n = std::min(connection.reader.buffered(), len - filled);
    std::memcpy(reply.data() + filled, connection.reader.data(), n);
    connection.reader.consume(n);
    filled += n;
  }
  return reply;
}

Result<std::vector<uint8_t>> QueryForwarder::forward(std::span<const uint8_t> query, std::optional<uint64_t> hash) {
  const int64_t start = net::monotonicMicros();
  BackendServer* backend = pool_.selectServerWithQuery(hash);
  if (backend == nullptr) return Error::NoHealthyServers;

  ConnectionPool* pool = backend->initConnectionPool(max_connections_, idle_timeout_ms_);
  // A pooled connection that went stale while it waited (closed or reset by
  // the backend, or holding a late answer to an earlier query) shows it at
  // the first read; the query then goes again over the next connection.
  // Each stale one is closed, so this ends at the latest on a new one.
  for (;;) {
    auto acquired = pool->acquire();
    if (!acquired) {
      backend->stats.recordFailure();
      return acquired.error();
    }
    ConnectionPool::Connection* connection = *acquired;
    bool stale = false;
    auto reply = exchange(*connection, query, stale);
    if (reply) {
      backend->stats.recordSuccess(static_cast<uint64_t>(net::monotonicMicros() - start));
      pool->release(connection);
      return reply;
    }
    pool->discard(connection);
    if (stale) continue;
    backend->stats.recordFailure();
    return mapExchangeError(reply.error());
  }
}

Result<std::vector<uint8_t>> QueryForwarder::exchange(ConnectionPool::Connection& connection,
                                                      std::span<const uint8_t> query, bool& stale) const {
  const bool reused = connection.reused;
  // The backend's close or reset, met before any octet of the reply.
  auto closedBefore = [&](Error e) {
    return reused && (e == Error::ConnectionClosed || e == Error::ConnectionResetByPeer);
  };
  if (Status sent = sendQuery(connection, query); !sent) {
    stale = closedBefore(sent.error());
    return sent.error();
  }
  bool nothing_received = false;
  auto reply = readResponse(connection, &nothing_received);
  if (!reply) {
    stale = nothing_received && closedBefore(reply.error());
    return reply.error();
  }
  // A reply to some other query (a late one, or a confused backend) must not
  // reach this client; the stream is out of step, so it is dropped. On a
  // connection that served earlier queries it is a late answer to one of them.
  if (query.size() >= 2 && std::memcmp(reply->data(), query.data(), 2) != 0) {
    stale = reused;
    return Error::QueryFailed;
  }
  return reply;
}

void QueryForwarder::deinit() {
  for (const auto& s : pool_.servers()) s->deinitConnectionPool();
}

}  // namespace loadbalancer
