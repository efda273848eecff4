#pragma once

#include <cstdint>
#include <string>

#include "loadbalancer/server_pool.h"
#include "result.h"
#include "socket_address.h"
#include "socket_util.h"

namespace loadbalancer::metrics {

// Counters of the front ends, published by the metrics endpoint.
struct FrontendMetrics {
  std::atomic<uint64_t> udp_queries{0};  // non-empty datagrams handed to the forwarder
  std::atomic<uint64_t> tcp_queries{0};  // framed messages handed to the forwarder
  std::atomic<uint64_t> udp_errors{0};   // UDP queries the forwarder failed
  std::atomic<uint64_t> tcp_errors{0};   // TCP queries the forwarder failed
};

// The Prometheus text of the counters and every backend's statistics and state.
std::string metricsBody(const ServerPool& pool, const FrontendMetrics& frontend);

// Minimal HTTP endpoint: one request per connection, each on its own thread;
// "GET /metrics" or "GET / " gets the counters, anything else a 404.
class MetricsServer {
 public:
  // Bodies larger than this are not sent.
  static constexpr size_t body_capacity = 16384;

  MetricsServer(const ServerPool& pool, const FrontendMetrics& frontend_metrics,
                const SocketAddress& listen_addr)
      : pool_(pool), frontend_metrics_(frontend_metrics), listen_addr_(listen_addr) {}
  ~MetricsServer() { stop(); }
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // AlreadyRunning, BindFailed or a thread-creation error.
  Status start();
  // Ends the accept thread and waits for every connection thread.
  void stop();
  // The bound address once started.
  SocketAddress listenAddr() const { return listen_addr_; }

 private:
  void handleRequest(int fd);
  void serveMetrics(int fd);

  const ServerPool& pool_;
  const FrontendMetrics& frontend_metrics_;
  SocketAddress listen_addr_;
  // Last: destroyed first, so no connection thread outlives the rest.
  socket_util::AcceptLoop loop_{{}};
};

}  // namespace loadbalancer::metrics
