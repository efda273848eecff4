#include "udp_batch.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

void udp_batch::enlargeBuffers(int socket) noexcept {
  int size = socket_buffer_size;
  ::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ::setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

UdpBatch::UdpBatch() noexcept {
  std::memset(in_, 0, sizeof in_);
  std::memset(out_, 0, sizeof out_);
  for (size_t i = 0; i < udp_batch::capacity; ++i) {
    iov_in_[i] = {buffers_[i], udp_batch::receive_buffer_size};
    in_[i].msg_hdr.msg_iov = &iov_in_[i];
    in_[i].msg_hdr.msg_iovlen = 1;
    out_[i].msg_hdr.msg_iov = &iov_out_[i];
    out_[i].msg_hdr.msg_iovlen = 1;
  }
}

Result<size_t> UdpBatch::receive(int socket, size_t limit) noexcept {
  const size_t wanted = std::clamp<size_t>(limit, 1, udp_batch::capacity);
  for (size_t i = 0; i < wanted; ++i) {
    in_[i].msg_hdr.msg_name = &sources_[i];
    in_[i].msg_hdr.msg_namelen = sizeof sources_[i];
  }
  for (;;) {
    // MSG_WAITFORONE: block for the first datagram only.
    int n = ::recvmmsg(socket, in_, static_cast<unsigned>(wanted), MSG_WAITFORONE, nullptr);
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
