#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "loadbalancer/forwarder.h"
#include "loadbalancer/metrics.h"
#include "log_limit.h"
#include "result.h"
#include "socket_address.h"
#include "socket_util.h"
#include "thread.h"

namespace loadbalancer {

// The client side: one UDP thread answering one datagram at a time, and a
// TCP accept thread with a detached thread per connection. Every query goes
// to the forwarder; octets pass unchanged except a UDP reply longer than the
// client accepts, which is cut to whole records with TC set.
class Frontend {
 public:
  static constexpr uint32_t tcp_frame_timeout_ms = 1000;
  static constexpr size_t udp_max_size = 4096;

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

  // The reply as a UDP client may receive it: at most 512 octets when the
  // query has no OPT record, else its advertised size clamped to 512..4096.
  // A longer reply is rebuilt from the whole records that fit, TC set; one
  // that cannot be rebuilt shrinks to its header with TC set and no counts.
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
