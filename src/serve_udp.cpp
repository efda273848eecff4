#include "serve_udp.h"

#include <cerrno>
#include <cstring>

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

UdpBatch::UdpBatch() noexcept {
  std::memset(in_, 0, sizeof in_);
  std::memset(out_, 0, sizeof out_);
  for (size_t i = 0; i < udp_batch_capacity; ++i) {
    iov_in_[i] = {buffers_[i], udp_receive_buffer_size};
    in_[i].msg_hdr.msg_iov = &iov_in_[i];
    in_[i].msg_hdr.msg_iovlen = 1;
    out_[i].msg_hdr.msg_iov = &iov_out_[i];
    out_[i].msg_hdr.msg_iovlen = 1;
  }
}

Result<size_t> UdpBatch::receive(int socket) noexcept {
  for (size_t i = 0; i < udp_batch_capacity; ++i) {
    in_[i].msg_hdr.msg_name = &sources_[i];
    in_[i].msg_hdr.msg_namelen = sizeof sources_[i];
  }
  for (;;) {
    // MSG_WAITFORONE: block for the first datagram only.
    int n = ::recvmmsg(socket, in_, udp_batch_capacity, MSG_WAITFORONE, nullptr);
    if (n > 0) return static_cast<size_t>(n);
    if (n < 0 && errno != EINTR) return socket_util::receiveError(errno);
  }
}

void UdpBatch::queueReply(size_t i, std::span<const uint8_t> reply) noexcept {
  // Replies are queued in the order of their queries, each at most once.
  iov_out_[queued_] = {const_cast<uint8_t*>(reply.data()), reply.size()};
  msghdr& h = out_[queued_].msg_hdr;
  h.msg_name = &sources_[i];
  h.msg_namelen = in_[i].msg_hdr.msg_namelen;
  out_[queued_].msg_len = 0;
  ++queued_;
}

Result<size_t> UdpBatch::sendFrom(int socket, size_t at) noexcept {
  for (;;) {
    int n = ::sendmmsg(socket, out_ + at, static_cast<unsigned>(queued_ - at), MSG_NOSIGNAL);
    if (n > 0) return static_cast<size_t>(n);
    if (n < 0 && errno != EINTR) return socket_util::sendError(errno);
  }
}

}  // namespace serve
