#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tcp_server.h"
#include "test_files.h"

namespace serve_test {

using test_support::StderrCapture;

// A blocking TCP client for DNS framing, every wait bounded.
class TcpClient {
 public:
  explicit TcpClient(const SocketAddress& to);
  ~TcpClient();
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  bool sendAll(const std::vector<uint8_t>& octets);
  bool sendFrame(const std::vector<uint8_t>& message);
  // One framed message, or nothing when the peer closed or `timeout_ms` passed.
  std::optional<std::vector<uint8_t>> readFrame(int timeout_ms = 5000);
  // True when the peer closes (end of stream or reset) within `timeout_ms`
  // without sending anything more.
  bool closedWithin(int timeout_ms);

 private:
  bool readExact(uint8_t* out, size_t n, int64_t deadline);
  int fd_ = -1;
  bool eof_ = false;
};

std::vector<uint8_t> frame(const std::vector<uint8_t>& message);

}  // namespace serve_test
