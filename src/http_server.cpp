/*
 * Serves one HTTP GET per accepted connection. start opens the listener and passes each accepted
 * descriptor to handleClient, which reads the request head under a deadline, takes the method and
 * path from the first line, and passes the path to respond. respond chooses the body by exact
 * path, and sendResponse writes the status line, headers and body within a fresh deadline.
 * renderPrometheus turns a metrics snapshot into Prometheus text. lifecycle_ serialises start and
 * stop, and started_ lets start run only once.
 */
#include "http_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

#include "authoritative_format.h"
#include "log.h"
#include "socket_util.h"
#include "wall_clock.h"

namespace {

void appendDecimal(std::string& out, uint64_t v) {
  // 24 characters hold the 20 digits of the largest uint64_t.
  char digits[24];
  auto r = std::to_chars(digits, digits + sizeof digits, v);
  out.append(digits, r.ptr);
}

void sendResponse(int fd, std::string_view status, std::string_view content_type,
                  std::string_view body) {
  std::string head;
  head.reserve(128);
  head.append("HTTP/1.1 ").append(status).append("\r\nContent-Type: ").append(content_type);
  head.append("\r\nContent-Length: ");
  appendDecimal(head, body.size());
  head.append("\r\nConnection: close\r\n\r\n");
  const int64_t deadline = socket_util::monotonicMs() + HttpServer::kDeadlineMs;
  // A body under 4096 octets goes out with the head in one send. A larger body is sent only if the
  // head went out completely, and both sends share one deadline.
  if (body.size() < 4096) {
    head.append(body);
    (void)socket_util::sendWithin(fd, head, deadline);
  } else if (socket_util::sendWithin(fd, head, deadline)) {
    (void)socket_util::sendWithin(fd, body, deadline);
  }
}

void sendPlain(int fd, std::string_view status) {
  std::string body(status);
  body.push_back('\n');
  sendResponse(fd, status, "text/plain", body);
}

// The head ends at the first blank line, CRLF or bare LF, and is empty while none is seen; e.g.
// "GET / HTTP/1.1\r\n\r\n" yields all 18 octets.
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
  const metrics::Snapshot s = m.snapshotAt(now_seconds);
  std::string out;
  out.reserve(1024);
  auto block = [&out](std::string_view name, std::string_view help, std::string_view type,
                      uint64_t value) {
    if (!out.empty()) out.push_back('\n');
    out.append("# HELP dns_").append(name).append(" ").append(help).append("\n");
    out.append("# TYPE dns_").append(name).append(" ").append(type).append("\n");
    out.append("dns_").append(name).append(" ");
    appendDecimal(out, value);
    out.push_back('\n');
  };
  for (const metrics::CounterInfo& c : metrics::counters) {
    // Only counters whose shown() is true are written, each value read from the snapshot through a
    // member pointer.
    if (c.shown()) block(c.name, c.help, "counter", s.*c.value);
  }
  block("uptime_seconds", "Server uptime in seconds", "gauge", s.uptime_seconds);
  return out;
}

}  // namespace http_server

HttpServer::HttpServer(HttpHost host, const SocketAddress& address, Config config)
    : host_(std::move(host)), bound_(address), config_(config) {}

HttpServer::~HttpServer() { stop(); }

Status HttpServer::start() {
  std::lock_guard lock(lifecycle_);
  if (started_) return Error::AlreadyStarted;
  started_ = true;
  auto listener = socket_util::listenTcp(bound_, socket_util::Reuse::address);
  if (!listener) return listener.error();
  bound_ = listener->address;
  // started_ is already set, so after a failed listen or accept-loop start a later start still
  // returns AlreadyStarted.
  DNS_TRY(accept_loop_.start(std::move(listener->fd), bound_, nullptr,
                             [this](int fd, const SocketAddress&) { handleClient(fd); }));
  diag::info("HTTP metrics server listening on ", bound_.toString());
  return {};
}

void HttpServer::stop() {
  std::lock_guard lock(lifecycle_);
  accept_loop_.stop();
}

void HttpServer::handleClient(int fd) {
  char buf[kMaxHead];
  size_t len = 0;
  const int64_t deadline = socket_util::monotonicMs() + kDeadlineMs;
  std::string_view head;
  bool peer_closed = false;
  // Reads until a blank line ends the head or kMaxHead octets fill the buffer; all waits share one
  // deadline, and a timeout or recv error closes without a reply.
  while (head.empty() && len < sizeof buf) {
    if (!socket_util::waitReady(fd, POLLIN, deadline)) return;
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
  // A full buffer with no blank line gets 413, but a peer that closed first is answered from
  // whatever it sent.
  if (head.empty()) {
    if (!peer_closed) {
      sendPlain(fd, "413 Payload Too Large");
      return;
    }
    head = std::string_view(buf, len);
  }

  // Only the first line is parsed, split on runs of spaces, and the version is ignored; e.g. "GET
  // /metrics?x=1 HTTP/1.1" gives the target /metrics.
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
  // A line with no target gets no reply at all.
  if (target.empty()) return;
  target = target.substr(0, target.find('?'));
  try {
    if (method != "GET") return sendPlain(fd, "405 Method Not Allowed");
    respond(fd, target);
  } catch (const std::bad_alloc&) {
    // No memory for the reply: the connection closes without one.
  }
}

// Paths must match exactly, so "/metrics/" falls through to 404.
void HttpServer::respond(int fd, std::string_view path) const {
  if (path == "/metrics") {
    metrics::Metrics& m = host_.metrics_getter();
    sendResponse(fd, "200 OK", "text/plain; version=0.0.4",
                 http_server::renderPrometheus(m, wall_clock::nowSeconds()));
  } else if (path == "/stats") {
    auto json = authoritative_format::renderStatsJson(host_.metrics_getter().snapshot());
    if (!json) return sendPlain(fd, "500 Internal Server Error");
    sendResponse(fd, "200 OK", "application/json", *json);
  } else if (path == "/health") {
    sendResponse(fd, "200 OK", "text/plain", "OK\n");
  } else if (path == "/zones") {
    if (!host_.zones_lister) {
      return sendResponse(fd, "501 Not Implemented", "application/json",
                          "{\"error\":\"Not implemented\"}");
    }
    auto body = host_.zones_lister();
    if (!body) return sendPlain(fd, "500 Internal Server Error");
    sendResponse(fd, "200 OK", "application/json", *body);
  } else {
    sendPlain(fd, "404 Not Found");
  }
}
