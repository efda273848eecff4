#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <new>
#include <optional>
#include <span>
#include <vector>

#include "log.h"
#include "log_limit.h"
#include "result.h"
#include "socket_address.h"
#include "socket_util.h"

// serve's UDP service: worker threads that all block in receive on one shared
// socket; each answers the datagrams it gets by itself, with no queue between.
namespace serve {

// Built once at start-up and shared read-only by all workers.
template <typename Engine, typename Origin>
struct WorkerContext {
  Engine* engine;
  int socket;
  const Origin* zone_origin;
};

// A UDP socket of the address's family, close-on-exec, bound to `addr`, with
// 2 MiB receive and send buffers. It shares its address with no other socket
// (no SO_REUSEADDR): for UDP that option would let any local user bind the
// same address and port and take the queries. Errors as socket_util::bindUdp.
Result<int> bindUdpSocket(const SocketAddress& addr);

struct Datagram {
  size_t len;
  SocketAddress from;
};
// One datagram (cut to the buffer's size), waiting without a time limit.
// Errors as socket_util::receiveError.
Result<Datagram> receiveOne(int socket, std::span<uint8_t> buf);
// The whole reply as one datagram; MessageOversize when it was only partly
// taken, otherwise errors as socket_util::sendError.
Status sendOne(int socket, std::span<const uint8_t> reply, const SocketAddress& to);

// The engine's UDP answer is the reply, or optionally none when nothing must be sent.
inline const std::vector<uint8_t>* replyOctets(const std::vector<uint8_t>& r) { return &r; }
inline const std::vector<uint8_t>* replyOctets(const std::optional<std::vector<uint8_t>>& r) {
  return r ? &*r : nullptr;
}

inline constexpr size_t udp_receive_buffer_size = 4096;
inline constexpr unsigned receive_error_pause_ms = 100;

// The worker loop. It runs until the process ends; `stop` exists for tests and
// is looked at once per datagram or failed receive.
template <typename Engine, typename Origin>
void runUdpWorker(const WorkerContext<Engine, Origin>& ctx, const std::atomic<bool>* stop = nullptr) {
  // Shared by all workers: senders decide how often these happen.
  static diag::LineLimit receive_lines("UDP receive error");
  static diag::LineLimit query_lines("UDP query error");
  static diag::LineLimit send_lines("UDP send error");
  uint8_t buf[udp_receive_buffer_size];
  while (stop == nullptr || !stop->load()) {
    auto got = receiveOne(ctx.socket, buf);
    if (!got) {
      receive_lines.error("receive error: error.", got.error());
      // A failing socket (out of memory, say) fails again at once: pause
      // instead of spinning and flooding the log.
      socket_util::pauseAfterFailure(receive_error_pause_ms);
      continue;
    }
    try {
      auto reply = ctx.engine->answerUdpQuery(std::span<const uint8_t>(buf, got->len), got->from.sa(),
                                              *ctx.zone_origin);
      if (!reply) {
        query_lines.error("Query error: error.", reply.error());
        continue;
      }
      const std::vector<uint8_t>* octets = replyOctets(*reply);
      if (octets == nullptr) continue;  // the engine chose not to answer
      auto sent = sendOne(ctx.socket, *octets, got->from);
      if (!sent) send_lines.error("send error: error.", sent.error());
    } catch (const std::bad_alloc&) {
      // Out of memory drops this datagram only.
      query_lines.error("Query error: error.", Error::OutOfMemory);
    }
  }
}

}  // namespace serve
