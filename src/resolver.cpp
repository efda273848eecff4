#include "resolver.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <new>
#include <optional>

#include "header.h"
#include "recursor_result_builder.h"
#include "socket_util.h"
#include "tcp_framing.h"

namespace resolver {

namespace {

using socket_util::Fd;

// The question every acceptable reply repeats.
struct Question {
  DnsName name;
  QType qtype;
  QClass qclass;
};

Result<Question> askedQuestion(std::span<const uint8_t> query) {
  auto parsed = DnsMessage::parseQuestion(query);
  if (!parsed || parsed->header.qdCount() != 1) return Error::QueryBuildError;
  return Question{parsed->question_name, parsed->question_type, parsed->question_class};
}

// A server may answer with a reply meant for another question or send a
// query of its own back; neither is the reply to this query.
bool answersQuestion(std::span<const uint8_t> reply, const Question& asked) {
  auto parsed = DnsMessage::parseQuestion(reply);
  if (!parsed || !parsed->header.qr() || parsed->header.qdCount() != 1) return false;
  return parsed->question_name.eql(asked.name) && parsed->question_type == asked.qtype &&
         parsed->question_class == asked.qclass;
}

// A non-blocking UDP socket on the unspecified address of the server's
// family: the kernel picks a new source port for every exchange.
std::optional<Fd> openUdp(const SocketAddress& server) {
  Fd fd(::socket(server.family(), SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return std::nullopt;
  const SocketAddress any = SocketAddress::unspecified(server.family());
  if (::bind(fd.get(), &any.sa(), any.len) != 0) return std::nullopt;
  return fd;
}

// True when the whole query left in one datagram.
bool sendQuery(int fd, std::span<const uint8_t> query, const SocketAddress& server) {
  for (;;) {
    ssize_t n = ::sendto(fd, query.data(), query.size(), MSG_NOSIGNAL | MSG_DONTWAIT, &server.sa(),
                         server.len);
    if (n < 0 && errno == EINTR) continue;
    return n >= 0 && static_cast<size_t>(n) == query.size();
  }
}

// Waits until one of `fds` has an event or the deadline passes: the number
// of descriptors with events, 0 at the deadline. A deadline already passed
// is not polled at all, so datagrams that keep arriving cannot stretch it.
Result<int> pollUntil(std::span<pollfd> fds, int64_t deadline_ms) {
  for (;;) {
    const int timeout = socket_util::pollTimeoutMs(deadline_ms, socket_util::monotonicMs());
    if (timeout == 0) return 0;
    for (pollfd& p : fds) p.revents = 0;
    int n = ::poll(fds.data(), fds.size(), timeout);
    if (n > 0) return n;
    if (n < 0 && errno != EINTR) return Error::NetworkError;
  }
}

struct Datagram {
  size_t size = 0;  // as sent, even when longer than the buffer
  SocketAddress from;
};

// One datagram without waiting; none when nothing is queued.
Result<std::optional<Datagram>> receiveNow(int fd, std::span<uint8_t> buf) {
  for (;;) {
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT | MSG_TRUNC,
                           reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n >= 0) {
      return std::optional<Datagram>(
          Datagram{static_cast<size_t>(n),
                   SocketAddress::fromSockaddr(reinterpret_cast<sockaddr*>(&from), from_len)});
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<Datagram>();
    return Error::NetworkError;
  }
}

// The checks that make a datagram the reply; anything else is ignored. A
// datagram longer than the buffer is judged by the part that was kept: its
// header and question come first.
bool isReply(const Datagram& d, std::span<const uint8_t> buf, const SocketAddress& server,
             uint16_t query_id, const Question& asked) {
  if (d.size < header::header_size) return false;
  if (!(d.from == server)) return false;
  const auto octets = buf.first(std::min(d.size, buf.size()));
  if (header::readU16(octets, 0) != query_id) return false;
  return answersQuestion(octets, asked);
}

// A reply the kernel had to cut is as incomplete as one the server marked
// with TC, and is asked for again the same way.
Result<QueryResult> takeReply(const Datagram& d, std::span<const uint8_t> buf,
                              std::span<const uint8_t> query, uint16_t query_id,
                              const SocketAddress& server, const UpstreamEngine& options) {
  const bool cut = d.size > buf.size();
  const auto reply = buf.first(std::min(d.size, buf.size()));
  if (cut || Header::fromSlice(reply).tc()) {
    if (!options.tcp_fallback) return Error::Truncated;
    if (options.may_retry_over_tcp && !options.may_retry_over_tcp(server)) {
      return Error::Truncated;
    }
    // Like every other wait, the retry takes only what is left of the time.
    int64_t wait_ms = options.tcp_timeout_ms != 0 ? options.tcp_timeout_ms : options.timeout_ms;
    if (options.deadline_ms != 0) {
      wait_ms = std::min(wait_ms, options.deadline_ms - socket_util::monotonicMs());
      if (wait_ms <= 0) return Error::Timeout;
    }
    return queryTcp(query, query_id, server, static_cast<uint32_t>(wait_ms),
                    options.keeps_answer_of);
  }
  return parseReply(std::vector<uint8_t>(reply.begin(), reply.end()), options.keeps_answer_of);
}

// Read failures of the TCP reply: the deadline is Timeout, anything else
// (the peer closing early included) NetworkError.
Error streamError(Error e) { return e == Error::Timeout ? Error::Timeout : Error::NetworkError; }

}  // namespace

bool ReplyKeeping::keep(const DnsRecord& r) noexcept {
  // At most one OPT, in the additional section: an OPT anywhere else would
  // be copied into the client's answer as an ordinary record.
  if (r.rtype == QType::opt) {
    if (r.section != Section::additional || ++opts_ > 1) opt_misplaced_ = true;
    return true;
  }
  if (!keeps_answer_of_) return true;
  switch (r.section) {
    case Section::answer: return keeps_answer_of_(r.name);
    case Section::authority:
      if (const auto* ns = r.data.getIf<RDataTag::ns>(); ns != nullptr && !every_address_) {
        try {
          servers_.push_back(ns->nsdname.hash());
        } catch (const std::bad_alloc&) {
          every_address_ = true;
        }
      }
      return true;
    case Section::additional:
      if (r.rtype == QType::a || r.rtype == QType::aaaa) return namedServer(r.name);
      return recursor::recursor_result_builder::isDnssecRecord(r);
    case Section::question: break;
  }
  return true;
}

bool ReplyKeeping::namedServer(const DnsName& name) noexcept {
  if (every_address_) return true;
  if (!sorted_) {
    std::sort(servers_.begin(), servers_.end());
    sorted_ = true;
  }
  // A hash shared by another name keeps a record no step will use.
  return std::binary_search(servers_.begin(), servers_.end(), name.hash());
}

Result<QueryResult> parseReply(std::vector<uint8_t> packet, const KeepsAnswerOf& keeps_answer_of) {
  QueryResult out;
  out.packet = std::move(packet);
  // Every record is looked at, kept or not.
  ReplyKeeping keeping(keeps_answer_of);
  auto message = DnsMessage::parseKeeping(
      out.packet, [&keeping](const DnsRecord& r) { return keeping.keep(r); });
  if (!message) return outOfMemoryOr(message.error(), Error::ParseError);
  if (keeping.optMisplaced()) return Error::ParseError;
  // A TTL of 2^31 or more means 0 (RFC 2181); taken as sent it would keep a
  // record cached for up to 136 years. An OPT's TTL field holds flags.
  for (DnsRecord& r : message->records) {
    if (r.rtype != QType::opt && r.ttl > 0x7FFFFFFF) r.ttl = 0;
  }
  out.response = std::move(*message);
  return out;
}

Result<QueryResult> queryWithPacket(std::span<const uint8_t> query, uint16_t query_id,
                                    const SocketAddress& server, const UpstreamEngine& options) {
  return queryWithPacketFanout(query, query_id, {&server, 1}, options);
}

Result<QueryResult> queryWithPacketFanout(std::span<const uint8_t> query, uint16_t query_id,
                                          std::span<const SocketAddress> servers,
                                          const UpstreamEngine& options) {
  return guardAllocation([&]() -> Result<QueryResult> {
    auto asked = askedQuestion(query);
    if (!asked) return asked.error();
    // A server whose socket cannot be made (a family this host lacks) keeps
    // an empty slot and is passed over.
    std::vector<Fd> sockets;
    sockets.reserve(servers.size());
    for (const SocketAddress& server : servers) {
      auto fd = openUdp(server);
      sockets.push_back(fd ? std::move(*fd) : Fd());
    }
    std::vector<pollfd> waiting;
    std::vector<size_t> waiting_server;
    waiting.reserve(servers.size());
    waiting_server.reserve(servers.size());
    std::array<uint8_t, udp_receive_buffer> buf;
    for (unsigned attempt = 0; attempt < options.attempts; ++attempt) {
      waiting.clear();
      waiting_server.clear();
      for (size_t i = 0; i < servers.size(); ++i) {
        if (!sockets[i].valid() || !sendQuery(sockets[i].get(), query, servers[i])) continue;
        waiting.push_back(pollfd{sockets[i].get(), POLLIN, 0});
        waiting_server.push_back(i);
      }
      if (waiting.empty()) return Error::NetworkError;
      const int64_t deadline = socket_util::monotonicMs() + options.timeout_ms;
      size_t still_waiting = waiting.size();
      while (still_waiting > 0) {
        auto ready = pollUntil(waiting, deadline);
        if (!ready) return ready.error();
        if (*ready == 0) break;
        // List order decides among the sockets that are ready together.
        for (size_t w = 0; w < waiting.size(); ++w) {
          if (waiting[w].revents == 0) continue;
          if ((waiting[w].revents & POLLIN) == 0) {
            // An error condition without data: this server is out of the
            // attempt (poll passes over a negative descriptor).
            waiting[w].fd = -1;
            --still_waiting;
            continue;
          }
          const SocketAddress& server = servers[waiting_server[w]];
          auto got = receiveNow(waiting[w].fd, buf);
          if (!got) return got.error();
          if (!*got || !isReply(**got, buf, server, query_id, *asked)) continue;
          auto reply = takeReply(**got, buf, query, query_id, server, options);
          if (reply) reply->server = server;
          return reply;
        }
      }
    }
    return Error::Timeout;
  });
}

Result<QueryResult> queryTcp(std::span<const uint8_t> query, uint16_t query_id,
                             const SocketAddress& server, uint32_t timeout_ms,
                             const KeepsAnswerOf& keeps_answer_of) {
  return guardAllocation([&]() -> Result<QueryResult> {
    auto asked = askedQuestion(query);
    if (!asked) return asked.error();

    bool connect_timed_out = false;
    auto wait = [&connect_timed_out](int fd, short events, int64_t deadline_ms) {
      Status s = socket_util::waitReady(fd, events, deadline_ms);
      if (!s && s.error() == Error::Timeout) connect_timed_out = true;
      return s;
    };
    auto conn =
        socket_util::connectTcpWithin(server, socket_util::monotonicMs() + timeout_ms, wait);
    if (!conn) return connect_timed_out ? Error::Timeout : Error::NetworkError;
    const int fd = conn->get();

    if (query.size() > tcp_framing::max_message_size) return Error::QueryBuildError;
    if (!tcp_framing::writeFrame(fd, query, socket_util::monotonicMs() + timeout_ms)) {
      return Error::NetworkError;
    }

    // One deadline for the whole reply: a peer that trickles octets gains
    // nothing.
    const int64_t deadline = socket_util::monotonicMs() + timeout_ms;
    tcp_framing::StreamReader reader;
    auto length = reader.readLength(fd, deadline);
    if (!length) return streamError(length.error());
    if (*length < header::header_size) return Error::ParseError;
    std::vector<uint8_t> packet(*length);
    if (Status read = reader.read(fd, packet, deadline); !read) return streamError(read.error());
    if (header::readU16(packet, 0) != query_id || !answersQuestion(packet, *asked)) {
      return Error::ParseError;
    }
    return parseReply(std::move(packet), keeps_answer_of);
  });
}

}  // namespace resolver
