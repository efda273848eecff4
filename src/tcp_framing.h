#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "result.h"

// DNS over TCP framing (RFC 1035 4.2.2): each message is preceded by its
// length as a two-octet big-endian number. Reads and writes on stream sockets
// never block in the call itself; every wait ends at a deadline on
// socket_util's millisecond clock (socket_util::no_deadline: no end).
namespace tcp_framing {

inline constexpr size_t max_message_size = 65535;

// Reads from one stream socket through a 4096-octet buffer; octets beyond
// what was asked for stay buffered for the next read.
class StreamReader {
 public:
  static constexpr size_t capacity = 4096;

  size_t buffered() const { return end_ - start_; }
  // Waits until at least one octet is buffered. Until `spin_until_us` (on
  // socket_util::monotonicUs) it polls the socket without sleeping: a reply
  // due within microseconds is then taken without the cost of a wake-up.
  Status awaitData(int fd, int64_t deadline_ms, int64_t spin_until_us = 0);
  // The two-octet length of the next message.
  Result<size_t> readLength(int fd, int64_t deadline_ms);
  // Fills `out` completely.
  Status read(int fd, std::span<uint8_t> out, int64_t deadline_ms);

  // Errors of both: ConnectionClosed at end of stream, Timeout when the
  // deadline passes first, otherwise socket_util::receiveError or the wait's.

 private:
  Status fill(int fd, int64_t deadline_ms, int64_t spin_until_us = 0);

  uint8_t buf_[capacity];
  size_t start_ = 0;
  size_t end_ = 0;
};

// Writes the length and the message with one call where the socket takes
// them whole. A message over 65535 octets is MessageTooLarge; otherwise
// errors as socket_util::sendWithin.
Status writeFrame(int fd, std::span<const uint8_t> message, int64_t deadline_ms);

}  // namespace tcp_framing
