#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "log.h"
#include "log_limit.h"
#include "result.h"
#include "socket_util.h"
#include "thread.h"

// DNS over TCP (RFC 1035 4.2.2 framing: a two-octet big-endian length, then the
// message). One accept thread; one detached thread per connection that answers
// framed queries one after the other under a per-exchange deadline.

// An IPv4 or IPv6 socket address.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t len = 0;

  // An IPv4 dotted quad or an IPv6 literal (no name resolution) and a port.
  // Fails with InvalidAddress.
  static Result<SocketAddress> fromIp(std::string_view host, uint16_t port);
  static SocketAddress fromSockaddr(const sockaddr* sa, socklen_t len);

  const sockaddr& sa() const { return *reinterpret_cast<const sockaddr*>(&storage); }
  int family() const { return storage.ss_family; }
  uint16_t port() const;
  // "192.0.2.1:53" or "[2001:db8::1]:53".
  std::string toString() const;
};

namespace tcp_server {

// Non-generic socket work of the front end, shared by every instantiation.

// A non-blocking connection with a 4096-octet read buffer. Reads and writes
// wait with poll until a deadline on the monotonic clock (milliseconds).
class Connection {
 public:
  Connection(int fd, const SocketAddress& peer) : fd_(fd), peer_(peer) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  const SocketAddress& peer() const { return peer_; }
  // Fills `out` completely. ConnectionClosed at end of stream or reset,
  // Timeout when the deadline passes first, NetworkError otherwise.
  Status readFrame(std::span<uint8_t> out, int64_t deadline_ms);
  // Writes every octet of `frame` without ever blocking in the write itself:
  // a peer that stops reading costs at most the time left to the deadline.
  Status writeFrame(std::span<const uint8_t> frame, int64_t deadline_ms);

 private:
  Status waitFor(short events, int64_t deadline_ms);
  Status fill(int64_t deadline_ms);

  int fd_;
  SocketAddress peer_;
  uint8_t buf_[4096];
  size_t start_ = 0;
  size_t end_ = 0;
};

// The front end's clock and sleeps are the shared ones.
using socket_util::monotonicMs;
using socket_util::sleepMs;
using socket_util::waitUntilZero;

// SO_REUSEADDR, SO_REUSEPORT, backlog 128, close-on-exec. Returns the socket
// and the bound address (the real port when port 0 was asked for).
Result<std::pair<int, SocketAddress>> listenTcp(const SocketAddress& addr);
struct Accepted {
  int fd;
  SocketAddress peer;
};
// A non-blocking, close-on-exec connection. Errors: Canceled, SocketNotListening,
// ProcessFdQuotaExceeded, SystemFdQuotaExceeded, OutOfMemory, ConnectionResetByPeer,
// NetworkError.
Result<Accepted> acceptOne(int listener);
}  // namespace tcp_server

// The front end over a query engine that offers
//   Result<std::vector<uint8_t>> answerTcpQuery(std::span<const uint8_t> query,
//                                               const sockaddr& peer, const Origin& zone_origin);
// The engine is borrowed and must outlive the front end; the destructor
// returns only after every connection thread has ended.
template <typename Engine, typename Origin>
class TcpDnsServer {
 public:
  struct Config {
    uint32_t timeout_ms = 5000;  // one exchange: idle wait, read, answer, write
    uint32_t max_connections = 100;
    uint32_t max_queries_per_connection = 1000;  // 0: no limit
    uint32_t max_message_size = 65535;
  };

  TcpDnsServer(Engine& server, const SocketAddress& listen_addr, Origin zone_origin, Config config)
      : server_(server), listen_addr_(listen_addr), config_(config), zone_origin_(std::move(zone_origin)) {}
  TcpDnsServer(const TcpDnsServer&) = delete;
  TcpDnsServer& operator=(const TcpDnsServer&) = delete;

  ~TcpDnsServer() {
    stop();
    waitForConnections();
  }

  // Listens and starts the accept thread. AlreadyStarted when listening.
  Status start() {
    if (listener_) return Error::AlreadyStarted;
    auto l = tcp_server::listenTcp(listen_addr_);
    if (!l) return l.error();
    listener_ = l->first;
    bound_addr_ = l->second;
    diag::info("TCP DNS server listening on ", bound_addr_.toString());
    stop_flag_.store(false);
    auto t = thread::spawn([this] { acceptLoop(); });
    if (!t) {
      ::close(*listener_);
      listener_.reset();
      return t.error();
    }
    thread_ = std::move(*t);
    return {};
  }

  // Stops accepting. Connection threads end on their own, at the latest when
  // their current exchange ends.
  void stop() {
    if (!listener_) return;
    stop_flag_.store(true);
    socket_util::wakeListener(*listener_, &bound_addr_.sa(), bound_addr_.len);
    thread_.join();
    ::close(*listener_);
    listener_.reset();
  }

