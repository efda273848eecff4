#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "hex.h"
#include "socket_address.h"

// Clients for the servers under test; every wait is bounded.
namespace test_support {

// Writes all of `data`; false on failure.
bool sendAll(int fd, std::span<const uint8_t> data);
bool sendAll(int fd, std::string_view data);
// Reads until the peer closes or `timeout_ms` pass without it; `closed`
// tells which happened.
std::string readUntilClosed(int fd, int timeout_ms, bool* closed = nullptr);

// A blocking TCP connection.
class TcpClient {
 public:
  TcpClient(const sockaddr& to, socklen_t len);
  explicit TcpClient(const SocketAddress& to) : TcpClient(to.sa(), to.len) {}
  // 127.0.0.1:port.
  explicit TcpClient(uint16_t loopback_port);
  ~TcpClient();
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  bool sendAll(std::span<const uint8_t> octets) { return test_support::sendAll(fd_, octets); }
  bool sendAll(std::string_view text) { return test_support::sendAll(fd_, text); }
  // `message` behind its 2-octet length.
  bool sendFrame(std::span<const uint8_t> message);
  // One framed message, or nothing when the peer closed or `timeout_ms` passed.
  std::optional<Bytes> readFrame(int timeout_ms = 5000);
  // True when the peer closes (end of stream or reset) within `timeout_ms`
  // without sending anything more.
  bool closedWithoutReply(int timeout_ms);
  // True when the peer closes within `timeout_ms`; what it sends before is
  // skipped.
  bool closesWithin(int timeout_ms);
  std::string readUntilClosed(int timeout_ms, bool* closed = nullptr) {
    return test_support::readUntilClosed(fd_, timeout_ms, closed);
  }

 private:
  void connectTo(const sockaddr& to, socklen_t len);
  bool readExact(uint8_t* out, size_t n, int64_t deadline_ms);
  int fd_ = -1;
  bool eof_ = false;
};

// Sends one datagram to `server` and waits `timeout_ms` for one back.
std::optional<Bytes> udpExchange(const SocketAddress& server, std::span<const uint8_t> query,
                                 int timeout_ms = 2000);

}  // namespace test_support
