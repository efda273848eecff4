#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "metrics.h"
#include "result.h"
#include "socket_address.h"
#include "socket_util.h"

// What the host of an HTTP server supplies. Both callbacks run on connection
// threads, possibly several at once, concurrently with the host's own threads.
struct HttpHost {
  // Required: the host's counters.
  std::function<metrics::Metrics&()> metrics_getter;
  // Optional: the /zones body (JSON). Without it /zones answers 501.
  std::function<Result<std::string>()> zones_lister;
};

struct HttpServerConfig {
  uint32_t max_connections = 50;
};

// A minimal HTTP/1.1 monitoring endpoint: GET /metrics (Prometheus text),
// /stats (JSON), /health and /zones; one request per connection, each
// connection on a detached thread of its own, at most max_connections at a time.
class HttpServer {
 public:
  using Config = HttpServerConfig;

  // A connection that has not sent its whole request head by then is closed
  // without a reply; writing the reply gets the same bound again.
  static constexpr int kDeadlineMs = 1000;
  static constexpr size_t kMaxHead = 4096;

  HttpServer(HttpHost host, const SocketAddress& address, Config config = {});
  ~HttpServer();  // stop()
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Listens on the address (SO_REUSEADDR only, backlog 128) and starts the
  // accept thread. On failure nothing stays open. A second start fails with
  // AlreadyStarted.
  Status start();
  // Stops accepting, then waits until every connection thread has finished.
  // Safe to call more than once, and after a failed start.
  void stop();

  // The address the listener is bound to, with the real port when port 0 was
  // asked for; the configured address before start.
  const SocketAddress& boundAddress() const { return bound_; }
  uint16_t port() const { return bound_.port(); }

 private:
  void handleClient(int fd);
  void respond(int fd, std::string_view path) const;

  HttpHost host_;
  SocketAddress bound_;
  Config config_;
  bool started_ = false;
  socket_util::AcceptLoop accept_loop_{{.accept_error = "HTTP accept error: ",
                                        .limit_reached = "HTTP connection limit reached (",
                                        .spawn_failed = "Failed to spawn HTTP handler thread: ",
                                        .max_connections = config_.max_connections}};
  std::mutex lifecycle_;
};

namespace http_server {

// The Prometheus text of the nine shown counters, uptime from now_seconds.
std::string renderPrometheus(const metrics::Metrics& m, int64_t now_seconds);

}  // namespace http_server
