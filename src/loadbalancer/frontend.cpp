#include "loadbalancer/frontend.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "edns.h"
#include "log.h"
#include "record.h"
#include "udp_truncation.h"

namespace loadbalancer {

namespace {

void count(std::atomic<uint64_t>* counter) {
  if (counter != nullptr) counter->fetch_add(1, std::memory_order_relaxed);
}

// Waits until `needed` octets are buffered, within the message's second.
bool fillFrame(net::BufferedReader& reader, int fd, size_t needed, int64_t start_us, uint32_t socket_timeout_ms) {
  while (reader.buffered() < needed) {
    int64_t elapsed_ms = (net::monotonicMicros() - start_us) / 1000;
    if (elapsed_ms >= Frontend::tcp_frame_timeout_ms) return false;
    // With the socket's receive time-out equal to the message allowance, the
    // first read of a message blocks on it without a poll.
    if (!net::readWithin(reader, fd, Frontend::tcp_frame_timeout_ms - elapsed_ms, socket_timeout_ms)) return false;
  }
  return true;
}

}  // namespace

std::vector<uint8_t> Frontend::fitUdpReply(std::span<const uint8_t> query, std::vector<uint8_t>&& reply) {
  // Most replies fit any client: the query is parsed only when it matters.
  if (reply.size() <= edns::min_udp_payload_size) return std::move(reply);
  if (reply.size() > udp_max_size) {
    diag::warning("UDP response too large (", reply.size(), " bytes), truncating and setting TC bit");
  }
  // A query that does not parse, or whose EDNS is malformed, has no size of
  // its own: the 512 of plain DNS.
  std::optional<edns::EdnsInfo> edns_info;
  DnsName qname;
  if (auto parsed = DnsMessage::parse(query)) {
    qname = parsed->question_name;
    if (auto info = edns::EdnsInfo::fromQuery(*parsed)) edns_info = *info;
  }
  const size_t limit = udp_truncation::udpLimit(edns_info);
  if (reply.size() <= limit) return std::move(reply);
  auto fitted = udp_truncation::truncateToLimit(reply, limit, qname);
  if (fitted) return std::move(*fitted);
  // The reply could not be rebuilt (or memory ran out): the bare header with
  // TC set and nothing counted still sends the client to TCP.
  reply.resize(12);
  std::fill(reply.begin() + 4, reply.end(), 0);
  reply[2] |= 0x02;
  return std::move(reply);
}

std::optional<uint64_t> Frontend::extractQnameHash(std::span<const uint8_t> message) {
  if (message.size() < 12) return std::nullopt;
  uint64_t h = 0xcbf29ce484222325ULL;
  size_t pos = 12;
  while (pos < message.size()) {
    uint8_t len = message[pos];
    if (len == 0 || len >= 192) break;
    if (pos + 1 + len > message.size()) return std::nullopt;
    for (size_t i = pos + 1; i <= pos + len; ++i) {
      h = (h ^ message[i]) * 0x100000001b3ULL;
    }
    pos += 1 + len;
  }
  return h;
}

Status Frontend::start() {
  if (udp_thread_ || tcp_thread_) return Error::AlreadyRunning;
  stop_flag_.store(false);

  IpAddress udp = udp_addr_;
  auto udp_socket = net::bindUdpReuse(udp);
  if (!udp_socket) return Error::BindFailed;
  timeval tv{0, 100'000};
  (void)setsockopt(udp_socket->get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  IpAddress tcp = tcp_addr_;
  auto tcp_server = net::listenTcp(tcp, 128);
  if (!tcp_server) return Error::BindFailed;

  udp_socket_ = std::move(*udp_socket);
  tcp_server_ = std::move(*tcp_server);
  udp_addr_ = udp;
  tcp_addr_ = tcp;

  auto udp_thread = thread::spawn([this] { handleUdp(); });
  if (!udp_thread) {
    udp_socket_.reset();
    tcp_server_.reset();
    return udp_thread.error();
  }
  udp_thread_.emplace(std::move(*udp_thread));
  auto tcp_thread = thread::spawn([this] { handleTcp(); });
  if (!tcp_thread) {
    stop_flag_.store(true);
    udp_thread_->join();
    udp_thread_.reset();
    udp_socket_.reset();
    tcp_server_.reset();
    return tcp_thread.error();
  }
  tcp_thread_.emplace(std::move(*tcp_thread));
  return {};
}

void Frontend::stop() {
  stop_flag_.store(true);
  if (tcp_server_.valid()) net::wakeListener(tcp_server_.get(), tcp_addr_);
  if (tcp_thread_) {
    tcp_thread_->join();
    tcp_thread_.reset();
  }
  if (udp_thread_) {
    udp_thread_->join();
    udp_thread_.reset();
  }
  udp_socket_.reset();
  tcp_server_.reset();
  net::waitForZero(active_tcp_handlers_);
}

void Frontend::handleUdp() {
  uint8_t buf[udp_max_size];
  const int fd = udp_socket_.get();
  while (!stop_flag_.load()) {
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n <= 0) continue;  // time-out, failure or an empty datagram
    std::span<const uint8_t> query(buf, static_cast<size_t>(n));

    auto hash = extractQnameHash(query);
    count(metrics_ ? &metrics_->udp_queries : nullptr);
    auto reply = forwarder_.forward(query, hash);
    if (!reply) {
      diag::warning("UDP forward error: ", reply.error());
      count(metrics_ ? &metrics_->udp_errors : nullptr);
      continue;
    }
    const std::vector<uint8_t> octets = fitUdpReply(query, std::move(*reply));
    ssize_t sent;
    do {
      sent = ::sendto(fd, octets.data(), octets.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
      diag::warning("UDP send error: ", net::errnoError(errno));
    } else if (static_cast<size_t>(sent) != octets.size()) {
      diag::warning("UDP send error: ", Error::MessageTooLarge);
    }
  }
}

void Frontend::handleTcp() {
  while (!stop_flag_.load()) {
    int fd = ::accept4(tcp_server_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINVAL || errno == EBADF || stop_flag_.load()) return;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) net::sleepMillis(10);
      continue;
    }
    if (stop_flag_.load()) {
      ::close(fd);
      return;
    }
    active_tcp_handlers_.fetch_add(1);
    if (!thread::spawnDetached([this, fd] { handleTcpConnection(net::Fd(fd)); })) {
      ::close(fd);  // the closure never ran, so nothing adopted the descriptor
      active_tcp_handlers_.fetch_sub(1);
    }
  }
}

void Frontend::handleTcpConnection(net::Fd stream) {
  net::BufferedReader reader;
  net::BufferedWriter writer;
  uint8_t message[65535];
  const int fd = stream.get();
  const uint32_t socket_timeout_ms = net::setReceiveTimeout(fd, tcp_frame_timeout_ms) ? tcp_frame_timeout_ms : 0;

  while (!stop_flag_.load()) {
    const int64_t start = net::monotonicMicros();
    if (!fillFrame(reader, fd, 2, start, socket_timeout_ms)) break;
    size_t len = static_cast<size_t>(reader.data()[0]) << 8 | reader.data()[1];
    reader.consume(2);
    size_t copied = 0;
    bool complete = true;
    while (copied < len) {
      if (!fillFrame(reader, fd, 1, start, socket_timeout_ms)) {
        complete = false;
        break;
      }
      size_t n = std::min(reader.buffered(), len - copied);
      std::memcpy(message + copied, reader.data(), n);
      reader.consume(n);
      copied += n;
    }
    if (!complete) break;

    std::span<const uint8_t> query(message, len);
    auto hash = extractQnameHash(query);
    count(metrics_ ? &metrics_->tcp_queries : nullptr);
    auto reply = forwarder_.forward(query, hash);
    if (!reply) {
      diag::warning("TCP forward error: ", reply.error());
      count(metrics_ ? &metrics_->tcp_errors : nullptr);
      break;
    }
    const uint8_t prefix[2] = {static_cast<uint8_t>(reply->size() >> 8), static_cast<uint8_t>(reply->size())};
    if (!writer.write(fd, prefix) || !writer.write(fd, *reply) || !writer.flush(fd)) break;
  }
  stream.reset();
  active_tcp_handlers_.fetch_sub(1);  // last touch of this object
}

}  // namespace loadbalancer
