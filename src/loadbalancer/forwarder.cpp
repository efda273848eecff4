#include "loadbalancer/forwarder.h"

#include <cstring>

#include "header.h"
#include "name.h"
#include "socket_util.h"
#include "tcp_framing.h"

namespace loadbalancer {

namespace {

constexpr size_t header_size = 12;

Error mapExchangeError(Error e) {
  switch (e) {
    case Error::OutOfMemory:
    case Error::Timeout: return e;
    case Error::ConnectionResetByPeer:
    case Error::SocketUnconnected:
    case Error::ConnectionFailed: return Error::ConnectionFailed;
    default: return Error::QueryFailed;
  }
}

// Where the question of a message ends: after the header when it has none,
// after the one question's name, type and class; none when there are more
// questions or the one cannot be read.
std::optional<size_t> questionEnd(std::span<const uint8_t> message) {
  if (message.size() < header_size) return std::nullopt;
  const unsigned qdcount = message[4] << 8 | message[5];
  if (qdcount == 0) return header_size;
  if (qdcount != 1) return std::nullopt;
  return firstQuestionEnd(message);
}

// Whether `reply` answers `query`: the same message ID and the same
// question, its name in any letter case. A reply to another query (a late
// duplicate of an earlier answer on the connection, perhaps for another
// client that chose the same ID) must never reach this client. When the
// query's question cannot be read, the ID alone decides; a reply that says
// why by an error code without a question is the query's too.
bool answers(std::span<const uint8_t> reply, std::span<const uint8_t> query) {
  if (query.size() < 2) return true;
  if (reply[0] != query[0] || reply[1] != query[1]) return false;
  const auto asked = questionEnd(query);
  if (!asked) return true;
  const auto answered = questionEnd(reply);
  if (answered == header_size && *asked != header_size) {
    const auto rcode = static_cast<RCode>(reply[3] & 0x0f);
    return rcode != RCode::no_error && rcode != RCode::nx_domain;
  }
  if (answered != asked) return false;
  const size_t type_at = *asked - 4;
  for (size_t i = header_size; i < type_at; ++i) {
    if (name::dnsToLower(reply[i]) != name::dnsToLower(query[i])) return false;
  }
  return std::memcmp(reply.data() + type_at, query.data() + type_at, 4) == 0;
}

// Whether a failed exchange on a reused connection may be written again on
// a new one: the connection ended (in order or by reset) before any octet
// of a reply came. Most often the backend had closed it (idle, or after its
// query count) before the query reached it; a backend that read the query
// and then closed without a word looks just the same from here, and reads
// the query twice.
bool endedUnread(Error e) {
  return e == Error::ConnectionClosed || e == Error::ConnectionResetByPeer ||
         e == Error::SocketUnconnected;
}

}  // namespace

std::optional<size_t> firstQuestionEnd(std::span<const uint8_t> message) {
  size_t at = header_size;
  while (at < message.size() && message[at] != 0) {
    if (message[at] > name::max_label_length) return std::nullopt;
    at += 1 + message[at];
    // No room left for the zero octet within the name's 255.
    if (at - header_size >= name::max_name_length) return std::nullopt;
  }
  if (at + 1 + 4 > message.size()) return std::nullopt;
  return at + 1 + 4;
}

Status QueryForwarder::sendQuery(ConnectionPool::Connection& connection,
                                 std::span<const uint8_t> query, int64_t deadline_ms) {
  if (query.size() > tcp_framing::max_message_size) return Error::QueryFailed;
  return tcp_framing::writeFrame(connection.stream.get(), query, deadline_ms);
}

Result<std::vector<uint8_t>> QueryForwarder::readResponse(ConnectionPool::Connection& connection,
                                                          std::span<const uint8_t> query,
                                                          int64_t deadline_ms, int64_t spin_us,
                                                          bool* reply_began) const {
  const int64_t deadline = realDeadline(deadline_ms);
  const int fd = connection.stream.get();
  int64_t spin_until = spin_us > 0 ? socket_util::monotonicUs() + spin_us : 0;
  std::vector<uint8_t> reply;
  for (;;) {
    DNS_TRY(connection.reader.awaitData(fd, deadline, spin_until));
    spin_until = 0;
    if (reply_began != nullptr) *reply_began = true;
    auto len = connection.reader.readLength(fd, deadline);
    if (!len) return len.error();
    if (*len < header_size) return Error::QueryFailed;
    DNS_TRY(guardAllocation([&] { reply.resize(*len); }));
    DNS_TRY(connection.reader.read(fd, reply, deadline));
    if (answers(reply, query)) return reply;
    // Waits end at the deadline, but a backend that keeps sending never
    // makes the reader wait: the skipping must look at the clock itself.
    if (now_ms_() >= deadline_ms) return Error::Timeout;
  }
}

Result<std::vector<uint8_t>> QueryForwarder::forward(std::span<const uint8_t> query,
                                                     std::optional<uint64_t> hash, ReplyWait wait,
                                                     const BackendServer** chosen) {
  const int64_t start = socket_util::monotonicUs();
  const int64_t deadline = now_ms_() + timeout_ms_;
  BackendServer* backend = pool_.selectServerWithQuery(hash);
  if (chosen != nullptr) *chosen = backend;
  if (backend == nullptr) return Error::NoHealthyServers;
  // The smoothed latency is 0 until a first reply: no spinning on a guess.
  const uint64_t latency_us = backend->stats.avg_latency_us.load(std::memory_order_relaxed);
  const int64_t spin_us = wait == ReplyWait::spin && latency_us > 0 &&
                                  latency_us <= static_cast<uint64_t>(spin_window_us)
                              ? spin_window_us
                              : 0;

  // A connect is given the same time as a reply.
  ConnectionPool* pool =
      backend->initConnectionPool(max_connections_, idle_timeout_ms_, timeout_ms_);
  // A pooled connection that went stale while it waited (closed or reset by
  // the backend) is replaced inside acquire, before the query is written.
  auto acquired = pool->acquire(realDeadline(deadline));
  if (!acquired) {
    backend->stats.recordFailure();
    return acquired.error();
  }
  ConnectionPool::Connection* connection = *acquired;
  bool reply_began = false;
  auto reply = exchange(*connection, query, deadline, spin_us, &reply_began);
  // The backend may also close a pooled connection just after acquire
  // looked at it. Once written, a query is written again only then: on a
  // reused connection that ended before any octet of a reply, once, on a
  // new connection, within what is left of the query's deadline. Otherwise
  // the backend may have acted on it (an UPDATE, a NOTIFY) whatever became
  // of the connection.
  if (!reply && connection->reused && !reply_began && endedUnread(reply.error()) &&
      now_ms_() < deadline) {
    pool->discard(connection);
    acquired = pool->acquireNew(realDeadline(deadline));
    if (!acquired) {
      backend->stats.recordFailure();
      return acquired.error();
    }
    connection = *acquired;
    backend->stats.queries_resent.fetch_add(1, std::memory_order_relaxed);
    reply = exchange(*connection, query, deadline, spin_us, nullptr);
  }
  if (reply) {
    backend->stats.recordSuccess(static_cast<uint64_t>(socket_util::monotonicUs() - start));
    pool->release(connection);
    return reply;
  }
  pool->discard(connection);
  backend->stats.recordFailure();
  return mapExchangeError(reply.error());
}

Result<std::vector<uint8_t>> QueryForwarder::exchange(ConnectionPool::Connection& connection,
                                                      std::span<const uint8_t> query,
                                                      int64_t deadline_ms, int64_t spin_us,
                                                      bool* reply_began) const {
  DNS_TRY(sendQuery(connection, query, realDeadline(deadline_ms)));
  return readResponse(connection, query, deadline_ms, spin_us, reply_began);
}

void QueryForwarder::deinit() {
  for (const auto& s : pool_.servers()) s->deinitConnectionPool();
}

}  // namespace loadbalancer
