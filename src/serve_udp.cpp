#include "serve_udp.h"

#include <cerrno>

namespace serve {

namespace {
constexpr int socket_buffer_size = 2 * 1024 * 1024;
}

Result<int> bindUdpSocket(const SocketAddress& addr) {
  auto bound = socket_util::bindUdp(addr, socket_util::Reuse::none);
  if (!bound) return bound.error();
  int fd = bound->fd.release();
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
    if (errno != EINTR) return socket_util::receiveError(errno);
  }
}

Status sendOne(int socket, std::span<const uint8_t> reply, const SocketAddress& to) {
  for (;;) {
    ssize_t n = ::sendto(socket, reply.data(), reply.size(), MSG_NOSIGNAL, &to.sa(), to.len);
    if (n >= 0) {
      if (static_cast<size_t>(n) != reply.size()) return Error::MessageOversize;
      return {};
    }
    if (errno != EINTR) return socket_util::sendError(errno);
  }
}

}  // namespace serve
