/*
 * Runs a scripted DNS server for tests on a background thread: a UDP socket and a TCP listener
 * share one loopback address and port, and a poll loop in run() reads queries. For each query it
 * takes the newest matching canned reply from table_, or a REFUSED copy of the question when none
 * matches. It bends that reply as each Send step says and queues it in pending_ with a due time.
 * sendDue sends whatever is due on every pass, by sendto for UDP or a framed write on the matching
 * TCP connection. Test threads set the table and scripts and read received queries under mutex_,
 * while connections_ and pending_ belong to the serving thread; the destructor signals the eventfd
 * and joins.
 */
#include "scripted_upstream.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>

#include "packet.h"
#include "record.h"

namespace test_support {

namespace {

using socket_util::Fd;

// DNS header size; the ID sits at offset 0, the flags at 2 and 3, and the QD, AN, NS and AR counts
// at 4, 6, 8 and 10.
constexpr size_t header_size = 12;

// Where the uncompressed name at `offset` ends (past its zero octet), or 0.
size_t nameEnd(std::span<const uint8_t> m, size_t offset) {
  // Walks the labels one by one: for "\3www\0" at offset 12, the length 3 moves to 16 and the zero
  // there returns 17. A length octet with either top bit set (a compression pointer) gives 0, and
  // so does running past the end.
  while (offset < m.size()) {
    const uint8_t len = m[offset];
    if (len == 0) return offset + 1;
    if (len & 0xC0) return 0;
    offset += 1 + len;
  }
  return 0;
}

// The end of the question section when it holds one question, else 0.
size_t questionEnd(std::span<const uint8_t> m) {
  // Only a QDCOUNT of exactly 1 is handled, with the name starting right after the header.
  if (m.size() < header_size || header::readU16(m, 4) != 1) return 0;
  const size_t end = nameEnd(m, header_size);
  // QTYPE and QCLASS take four octets after the name, so a name ending at 17 gives 21, but only
  // when the message holds at least 21 octets.
  return end != 0 && end + 4 <= m.size() ? end + 4 : 0;
}

void putU16(Bytes& m, size_t offset, uint16_t v) {
  m[offset] = static_cast<uint8_t>(v >> 8);
  m[offset + 1] = static_cast<uint8_t>(v);
}

// The header and question of `query` with QR set and the given RCODE.
Bytes refusal(std::span<const uint8_t> query) {
  // Copies through the question when it parses, else the header or as much of it as exists. A
  // 5-octet query copies 5 octets, which are then zero-padded to 12.
  const size_t end = std::max(questionEnd(query), std::min(query.size(), header_size));
  Bytes out(query.begin(), query.begin() + static_cast<std::ptrdiff_t>(end));
  out.resize(std::max(out.size(), header_size));
  out[2] |= 0x80;
  // Keeps the upper flag bits of octet 3 and puts RCODE 5 (REFUSED) in the low nibble.
  out[3] = static_cast<uint8_t>((out[3] & 0xF0) | 5);
  // Clears the answer, authority and additional counts; QDCOUNT stays as the query had it.
  for (size_t at : {6, 8, 10}) putU16(out, at, 0);
  return out;
}

// `reply` under the query's ID with QR set, then bent as `send` says.
Bytes shape(Bytes reply, std::span<const uint8_t> query, Send send) {
  // A reply shorter than a header, or a query without a full ID, is returned untouched, with no ID
  // copied in.
  if (reply.size() < header_size || query.size() < 2) return reply;
  reply[0] = query[0];
  reply[1] = query[1];
  reply[2] |= 0x80;
  // Measured on the reply's own question, so a reply built with a different question gets bent at
  // its own offsets.
  const size_t qend = questionEnd(reply);
  switch (send) {
    case Send::wrong_id:
      // The sum wraps in 16 bits, so ID 0xFFFF becomes 0.
      putU16(reply, 0, static_cast<uint16_t>(header::readU16(reply, 0) + 1));
      break;
    case Send::other_name:
      // A root question has no octet to change and is left as it is.
      if (qend != 0 && reply[header_size] != 0) {
        // The octet right after the first label's length; mapping anything that folds to 'x' onto
        // 'y', and everything else onto 'x', guarantees a change, including for 'X'.
        uint8_t& first = reply[header_size + 1];
        first = (first | 0x20) == 'x' ? 'y' : 'x';
      }
      break;
    case Send::other_type:
      if (qend != 0)
        putU16(reply, qend - 4, static_cast<uint16_t>(header::readU16(reply, qend - 4) + 1));
      break;
    case Send::upper_case:
      // Length octets are at most 63, below 'a', so only name characters change.
      for (size_t i = header_size; qend != 0 && i < qend - 4; ++i) {
        if (reply[i] >= 'a' && reply[i] <= 'z') reply[i] = static_cast<uint8_t>(reply[i] - 0x20);
      }
      break;
    case Send::qr_clear: reply[2] &= 0x7F; break;
    case Send::truncated:
      // With no parseable question, qend is 0 and the reply is cut to the bare header; 0x02 in
      // octet 2 is the TC bit.
      reply.resize(std::max(qend, header_size));
      reply[2] |= 0x02;
      for (size_t at : {6, 8, 10}) putU16(reply, at, 0);
      break;
    // One octet short of a full header.
    case Send::short_message: reply.resize(header_size - 1); break;
    default: break;
  }
  return reply;
}

// Another loopback address of the family: 127.0.0.1, or 127.0.0.2 beside it.
std::optional<SocketAddress> otherLoopback(const SocketAddress& a) {
  // IPv6 gets no second address, so other_address_ stays invalid and its steps are skipped.
  if (a.family() != AF_INET) return std::nullopt;
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a.storage);
  const uint32_t host = ntohl(v4->sin_addr.s_addr);
  return host == 0x7F000001 ? SocketAddress::v4(127, 0, 0, 2, 0)
                            : SocketAddress::v4(127, 0, 0, 1, 0);
}

// Any family other than IPv6 is written as IPv4.
SocketAddress withPort(SocketAddress a, uint16_t port) {
  if (a.family() == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&a.storage)->sin6_port = htons(port);
  } else {
    reinterpret_cast<sockaddr_in*>(&a.storage)->sin_port = htons(port);
  }
  return a;
}

