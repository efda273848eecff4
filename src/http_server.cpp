#include "http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <string_view>
#include <thread>

#include "authoritative_format.h"
#include "log.h"

namespace {

int64_t monotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

socklen_t addressLength(const sockaddr_storage& a) {
  return a.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

Error acceptError(int err) {
  switch (err) {
    case EMFILE: return Error::ProcessFdQuotaExceeded;
    case ENFILE: return Error::SystemFdQuotaExceeded;
    case ENOMEM:
    case ENOBUFS: return Error::OutOfMemory;
    case ECONNABORTED: return Error::ConnectionResetByPeer;
    case EPERM: return Error::AccessDenied;
    default: return Error::Unexpected;
  }
}

// Waits until fd is ready for `events` or the deadline passes.
bool waitReady(int fd, short events, int64_t deadline_ms) {
  while (true) {
    int64_t left = deadline_ms - monotonicMs();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r > 0) return true;
    if (r == 0 || errno != EINTR) return false;
  }
}

// Writes all of data unless the peer stops reading past the deadline.
void sendAll(int fd, std::string_view data, int64_t deadline_ms) {
  while (!data.empty()) {
    if (!waitReady(fd, POLLOUT, deadline_ms)) return;
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

void appendDecimal(std::string& out, uint64_t v) {
  char digits[24];
  auto r = std::to_chars(digits, digits + sizeof digits, v);
  out.append(digits, r.ptr);
}

void sendResponse(int fd, std::string_view status, std::string_view content_type, std::string_view body) {
  std::string head;
  head.reserve(128);
  head.append("HTTP/1.1 ").append(status).append("\r\nContent-Type: ").append(content_type);
  head.append("\r\nContent-Length: ");
  appendDecimal(head, body.size());
  head.append("\r\nConnection: close\r\n\r\n");
  const int64_t deadline = monotonicMs() + HttpServer::kDeadlineMs;
  if (body.size() < 4096) {
    head.append(body);
    sendAll(fd, head, deadline);
  } else {
    sendAll(fd, head, deadline);
    sendAll(fd, body, deadline);
  }
}

void sendPlain(int fd, std::string_view status) {
  std::string body(status);
  body.push_back('\n');
  sendResponse(fd, status, "text/plain", body);
}

std::string_view findHead(std::string_view data) {
  size_t end = data.find("\r\n\r\n");
  if (end != std::string_view::npos) return data.substr(0, end + 4);
  end = data.find("\n\n");
  if (end != std::string_view::npos) return data.substr(0, end + 2);
  return {};
}

}  // namespace

namespace http_server {

std::string renderPrometheus(const metrics::Metrics& m, int64_t now_seconds) {
  struct Line {
    std::string_view name, help, type;
    uint64_t value;
  };
  constexpr auto relaxed = std::memory_order_relaxed;
  const Line lines[] = {
      {"dns_queries_total", "Total DNS queries received", "counter", m.queries_total.load(relaxed)},
      {"dns_queries_success", "Successful queries (NOERROR)", "counter", m.queries_success.load(relaxed)},
      {"dns_queries_nxdomain", "NXDOMAIN responses", "counter", m.queries_nxdomain.load(relaxed)},
      {"dns_queries_servfail", "SERVFAIL responses", "counter", m.queries_servfail.load(relaxed)},
      {"dns_queries_refused", "REFUSED responses", "counter", m.queries_refused.load(relaxed)},
      {"dns_queries_timeout", "Query timeouts", "counter", m.queries_timeout.load(relaxed)},
      {"dns_cache_hits", "Cache hits", "counter", m.cache_hits.load(relaxed)},
      {"dns_cache_misses", "Cache misses", "counter", m.cache_misses.load(relaxed)},
      {"dns_uptime_seconds", "Server uptime in seconds", "gauge", m.uptimeAt(now_seconds)},
  };
  std::string out;
  out.reserve(1024);
  for (const Line& l : lines) {
    if (!out.empty()) out.push_back('\n');
    out.append("# HELP ").append(l.name).append(" ").append(l.help).append("\n");
    out.append("# TYPE ").append(l.name).append(" ").append(l.type).append("\n");
    out.append(l.name).append(" ");
    appendDecimal(out, l.value);
    out.push_back('\n');
  }
  return out;
}

std::string formatAddress(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = {};
  std::string out;
  if (address.ss_family == AF_INET6) {
    const auto& a6 = reinterpret_cast<const sockaddr_in6&>(address);
    inet_ntop(AF_INET6, &a6.sin6_addr, text, sizeof text);
    out.append("[").append(text).append("]:");
    appendDecimal(out, ntohs(a6.sin6_port));
  } else {
    const auto& a4 = reinterpret_cast<const sockaddr_in&>(address);
    inet_ntop(AF_INET, &a4.sin_addr, text, sizeof text);
    out.append(text).append(":");
    appendDecimal(out, ntohs(a4.sin_port));
  }
  return out;
}

}  // namespace http_server

HttpServer::HttpServer(HttpHost host, const sockaddr_storage& address, Config config)
    : host_(std::move(host)), bound_(address), config_(config) {}

HttpServer::~HttpServer() { stop(); }

uint16_t HttpServer::port() const {
  if (bound_.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(bound_).sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in&>(bound_).sin_port);
}

Status HttpServer::listenReuseAddrOnly() {
  int fd = ::socket(bound_.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::SocketCreateFailed;
  auto fail = [fd](Error e) -> Status {
    ::close(fd);
    return e;
  };
  int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return fail(Error::Unexpected);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&bound_), addressLength(bound_)) != 0)
    return fail(errno == EADDRINUSE ? Error::AddressInUse : Error::BindFailed);
  if (::listen(fd, 128) != 0) return fail(Error::ListenFailed);
  socklen_t len = sizeof bound_;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound_), &len) != 0) return fail(Error::ListenFailed);
  listener_ = fd;
  return {};
}

