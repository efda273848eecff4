#include "recursor_server.h"

#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "authoritative_format.h"
#include "log.h"
#include "log_limit.h"
#include "recursor_client_reply.h"
#include "reply_buffers.h"
#include "start_failure.h"
#include "udp_batch.h"
#include "udp_response.h"

namespace recursor {

namespace recursor_server {

unsigned workerCountFor(long processors) noexcept {
  if (processors < 1) return min_workers;
  const long wanted = std::min<long>(processors, max_workers) * workers_per_processor;
  return static_cast<unsigned>(std::clamp<long>(wanted, min_workers, max_workers));
}

unsigned receiverCount() noexcept {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) return 1;
  return static_cast<unsigned>(std::max(1, CPU_COUNT(&cpus)));
}

}  // namespace recursor_server

namespace {

// Clients and the kernel decide how often these happen.
diag::LineLimit receive_lines("recursor recv error");
diag::LineLimit query_lines("recursor query error");
diag::LineLimit refused_lines("recursor refused client", 1);

bool isIpv4Mapped(const sockaddr& client) noexcept {
  if (client.sa_family != AF_INET6) return false;
  sockaddr_in6 in6{};
  std::memcpy(&in6, &client, sizeof in6);
  return IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr);
}

}  // namespace

RecursorServer::RecursorServer(InitOptions& options)
    : control_socket_path_(std::move(options.control_socket_path)),
      queue_capacity_(options.queue_capacity),
      listen_addr_(options.listen_addr),
      http_listen_addr_(options.http_listen_addr),
      control_socket_config_(options.control_socket_config),
      http_config_(options.http_config),
      workers_wanted_(options.workers != 0
                          ? options.workers
                          : recursor_server::workerCountFor(sysconf(_SC_NPROCESSORS_ONLN))),
      receivers_wanted_(options.receivers != 0 ? options.receivers
                                               : recursor_server::receiverCount()),
      access_(std::move(options.access)),
      monotonic_ms_(std::move(options.monotonic_ms)),
      tcp_config_(options.tcp) {
  RecursorOptions ro;
  ro.validation_enabled = options.enable_dnssec;
  ro.trust_anchors = std::move(options.trust_anchors);
  ro.clock = std::move(options.clock);
  ro.monotonic_ms = monotonic_ms_;
  ro.exchange = std::move(options.exchange);
  ro.workers = workers_wanted_;
  recursor_ = std::make_unique<Recursor>(std::move(ro));
}

Result<std::unique_ptr<RecursorServer>> RecursorServer::init(InitOptions options) {
  return guardAllocation([&]() -> Result<std::unique_ptr<RecursorServer>> {
    return std::unique_ptr<RecursorServer>(new RecursorServer(options));
  });
}

RecursorServer::~RecursorServer() { stop(); }

// --- start and stop ----------------------------------------------------------

Status RecursorServer::start() {
  std::lock_guard guard(lifecycle_);
  if (socket_.valid() || !receivers_.empty()) return Error::AlreadyStarted;
  // Port 0 lets the kernel pick UDP's port, which TCP may hold already (a
  // listener or an outgoing connection's port): then both try another.
  const SocketAddress wanted = listen_addr_;
  const int attempts = wanted.port() == 0 ? 8 : 1;
  for (int attempt = 1;; ++attempt) {
    DNS_TRY(bindUdp(wanted));
    auto st = startTcp();
    if (st) break;
    closeSocket();
    tcp_.reset();
    if (st.error() != Error::AddressInUse || attempt == attempts) return st.error();
    start_failure::clear();
  }
  recursor_->ownAddresses().listenOn(listen_addr_);
  if (auto st = startServices(); !st) {
    closeSocket();
    return st.error();
  }
  if (auto st = startThreads(); !st) {
    closeSocket();
    return st.error();
  }
  return {};
}

