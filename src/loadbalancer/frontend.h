#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "header.h"
#include "loadbalancer/forwarder.h"
#include "loadbalancer/metrics.h"
#include "log_limit.h"
#include "result.h"
#include "socket_address.h"
#include "socket_util.h"
#include "thread.h"

namespace loadbalancer {

// The client side: one UDP thread answering one datagram at a time, and a
// TCP accept thread with a detached thread per connection. Each client
// message is looked at (header and question) before a backend is chosen;
// the queries that pass go to the forwarder, and octets pass unchanged
// except a UDP reply longer than the client accepts, which is cut to whole
// records with TC set.
class Frontend {
 public:
  static constexpr uint32_t tcp_frame_timeout_ms = 1000;
  static constexpr size_t udp_max_size = 4096;
  // No UDP reply is longer, whatever the client advertises: larger
  // datagrams are fragmented on most paths, and fragments can be forged.
  static constexpr size_t udp_reply_max = 1232;

  Frontend(QueryForwarder& forwarder, const SocketAddress& udp_addr, const SocketAddress& tcp_addr,
           metrics::FrontendMetrics* metrics)
      : forwarder_(forwarder), metrics_(metrics), udp_addr_(udp_addr), tcp_addr_(tcp_addr) {}
  ~Frontend() { stop(); }
  Frontend(const Frontend&) = delete;
  Frontend& operator=(const Frontend&) = delete;

  // Binds both sockets and starts both threads; AlreadyRunning, BindFailed,
  // OutOfMemory or a thread-creation error, with the partial start undone.
  Status start();
  // Stops both services and waits for every connection thread.
  void stop();

  // The bound addresses once started.
  SocketAddress udpAddr() const { return udp_addr_; }
  SocketAddress tcpAddr() const { return tcp_addr_; }

  // FNV-1a (64 bits) over the label octets of the question name, as written
  // (no case folding); none when the message is shorter than a header or a
  // label runs past its end. Stops at a zero octet or a compression pointer.
  static std::optional<uint64_t> extractQnameHash(std::span<const uint8_t> message);

  // What becomes of a client message. Shorter than a header or with QR set
  // (no query, and no answer owed: answering could feed a loop): dropped
  // over UDP, the connection closed over TCP. Not one question that reads:
  // FORMERR. A zone transfer (AXFR, IXFR): REFUSED, since a relay of one
  // reply would cut it. Other messages, any opcode, go to a backend.
  enum class Verdict : uint8_t { forward, drop, form_err, refused };
  static Verdict checkQuery(std::span<const uint8_t> message);
  // The answer the front end gives itself to a query checkQuery did not
  // forward: the query's ID, opcode and RD, QR set, the RCODE, and the
  // first question when it reads.
  static std::vector<uint8_t> ownReply(std::span<const uint8_t> query, RCode rcode);

  // The reply as a UDP client may receive it: at most 512 octets when the
  // query has no OPT record, else its advertised size clamped to
  // 512..udp_reply_max. A longer reply is rebuilt from the whole records that
  // fit, TC set; one that cannot be rebuilt shrinks to its header with TC
  // set and no counts.
  static std::vector<uint8_t> fitUdpReply(std::span<const uint8_t> query,
                                          std::vector<uint8_t>&& reply);

 private:
  void handleUdp();
  void handleTcpConnection(int fd);

  QueryForwarder& forwarder_;
  metrics::FrontendMetrics* metrics_;
  SocketAddress udp_addr_;
  SocketAddress tcp_addr_;
  socket_util::Fd udp_socket_;
  std::optional<thread::Thread> udp_thread_;
  std::atomic<bool> stop_flag_{false};
  // Clients and backends decide how often these come.
  diag::LineLimit udp_forward_lines_{"UDP forward error"};
  diag::LineLimit udp_send_lines_{"UDP send error"};
  diag::LineLimit tcp_forward_lines_{"TCP forward error"};
  // Last: destroyed first, so no connection thread outlives the rest.
  socket_util::AcceptLoop tcp_loop_{{.wait_at_stop = false}};
};

}  // namespace loadbalancer