bool setNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Writes all of `octets` to a non-blocking stream, waiting at most a second
// for room.
void writeAll(int fd, std::span<const uint8_t> octets) {
  // One deadline shared by every wait in the loop, so the whole write is bounded by a second.
  const int64_t deadline = socket_util::monotonicMs() + 1000;
  while (!octets.empty()) {
    ssize_t n = ::send(fd, octets.data(), octets.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      octets = octets.subspan(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
        socket_util::waitReady(fd, POLLOUT, deadline)) {
      continue;
    }
    // A zero-length send, another error or an expired wait ends the write with the rest unsent.
    return;
  }
}

}  // namespace

ScriptedUpstream::ScriptedUpstream(const SocketAddress& address) {
  // With port 0 the UDP port is the kernel's pick, which TCP may hold
  // already: try a few.
  for (int tries = 0; tries < 20 && !tcp_.valid(); ++tries) {
    // UDP is bound first so that TCP can take the same port the kernel chose.
    auto udp = socket_util::bindUdp(address, socket_util::Reuse::none);
    if (!udp) return;
    auto tcp = socket_util::listenTcp(udp->address, socket_util::Reuse::address);
    if (!tcp) {
      // An explicit port gets no retry, and started() stays false.
      if (address.port() != 0) return;
      continue;
    }
    // Setting tcp_ ends the retry loop through its valid() check.
    address_ = udp->address;
    udp_ = std::move(udp->fd);
    tcp_ = std::move(tcp->fd);
  }
  // Any failure here returns before the thread starts, so started() reports false.
  if (!tcp_.valid() || !setNonBlocking(udp_.get()) || !setNonBlocking(tcp_.get())) return;
  // Port 0 on the same address gets a port distinct from address_; on failure other_port_ stays
  // invalid and onDatagram skips other_port steps.
  if (auto other = socket_util::bindUdp(withPort(address_, 0), socket_util::Reuse::none)) {
    other_port_ = std::move(other->fd);
  }
  if (auto elsewhere = otherLoopback(address_)) {
    if (auto other = socket_util::bindUdp(*elsewhere, socket_util::Reuse::none)) {
      other_address_ = std::move(other->fd);
    }
  }
  // run() watches this descriptor first and stops once it becomes readable.
  wake_ = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_.valid()) return;
  // Started only after every descriptor is set, because run() reads them without the lock.
  thread_ = std::thread([this] { run(); });
}

ScriptedUpstream::~ScriptedUpstream() {
  // Without a thread there is nothing to stop.
  if (!thread_.joinable()) return;
  const uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
  thread_.join();
}

