#pragma once

#include <atomic>
#include <cstdint>
#include <new>
#include <span>
#include <utility>
#include <vector>

#include "log.h"
#include "log_limit.h"
#include "result.h"
#include "socket_address.h"
#include "socket_util.h"
#include "tcp_framing.h"

// The limits of a TCP front end; the defaults are serve's.
struct TcpServerConfig {
  uint32_t timeout_ms = 5000;  // one exchange: idle wait, read, answer, write
  uint32_t max_connections = 100;
  uint32_t max_queries_per_connection = 1000;  // 0: no limit
  uint32_t max_message_size = 65535;
  // Logs where it listens once started, and when it stops accepting; off
  // for a program that says so in its own words.
  bool announce = true;
};

// DNS over TCP in front of an engine that answers one query at a time (the
// authoritative engine for one zone, the recursor). One accept thread; one
// detached thread per connection that answers framed queries one after the
// other under a per-exchange deadline.
//
// The engine offers
//   Result<std::vector<uint8_t>> answerTcpQuery(std::span<const uint8_t> query,
//                                               const sockaddr& peer, const Origin& origin);
// where Origin is what the engine needs beside the query (the zone's origin
// for the authoritative engine). It is borrowed and must outlive the front
// end; the destructor returns only after every connection thread has ended.
template <typename Engine, typename Origin>
class TcpDnsServer {
 public:
  using Config = TcpServerConfig;

  TcpDnsServer(Engine& server, const SocketAddress& listen_addr, Origin zone_origin, Config config)
      : server_(server),
        listen_addr_(listen_addr),
        config_(config),
        zone_origin_(std::move(zone_origin)),
        loop_({.accept_error = "TCP accept error: error.",
               .limit_reached = "TCP connection limit reached (",
               .limit_names_peer = true,
               .spawn_failed = "Failed to spawn connection handler: ",
               .stopped = config.announce ? "TCP accept loop stopped" : "",
               .max_connections = config.max_connections,
               .pause_ms = 100,
               .wait_at_stop = false}) {}
  TcpDnsServer(const TcpDnsServer&) = delete;
  TcpDnsServer& operator=(const TcpDnsServer&) = delete;
  ~TcpDnsServer() = default;  // the accept loop stops and waits for every connection thread

  // Listens (SO_REUSEADDR and SO_REUSEPORT, backlog 128) and starts the
  // accept thread. AlreadyStarted when listening.
  Status start() {
    if (loop_.running()) return Error::AlreadyStarted;
    auto l = socket_util::listenTcp(listen_addr_, socket_util::Reuse::address_and_port);
    if (!l) return l.error();
    bound_addr_ = l->address;
    if (config_.announce) diag::info("TCP DNS server listening on ", bound_addr_.toString());
    return loop_.start(std::move(l->fd), bound_addr_, nullptr,
                       [this](int fd, const SocketAddress& peer) { handleConnection(fd, peer); });
  }

  // Stops accepting. Connection threads end on their own, at the latest when
  // their current exchange ends.
  void stop() { loop_.stop(); }

  // Waits until no connection thread is left; whoever frees the engine after
  // stop() must call this first (the destructor does).
  void waitForConnections() const { loop_.waitForConnections(); }

  uint32_t activeConnections() const { return loop_.activeConnections(); }
  // The address actually listened on (valid after start).
  const SocketAddress& boundAddress() const { return bound_addr_; }

 private:
  void handleConnection(int fd, const SocketAddress& peer) {
    tcp_framing::StreamReader reader;
    std::vector<uint8_t> query;
    uint32_t queries = 0;
    while (!loop_.stopping() && (config_.max_queries_per_connection == 0 ||
                                 queries < config_.max_queries_per_connection)) {
      Result<bool> r = Error::OutOfMemory;
      try {
        r = handleQuery(fd, peer, reader, query);
      } catch (const std::bad_alloc&) {
        // The query buffer or the answer found no memory: this connection ends.
      }
      if (!r) {
        Error e = r.error();
        if (e != Error::Timeout && e != Error::ConnectionClosed &&
            e != Error::ConnectionResetByPeer) {
          query_error_lines_.warning("TCP query error: ", e);
        }
        break;
      }
      if (!*r) break;  // length 0: the client is done
      ++queries;
    }
  }

  // One exchange under one deadline. False when the client sent length 0.
  Result<bool> handleQuery(int fd, const SocketAddress& peer, tcp_framing::StreamReader& reader,
                           std::vector<uint8_t>& query) {
    const int64_t deadline = socket_util::monotonicMs() + config_.timeout_ms;
    auto len = reader.readLength(fd, deadline);
    if (!len) return len.error();
    if (*len == 0) return false;
    if (*len > config_.max_message_size) return Error::MessageTooLarge;
    query.resize(*len);
    DNS_TRY(reader.read(fd, query, deadline));

    auto reply = server_.answerTcpQuery(std::span<const uint8_t>(query), peer.sa(), zone_origin_);
    if (!reply) {
      processing_lines_.warning("Query processing error: ", reply.error());
      return Error::NetworkError;
    }
    if (reply->size() > tcp_framing::max_message_size) {
      processing_lines_.error("Response too large for TCP: ", reply->size(), " bytes");
      return Error::MessageTooLarge;
    }
    DNS_TRY(tcp_framing::writeFrame(fd, *reply, deadline));
    return true;
  }

  Engine& server_;
  SocketAddress listen_addr_;
  SocketAddress bound_addr_;
  Config config_;
  Origin zone_origin_;
  // Clients decide how often these lines come.
  diag::LineLimit query_error_lines_{"TCP query error"};
  diag::LineLimit processing_lines_{"TCP query processing error"};
  // Last: destroyed first, so connection threads are gone before the rest.
  socket_util::AcceptLoop loop_;
};