  // Waits until no connection thread is left; whoever frees the engine after
  // stop() must call this first (the destructor does).
  void waitForConnections() const { tcp_server::waitUntilZero(active_connections_); }

  uint32_t activeConnections() const { return active_connections_.load(); }
  // The address actually listened on (valid after start).
  const SocketAddress& boundAddress() const { return bound_addr_; }

 private:
  void acceptLoop() {
    while (!stop_flag_.load() && listener_) {
      auto a = tcp_server::acceptOne(*listener_);
      if (!a) {
        Error e = a.error();
        if (e == Error::Canceled || e == Error::SocketNotListening || stop_flag_.load()) break;
        accept_error_lines_.warning("TCP accept error: error.", e);
        // Out of descriptors the same error comes back at once: pause instead of spinning.
        tcp_server::sleepMs(100);
        continue;
      }
      if (stop_flag_.load()) {
        ::close(a->fd);
        break;
      }
      uint32_t active = active_connections_.load();
      if (active >= config_.max_connections) {
        limit_lines_.warning("TCP connection limit reached (", active, "/", config_.max_connections,
                             "), rejecting connection from ", a->peer.toString());
        ::close(a->fd);
        continue;
      }
      active_connections_.fetch_add(1);
      int fd = a->fd;
      SocketAddress peer = a->peer;
      auto st = thread::spawnDetached([this, fd, peer] { handleConnection(fd, peer); });
      if (!st) {
        spawn_lines_.warning("Failed to spawn connection handler: ", st.error());
        active_connections_.fetch_sub(1);
        ::close(fd);
      }
    }
    diag::info("TCP accept loop stopped");
  }

  void handleConnection(int fd, const SocketAddress& peer) {
    {
      tcp_server::Connection conn(fd, peer);
      std::vector<uint8_t> query;
      std::vector<uint8_t> frame;
      uint32_t queries = 0;
      while (!stop_flag_.load() &&
             (config_.max_queries_per_connection == 0 || queries < config_.max_queries_per_connection)) {
        auto r = handleQuery(conn, query, frame);
        if (!r) {
          Error e = r.error();
          if (e != Error::Timeout && e != Error::ConnectionClosed) query_error_lines_.warning("TCP query error: ", e);
          break;
        }
        if (!*r) break;  // length 0: the client is done
        ++queries;
      }
    }  // the connection is closed here
    // Last touch of this object: after it the destructor may return.
    active_connections_.fetch_sub(1);
  }

  // One exchange under one deadline. False when the client sent length 0.
  Result<bool> handleQuery(tcp_server::Connection& conn, std::vector<uint8_t>& query,
                           std::vector<uint8_t>& frame) {
    const int64_t deadline = tcp_server::monotonicMs() + config_.timeout_ms;
    uint8_t len_octets[2];
    DNS_TRY(conn.readFrame(len_octets, deadline));
    size_t len = static_cast<size_t>(len_octets[0]) << 8 | len_octets[1];
    if (len == 0) return false;
    if (len > config_.max_message_size) return Error::MessageTooLarge;
    query.resize(len);
    DNS_TRY(conn.readFrame(query, deadline));

    auto reply = server_.answerTcpQuery(std::span<const uint8_t>(query), conn.peer().sa(), zone_origin_);
    if (!reply) {
      processing_lines_.warning("Query processing error: ", reply.error());
      return Error::NetworkError;
    }
    const std::vector<uint8_t>& octets = *reply;
    if (octets.size() > 65535) {
      processing_lines_.error("Response too large for TCP: ", octets.size(), " bytes");
      return Error::MessageTooLarge;
    }
    frame.resize(2 + octets.size());
    frame[0] = static_cast<uint8_t>(octets.size() >> 8);
    frame[1] = static_cast<uint8_t>(octets.size());
    std::copy(octets.begin(), octets.end(), frame.begin() + 2);
    DNS_TRY(conn.writeFrame(frame, deadline));
    return true;
  }

  Engine& server_;
  thread::Thread thread_;
  SocketAddress listen_addr_;
  SocketAddress bound_addr_;
  std::optional<int> listener_;
  Config config_;
  std::atomic<uint32_t> active_connections_{0};
  std::atomic<bool> stop_flag_{false};
  Origin zone_origin_;
  // Clients decide how often these lines come.
  diag::LineLimit accept_error_lines_{"TCP accept error"};
  diag::LineLimit limit_lines_{"TCP connection limit"};
  diag::LineLimit spawn_lines_{"TCP connection handler"};
  diag::LineLimit query_error_lines_{"TCP query error"};
  diag::LineLimit processing_lines_{"TCP query processing error"};
};
