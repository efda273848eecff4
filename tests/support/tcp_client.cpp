/*
 * Socket helpers for tests: sendAll writes a buffer completely, and readUntilClosed gathers data
 * until the peer closes or time runs out. TcpClient connects to an address or a loopback port and
 * exchanges length-prefixed DNS messages, and udpExchange sends one datagram and waits for one
 * reply. Every wait goes through readableBy, which polls against an absolute deadline from nowMs,
 * so repeated reads share one time budget.
 */
#include "tcp_client.h"

#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "wait.h"

namespace test_support {

namespace {

// Waits until `fd` is readable or `deadline_ms` passes.
bool readableBy(int fd, int64_t deadline_ms) {
  for (;;) {
    // Recomputed each round, so EINTR retries do not extend the deadline.
    const int64_t left = deadline_ms - nowMs();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int rc = poll(&p, 1, static_cast<int>(left));
    if (rc < 0 && errno == EINTR) continue;
    // Any poll error other than EINTR counts as not readable.
    return rc > 0;
  }
}

}  // namespace

bool sendAll(int fd, std::span<const uint8_t> data) {
  while (!data.empty()) {
    const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A zero return is treated as failure, so the loop cannot spin.
    if (n <= 0) return false;
    data = data.subspan(static_cast<size_t>(n));
  }
  return true;
}

bool sendAll(int fd, std::string_view data) {
  return sendAll(fd, std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

std::string readUntilClosed(int fd, int timeout_ms, bool* closed) {
  std::string out;
  if (closed != nullptr) *closed = false;
  const int64_t deadline = nowMs() + timeout_ms;
  char buf[65536];
  // Ends at the deadline with *closed false, or at end of stream or error with *closed true; data
  // read before either point is kept.
  while (readableBy(fd, deadline)) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (closed != nullptr) *closed = true;
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

TcpClient::TcpClient(const sockaddr& to, socklen_t len) { connectTo(to, len); }

TcpClient::TcpClient(uint16_t loopback_port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(loopback_port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connectTo(reinterpret_cast<const sockaddr&>(a), sizeof a);
}

TcpClient::~TcpClient() {
  if (fd_ >= 0) close(fd_);
}

void TcpClient::connectTo(const sockaddr& to, socklen_t len) {
  fd_ = socket(to.sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  // On failure fd_ becomes -1 again.
  if (connect(fd_, &to, len) != 0) {
    close(fd_);
    fd_ = -1;
  }
}

bool TcpClient::sendFrame(std::span<const uint8_t> message) {
  const uint8_t length[2] = {static_cast<uint8_t>(message.size() >> 8),
                             static_cast<uint8_t>(message.size())};
  // The length goes first, and the body is not sent if the length fails.
  return sendAll(length) && sendAll(message);
}

bool TcpClient::readExact(uint8_t* out, size_t n, int64_t deadline_ms) {
  size_t done = 0;
  while (done < n) {
    if (!readableBy(fd_, deadline_ms)) return false;
    const ssize_t got = recv(fd_, out + done, n - done, 0);
    if (got < 0 && errno == EINTR) continue;
    // End of stream or an error sets eof_; a timeout returns false with eof_ unchanged.
    if (got <= 0) {
      eof_ = true;
      return false;
    }
    done += static_cast<size_t>(got);
  }
  return true;
}

std::optional<Bytes> TcpClient::readFrame(int timeout_ms) {
  const int64_t deadline = nowMs() + timeout_ms;
  uint8_t len[2];
  if (!readExact(len, 2, deadline)) return std::nullopt;
  // The size comes from the big-endian prefix, from 0 to 65535.
  Bytes out(static_cast<size_t>(len[0]) << 8 | len[1]);
  if (!readExact(out.data(), out.size(), deadline)) return std::nullopt;
  return out;
}

bool TcpClient::closedWithoutReply(int timeout_ms) {
  uint8_t one;
  eof_ = false;
  // Returns true only when the peer closes or errors; a byte arriving or a silent timeout gives
  // false.
  if (readExact(&one, 1, nowMs() + timeout_ms)) return false;  // got data instead
  return eof_;
}

bool TcpClient::closesWithin(int timeout_ms) {
  bool closed = false;
  (void)readUntilClosed(timeout_ms, &closed);
  return closed;
}

std::optional<Bytes> udpExchange(const SocketAddress& server, std::span<const uint8_t> query,
                                 int timeout_ms) {
  // A fresh unconnected socket for each exchange, so the first datagram from any source is taken
  // as the reply.
  const int fd = socket(server.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<Bytes> reply;
  if (sendto(fd, query.data(), query.size(), 0, &server.sa(), server.len) >= 0 &&
      readableBy(fd, nowMs() + timeout_ms)) {
    // 65535 octets covers any UDP payload.
    Bytes buf(65535);
    const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    // An empty datagram gives an empty reply rather than none.
    if (n >= 0) {
      buf.resize(static_cast<size_t>(n));
      reply = std::move(buf);
    }
  }
  // Closed on every path once the socket exists.
  close(fd);
  return reply;
}

}  // namespace test_support
