#pragma once

// The recursor's client service and the object that owns everything the
// program runs: receive threads read client datagrams in batches, answer
// what needs no resolution (the answer cache's hits, refused clients, bad
// queries) at once and send those replies together; the queries left to
// resolve go into a bounded queue (WorkQueue), from which worker threads take
// them one at a time and answer on the same UDP socket. The receive threads
// never wait for the workers. On the same address, DNS over TCP: each
// connection has a thread of its own that answers its queries one after the
// other, resolving them itself. Beside them the HTTP counters and the control
// socket, each when configured.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "access_list.h"
#include "control_socket.h"
#include "http_server.h"
#include "metrics.h"
#include "octets.h"
#include "query_protocol.h"
#include "recursor.h"
#include "recursor_client_reply.h"
#include "recursor_work_queue.h"
#include "result.h"
#include "side_services.h"
#include "socket_address.h"
#include "socket_util.h"
#include "tcp_server.h"
#include "thread.h"
#include "udp_batch.h"

namespace recursor {

class RecursorServer;
// What a TCP client's query needs beside its octets and its address: nothing.
struct TcpClients {};
using RecursorTcp = TcpDnsServer<RecursorServer, TcpClients>;

namespace recursor_server {

inline constexpr size_t queue_capacity = work_queue::default_capacity;
inline constexpr size_t receive_buffer_size = udp_batch::receive_buffer_size;
inline constexpr int receive_timeout_ms = 100;
// Workers spend most of their time waiting on upstream servers, not on a
// processor, so there are many per processor: enough that resolutions whose
// servers answer in milliseconds keep the processors busy, and that a few
// dozen queries into silent servers leave most workers free. Each is a thread
// with its own stack, mostly untouched virtual memory.
inline constexpr unsigned workers_per_processor = 16;
inline constexpr unsigned min_workers = 32;
inline constexpr unsigned max_workers = 256;

// Workers for a processor count as the system reports it (0 or less:
// unknown): workers_per_processor each, within min_workers..max_workers.
unsigned workerCountFor(long processors) noexcept;
// Receive threads: one per processor this process may run on, at least one.
unsigned receiverCount() noexcept;

}  // namespace recursor_server

class RecursorServer {
 public:
  struct InitOptions {
    std::optional<std::string> control_socket_path;
    size_t queue_capacity = recursor_server::queue_capacity;
    SocketAddress listen_addr = SocketAddress::v4(127, 0, 0, 1, 5353);
    std::optional<SocketAddress> http_listen_addr;
    ControlSocket::Config control_socket_config;
    HttpServer::Config http_config{50};
    bool enable_dnssec = true;
    // The root's trust anchors; empty: the compiled-in key.
    std::vector<DNSKEY> trust_anchors;
    // The clients answered; the others get REFUSED.
    AccessList access = AccessList::defaults();
    // DNS over TCP on listen_addr: the time-out of one exchange, the
    // connections at once, the queries per connection, the largest query.
    TcpServerConfig tcp;
    // Test seams: where upstream queries go (null: the network), the answer
    // cache's clock, the monotonic clock of deadlines and of the queue, and
    // the numbers of workers (0: workerCountFor the processors) and of
    // receive threads (0: receiverCount).
    std::unique_ptr<UpstreamExchange> exchange;
    wall_clock::Source clock = wall_clock::nowSeconds;
    MonotonicMs monotonic_ms = socket_util::monotonicMs;
    unsigned workers = 0;
    unsigned receivers = 0;
  };

  // Built, not started. OutOfMemory.
  static Result<std::unique_ptr<RecursorServer>> init(InitOptions options);
  ~RecursorServer();  // stop()
  RecursorServer(const RecursorServer&) = delete;
  RecursorServer& operator=(const RecursorServer&) = delete;

  // Binds the UDP socket, listens for TCP on the same address and port,
  // starts the control socket and the HTTP server (each when configured, as
  // SideServices::start), the workers and the receive threads. On a failure
  // the UDP socket and the TCP listener are closed; services already started
  // stay for stop().
  Status start();
  // Asks the program to stop: the receive threads end within their receive
  // time-out and queue nothing more.
  void requestStop() noexcept { should_stop_.store(true); }
  bool stopRequested() const noexcept { return should_stop_.load(); }
  // Stops accepting TCP connections, ends the receive threads, lets the
  // workers answer what is queued, closes the socket, waits until every TCP
  // connection has ended (each after its current exchange), then stops the
  // HTTP server and the control socket. Safe to call more than once.
  void stop();