Status RecursorServer::bindUdp(const SocketAddress& wanted) {
  auto bound = socket_util::bindUdp(wanted, socket_util::Reuse::none);
  if (!bound) {
    start_failure::note(start_failure::address("UDP listen", wanted));
    return bound.error();
  }
  socket_ = std::move(bound->fd);
  // Bursts wait in the socket for a receive thread rather than being
  // dropped.
  udp_batch::enlargeBuffers(socket_.get());
  // An IPv6 socket may take IPv4 datagrams too: each is judged by the family
  // it came in, which only the kernel's mark tells.
  if (bound->address.family() == AF_INET6 && !udp_batch::markIpv4Arrivals(socket_.get())) {
    start_failure::note(
        start_failure::address("UDP listen (IPv4 datagrams not told apart)", bound->address));
    closeSocket();
    return Error::BindFailed;
  }
  listen_addr_ = bound->address;
  return {};
}

Status RecursorServer::startTcp() {
  // On the port UDP got: a client that found a reply truncated asks again
  // where it asked first. The program says where it listens itself.
  TcpServerConfig config = tcp_config_;
  config.announce = false;
  DNS_TRY(guardAllocation(
      [&] { tcp_ = std::make_unique<RecursorTcp>(*this, listen_addr_, TcpClients{}, config); }));
  if (auto st = tcp_->start(); !st) {
    start_failure::note(start_failure::address("TCP listen", listen_addr_));
    return st.error();
  }
  return {};
}

Status RecursorServer::startServices() {
  SideServices::Options options;
  options.control_socket_path = control_socket_path_;
  options.control_socket_config = control_socket_config_;
  options.command_handler = [this](std::string_view command,
                                   std::span<const std::string_view> args) {
    return controlHandler(command, args);
  };
  options.http_listen_addr = http_listen_addr_;
  options.http_host.metrics_getter = [this]() -> metrics::Metrics& { return metricsHandler(); };
  options.http_config = http_config_;
  DNS_TRY(services_.start(std::move(options)));
  if (const HttpServer* http = services_.httpServer()) http_listen_addr_ = http->boundAddress();
  return {};
}

Status RecursorServer::startThreads() {
  DNS_TRY(queue_.allocate(WorkQueue::Setup{
      .capacity = queue_capacity_,
      .takers = workers_wanted_,
      .packet_size = recursor_server::receive_buffer_size,
      .clock = monotonic_ms_,
      .max_wait_ms = work_queue::max_wait_ms,
      .queued = &recursor_->queuedMisses(),
  }));
  // Workers first, so that nothing is queued before someone can take it.
  auto unwindWorkers = [this] {
    queue_.close();
    for (auto& w : workers_) w.join();
    workers_.clear();
  };
  DNS_TRY(guardAllocation([&] { workers_.reserve(workers_wanted_); }));
  for (unsigned i = 0; i < workers_wanted_; ++i) {
    auto t = thread::spawn([this, i] { workerLoop(i); });
    if (!t) {
      unwindWorkers();
      return t.error();
    }
    workers_.push_back(std::move(*t));
  }
  if (Status st = guardAllocation([&] { receivers_.reserve(receivers_wanted_); }); !st) {
    unwindWorkers();
    return st;
  }
  for (unsigned i = 0; i < receivers_wanted_; ++i) {
    auto t = thread::spawn([this] { receiverLoop(); });
    if (!t) {
      should_stop_.store(true);
      unwindWorkers();
      for (auto& r : receivers_) r.join();
      receivers_.clear();
      return t.error();
    }
    receivers_.push_back(std::move(*t));
  }
  return {};
}

void RecursorServer::closeSocket() {
  // No connection is accepted any more; those open end after their exchange.
  if (tcp_) tcp_->stop();
  socket_.reset();
}

void RecursorServer::stop() {
  std::lock_guard guard(lifecycle_);
  should_stop_.store(true);
  queue_.close();
  if (tcp_) tcp_->stop();
  for (auto& r : receivers_) r.join();
  receivers_.clear();
  // Each worker empties the queue before it ends.
  for (auto& w : workers_) w.join();
  workers_.clear();
  closeSocket();
  // The connection threads answer through this server: gone before it is.
  tcp_.reset();
  services_.stop();
}

std::optional<SocketAddress> RecursorServer::httpAddress() const { return http_listen_addr_; }

size_t RecursorServer::queuedCount() const { return queue_.size(); }

// --- receive thread, queue and workers ---------------------------------------

