#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "result.h"
#include "socket_address.h"
#include "socket_util.h"

namespace udp_batch {

inline constexpr size_t receive_buffer_size = 4096;
// Datagrams read and replies sent per system call at most: enough to take
// what piles up between two reads under load, small enough that the first
// reply of a batch does not wait long for the last query's answer.
inline constexpr size_t capacity = 16;
inline constexpr int socket_buffer_size = 2 * 1024 * 1024;

// Enlarges the socket's receive and send buffers to socket_buffer_size, so
// that a burst waits in the socket rather than being dropped. The kernel
// caps them at its configured maximum; a smaller buffer still works.
void enlargeBuffers(int socket) noexcept;
// On an IPv6 socket that also takes IPv4 (bound to [::] without
// IPV6_V6ONLY), asks the kernel to mark each IPv4 datagram, so that
// UdpBatch::client can tell it from an IPv6 one whose source is an
// IPv4-mapped address: both come with a source in ::ffff:0:0/96. False when
// the kernel refuses.
bool markIpv4Arrivals(int socket) noexcept;
// Room for the marks the receive asks for: IP_PKTINFO, and IPV6_PKTINFO in
// case the socket asks for that too.
inline constexpr size_t control_size = 64;

}  // namespace udp_batch

// One thread's datagrams in flight: a receive buffer and source address per
// datagram and the replies queued for them, made once and reused for every
// batch, so that receiving and sending allocate nothing.
class UdpBatch {
 public:
  UdpBatch() noexcept;
  UdpBatch(const UdpBatch&) = delete;
  UdpBatch& operator=(const UdpBatch&) = delete;

  // Waits for one datagram (without a time limit, unless the socket has a
  // receive time-out), then takes those already waiting behind it, up to
  // `limit` and the capacity, in one call; each is cut to
  // udp_batch::receive_buffer_size. The count, or errors as
  // socket_util::receiveError (Timeout when the socket's time-out passed).
  Result<size_t> receive(int socket, size_t limit = udp_batch::capacity) noexcept;
  std::span<const uint8_t> query(size_t i) const noexcept { return {buffers_[i], in_[i].msg_len}; }
  const sockaddr& source(size_t i) const noexcept {
    return reinterpret_cast<const sockaddr&>(sources_[i]);
  }
  socklen_t sourceLength(size_t i) const noexcept { return in_[i].msg_hdr.msg_namelen; }
  // Datagram `i`'s source by the family it arrived in: an IPv4 datagram on
  // an IPv6 socket marked by markIpv4Arrivals as its IPv4 address; an IPv6
  // datagram as it is, IPv4-mapped or not.
  SocketAddress client(size_t i) const noexcept;

  // Queues the reply to datagram `i`, to its source; the octets must stay
  // unchanged until send.
  void queueReply(size_t i, std::span<const uint8_t> reply) noexcept;
  size_t queuedReplies() const noexcept { return queued_; }
  // Sends the queued replies in as few calls as the socket takes them and
  // empties the queue. A reply that fails, or that is only partly taken
  // (MessageOversize), is reported to `failed` (errors as
  // socket_util::sendError); the replies after it are still sent.
  template <typename OnFailure>
  void send(int socket, OnFailure&& failed) noexcept {
    size_t at = 0;
    while (at < queued_) {
      auto sent = sendFrom(socket, at);
      if (!sent) {
        failed(sent.error());  // the reply at `at`: skip it
        ++at;
        continue;
      }
      for (size_t i = at; i < at + *sent; ++i) {
        if (out_[i].msg_len != iov_out_[i].iov_len) failed(Error::MessageOversize);
      }
      at += *sent;
    }
    queued_ = 0;
  }

 private:
  // One sendmmsg of the queued replies from `at` on: how many went, at least
  // one; an error belongs to the reply at `at`.
  Result<size_t> sendFrom(int socket, size_t at) noexcept;

  uint8_t buffers_[udp_batch::capacity][udp_batch::receive_buffer_size];
  sockaddr_storage sources_[udp_batch::capacity];
  alignas(cmsghdr) uint8_t control_[udp_batch::capacity][udp_batch::control_size];
  iovec iov_in_[udp_batch::capacity];
  mmsghdr in_[udp_batch::capacity];
  iovec iov_out_[udp_batch::capacity];
  mmsghdr out_[udp_batch::capacity];
  size_t queued_ = 0;
};
