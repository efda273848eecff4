/*
 * Batches UDP datagrams with recvmmsg and sendmmsg. The constructor ties each slot's receive
 * header to its own fixed buffer. receive fills up to a limit of slots, and client recovers each
 * sender. queueReply points send headers at replies addressed back to those senders, and sendFrom
 * sends the queued headers starting at a given index.
 */
#include "udp_batch.h"

#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

void udp_batch::enlargeBuffers(int socket) noexcept {
  // Both buffers are asked for the same size; neither setsockopt result is checked.
  int size = socket_buffer_size;
  ::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ::setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

bool udp_batch::markIpv4Arrivals(int socket) noexcept {
  int on = 1;
  // With IP_PKTINFO on, IPv4 datagrams carry an IP_PKTINFO control message, which client() looks
  // for.
  return ::setsockopt(socket, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) == 0;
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
  // A limit of 0 still asks for one datagram, and a limit above capacity is capped.
  const size_t wanted = std::clamp<size_t>(limit, 1, udp_batch::capacity);
  for (size_t i = 0; i < wanted; ++i) {
    // Address and control lengths are reset on each call because recvmmsg overwrites them with the
    // sizes it received.
    in_[i].msg_hdr.msg_name = &sources_[i];
    in_[i].msg_hdr.msg_namelen = sizeof sources_[i];
    in_[i].msg_hdr.msg_control = control_[i];
    in_[i].msg_hdr.msg_controllen = sizeof control_[i];
  }
  for (;;) {
    // MSG_WAITFORONE: block for the first datagram only.
    int n = ::recvmmsg(socket, in_, static_cast<unsigned>(wanted), MSG_WAITFORONE, nullptr);
    // A call interrupted by a signal is retried, and a result of 0 loops as well.
    if (n > 0) return static_cast<size_t>(n);
    if (n < 0 && errno != EINTR) return socket_util::receiveError(errno);
  }
}

SocketAddress UdpBatch::client(size_t i) const noexcept {
  const SocketAddress from = SocketAddress::fromSockaddr(&source(i), sourceLength(i));
  if (from.family() != AF_INET6) return from;
  sockaddr_in6 in6{};
  std::memcpy(&in6, &from.storage, sizeof in6);
  if (!IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) return from;
  // Only the kernel's mark tells an IPv4 datagram from an IPv6 one whose
  // source claims an IPv4 address.
  auto& header = const_cast<msghdr&>(in_[i].msg_hdr);
  for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
    if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO) continue;
    const uint8_t* a = in6.sin6_addr.s6_addr + 12;
    return SocketAddress::v4(a[0], a[1], a[2], a[3], from.port());
  }
  return from;
}

void UdpBatch::queueReply(size_t i, std::span<const uint8_t> reply) noexcept {
  // Replies are queued in the order of their queries, each at most once.
  iov_out_[queued_] = {const_cast<uint8_t*>(reply.data()), reply.size()};
  msghdr& h = out_[queued_].msg_hdr;
  h.msg_name = &sources_[i];
  // The reply goes to the query's source, with the address length the kernel reported for it.
  h.msg_namelen = in_[i].msg_hdr.msg_namelen;
  out_[queued_].msg_len = 0;
  ++queued_;
}

Result<size_t> UdpBatch::sendFrom(int socket, size_t at) noexcept {
  for (;;) {
    // Sends the headers from index at up to queued_; a partial send returns fewer than queued_ -
    // at, and a later call can pass the next index.
    int n = ::sendmmsg(socket, out_ + at, static_cast<unsigned>(queued_ - at), MSG_NOSIGNAL);
    if (n > 0) return static_cast<size_t>(n);
    if (n < 0 && errno != EINTR) return socket_util::sendError(errno);
  }
}