void RecursorServer::receiverLoop() {
  const int fd = socket_.get();
  if (fd < 0) return;
  // A blocking receive that gives up after the time-out keeps the stop flag
  // checked without a poll before every read.
  timeval timeout{};
  timeout.tv_usec = static_cast<suseconds_t>(recursor_server::receive_timeout_ms) * 1000;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
    receive_lines.warning("recursor recv error: error.", socket_util::receiveError(errno));
  }
  auto batch = std::make_unique<UdpBatch>();
  Octets replies[udp_batch::capacity];
  auto to_queue = std::make_unique<ArrivedQuery[]>(udp_batch::capacity);
  while (!should_stop_.load()) {
    // Never waits on the workers: a full queue makes room for new queries by
    // dropping its oldest, so cache hits behind them are read and answered.
    auto got = batch->receive(fd);
    if (!got) {
      if (got.error() == Error::Timeout || should_stop_.load()) continue;
      receive_lines.warning("recursor recv error: error.", got.error());
      socket_util::pauseAfterFailure(recursor_server::receive_timeout_ms);
      continue;
    }
    size_t queued = 0;
    for (size_t i = 0; i < *got; ++i) {
      auto front = answerInFront(batch->query(i), batch->client(i).sa());
      if (!front) {
        query_lines.warning("recursor query error: error.", front.error());
        continue;
      }
      if (front->resolve) {
        ArrivedQuery& q = to_queue[queued++];
        q.packet = batch->query(i);
        q.context = std::move(front->query);
        q.client = SocketAddress::fromSockaddr(&batch->source(i), batch->sourceLength(i));
      } else if (front->reply) {
        replies[i] = std::move(*front->reply);
        batch->queueReply(i, replies[i]);
      }
    }
    // The answers go out first. A reply that cannot be sent is lost like a
    // datagram on the way.
    batch->send(fd, [](Error) {});
    for (size_t i = 0; i < *got; ++i) reply_buffers::giveBack(std::move(replies[i]));
    if (queued != 0 && !queue_.push(std::span<ArrivedQuery>(to_queue.get(), queued))) return;
  }
}

void RecursorServer::workerLoop(size_t index) {
  if (!socket_.valid()) return;
  while (const QueuedQuery* item = queue_.take(index)) serveOne(*item);
}

void RecursorServer::serveOne(const QueuedQuery& item) {
  // The receive thread let it through: a query from a client allowed, which
  // asks for recursion and was not cached a moment ago.
  auto reply = guardAllocation([&] { return resolveParsed(item.context); });
  if (!reply) {
    query_lines.warning("recursor query error: error.", reply.error());
    return;
  }
  // A reply that cannot be sent is lost like a datagram on the way.
  ::sendto(socket_.get(), reply->data(), reply->size(), MSG_NOSIGNAL, &item.client.sa(),
           item.client.len);
}

// --- answering ---------------------------------------------------------------

Result<RecursorServer::FrontAnswer> RecursorServer::answerInFront(std::span<const uint8_t> packet,
                                                                  const sockaddr& client) {
  FrontAnswer out;
  const auto answerWith = [&out](Result<Octets> reply) -> Result<FrontAnswer> {
    if (!reply) return reply.error();
    out.reply = std::move(*reply);
    return std::move(out);
  };
  // Never answer a service that answers every datagram: a spoofed query
  // would start the two talking to each other for ever.
  if (udp_response::isReflectingSource(client)) return out;
  // An IPv6 datagram whose source claims an IPv4 address cannot be answered
  // where it came from: the reply would go over IPv4 to that address.
  if (isIpv4Mapped(client)) return out;
  // A response is no query, and is neither resolved nor answered; too short
  // to say, it still gets its FORMERR.
  if (packet.size() >= header::header_size && Header::fromSlice(packet).qr()) {
    metrics_.recordQuery(RCode::form_err);
    return out;
  }
  return guardAllocation([&]() -> Result<FrontAnswer> {
    // A resolver that answers anyone serves reflection attacks and shows
    // what its clients ask.
    if (!access_.allows(client)) return answerWith(refuse(packet, client));
    auto context = query_protocol::parseQuery(packet);
    auto rejected = client_reply::screenQuery(metrics_, packet, context);
    if (!rejected) return rejected.error();
    if (*rejected) return answerWith(std::move(**rejected));
    auto cached = answerFromCache(packet, *context, Transport::udp);
    if (!cached) return cached.error();
    out.reply = std::move(*cached);
    out.resolve = !out.reply;
    if (out.resolve) out.query = std::move(*context);
    return std::move(out);
  });
}

