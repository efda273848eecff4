#pragma once

#include <netinet/in.h>
#include <atomic>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "result.h"

// Socket plumbing shared by the load balancer's services: addresses, the
// monotonic clock, secure random octets, buffered stream reads with deadlines.
namespace loadbalancer {

// An IP socket address: IPv4 or IPv6 octets and a port, compared by value.
struct IpAddress {
  sa_family_t family = AF_INET;
  uint8_t octets[16] = {};
  uint16_t port = 0;

  static IpAddress v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port);
  static IpAddress fromSockaddr(const sockaddr_storage& ss);
  // The socket form; `len` receives its size.
  sockaddr_storage toSockaddr(socklen_t& len) const;
  bool isUnspecified() const;

  friend bool operator==(const IpAddress& a, const IpAddress& b);
};

// "a.b.c.d:port" (IPv6 as "[addr]:port").
std::string formatAddress(const IpAddress& address);

namespace net {

// Monotonic clock in microseconds.
int64_t monotonicMicros();

// Fills `out` from a cryptographically secure source.
void secureRandom(std::span<uint8_t> out);
// Uniform in 0..bound-1 by rejection; bound must be above 0.
uint64_t secureUniform(uint64_t bound);

// The error name for a socket or file errno value.
Error errnoError(int err);

// Owns one file descriptor; closing never reports failure.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// A read buffer over a stream socket. Octets are read into the free tail and
// taken from the front; the buffer is compacted when the tail runs out.
class BufferedReader {
 public:
  static constexpr size_t capacity = 4096;

  size_t buffered() const { return end_ - start_; }
  const uint8_t* data() const { return buf_ + start_; }
  void consume(size_t n) { start_ += n; }
  // One read(2) into the buffer. End of stream gives ConnectionClosed; a
  // failure gives the socket's error name, or ReadFailed.
  Status fillOnce(int fd);

 private:
  uint8_t buf_[capacity];
  size_t start_ = 0;
  size_t end_ = 0;
};

// A write buffer over a stream socket; `flush` sends everything written.
class BufferedWriter {
 public:
  static constexpr size_t capacity = 4096;

  Status write(int fd, std::span<const uint8_t> octets);
  Status flush(int fd);

 private:
  uint8_t buf_[capacity];
  size_t len_ = 0;
};

// Sets the socket's receive time-out (SO_RCVTIMEO); false when that fails.
bool setReceiveTimeout(int fd, uint32_t ms);

// One read into `reader` that waits at most remaining_ms (at least 1) for
// input. When the socket's own receive time-out (`socket_timeout_ms`, 0 for
// none) ends within a millisecond of that, the read blocks on it directly and
// the poll is saved. Timeout when nothing came; otherwise as fillOnce.
Status readWithin(BufferedReader& reader, int fd, int64_t remaining_ms, uint32_t socket_timeout_ms);

// Sends all octets (never raising SIGPIPE).
Status sendAll(int fd, std::span<const uint8_t> octets);

// Waits up to timeout_ms for input. Timeout when none came; ReadFailed when
// poll fails. Interrupted waits resume with the time that is left.
Status waitReadable(int fd, int64_t timeout_ms);

// Sleeps the whole duration; interrupted sleeps resume with the time left.
void sleepMillis(uint32_t ms);

// Waits until `count` reads 0, sleeping 1 ms and doubling the sleep while it
// is below 100 ms (1, 2, 4 ... 64, 128, 128 ... ms).
void waitForZero(const std::atomic<uint32_t>& count);

// A TCP listener with SO_REUSEADDR and SO_REUSEPORT; `address` receives the
// bound address. Any failure gives BindFailed.
Result<Fd> listenTcp(IpAddress& address, int backlog);
// A UDP socket with SO_REUSEADDR and SO_REUSEPORT; `address` receives the
// bound address. Any failure gives BindFailed.
Result<Fd> bindUdpReuse(IpAddress& address);
// A blocking TCP connection with TCP_NODELAY. Any failure gives ConnectionFailed.
Result<Fd> connectTcp(const IpAddress& address);
// Shuts a listener down and connects to it once, so that a thread blocked in
// accept on it returns.
void wakeListener(int listen_fd, const IpAddress& address);

}  // namespace net
}  // namespace loadbalancer
