/*
 * Converts between IpAddress and socket address structures, and wraps the POSIX socket calls the
 * rest of the program uses: binding, listening, connecting, reads with deadlines and buffered
 * writes. BufferedReader and readWithin pair a poll with one read(2), so a caller can loop until
 * its deadline runs out. BufferedWriter collects octets and hands them to sendAll on flush. Calls
 * cut short by a signal retry on EINTR, and waits resume with the time left on the monotonic
 * clock. Failures come back as Error names, many through errnoError.
 */
#include "loadbalancer/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace loadbalancer {

IpAddress IpAddress::v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
  IpAddress addr;
  addr.family = AF_INET;
  addr.octets[0] = a;
  addr.octets[1] = b;
  addr.octets[2] = c;
  addr.octets[3] = d;
  addr.port = port;
  return addr;
}

// Any family other than AF_INET6 is read as IPv4. Copying into a local struct avoids reading the
// storage through a mismatched type.
IpAddress IpAddress::fromSockaddr(const sockaddr_storage& ss) {
  IpAddress addr;
  if (ss.ss_family == AF_INET6) {
    sockaddr_in6 sa;
    std::memcpy(&sa, &ss, sizeof sa);
    addr.family = AF_INET6;
    std::memcpy(addr.octets, &sa.sin6_addr, 16);
    addr.port = ntohs(sa.sin6_port);
  } else {
    sockaddr_in sa;
    std::memcpy(&sa, &ss, sizeof sa);
    addr.family = AF_INET;
    std::memcpy(addr.octets, &sa.sin_addr, 4);
    addr.port = ntohs(sa.sin_port);
  }
  return addr;
}

// The unused tail of the storage stays zeroed, and `len` is the size of the family's own struct,
// which bind and connect need.
sockaddr_storage IpAddress::toSockaddr(socklen_t& len) const {
  sockaddr_storage ss{};
  if (family == AF_INET6) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    std::memcpy(&sa.sin6_addr, octets, 16);
    std::memcpy(&ss, &sa, sizeof sa);
    len = sizeof sa;
  } else {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    std::memcpy(&sa.sin_addr, octets, 4);
    std::memcpy(&ss, &sa, sizeof sa);
    len = sizeof sa;
  }
  return ss;
}

bool IpAddress::isUnspecified() const {
  // Only the family's own octets count, so stale bytes past the fourth never make an IPv4 address
  // look specified.
  size_t n = family == AF_INET6 ? 16 : 4;
  return std::all_of(octets, octets + n, [](uint8_t o) { return o == 0; });
}

bool operator==(const IpAddress& a, const IpAddress& b) {
  if (a.family != b.family || a.port != b.port) return false;
  // As in isUnspecified, IPv4 compares 4 octets, so two IPv4 addresses that differ only in unused
  // bytes are equal.
  size_t n = a.family == AF_INET6 ? 16 : 4;
  return std::memcmp(a.octets, b.octets, n) == 0;
}

std::string formatAddress(const IpAddress& address) {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(address.family, address.octets, text, sizeof text);
  std::string out;
  if (address.family == AF_INET6) {
    out.append("[").append(text).append("]");
  } else {
    out.append(text);
  }
  out.append(":").append(std::to_string(address.port));
  return out;
}

namespace net {

int64_t monotonicMicros() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Example: 2 s and 500000 ns give 2000500 µs.
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

void secureRandom(std::span<uint8_t> out) {
  // The C library's generator, seeded from the kernel, always fills the span.
  arc4random_buf(out.data(), out.size());
}

uint64_t secureUniform(uint64_t bound) {
  // The 2^64 mod bound smallest draws are rejected so that every residue has
  // the same number of draws behind it.
  const uint64_t threshold = (0 - bound) % bound;
  // In unsigned arithmetic 0 - bound is 2^64 - bound, whose remainder equals 2^64 mod bound.
  // Example: bound 3 gives threshold 1, so only draw 0 is rejected; a power-of-two bound gives 0,
  // and nothing is rejected.
  for (;;) {
    uint8_t raw[8];
    secureRandom(raw);
    uint64_t x;
    std::memcpy(&x, raw, sizeof x);
    if (x >= threshold) return x % bound;
  }
}

Error errnoError(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return Error::FileNotFound;
    case EACCES:
    case EPERM:
      return Error::AccessDenied;
    case ENOMEM:
    case ENOBUFS:
      return Error::OutOfMemory;
    case EMFILE:
      return Error::ProcessFdQuotaExceeded;
    case ENFILE:
      return Error::SystemFdQuotaExceeded;
    case ECONNRESET:
      return Error::ConnectionResetByPeer;
    case ENOTCONN:
      return Error::SocketUnconnected;
    case EADDRINUSE:
      return Error::AddressInUse;
    case EADDRNOTAVAIL:
      return Error::AddressUnavailable;
    case ETIMEDOUT:
    // EAGAIN is what a read reports when a socket time-out expires, hence Timeout alongside
    // ETIMEDOUT.
    case EAGAIN:
      return Error::Timeout;
    default:
      return Error::NetworkError;
  }
}