Result<std::optional<Octets>> RecursorServer::answerDatagram(std::span<const uint8_t> packet,
                                                             const SocketAddress& client) {
  auto front = answerInFront(packet, client.sa());
  if (!front) return front.error();
  if (!front->resolve) return std::move(front->reply);
  auto reply = guardAllocation([&] { return resolveParsed(front->query); });
  if (!reply) return reply.error();
  return std::optional<Octets>(std::move(*reply));
}

Result<Octets> RecursorServer::refuse(std::span<const uint8_t> packet, const sockaddr& client) {
  metrics_.recordQuery(RCode::refused);
  const socklen_t length = client.sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  refused_lines.warning("recursor refused a client outside allow_from: ",
                        SocketAddress::fromSockaddr(&client, length).toString());
  return client_reply::buildRefusedResponse(packet);
}

Result<Octets> RecursorServer::answerTcpQuery(std::span<const uint8_t> packet,
                                              const sockaddr& client, const TcpClients&) {
  return guardAllocation([&]() -> Result<Octets> {
    if (!access_.allows(client)) return refuse(packet, client);
    if (packet.size() >= header::header_size && Header::fromSlice(packet).qr()) {
      metrics_.recordQuery(RCode::form_err);
      return client_reply::buildFormErrResponse(packet);
    }
    return handleQuery(packet, Transport::tcp);
  });
}

Result<std::optional<Octets>> RecursorServer::answerFromCache(std::span<const uint8_t> packet,
                                                              const QueryParseContext& context,
                                                              Transport transport) {
  auto cached =
      recursor_->cachedAnswer(context.qname, context.qtype, client_reply::wantsDnssec(context));
  if (!cached) return cached.error();
  if (*cached) {
    auto reply = client_reply::replyToResult(metrics_, context, **cached, transport);
    if (!reply) return reply.error();
    return std::optional<Octets>(std::move(*reply));
  }
  // Without RD a query is answered from the cache or not at all: a resolver
  // that resolves for it can be made to loop with another resolver, each
  // asking the other.
  if (!context.msg.header.rd()) {
    metrics_.recordQuery(RCode::refused);
    auto reply = client_reply::buildRefusedResponse(packet);
    if (!reply) return reply.error();
    return std::optional<Octets>(std::move(*reply));
  }
  return std::optional<Octets>();
}

Result<Octets> RecursorServer::handleQuery(std::span<const uint8_t> packet, Transport transport) {
  return guardAllocation([&]() -> Result<Octets> {
    auto parsed = query_protocol::parseQuery(packet);
    auto rejected = client_reply::screenQuery(metrics_, packet, parsed);
    if (!rejected) return rejected.error();
    if (*rejected) return std::move(**rejected);
    const QueryParseContext& context = *parsed;
    auto cached = answerFromCache(packet, context, transport);
    if (!cached) return cached.error();
    if (*cached) return std::move(**cached);
    return resolveParsed(context, transport);
  });
}

Result<Octets> RecursorServer::resolveParsed(const QueryParseContext& context,
                                             Transport transport) {
  auto result = recursor_->resolveWithTransport(upstream_, context.qname, context.qtype,
                                                client_reply::wantsDnssec(context));
  if (!result) return client_reply::replyToFailure(metrics_, context, result.error());
  return client_reply::replyToResult(metrics_, context, *result, transport);
}

// --- control commands --------------------------------------------------------

Result<std::string> RecursorServer::controlHandler(std::string_view command,
                                                   std::span<const std::string_view>) {
  return guardAllocation([&]() -> Result<std::string> {
    if (command == "PING") return std::string("OK");
    if (command == "STATS") return authoritative_format::renderStatsOk(metrics_.snapshot());
    if (command == "SHUTDOWN") {
      requestStop();
      return std::string("OK");
    }
    return std::string("ERROR: Unknown command");
  });
}

}  // namespace recursor