void ScriptedUpstream::answer(std::string_view qname, QType qtype, Bytes reply) {
  // The stored bytes are copied out on every query that matches.
  answer(qname, qtype, [reply = std::move(reply)](std::span<const uint8_t>) { return reply; });
}

void ScriptedUpstream::answer(std::string_view qname, QType qtype, ReplyBuilder build) {
  std::lock_guard lock(mutex_);
  // Inserting at the front lets replyFor's first-match scan pick the latest entry.
  table_.insert(table_.begin(), Entry{dn(qname), qtype, std::move(build)});
}

void ScriptedUpstream::udpScript(std::vector<Step> steps) {
  std::lock_guard lock(mutex_);
  udp_script_ = std::move(steps);
}

void ScriptedUpstream::tcpStep(Step step) {
  std::lock_guard lock(mutex_);
  tcp_step_ = step;
}

std::vector<Bytes> ScriptedUpstream::udpReceived() const {
  std::lock_guard lock(mutex_);
  return udp_received_;
}

std::vector<Bytes> ScriptedUpstream::tcpReceived() const {
  std::lock_guard lock(mutex_);
  return tcp_received_;
}

// The builder runs while mutex_ is held, so a builder that calls answer() or any other locking
// member would deadlock.
Bytes ScriptedUpstream::replyFor(std::span<const uint8_t> query) {
  auto q = DnsMessage::parseQuestion(query);
  if (q) {
    std::lock_guard lock(mutex_);
    for (const Entry& e : table_) {
      if (e.name.eql(q->question_name) && e.qtype == q->question_type) return e.build(query);
    }
  }
  return refusal(query);
}

void ScriptedUpstream::onDatagram(std::span<const uint8_t> query, const SocketAddress& from) {
  std::vector<Step> script;
  {
    std::lock_guard lock(mutex_);
    udp_received_.emplace_back(query.begin(), query.end());
    // The script is copied, so a later udpScript call affects only later queries.
    script = udp_script_;
  }
  udp_queries_.fetch_add(1);
  // The reply is built once and shaped separately for each step.
  const Bytes reply = replyFor(query);
  const int64_t now = socket_util::monotonicMs();
  for (const Step& step : script) {
    // The TCP-only kinds send nothing over UDP.
    if (step.send == Send::silent || step.send == Send::close_after_length) continue;
    int via = udp_.get();
    if (step.send == Send::other_port) via = other_port_.get();
    if (step.send == Send::other_address) via = other_address_.get();
    // A socket that could not be bound (descriptor -1) drops its step.
    if (via < 0) continue;
    // Each step is queued separately, due at arrival plus its delay; a two-step script sends two
    // datagrams.
    pending_.push_back(
        Pending{now + step.delay_ms, via, 0, from, shape(reply, query, step.send), false});
  }
}

void ScriptedUpstream::onTcpQuery(Connection& c, std::span<const uint8_t> query) {
  Step step;
  {
    std::lock_guard lock(mutex_);
    tcp_received_.emplace_back(query.begin(), query.end());
    step = tcp_step_;
  }
  tcp_queries_.fetch_add(1);
  if (step.send == Send::silent) return;
  const Bytes reply = shape(replyFor(query), query, step.send);
  // Two-octet big-endian length prefix: a 300-octet reply gives 0x01 0x2C.
  Bytes octets{static_cast<uint8_t>(reply.size() >> 8), static_cast<uint8_t>(reply.size())};
  const bool close_after = step.send == Send::close_after_length;
  // With close_after_length, only the prefix is queued and the body is left out.
  if (!close_after) octets.insert(octets.end(), reply.begin(), reply.end());
  // The connection is found by id when the reply falls due, since it may be gone by then.
  pending_.push_back(Pending{socket_util::monotonicMs() + step.delay_ms, -1, c.id, SocketAddress{},
                             std::move(octets), close_after});
}