Fd& Fd::operator=(Fd&& o) noexcept {
  // The self-check keeps `x = std::move(x)` from closing the descriptor it still owns. Otherwise
  // the old descriptor is closed and o's is adopted.
  if (this != &o) reset(o.release());
  return *this;
}

void Fd::reset(int fd) {
  // Negative values mean none, so reset() on an empty Fd closes nothing.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Status BufferedReader::fillOnce(int fd) {
  // An emptied buffer rewinds to the front at no cost. Compaction happens only once the tail is
  // used up: start 1000 and end 4096 move 3096 octets to the front, leaving 1000 free.
  if (start_ == end_) {
    start_ = end_ = 0;
  } else if (end_ == capacity) {
    std::memmove(buf_, buf_ + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  for (;;) {
    ssize_t n = ::read(fd, buf_ + end_, capacity - end_);
    if (n > 0) {
      end_ += static_cast<size_t>(n);
      return {};
    }
    // A zero-length read means the peer closed its end.
    if (n == 0) return Error::ConnectionClosed;
    if (errno == EINTR) continue;
    int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) return Error::Timeout;  // SO_RCVTIMEO ran out
    if (err == ECONNRESET) return Error::ConnectionResetByPeer;
    if (err == ENOTCONN) return Error::SocketUnconnected;
    return Error::ReadFailed;
  }
}

Status BufferedWriter::write(int fd, std::span<const uint8_t> octets) {
  while (!octets.empty()) {
    // Example: 5000 octets into an empty writer copy 4096, flush them, then copy the last 904,
    // which stay buffered until the next flush.
    if (len_ == capacity) DNS_TRY(flush(fd));
    size_t n = std::min(octets.size(), capacity - len_);
    std::memcpy(buf_ + len_, octets.data(), n);
    len_ += n;
    octets = octets.subspan(n);
  }
  return {};
}

Status BufferedWriter::flush(int fd) {
  size_t len = len_;
  // len_ is cleared before sending, so after a failed send the buffered octets are dropped rather
  // than sent again.
  len_ = 0;
  return sendAll(fd, {buf_, len});
}

bool setReceiveTimeout(int fd, uint32_t ms) {
  // Example: 2500 ms becomes 2 s and 500000 µs. 0 gives a zero timeval, which SO_RCVTIMEO takes as
  // no time-out.
  timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000) * 1000};
  return setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

Status readWithin(BufferedReader& reader, int fd, int64_t remaining_ms, uint32_t socket_timeout_ms) {
  // Traced: remaining 500 with a socket time-out of 2000 polls first (501 < 2000) and may give
  // Timeout after 500 ms. Remaining 1999 skips the poll (2000 is not below 2000), so the read
  // blocks until data arrives or the socket's 2000 ms run out. A socket time-out of 0 always
  // polls.
  if (socket_timeout_ms == 0 || remaining_ms + 1 < socket_timeout_ms) DNS_TRY(waitReadable(fd, remaining_ms));
  return reader.fillOnce(fd);
}

Status sendAll(int fd, std::span<const uint8_t> octets) {
  while (!octets.empty()) {
    // MSG_NOSIGNAL turns a send to a closed peer into an error return instead of a signal. A
    // partial send advances the span and loops.
    ssize_t n = ::send(fd, octets.data(), octets.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errnoError(errno);
    }
    octets = octets.subspan(static_cast<size_t>(n));
  }
  return {};
}

