/*
 * Publishes the relay's statistics over HTTP in the Prometheus text format: metricsBody renders
 * the front-end counters and, for each backend of the pool, its queries, failures, average latency
 * and availability, and MetricsServer serves that text. start binds the listener and hands each
 * accepted connection to handleRequest, which reads once and dispatches to serveMetrics or the
 * 404. Each counter is loaded on its own, so one body is not a single snapshot across counters.
 */
#include "loadbalancer/metrics.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "log.h"

namespace loadbalancer::metrics {

namespace {

// Content-Length 9 is the length of the body Not Found; the two must change together.
constexpr std::string_view not_found =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nNot Found";

void sample(std::string& out, std::string_view name, std::string_view label,
            std::string_view label_value, uint64_t value) {
  // Worked: name vantor_queries_total, label protocol, value udp and 42 give the line
  // vantor_queries_total{protocol="udp"} 42.
  out.append(diag::cat(name, "{", label, "=\"", label_value, "\"} ", value, "\n"));
}

}  // namespace

std::string metricsBody(const ServerPool& pool, const FrontendMetrics& frontend) {
  std::string body;
  // 2048 octets is a starting size only; appends grow the string past it.
  body.reserve(2048);
  body.append(
      "# HELP vantor_queries_total Total number of DNS queries received\n"
      "# TYPE vantor_queries_total counter\n");
  sample(body, "vantor_queries_total", "protocol", "udp", frontend.udp_queries.load());
  sample(body, "vantor_queries_total", "protocol", "tcp", frontend.tcp_queries.load());
  body.append(
      "\n"
      "# HELP vantor_errors_total Total number of errors\n"
      "# TYPE vantor_errors_total counter\n");
  sample(body, "vantor_errors_total", "protocol", "udp", frontend.udp_errors.load());
  sample(body, "vantor_errors_total", "protocol", "tcp", frontend.tcp_errors.load());
  // Each family's samples follow its own HELP and TYPE lines: parsers that
  // group by family take samples found elsewhere as untyped.
  struct BackendFamily {
    std::string_view name;
    std::string_view help_and_type;
    // Reads one statistic of a backend; captureless lambdas convert to this pointer, which lets
    // the table be constexpr.
    uint64_t (*value)(const BackendServer&);
  };
  static constexpr BackendFamily families[] = {
      {"vantor_backend_queries_total",
       "# HELP vantor_backend_queries_total Total queries sent to backend\n"
       "# TYPE vantor_backend_queries_total counter\n",
       [](const BackendServer& s) -> uint64_t { return s.stats.queries_sent.load(); }},
      {"vantor_backend_failures_total",
       "# HELP vantor_backend_failures_total Total backend failures\n"
       "# TYPE vantor_backend_failures_total counter\n",
       [](const BackendServer& s) -> uint64_t { return s.stats.queries_failed.load(); }},
      {"vantor_backend_latency_us",
       "# HELP vantor_backend_latency_us Average backend latency in microseconds\n"
       "# TYPE vantor_backend_latency_us gauge\n",
       [](const BackendServer& s) -> uint64_t { return s.stats.avg_latency_us.load(); }},
      {"vantor_backend_state",
       "# HELP vantor_backend_state Backend server state (1=up, 0=down)\n"
       "# TYPE vantor_backend_state gauge\n",
       [](const BackendServer& s) -> uint64_t { return s.isAvailable() ? 1 : 0; }},
  };
  // Each backend's address string is built once and reused by all four families; labels[i] belongs
  // to pool.servers()[i].
  std::vector<std::string> labels;
  labels.reserve(pool.servers().size());
  for (const auto& s : pool.servers()) labels.push_back(s->address.toString());
  for (const auto& family : families) {
    body.append("\n").append(family.help_and_type);
    for (size_t i = 0; i < labels.size(); ++i) {
      sample(body, family.name, "backend", labels[i], family.value(*pool.servers()[i]));
    }
  }
  return body;
}

Status MetricsServer::start() {
  if (loop_.running()) return Error::AlreadyRunning;
  auto listener = socket_util::listenTcp(listen_addr_, socket_util::Reuse::address_and_port);
  // Any bind or listen failure is reported as BindFailed, whatever its cause.
  if (!listener) return Error::BindFailed;
  // The bound address replaces the configured one before the loop starts, so listenAddr reports
  // it, e.g. the port bound for a requested port 0.
  listen_addr_ = listener->address;
  return loop_.start(std::move(listener->fd), listen_addr_, nullptr,
                     [this](int fd, const SocketAddress&) { handleRequest(fd); });
}

void MetricsServer::stop() { loop_.stop(); }

void MetricsServer::handleRequest(int fd) {
  char buf[4096];
  // A client that sends nothing within one second gets no response at all.
  if (!socket_util::waitReady(fd, POLLIN, socket_util::monotonicMs() + 1000)) return;
  ssize_t n;
  do {
    // Readiness was already awaited, so one non-blocking read takes what has arrived; a request
    // line split across segments is matched only on its first part.
    n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return;
  std::string_view request(buf, static_cast<size_t>(n));
  // A substring test anywhere in the read: GET / with a space matches only the root path, while
  // GET /metrics also matches longer paths that begin with it.
  if (request.find("GET /metrics") != std::string_view::npos ||
      request.find("GET / ") != std::string_view::npos) {
    serveMetrics(fd);
  } else {
    (void)socket_util::sendWithin(fd, not_found, socket_util::no_deadline);
  }
}

void MetricsServer::serveMetrics(int fd) {
  std::string body = metricsBody(pool_, frontend_metrics_);
  // An oversized body sends nothing, not even an error status.
  if (body.size() > body_capacity) return;
  std::string response = diag::cat(
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4\r\nContent-Length: ", body.size(),
      "\r\n\r\n");
  response.append(body);
  (void)socket_util::sendWithin(fd, response, socket_util::no_deadline);
}

}  // namespace loadbalancer::metrics