void ScriptedUpstream::readConnection(Connection& c, bool& open) {
  uint8_t buf[4096];
  for (;;) {
    // Reads until the socket would block, so a single poll event drains everything queued.
    ssize_t n = ::recv(c.fd.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      c.in.insert(c.in.end(), buf, buf + n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte read means the peer closed; any error other than EAGAIN marks the connection
    // closed as well.
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) open = false;
    break;
  }
  // Only whole frames are taken out. With 00 05 followed by three octets, 5 needs 7 octets in all,
  // so the rest waits for the next read.
  while (c.in.size() >= 2) {
    const size_t len = header::readU16(c.in, 0);
    if (c.in.size() < 2 + len) break;
    const Bytes query(c.in.begin() + 2, c.in.begin() + 2 + static_cast<std::ptrdiff_t>(len));
    c.in.erase(c.in.begin(), c.in.begin() + 2 + static_cast<std::ptrdiff_t>(len));
    onTcpQuery(c, query);
  }
}

void ScriptedUpstream::sendDue() {
  const int64_t now = socket_util::monotonicMs();
  // stable_partition keeps queue order among entries that are due together.
  auto due = std::stable_partition(pending_.begin(), pending_.end(),
                                   [now](const Pending& p) { return p.due_ms <= now; });
  std::vector<Pending> ready(std::make_move_iterator(pending_.begin()),
                             std::make_move_iterator(due));
  // pending_ is left holding only entries that are not yet due.
  pending_.erase(pending_.begin(), due);
  for (const Pending& p : ready) {
    if (p.via >= 0) {
      (void)::sendto(p.via, p.octets.data(), p.octets.size(), MSG_NOSIGNAL, &p.to.sa(), p.to.len);
      continue;
    }
    auto c = std::find_if(connections_.begin(), connections_.end(),
                          [&p](const Connection& x) { return x.id == p.connection; });
    // A reply for a connection already closed is dropped.
    if (c == connections_.end()) continue;
    writeAll(c->fd.get(), p.octets);
    // Removing the connection ends it, as close_after_length promises.
    if (p.close_after) connections_.erase(c);
  }
}

int ScriptedUpstream::pollTimeout() const {
  // -1 makes poll wait until a socket or the wake descriptor has an event.
  if (pending_.empty()) return -1;
  int64_t first = INT64_MAX;
  for (const Pending& p : pending_) first = std::min(first, p.due_ms);
  return socket_util::pollTimeoutMs(first, socket_util::monotonicMs());
}

void ScriptedUpstream::run() {
  std::vector<pollfd> fds;
  for (;;) {
    // The fixed slots are 0 for wake, 1 for UDP and 2 for the listener; connections follow from
    // slot 3 in connections_ order.
    fds.assign({{wake_.get(), POLLIN, 0}, {udp_.get(), POLLIN, 0}, {tcp_.get(), POLLIN, 0}});
    for (const Connection& c : connections_) fds.push_back({c.fd.get(), POLLIN, 0});
    const int n = ::poll(fds.data(), fds.size(), pollTimeout());
    // Any poll failure other than EINTR stops serving.
    if (n < 0 && errno != EINTR) return;
    if (fds[0].revents != 0) return;
    if (n > 0) {
      if (fds[1].revents != 0) {
        uint8_t buf[65536];
        // Drains every queued datagram; the 64 KiB buffer holds any UDP payload.
        for (;;) {
          sockaddr_storage from{};
          socklen_t from_len = sizeof from;
          ssize_t got = ::recvfrom(udp_.get(), buf, sizeof buf, MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &from_len);
          if (got < 0 && errno == EINTR) continue;
          if (got < 0) break;
          onDatagram({buf, static_cast<size_t>(got)},
                     SocketAddress::fromSockaddr(reinterpret_cast<sockaddr*>(&from), from_len));
        }
      }
      std::vector<uint64_t> closed;
      // Slot 3 + i matches connections_[i] because the list is unchanged since fds was built.
      for (size_t i = 0; i < connections_.size() && 3 + i < fds.size(); ++i) {
        if (fds[3 + i].revents == 0) continue;
        bool open = true;
        readConnection(connections_[i], open);
        if (!open) closed.push_back(connections_[i].id);
      }
      // Closed connections are erased only after the loop so that indices stay aligned; queries
      // already buffered have been answered by then.
      std::erase_if(connections_, [&closed](const Connection& c) {
        return std::find(closed.begin(), closed.end(), c.id) != closed.end();
      });
      if (fds[2].revents != 0) {
        for (;;) {
          // Connections accepted here are first polled on the next pass, and ids from
          // next_connection_ are never reused.
          Fd accepted(::accept4(tcp_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
          if (!accepted.valid()) break;
          connections_.push_back(Connection{next_connection_++, std::move(accepted), {}});
        }
      }
    }
    // Runs on every pass, timeouts included, since a timeout is how delayed replies fall due.
    sendDue();
  }
}

}  // namespace test_support
