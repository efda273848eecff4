#include "loadbalancer/metrics.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "log.h"

namespace loadbalancer::metrics {

namespace {

constexpr std::string_view not_found = "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nNot Found";

void sample(std::string& out, std::string_view name, std::string_view label, std::string_view label_value,
            uint64_t value) {
  out.append(diag::cat(name, "{", label, "=\"", label_value, "\"} ", value, "\n"));
}

}  // namespace

std::string metricsBody(const ServerPool& pool, const FrontendMetrics& frontend) {
  std::string body;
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
  std::vector<std::string> labels;
  labels.reserve(pool.servers().size());
  for (const auto& s : pool.servers()) labels.push_back(formatAddress(s->address));
  for (const auto& family : families) {
    body.append("\n").append(family.help_and_type);
    for (size_t i = 0; i < labels.size(); ++i) {
      sample(body, family.name, "backend", labels[i], family.value(*pool.servers()[i]));
    }
  }
  return body;
}

Status MetricsServer::start() {
  if (thread_) return Error::AlreadyRunning;
  IpAddress addr = listen_addr_;
  auto listener = net::listenTcp(addr, 128);
  if (!listener) return Error::BindFailed;
  server_ = std::move(*listener);
  listen_addr_ = addr;
  stop_flag_.store(false);
  auto t = thread::spawn([this] { httpLoop(); });
  if (!t) {
    server_.reset();
    return t.error();
  }
  thread_.emplace(std::move(*t));
  return {};
}

void MetricsServer::stop() {
  stop_flag_.store(true);
  if (server_.valid()) net::wakeListener(server_.get(), listen_addr_);
  if (thread_) {
    thread_->join();
    thread_.reset();
  }
  server_.reset();
  net::waitForZero(active_handlers_);
}

void MetricsServer::httpLoop() {
  while (!stop_flag_.load()) {
    int fd = ::accept4(server_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINVAL || errno == EBADF || stop_flag_.load()) return;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) net::sleepMillis(10);
      continue;
    }
    net::Fd stream(fd);
    if (stop_flag_.load()) return;
    active_handlers_.fetch_add(1);
    int raw = stream.release();
    if (!thread::spawnDetached([this, raw] { handleRequest(net::Fd(raw)); })) {
      ::close(raw);  // the closure never ran, so nothing adopted the descriptor
      active_handlers_.fetch_sub(1);
    }
  }
}

void MetricsServer::handleRequest(net::Fd stream) {
  timeval tv{1, 0};
  (void)setsockopt(stream.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[4096];
  ssize_t n;
  do {
    n = ::read(stream.get(), buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    std::string_view request(buf, static_cast<size_t>(n));
    if (request.find("GET /metrics") != std::string_view::npos || request.find("GET / ") != std::string_view::npos) {
      serveMetrics(stream.get());
    } else {
      (void)net::sendAll(stream.get(), {reinterpret_cast<const uint8_t*>(not_found.data()), not_found.size()});
    }
  }
  stream.reset();
  active_handlers_.fetch_sub(1);  // last touch of this object
}

void MetricsServer::serveMetrics(int fd) {
  std::string body = metricsBody(pool_, frontend_metrics_);
  if (body.size() > body_capacity) return;
  std::string response = diag::cat("HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4\r\nContent-Length: ",
                                   body.size(), "\r\n\r\n");
  response.append(body);
  (void)net::sendAll(fd, {reinterpret_cast<const uint8_t*>(response.data()), response.size()});
}

}  // namespace loadbalancer::metrics