Status HttpServer::start() {
  std::lock_guard lock(lifecycle_);
  if (started_) return Error::AlreadyStarted;
  started_ = true;
  DNS_TRY(listenReuseAddrOnly());
  auto t = thread::spawn([this] { acceptLoop(); });
  if (!t) {
    ::close(listener_);
    listener_ = -1;
    return t.error();
  }
  accept_thread_ = std::move(*t);
  diag::info("HTTP metrics server listening on ", http_server::formatAddress(bound_));
  return {};
}

void HttpServer::stop() {
  std::lock_guard lock(lifecycle_);
  should_stop_.store(true);
  if (listener_ >= 0) {
    // Shutting the listener down makes a blocked accept return; the connect
    // is a second nudge and never waits.
    ::shutdown(listener_, SHUT_RDWR);
    int nudge = ::socket(bound_.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (nudge >= 0) {
      (void)::connect(nudge, reinterpret_cast<const sockaddr*>(&bound_), addressLength(bound_));
      ::close(nudge);
    }
  }
  accept_thread_.join();
  if (listener_ >= 0) {
    ::close(listener_);
    listener_ = -1;
  }
  int sleep_ms = 1;
  while (active_handlers_.load() != 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(sleep_ms));
    if (sleep_ms < 100) sleep_ms *= 2;
  }
}

void HttpServer::acceptLoop() {
  while (!should_stop_.load()) {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (err == EINTR) continue;
      if (err == EINVAL || err == EBADF || err == ENOTSOCK) break;  // no longer listening
      Error e = acceptError(err);
      diag::warning("HTTP accept error: ", e);
      // Out of descriptors or memory: pause instead of spinning on the error.
      if (e != Error::ConnectionResetByPeer) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (should_stop_.load()) {
      ::close(fd);
      break;
    }
    uint32_t current = active_handlers_.load();
    bool took = false;
    while (current < config_.max_connections) {
      if (active_handlers_.compare_exchange_weak(current, current + 1)) {
        took = true;
        break;
      }
    }
    if (!took) {
      diag::warning("HTTP connection limit reached (", current, "/", config_.max_connections,
                    "), rejecting connection");
      ::close(fd);
      continue;
    }
    auto spawned = thread::spawnDetached([this, fd] {
      handleClient(fd);
      ::close(fd);
      // Last touch of this object: stop() may return right after.
      active_handlers_.fetch_sub(1);
    });
    if (!spawned) {
      diag::warning("Failed to spawn HTTP handler thread: ", spawned.error());
      active_handlers_.fetch_sub(1);
      ::close(fd);
    }
  }
}

void HttpServer::handleClient(int fd) {
  char buf[kMaxHead];
  size_t len = 0;
  const int64_t deadline = monotonicMs() + kDeadlineMs;
  std::string_view head;
  bool peer_closed = false;
  while (head.empty() && len < sizeof buf) {
    if (!waitReady(fd, POLLIN, deadline)) return;
    ssize_t n = ::recv(fd, buf + len, sizeof buf - len, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return;
    }
    if (n == 0) {
      peer_closed = true;
      break;
    }
    len += static_cast<size_t>(n);
    head = findHead(std::string_view(buf, len));
  }
  if (len == 0) return;
  if (head.empty()) {
    if (!peer_closed) {
      sendPlain(fd, "413 Payload Too Large");
      return;
    }
    head = std::string_view(buf, len);
  }

  std::string_view line = head.substr(0, head.find('\n'));
  auto nextWord = [&line]() {
    size_t start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) return std::string_view();
    line.remove_prefix(start);
    size_t end = line.find(' ');
    std::string_view word = line.substr(0, end);
    line.remove_prefix(word.size());
    return word;
  };
  std::string_view method = nextWord();
  std::string_view target = nextWord();
  if (target.empty()) return;
  target = target.substr(0, target.find('?'));
  if (method != "GET") {
    sendPlain(fd, "405 Method Not Allowed");
    return;
  }
  respond(fd, target);
}

void HttpServer::respond(int fd, std::string_view path) {
  if (path == "/metrics") {
    metrics::Metrics& m = host_.metrics_getter();
    sendResponse(fd, "200 OK", "text/plain; version=0.0.4",
                 http_server::renderPrometheus(m, metrics::wallClockSeconds()));
  } else if (path == "/stats") {
    auto json = authoritative_format::renderStatsJson(host_.metrics_getter().snapshot());
    if (!json) return sendPlain(fd, "500 Internal Server Error");
    sendResponse(fd, "200 OK", "application/json", *json);
  } else if (path == "/health") {
    sendResponse(fd, "200 OK", "text/plain", "OK\n");
  } else if (path == "/zones") {
    if (!host_.zones_lister) {
      return sendResponse(fd, "501 Not Implemented", "application/json", "{\"error\":\"Not implemented\"}");
    }
    auto body = host_.zones_lister();
    if (!body) return sendPlain(fd, "500 Internal Server Error");
    sendResponse(fd, "200 OK", "application/json", *body);
  } else {
    sendPlain(fd, "404 Not Found");
  }
}
