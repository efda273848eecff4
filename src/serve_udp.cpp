/*
 * Binds serve's UDP socket without address sharing and returns its bare descriptor with enlarged
 * buffers.
 */
#include "serve_udp.h"

namespace serve {

Result<int> bindUdpSocket(const SocketAddress& addr) {
  auto bound = socket_util::bindUdp(addr, socket_util::Reuse::none);
  if (!bound) return bound.error();
  // Released from its owning wrapper, so the caller must close the descriptor.
  int fd = bound->fd.release();
  udp_batch::enlargeBuffers(fd);
  return fd;
}

}  // namespace serve
