/*
 * Reads and writes length-prefixed messages on stream sockets without blocking in any socket call.
 * StreamReader keeps one buffer with a window from start_ to end_; fill() refills it with
 * MSG_DONTWAIT receives and waits through socket_util::waitReady, optionally busy-polling first.
 * writeFrame sends the prefix and the body together with sendmsg and advances its two iovecs after
 * each partial send.
 */
#include "tcp_framing.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "socket_util.h"

namespace tcp_framing {

Status StreamReader::fill(int fd, int64_t deadline_ms, int64_t spin_until_us) {
  // Both callers reach fill only with an empty window, so it always restarts at 0 and receives up
  // to the full capacity.
  if (start_ == end_) start_ = end_ = 0;
  for (;;) {
    ssize_t n = ::recv(fd, buf_ + end_, capacity - end_, MSG_DONTWAIT);
    if (n > 0) {
      end_ += static_cast<size_t>(n);
      return {};
    }
    if (n == 0) return Error::ConnectionClosed;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return socket_util::receiveError(errno);
    if (spin_until_us != 0) {
      const int64_t now_us = socket_util::monotonicUs();
      // Retries at once while both the spin time and the deadline are still ahead; the deadline is
      // compared in milliseconds.
      if (now_us < spin_until_us && now_us / 1000 < deadline_ms) continue;
    }
    DNS_TRY(socket_util::waitReady(fd, POLLIN, deadline_ms));
  }
}

Status StreamReader::awaitData(int fd, int64_t deadline_ms, int64_t spin_until_us) {
  if (start_ != end_) return {};
  return fill(fd, deadline_ms, spin_until_us);
}

Status StreamReader::read(int fd, std::span<uint8_t> out, int64_t deadline_ms) {
  size_t done = 0;
  while (done < out.size()) {
    if (start_ == end_) DNS_TRY(fill(fd, deadline_ms));
    size_t take = std::min(end_ - start_, out.size() - done);
    std::memcpy(out.data() + done, buf_ + start_, take);
    start_ += take;
    done += take;
  }
  return {};
}

Result<size_t> StreamReader::readLength(int fd, int64_t deadline_ms) {
  uint8_t octets[2];
  DNS_TRY(read(fd, octets, deadline_ms));
  // Big-endian: octets 0x01 0x02 give 258.
  return static_cast<size_t>(octets[0]) << 8 | octets[1];
}

Status writeFrame(int fd, std::span<const uint8_t> message, int64_t deadline_ms) {
  if (message.size() > max_message_size) return Error::MessageTooLarge;
  // A passed deadline fails even when the socket could take the frame at once.
  if (socket_util::monotonicMs() >= deadline_ms) return Error::Timeout;
  uint8_t prefix[2] = {static_cast<uint8_t>(message.size() >> 8),
                       static_cast<uint8_t>(message.size())};
  iovec parts[2] = {{prefix, 2}, {const_cast<uint8_t*>(message.data()), message.size()}};
  size_t left = 2 + message.size();
  int first = 0;
  while (left > 0) {
    msghdr msg{};
    msg.msg_iov = parts + first;
    msg.msg_iovlen = static_cast<size_t>(2 - first);
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return socket_util::sendError(errno);
      DNS_TRY(socket_util::waitReady(fd, POLLOUT, deadline_ms));
      continue;
    }
    left -= static_cast<size_t>(n);
    // Consumes the sent count across the iovecs: a 300-octet message with a first send of 100
    // empties the 2-octet prefix, moves the body on by 98 and leaves first at 1.
    for (size_t sent = static_cast<size_t>(n); sent > 0 && first < 2;) {
      size_t take = std::min(sent, parts[first].iov_len);
      parts[first].iov_base = static_cast<uint8_t*>(parts[first].iov_base) + take;
      parts[first].iov_len -= take;
      sent -= take;
      if (parts[first].iov_len == 0) ++first;
    }
  }
  return {};
}

}  // namespace tcp_framing
