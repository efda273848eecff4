#include "serve_udp.h"

#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>

namespace serve {

namespace {
constexpr int socket_buffer_size = 2 * 1024 * 1024;
}

Result<int> bindUdpReuseAddr(const SocketAddress& addr) {
  int fd = ::socket(addr.family(), SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) {
    if (errno == EMFILE) return Error::ProcessFdQuotaExceeded;
    if (errno == ENFILE) return Error::SystemFdQuotaExceeded;
    return Error::Unexpected;
  }
  int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    ::close(fd);
    return Error::Unexpected;
  }
  if (::bind(fd, &addr.sa(), addr.len) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EACCES) return Error::AccessDenied;
    if (err == EADDRINUSE) return Error::AddressInUse;
    if (err == EADDRNOTAVAIL) return Error::AddressUnavailable;
    return Error::Unexpected;
  }
  // The kernel caps these at its configured maximum; a smaller buffer still works.
  int size = socket_buffer_size;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  return fd;
}

Result<Datagram> receiveOne(int socket, std::span<uint8_t> buf) {
  for (;;) {
    sockaddr_storage from{};
    iovec iov{buf.data(), buf.size()};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t n = ::recvmsg(socket, &msg, 0);
    if (n >= 0) {
      return Datagram{static_cast<size_t>(n),
                      SocketAddress::fromSockaddr(reinterpret_cast<sockaddr*>(&from), msg.msg_namelen)};
    }
    switch (errno) {
      case EINTR:
        continue;
      case ENOMEM:
      case ENOBUFS:
        return Error::OutOfMemory;
      case ECONNREFUSED:
        return Error::ConnectionFailed;
      default:
        return Error::Unexpected;
    }
  }
}

Status sendOne(int socket, std::span<const uint8_t> reply, const SocketAddress& to) {
  for (;;) {
    ssize_t n = ::sendto(socket, reply.data(), reply.size(), MSG_NOSIGNAL, &to.sa(), to.len);
    if (n >= 0) {
      if (static_cast<size_t>(n) != reply.size()) return Error::MessageOversize;
      return {};
    }
    switch (errno) {
      case EINTR:
        continue;
      case EMSGSIZE:
        return Error::MessageTooLarge;
      case ENOMEM:
      case ENOBUFS:
        return Error::OutOfMemory;
      case EACCES:
      case EPERM:
        return Error::AccessDenied;
      case ENETUNREACH:
      case EHOSTUNREACH:
      case EAGAIN:
        return Error::NetworkError;
      default:
        return Error::Unexpected;
    }
  }
}

}  // namespace serve
