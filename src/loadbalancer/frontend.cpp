/*
 * Runs the client side of the relay: start binds a UDP socket with a 100 ms receive time-out and a
 * TCP listener, then runs handleUdp on its own thread and handleTcpConnection for each accepted
 * connection. Both paths handle each message in the same order: checkQuery sorts it, ownReply
 * answers what is not forwarded, extractQnameHash keys the backend choice, and the forwarder
 * relays the rest. stop_flag_ is the stop signal they share, read before each datagram or framed
 * message; stop joins the UDP thread before closing its socket.
 */
#include "loadbalancer/frontend.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>

#include "edns.h"
#include "log.h"
#include "record.h"
#include "start_failure.h"
#include "tcp_framing.h"
#include "udp_truncation.h"

namespace loadbalancer {

namespace {

// A null counter, as when the front end runs without metrics, counts nothing; relaxed order is
// enough since no other memory is ordered by these counts.
void count(std::atomic<uint64_t>* counter) {
  if (counter != nullptr) counter->fetch_add(1, std::memory_order_relaxed);
}

// A backend decides how often this comes.
diag::LineLimit too_large_lines("UDP response too large");

// The backend the failed query went to, when one was chosen.
void warnForwardError(diag::LineLimit& lines, std::string_view what, Error error,
                      const BackendServer* backend) {
  // The backend's address is added only when the forwarder chose one; a NoHealthyServers failure
  // leaves it null.
  if (backend == nullptr) {
    lines.warning(what, error);
  } else {
    lines.warning(what, error, " (backend ", backend->address.toString(), ")");
  }
}

}  // namespace

std::vector<uint8_t> Frontend::fitUdpReply(std::span<const uint8_t> query,
                                           std::vector<uint8_t>&& reply) {
  // Most replies fit any client: the query is parsed only when it matters.
  if (reply.size() <= edns::min_udp_payload_size) return std::move(reply);
  // A reply over udp_max_size is larger than any query this front end takes in; it is logged, then
  // fitted like any other.
  if (reply.size() > udp_max_size) {
    too_large_lines.warning("UDP response too large (", reply.size(),
                            " bytes), truncating and setting TC bit");
  }
  // A query that does not parse, or whose EDNS is malformed, has no size of
  // its own: the 512 of plain DNS.
  std::optional<edns::EdnsInfo> edns_info;
  DnsName qname;
  if (auto parsed = DnsMessage::parse(query)) {
    qname = parsed->question_name;
    if (auto info = edns::EdnsInfo::fromQuery(*parsed)) edns_info = *info;
  }
  // Worked: a 1500-octet reply to a query advertising 4096 gets limit min(4096 clamped, 1232) =
  // 1232 and is rebuilt; a query without OPT gets 512.
  const size_t limit = std::min<size_t>(udp_truncation::udpLimit(edns_info), udp_reply_max);
  if (reply.size() <= limit) return std::move(reply);
  auto fitted = udp_truncation::truncateToLimit(reply, limit, qname);
  if (fitted) return std::move(*fitted);
  // The reply could not be rebuilt (or memory ran out): the bare header with
  // TC set and nothing counted still sends the client to TCP.
  reply.resize(header::header_size);
  HeaderView h = HeaderView::of(reply);
  for (Section s : {Section::question, Section::answer, Section::authority, Section::additional}) {
    h.setCount(s, 0);
  }
  h.setTc(true);
  return std::move(reply);
}

Frontend::Verdict Frontend::checkQuery(std::span<const uint8_t> message) {
  // The top bit of octet 2 is QR: a message with it set is a response, not a query.
  if (message.size() < header::header_size || (message[2] & 0x80) != 0) return Verdict::drop;
  // Octets 4 and 5 are QDCOUNT, which must be exactly 1.
  if (message[4] != 0 || message[5] != 1) return Verdict::form_err;
  const auto end = firstQuestionEnd(message);
  if (!end) return Verdict::form_err;
  // Only a standard query (opcode 0) asking for a transfer is refused; other opcodes go through
  // whatever their type field holds.
  const unsigned opcode = (message[2] >> 3) & 0x0f;
  // The type is the first two of the four octets that end the question. Worked: a question for the
  // one-label name a at offset 12 has its name at 12..14, type at 15..16 and class at 17..18, so
  // end is 19 and the type is read from 15 and 16.
  const auto qtype = static_cast<uint16_t>(message[*end - 4] << 8 | message[*end - 3]);
  if (opcode == 0 &&
      (qtype == static_cast<uint16_t>(QType::axfr) || qtype == static_cast<uint16_t>(QType::ixfr)))
    return Verdict::refused;
  return Verdict::forward;
}

std::vector<uint8_t> Frontend::ownReply(std::span<const uint8_t> query, RCode rcode) {
  // Precondition: the query holds at least a header, as checkQuery drops shorter ones. Only a
  // QDCOUNT of zero skips looking for a question.
  const bool asks = query[4] != 0 || query[5] != 0;
  const auto end = asks ? firstQuestionEnd(query) : std::nullopt;
  // The reply starts as the header plus, when it reads, the first question; further questions,
  // records and EDNS are left out.
  std::vector<uint8_t> reply(query.begin(), query.begin() + static_cast<std::ptrdiff_t>(
                                                                end.value_or(header::header_size)));
  reply[2] = static_cast<uint8_t>(0x80 | (query[2] & 0x79));  // QR; the query's opcode and RD
  // Writing the whole fourth octet also clears RA and the Z, AD and CD bits.
  reply[3] = static_cast<uint8_t>(rcode);
  // All four counts start at zero and QDCOUNT becomes 1 only when a question was copied, so a
  // FORMERR for a QDCOUNT of 2 echoes just the first one.
  std::fill(reply.begin() + 4, reply.begin() + header::header_size, uint8_t{0});
  if (end) reply[5] = 1;
  return reply;
}

std::optional<uint64_t> Frontend::extractQnameHash(std::span<const uint8_t> message) {
  if (message.size() < 12) return std::nullopt;
  // The 64-bit FNV-1a offset basis and prime: each label octet is XORed in, then the hash is
  // multiplied.
  uint64_t h = 0xcbf29ce484222325ULL;
  size_t pos = 12;
  while (pos < message.size()) {
    uint8_t len = message[pos];
    // A zero octet ends the name and 192 or above is a pointer octet. Length octets are not
    // hashed, so the names ab.c and a.bc hash alike.
    if (len == 0 || len >= 192) break;
    if (pos + 1 + len > message.size()) return std::nullopt;
    for (size_t i = pos + 1; i <= pos + len; ++i) {
      h = (h ^ message[i]) * 0x100000001b3ULL;
    }
    pos += 1 + len;
  }
  // A name running to the message's end without a terminator still yields a hash; the root name
  // yields the bare offset basis.
  return h;
}

Status Frontend::start() {
  if (udp_thread_ || tcp_loop_.running()) return Error::AlreadyRunning;
  stop_flag_.store(false);

  auto udp = socket_util::bindUdp(udp_addr_, socket_util::Reuse::address_and_port);
  if (!udp) {
    start_failure::note(start_failure::address("UDP listen", udp_addr_));
    return Error::BindFailed;
  }
  // The 100 ms receive time-out makes recvfrom return regularly, so handleUdp sees stop_flag_ and
  // a join on its thread returns promptly.
  timeval tv{0, 100'000};
  (void)setsockopt(udp->fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  auto tcp = socket_util::listenTcp(tcp_addr_, socket_util::Reuse::address_and_port);
  if (!tcp) {
    start_failure::note(start_failure::address("TCP listen", tcp_addr_));
    return Error::BindFailed;
  }

  // Members are set only once both binds succeeded; the bound addresses replace the configured
  // ones, so a requested port 0 shows the port actually bound.
  udp_socket_ = std::move(udp->fd);
  udp_addr_ = udp->address;
  tcp_addr_ = tcp->address;

  auto udp_thread = thread::spawn([this] { handleUdp(); });
  if (!udp_thread) {
    udp_socket_.reset();
    return udp_thread.error();
  }
  udp_thread_.emplace(std::move(*udp_thread));
  auto accepting =
      tcp_loop_.start(std::move(tcp->fd), tcp_addr_, nullptr,
                      [this](int fd, const SocketAddress&) { handleTcpConnection(fd); });
  if (!accepting) {
    // The UDP thread already runs: the flag lets it leave its loop within one receive time-out, so
    // the join returns.
    stop_flag_.store(true);
    udp_thread_->join();
    udp_thread_.reset();
    udp_socket_.reset();
    return accepting.error();
  }
  return {};
}

void Frontend::stop() {
  stop_flag_.store(true);
  // Stops accepting; connection threads are waited for below, after the UDP thread.
  tcp_loop_.stop();
  if (udp_thread_) {
    udp_thread_->join();
    udp_thread_.reset();
  }
  // The UDP socket is closed only after the join, so the thread never uses a closed descriptor.
  udp_socket_.reset();
  // Connection threads see stop_flag_ before their next message, and each of their reads and
  // writes is bounded by a deadline.
  tcp_loop_.waitForConnections();
}

void Frontend::handleUdp() {
  // A datagram longer than udp_max_size arrives cut to it.
  uint8_t buf[udp_max_size];
  const int fd = udp_socket_.get();
  while (!stop_flag_.load()) {
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n <= 0) continue;  // time-out, failure or an empty datagram
    std::span<const uint8_t> query(buf, static_cast<size_t>(n));
    // Replies go back to the sender's address; a send interrupted by a signal is retried, and a
    // failure is only logged.
    const auto send = [&](std::span<const uint8_t> octets) {
      ssize_t sent;
      do {
        sent = ::sendto(fd, octets.data(), octets.size(), 0, reinterpret_cast<sockaddr*>(&from),
                        from_len);
      } while (sent < 0 && errno == EINTR);
      if (sent < 0) {
        udp_send_lines_.warning("UDP send error: ", socket_util::sendError(errno));
      } else if (static_cast<size_t>(sent) != octets.size()) {
        udp_send_lines_.warning("UDP send error: ", Error::MessageTooLarge);
      }
    };
    // Replies the front end makes itself are neither counted as queries nor forwarded.
    switch (checkQuery(query)) {
      case Verdict::forward: break;
      case Verdict::drop: continue;
      case Verdict::form_err: send(ownReply(query, RCode::form_err)); continue;
      case Verdict::refused: send(ownReply(query, RCode::refused)); continue;
    }

    auto hash = extractQnameHash(query);
    count(metrics_ ? &metrics_->udp_queries : nullptr);
    const BackendServer* backend = nullptr;
    auto reply = forwarder_.forward(query, hash, QueryForwarder::ReplyWait::spin, &backend);
    // A failed forward sends the client nothing; it only logs and counts an error.
    if (!reply) {
      warnForwardError(udp_forward_lines_, "UDP forward error: ", reply.error(), backend);
      count(metrics_ ? &metrics_->udp_errors : nullptr);
      continue;
    }
    // Fitting needs the original query, for its EDNS size and question name.
    send(fitUdpReply(query, std::move(*reply)));
  }
}

void Frontend::handleTcpConnection(int fd) {
  socket_util::setNoDelay(fd);
  tcp_framing::StreamReader reader;
  // One buffer sized for the largest framed message, reused for every query on the connection.
  uint8_t message[tcp_framing::max_message_size];
  while (!stop_flag_.load()) {
    // One second for each whole message, idle time before it included.
    const int64_t deadline = socket_util::monotonicMs() + tcp_frame_timeout_ms;
    auto len = reader.readLength(fd, deadline);
    if (!len) break;
    std::span<uint8_t> query(message, *len);
    // Length and message must both arrive by the same deadline; a failed or late read ends the
    // connection.
    if (!reader.read(fd, query, deadline)) break;
    // A client that writes no query, or answers, is no client of a relay.
    if (const Verdict verdict = checkQuery(query); verdict == Verdict::drop) {
      break;
    } else if (verdict != Verdict::forward) {
      const auto own =
          ownReply(query, verdict == Verdict::form_err ? RCode::form_err : RCode::refused);
      if (!tcp_framing::writeFrame(fd, own, socket_util::monotonicMs() + tcp_frame_timeout_ms))
        break;
      continue;
    }

    auto hash = extractQnameHash(query);
    count(metrics_ ? &metrics_->tcp_queries : nullptr);
    const BackendServer* backend = nullptr;
    auto reply = forwarder_.forward(query, hash, QueryForwarder::ReplyWait::sleep, &backend);
    if (!reply) {
      warnForwardError(tcp_forward_lines_, "TCP forward error: ", reply.error(), backend);
      count(metrics_ ? &metrics_->tcp_errors : nullptr);
      // Unlike UDP, a forward failure ends the connection rather than waiting for the next query.
      break;
    }
    // A client that does not take its reply within the message time-out
    // loses the connection: it must not hold this thread, or shutdown.
    if (!tcp_framing::writeFrame(fd, *reply, socket_util::monotonicMs() + tcp_frame_timeout_ms))
      break;
  }
}

}  // namespace loadbalancer
