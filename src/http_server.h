#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "metrics.h"
#include "result.h"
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

  HttpServer(HttpHost host, const sockaddr_storage& address, Config config = {});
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
  const sockaddr_storage& boundAddress() const { return bound_; }
  uint16_t port() const;

 private:
  Result<int> listenReuseAddrOnly();
  void handleClient(int fd);
  void respond(int fd, std::string_view path);

  HttpHost host_;
  sockaddr_storage bound_;
  Config config_;
  bool started_ = false;
  socket_util::AcceptLoop accept_loop_{
      {"HTTP accept error: ", "HTTP connection limit reached (", "Failed to spawn HTTP handler thread: "},
      config_.max_connections};
  std::mutex lifecycle_;
};

namespace http_server {

// The Prometheus text of the nine shown counters, uptime from now_seconds.
std::string renderPrometheus(const metrics::Metrics& m, int64_t now_seconds);

// "192.0.2.1:8080" or "[2001:db8::1]:8080".
std::string formatAddress(const sockaddr_storage& address);

}  // namespace http_server
