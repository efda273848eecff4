/*
 * Parses and formats SocketAddress values and provides a simpler TCP server path: listenTcp binds
 * and listens, acceptOne takes non-blocking connections, and Connection reads and writes on them
 * with deadlines. Connection keeps a receive buffer with a window from start_ to end_, which
 * fill() replaces whenever readFrame has used it up. fill and writeFrame both retry on EINTR and
 * wait in waitFor when the socket would block. A Connection owns its descriptor and closes it when
 * destroyed.
 */
#include "tcp_server.h"

#include <arpa/inet.h>
#include <poll.h>

#include <cerrno>
#include <climits>
#include <cstring>

Result<SocketAddress> SocketAddress::fromIp(std::string_view host, uint16_t port) {
  // The copy needs room for a terminating NUL, since a string_view need not end in one; longer
  // text cannot be an address.
  if (host.size() >= INET6_ADDRSTRLEN) return Error::InvalidAddress;
  char text[INET6_ADDRSTRLEN];
  std::memcpy(text, host.data(), host.size());
  text[host.size()] = '\0';
  SocketAddress out;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage);
  if (inet_pton(AF_INET, text, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    out.len = sizeof(sockaddr_in);
    return out;
  }
  // Cleared again so that no bytes written by the failed IPv4 attempt remain in the result.
  out.storage = {};
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
  if (inet_pton(AF_INET6, text, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    out.len = sizeof(sockaddr_in6);
    return out;
  }
  return Error::InvalidAddress;
}

SocketAddress SocketAddress::fromSockaddr(const sockaddr* sa, socklen_t len) {
  SocketAddress out;
  // Clipped to sockaddr_storage, so a larger len cannot overrun storage.
  out.len = std::min<socklen_t>(len, sizeof out.storage);
  std::memcpy(&out.storage, sa, out.len);
  return out;
}

uint16_t SocketAddress::port() const {
  if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
  if (family() == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
  return 0;
}

std::string SocketAddress::toString() const {
  // Starts empty, so a failed inet_ntop still leaves a terminated string.
  char text[INET6_ADDRSTRLEN] = "";
  if (family() == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr, text, sizeof text);
    return diag::cat(text, ":", port());
  }
  if (family() == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr, text, sizeof text);
    return diag::cat("[", text, "]:", port());
  }
  return "unknown";
}

namespace tcp_server {

Connection::~Connection() { ::close(fd_); }

Status Connection::waitFor(short events, int64_t deadline_ms) {
  for (;;) {
    // Recomputed on each pass; the poll time-out is capped at INT_MAX because poll takes an int,
    // and a capped or interrupted poll loops with the time left.
    int64_t remaining = deadline_ms - monotonicMs();
    if (remaining <= 0) return Error::Timeout;
    pollfd p{fd_, events, 0};
    int rc = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(remaining, INT_MAX)));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return Error::NetworkError;
    }
    if (rc == 0) return Error::Timeout;
    // POLLNVAL marks fd_ as no open descriptor; it is reported at once rather than as readiness.
    if (p.revents & POLLNVAL) return Error::NetworkError;
    return {};  // ready, or an error condition the next read or write reports
  }
}

// ECONNRESET and EPIPE both mean the peer is gone, so both become ConnectionClosed.
static Error mapReadErrno(int err) {
  switch (err) {
    case ECONNRESET:
    case EPIPE:
      return Error::ConnectionClosed;
    case ETIMEDOUT:
      return Error::Timeout;
    default:
      return Error::NetworkError;
  }
}

Status Connection::fill(int64_t deadline_ms) {
  for (;;) {
    // Only called once the window is empty, so a new receive overwrites the buffer from the start;
    // on a descriptor from acceptOne, recv returns EAGAIN instead of blocking.
    ssize_t n = ::recv(fd_, buf_, sizeof buf_, 0);
    if (n > 0) {
      start_ = 0;
      end_ = static_cast<size_t>(n);
      return {};
    }
    if (n == 0) return Error::ConnectionClosed;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return mapReadErrno(errno);
    DNS_TRY(waitFor(POLLIN, deadline_ms));
  }
}

// Copies from the buffer and refills it until out is full; any surplus stays buffered for the next
// call.
Status Connection::readFrame(std::span<uint8_t> out, int64_t deadline_ms) {
  size_t done = 0;
  while (done < out.size()) {
    if (start_ == end_) DNS_TRY(fill(deadline_ms));
    size_t take = std::min(end_ - start_, out.size() - done);
    std::memcpy(out.data() + done, buf_ + start_, take);
    start_ += take;
    done += take;
  }
  return {};
}

Status Connection::writeFrame(std::span<const uint8_t> frame, int64_t deadline_ms) {
  // Sends frame exactly as given, with no length prefix added here; a passed deadline fails before
  // anything is sent.
  if (deadline_ms - monotonicMs() <= 0) return Error::Timeout;
  size_t done = 0;
  while (done < frame.size()) {
    ssize_t n = ::send(fd_, frame.data() + done, frame.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      DNS_TRY(waitFor(POLLOUT, deadline_ms));
      continue;
    }
    if (errno == EPIPE || errno == ECONNRESET) return Error::ConnectionClosed;
    return Error::NetworkError;
  }
  return {};
}

Result<std::pair<int, SocketAddress>> listenTcp(const SocketAddress& addr) {
  int fd = ::socket(addr.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (errno == EMFILE) return Error::ProcessFdQuotaExceeded;
    if (errno == ENFILE) return Error::SystemFdQuotaExceeded;
    return Error::SocketCreateFailed;
  }
  int one = 1;
  // Both reuse options are always set, unlike socket_util::listenTcp, which follows its Reuse
  // argument.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
    ::close(fd);
    return Error::SocketCreateFailed;
  }
  if (::bind(fd, &addr.sa(), addr.len) != 0) {
    // errno is saved first because close() may change it.
    int err = errno;
    ::close(fd);
    if (err == EADDRINUSE) return Error::AddressInUse;
    if (err == EADDRNOTAVAIL) return Error::AddressUnavailable;
    if (err == EACCES) return Error::AccessDenied;
    return Error::BindFailed;
  }
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  // getsockname reads back the port the kernel chose when port 0 was asked for; a failure of
  // either call closes the socket.
  if (::listen(fd, 128) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    ::close(fd);
    return Error::ListenFailed;
  }
  // The caller owns fd from here.
  return std::pair{fd, SocketAddress::fromSockaddr(reinterpret_cast<sockaddr*>(&bound), len)};
}

Result<Accepted> acceptOne(int listener) {
  for (;;) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    // SOCK_NONBLOCK makes the Connection's recv and send return EAGAIN, which its waitFor then
    // waits out up to the deadline.
    int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) return Accepted{fd, SocketAddress::fromSockaddr(reinterpret_cast<sockaddr*>(&peer), len)};
    switch (errno) {
      case EINTR:
        continue;
      case EINVAL:
      case EBADF:
      case ENOTSOCK:
        return Error::SocketNotListening;
      case ECANCELED:
        return Error::Canceled;
      case EMFILE:
        return Error::ProcessFdQuotaExceeded;
      case ENFILE:
        return Error::SystemFdQuotaExceeded;
      case ENOBUFS:
      case ENOMEM:
        return Error::OutOfMemory;
      case ECONNABORTED:
        return Error::ConnectionResetByPeer;
      default:
        return Error::NetworkError;
    }
  }
}

}  // namespace tcp_server
