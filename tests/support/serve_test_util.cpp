/*
 * A blocking TCP client for DNS-over-TCP tests. It connects in the constructor and sends raw or
 * length-framed messages. It reads framed replies or notices the peer closing, with each read
 * bounded by a deadline taken from tcp_server::monotonicMs.
 */
#include "serve_test_util.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace serve_test {

TcpClient::TcpClient(const SocketAddress& to) {
  fd_ = socket(to.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  // A failed connect leaves fd_ at -1, so connected() is false.
  if (connect(fd_, &to.sa(), to.len) != 0) {
    close(fd_);
    fd_ = -1;
  }
}

TcpClient::~TcpClient() {
  if (fd_ >= 0) close(fd_);
}

bool TcpClient::sendAll(const std::vector<uint8_t>& octets) {
  size_t done = 0;
  while (done < octets.size()) {
    // Sending has no time bound; it stops only on an error other than EINTR.
    ssize_t n = send(fd_, octets.data() + done, octets.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool TcpClient::sendFrame(const std::vector<uint8_t>& message) { return sendAll(frame(message)); }

// The deadline is absolute and the poll wait shrinks each round. eof_ is set only on end of stream
// or a recv error, never on timeout, which lets closedWithin tell a close from silence.
bool TcpClient::readExact(uint8_t* out, size_t n, int64_t deadline) {
  size_t done = 0;
  while (done < n) {
    int64_t left = deadline - tcp_server::monotonicMs();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int rc = poll(&p, 1, static_cast<int>(left));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    ssize_t got = recv(fd_, out + done, n - done, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      eof_ = true;
      return false;
    }
    done += static_cast<size_t>(got);
  }
  return true;
}

std::optional<std::vector<uint8_t>> TcpClient::readFrame(int timeout_ms) {
  int64_t deadline = tcp_server::monotonicMs() + timeout_ms;
  uint8_t len[2];
  if (!readExact(len, 2, deadline)) return std::nullopt;
  // Big-endian length: 0x01 0x2C reads 300 octets, and a zero length returns an empty message at
  // once.
  std::vector<uint8_t> out(static_cast<size_t>(len[0]) << 8 | len[1]);
  if (!readExact(out.data(), out.size(), deadline)) return std::nullopt;
  return out;
}

bool TcpClient::closedWithin(int timeout_ms) {
  int64_t deadline = tcp_server::monotonicMs() + timeout_ms;
  uint8_t one;
  // Cleared first so that an earlier call's close cannot count.
  eof_ = false;
  if (readExact(&one, 1, deadline)) return false;  // got data instead
  return eof_;
}

std::vector<uint8_t> frame(const std::vector<uint8_t>& message) {
  std::vector<uint8_t> out(2 + message.size());
  out[0] = static_cast<uint8_t>(message.size() >> 8);
  out[1] = static_cast<uint8_t>(message.size());
  // Skipped for an empty message, whose data pointer may be null.
  if (!message.empty()) std::memcpy(out.data() + 2, message.data(), message.size());
  return out;
}

}  // namespace serve_test