  // PING, STATS and SHUTDOWN; arguments are ignored.
  Result<std::string> controlHandler(std::string_view command,
                                     std::span<const std::string_view> args);
  metrics::Metrics& metricsHandler() noexcept { return metrics_; }

  // What a receive thread does with one datagram from `client` (its address
  // by the family the datagram came in, UdpBatch::client): the reply
  // when none needs a resolution, none for a datagram that must not be
  // answered (a response, a source port that answers everything, or an IPv6
  // datagram from an IPv4-mapped source), or
  // `resolve` for a query to queue for the workers, with its parse.
  struct FrontAnswer {
    std::optional<Octets> reply;
    bool resolve = false;
    QueryParseContext query;
  };
  // Counted as handleQuery counts. OutOfMemory, BufferTooSmall.
  Result<FrontAnswer> answerInFront(std::span<const uint8_t> packet, const sockaddr& client);
  // The reply to one datagram from `client`, resolving when it must; none as
  // for answerInFront. OutOfMemory, BufferTooSmall.
  Result<std::optional<Octets>> answerDatagram(std::span<const uint8_t> packet,
                                               const SocketAddress& client);
  // The reply to a query, counted: from the cache, else by resolution when
  // the query asks for recursion, else REFUSED. OutOfMemory, BufferTooSmall.
  Result<Octets> handleQuery(std::span<const uint8_t> packet, Transport transport = Transport::udp);
  // The reply to one query over TCP from `client`, counted: as for a
  // datagram, but whole, never fitted to a UDP limit, and a response gets
  // FORMERR (over TCP no one else can be made to receive it). A query to
  // resolve is resolved on the calling thread. OutOfMemory, BufferTooSmall.
  Result<Octets> answerTcpQuery(std::span<const uint8_t> packet, const sockaddr& client,
                                const TcpClients&);
  Recursor& recursor() noexcept { return *recursor_; }
  // After start: the address the socket is bound to, TCP's as well.
  const SocketAddress& listenAddress() const noexcept { return listen_addr_; }
  // TCP connections open now.
  uint32_t tcpConnections() const noexcept { return tcp_ ? tcp_->activeConnections() : 0; }
  // After start: where the HTTP server listens, none without one.
  std::optional<SocketAddress> httpAddress() const;
  size_t queuedCount() const;
  size_t workerCount() const noexcept { return workers_.size(); }
  size_t receiverCount() const noexcept { return receivers_.size(); }
  bool receiving() const noexcept { return !receivers_.empty(); }

 private:
  explicit RecursorServer(InitOptions& options);

  // Binds the UDP socket to `wanted`; listen_addr_ becomes where it is bound.
  Status bindUdp(const SocketAddress& wanted);
  Status startTcp();
  Status startServices();
  Status startThreads();
  void closeSocket();
  // REFUSED to a client outside the access list, counted and logged.
  Result<Octets> refuse(std::span<const uint8_t> packet, const sockaddr& client);
  void receiverLoop();
  void workerLoop(size_t index);
  void serveOne(const QueuedQuery& item);
  // The reply to a parsed query the cache did not answer, resolved and
  // counted.
  Result<Octets> resolveParsed(const QueryParseContext& context,
                               Transport transport = Transport::udp);
  // The cache's reply to a parsed query, or REFUSED to one with RD clear;
  // none when the query is to be resolved.
  Result<std::optional<Octets>> answerFromCache(std::span<const uint8_t> packet,
                                                const QueryParseContext& context,
                                                Transport transport);

  std::unique_ptr<Recursor> recursor_;
  metrics::Metrics metrics_;
  const UpstreamEngine upstream_{3000, 1, true};

  std::optional<std::string> control_socket_path_;
  const size_t queue_capacity_;
  SocketAddress listen_addr_;
  std::optional<SocketAddress> http_listen_addr_;
  ControlSocket::Config control_socket_config_;
  HttpServer::Config http_config_;
  unsigned workers_wanted_;
  unsigned receivers_wanted_;
  const AccessList access_;
  const MonotonicMs monotonic_ms_;
  const TcpServerConfig tcp_config_;

  socket_util::Fd socket_;
  std::unique_ptr<RecursorTcp> tcp_;
  SideServices services_;
  std::vector<thread::Thread> receivers_;
  std::vector<thread::Thread> workers_;

  WorkQueue queue_;
  std::atomic<bool> should_stop_{false};
  std::mutex lifecycle_;
};

}  // namespace recursor
