#pragma once

#include <atomic>
#include <cstdint>
#include <new>
#include <optional>
#include <span>
#include <vector>

#include "log.h"
#include "log_limit.h"
#include "reply_buffers.h"
#include "result.h"
#include "socket_address.h"
#include "socket_util.h"
#include "udp_batch.h"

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

// The engine's UDP answer is the reply, or optionally none when nothing must be sent.
inline std::vector<uint8_t>* replyOctets(std::vector<uint8_t>& r) { return &r; }
inline std::vector<uint8_t>* replyOctets(std::optional<std::vector<uint8_t>>& r) {
  return r ? &*r : nullptr;
}

inline constexpr unsigned receive_error_pause_ms = 100;

// The worker loop. It runs until the process ends; `stop` exists for tests and
// is looked at once per batch or failed receive. The datagrams of a batch are
// answered one after the other, each exactly as it would be alone, and their
// replies go out together.
template <typename Engine, typename Origin>
void runUdpWorker(const WorkerContext<Engine, Origin>& ctx,
                  const std::atomic<bool>* stop = nullptr) {
  // Shared by all workers: senders decide how often these happen.
  static diag::LineLimit receive_lines("UDP receive error");
  static diag::LineLimit query_lines("UDP query error");
  static diag::LineLimit send_lines("UDP send error");
  UdpBatch batch;
  // The engine's replies, kept until the batch is sent.
  std::vector<uint8_t> replies[udp_batch::capacity];
  while (stop == nullptr || !stop->load()) {
    auto got = batch.receive(ctx.socket);
    if (!got) {
      receive_lines.error("receive error: error.", got.error());
      // A failing socket (out of memory, say) fails again at once: pause
      // instead of spinning and flooding the log.
      socket_util::pauseAfterFailure(receive_error_pause_ms);
      continue;
    }
    for (size_t i = 0; i < *got; ++i) {
      try {
        auto reply = ctx.engine->answerUdpQuery(batch.query(i), batch.source(i), *ctx.zone_origin);
        if (!reply) {
          query_lines.error("Query error: error.", reply.error());
          continue;
        }
        std::vector<uint8_t>* octets = replyOctets(*reply);
        if (octets == nullptr) continue;  // the engine chose not to answer
        replies[i] = std::move(*octets);
        batch.queueReply(i, replies[i]);
      } catch (const std::bad_alloc&) {
        // Out of memory drops this datagram only.
        query_lines.error("Query error: error.", Error::OutOfMemory);
      }
    }
    batch.send(ctx.socket, [](Error e) { send_lines.error("send error: error.", e); });
    // Sent: their buffers take the next batch's replies.
    for (size_t i = 0; i < *got; ++i) reply_buffers::giveBack(std::move(replies[i]));
  }
}

}  // namespace serve