Status waitReadable(int fd, int64_t timeout_ms) {
  // The absolute deadline lets an interrupted poll resume with what remains: 250 ms interrupted
  // after 100 ms resumes with 150.
  const int64_t deadline = monotonicMicros() + timeout_ms * 1000;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // poll takes int milliseconds. Negative timeouts clamp to 0, an immediate check, and huge ones
    // to INT_MAX.
    int wait = static_cast<int>(std::clamp<int64_t>(timeout_ms, 0, INT_MAX));
    int rc = ::poll(&p, 1, wait);
    if (rc > 0) return {};
    if (rc == 0) return Error::Timeout;
    if (errno != EINTR) return Error::ReadFailed;
    timeout_ms = (deadline - monotonicMicros()) / 1000;
    // Less than a whole millisecond left counts as expired, so the loop never spins on zero-length
    // polls.
    if (timeout_ms < 1) return Error::Timeout;
  }
}

void sleepMillis(uint32_t ms) {
  timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1'000'000};
  // nanosleep writes the unslept rest back into `left`, which the next iteration sleeps.
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

void waitForZero(const std::atomic<uint32_t>& count) {
  uint32_t sleep_ms = 1;
  // The acquire load makes writes released by whoever brought count to 0 visible once this
  // returns.
  while (count.load(std::memory_order_acquire) != 0) {
    sleepMillis(sleep_ms);
    if (sleep_ms < 100) sleep_ms *= 2;
  }
}

namespace {

void setReuse(int fd) {
  int one = 1;
  // Failures are ignored: the bind below reports what matters.
  (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  (void)setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
}

Result<Fd> bindSocket(IpAddress& address, int type) {
  // SOCK_CLOEXEC keeps the descriptor out of exec'd children. On each early return the Fd closes
  // the socket.
  Fd fd(::socket(address.family, type | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Error::BindFailed;
  setReuse(fd.get());
  socklen_t len;
  sockaddr_storage ss = address.toSockaddr(len);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return Error::BindFailed;
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof bound;
  // getsockname learns what the kernel actually assigned, such as the port it chose when port 0
  // was asked for.
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &bound_len) != 0) {
    return Error::BindFailed;
  }
  address = IpAddress::fromSockaddr(bound);
  return fd;
}

}  // namespace

Result<Fd> listenTcp(IpAddress& address, int backlog) {
  // Works on a copy, so `address` changes only when both bind and listen succeeded.
  IpAddress bound = address;
  auto fd = bindSocket(bound, SOCK_STREAM);
  if (!fd) return fd.error();
  if (::listen(fd->get(), backlog) != 0) return Error::BindFailed;
  address = bound;
  return std::move(*fd);
}

Result<Fd> bindUdpReuse(IpAddress& address) { return bindSocket(address, SOCK_DGRAM); }

Result<Fd> connectTcp(const IpAddress& address) {
  Fd fd(::socket(address.family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Error::ConnectionFailed;
  socklen_t len;
  sockaddr_storage ss = address.toSockaddr(len);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    if (errno != EINTR) return Error::ConnectionFailed;
    // An interrupted connect goes on in the background; wait for its outcome.
    pollfd p{fd.get(), POLLOUT, 0};
    int rc;
    do {
      // The unbounded poll waits as long as the kernel's connect takes. SO_ERROR then tells
      // success from failure.
      rc = ::poll(&p, 1, -1);
    } while (rc < 0 && errno == EINTR);
    int err = 0;
    socklen_t err_len = sizeof err;
    if (rc < 0 || getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &err_len) != 0 || err != 0) {
      return Error::ConnectionFailed;
    }
  }
  // Small writes go out without waiting to be coalesced. A failure to set this is ignored.
  int one = 1;
  (void)setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void wakeListener(int listen_fd, const IpAddress& address) {
  ::shutdown(listen_fd, SHUT_RDWR);
  IpAddress target = address;
  // A listener on the unspecified address is reached through loopback.
  if (target.isUnspecified()) {
    if (target.family == AF_INET6) {
      // Setting the last octet of :: gives ::1.
      target.octets[15] = 1;
    } else {
      target = IpAddress::v4(127, 0, 0, 1, address.port);
    }
  }
  // The connection closes again when `fd` goes out of scope; only its arrival matters.
  auto fd = connectTcp(target);
  (void)fd;
}

}  // namespace net
}  // namespace loadbalancer
