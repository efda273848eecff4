#include "serve_udp.h"

#include <sys/socket.h>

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

}  // namespace serve
