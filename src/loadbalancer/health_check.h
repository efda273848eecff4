#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "header.h"
#include "loadbalancer/server_pool.h"
#include "result.h"
#include "socket_address.h"
#include "socket_util.h"
#include "thread.h"

namespace loadbalancer {

// Keeps the backends' states current: one thread probes every backend in
// turn with a small UDP query, marks it up or down, then sleeps for the
// interval. Probes never touch the forwarder's pooled connections.
class HealthCheck {
 public:
  // `query_name` is referenced, not copied: it must outlive the checker.
  HealthCheck(ServerPool& pool, const std::string& query_name, QType query_type,
              uint32_t interval_ms, uint32_t timeout_ms)
      : pool_(pool),
        query_name_(query_name),
        query_type_(query_type),
        interval_ms_(interval_ms),
        timeout_ms_(timeout_ms) {}
  ~HealthCheck() { stop(); }
  HealthCheck(const HealthCheck&) = delete;
  HealthCheck& operator=(const HealthCheck&) = delete;

  // AlreadyRunning or a thread-creation error.
  Status start();
  // Stops and joins the thread; a sleeping thread notices within 100 ms.
  void stop();

  // One round over every backend in configuration order. A backend keeps its
  // state while probed and when its probe could not be sent for a reason on
  // this side (logged). Only OutOfMemory fails the round; the backends not
  // yet probed keep their states.
  Status checkAllServers();
  // One probe: true when the backend answered with a reply that parses, has
  // the probe's ID and QR set, and is not SERVFAIL. Only replies from the
  // backend's own address and port are read; false too when no route leads
  // to the backend (its network or host unreachable). OutOfMemory, or the
  // local error (socket, bind, connect) that kept the probe from being sent.
  Result<bool> checkServer(const SocketAddress& address);

  // Test seam: the wait for the probe socket's readiness until a deadline on
  // socket_util's clock (socket_util::waitReady for input).
  using ReadinessWait = std::function<Status(int fd, int64_t deadline_ms)>;
  void setReadinessWait(ReadinessWait wait) { wait_ready_ = std::move(wait); }
  // Test seam: how the probe socket is connected to the backend; 0 or the
  // errno of the failure (::connect).
  using ProbeConnect = std::function<int(int fd, const SocketAddress& to)>;
  void setProbeConnect(ProbeConnect connect) { connect_ = std::move(connect); }

 private:
  void monitorLoop();

  ServerPool& pool_;
  const std::string& query_name_;
  const QType query_type_;
  const uint32_t interval_ms_;
  const uint32_t timeout_ms_;
  ReadinessWait wait_ready_ = [](int fd, int64_t deadline_ms) {
    return socket_util::waitReady(fd, POLLIN, deadline_ms);
  };
  ProbeConnect connect_ = [](int fd, const SocketAddress& to) {
    return ::connect(fd, &to.sa(), to.len) == 0 ? 0 : errno;
  };
  std::optional<thread::Thread> thread_;
  std::atomic<bool> stop_flag_{false};
};

}  // namespace loadbalancer
