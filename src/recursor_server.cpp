#include "recursor_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <utility>

#include "authoritative_format.h"
#include "log.h"
#include "log_limit.h"
#include "query.h"
#include "server.h"
#include "udp_response.h"

namespace recursor_server {

Result<Octets> buildFormErrResponse(std::span<const uint8_t> packet) {
  auto reply = authoritative_protocol::buildErrorResponse(packet, RCode::form_err);
  if (!reply) return reply.error();
  if (reply->size() >= header::header_size) {
    HeaderView h = HeaderView::of(*reply);
    h.setRa(true);
    h.setRd(false);
  }
  return reply;
}

Result<Octets> buildServfailResponse(const QueryParseContext& context) {
  return query::buildResponse(context.query_id, context.qname, context.qtype, RCode::serv_fail,
                              query::ResponseOptions{
                                  .qclass = context.qclass,
                                  .authoritative = false,
                                  .recursion_desired = context.msg.header.rd(),
                                  .recursion_available = true,
                              });
}

Result<Octets> replyToFailure(metrics::Metrics& metrics, const QueryParseContext& context,
                              Error err) {
  switch (err) {
    case Error::OutOfMemory:
      return Error::OutOfMemory;
    case Error::DnssecBogus:
      metrics.recordDnssecValidation(metrics::DnssecValidationResult::bogus);
      break;
    default:
      break;
  }
  metrics.recordQuery(RCode::serv_fail);
  return buildServfailResponse(context);
}

Result<Octets> replyToResult(metrics::Metrics& metrics, const QueryParseContext& context,
                             ResolveResult& result) {
  if (result.from_cache) {
    metrics.cache_hits.fetch_add(1);
  } else {
    metrics.cache_misses.fetch_add(1);
  }
  metrics.recordQuery(result.rcode);
  if (result.validated) {
    metrics.recordDnssecValidation(metrics::DnssecValidationResult::secure);
  } else if (result.has_dnssec_records) {
    metrics.recordDnssecValidation(metrics::DnssecValidationResult::insecure);
  }
  Octets reply = std::move(result.packet);
  if (reply.size() < header::header_size) return Error::BufferTooSmall;
  // The client's ID and RD bit; everything else as resolved.
  HeaderView h = HeaderView::of(reply);
  h.setId(context.query_id);
  h.setRd(context.msg.header.rd());
  return udp_response::buildUdpResponse(context, std::move(reply));
}

unsigned workerCountFor(long processors) noexcept {
  if (processors < 2) return 2;
  return static_cast<unsigned>(processors);
}

}  // namespace recursor_server

namespace {

// Clients and the kernel decide how often these happen.
diag::LineLimit receive_lines("recursor recv error");
diag::LineLimit query_lines("recursor query error");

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
                          : recursor_server::workerCountFor(sysconf(_SC_NPROCESSORS_ONLN))) {
  RecursorOptions ro;
  ro.validation_enabled = options.enable_dnssec;
  ro.clock = std::move(options.clock);
  ro.exchange = std::move(options.exchange);
  recursor_ = std::make_unique<Recursor>(std::move(ro));
}

Result<std::unique_ptr<RecursorServer>> RecursorServer::init(InitOptions options) {
  try {
    return std::unique_ptr<RecursorServer>(new RecursorServer(options));
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
}

RecursorServer::~RecursorServer() { stop(); }

// --- start and stop ----------------------------------------------------------

Status RecursorServer::start() {
  std::lock_guard guard(lifecycle_);
  if (socket_.valid() || receiver_.joinable()) return Error::AlreadyStarted;
  auto bound = socket_util::bindUdp(listen_addr_, socket_util::Reuse::none);
  if (!bound) return bound.error();
  socket_ = std::move(bound->fd);
  listen_addr_ = bound->address;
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

Status RecursorServer::startServices() {
  try {
    if (control_socket_path_) {
      auto handler = [this](std::string_view command, std::span<const std::string_view> args) {
        return controlHandler(command, args);
      };
      control_socket_ = std::make_unique<ControlSocket>(*control_socket_path_, std::move(handler),
                                                        control_socket_config_);
      DNS_TRY(control_socket_->start());
    }
    if (http_listen_addr_) {
      HttpHost host;
      host.metrics_getter = [this]() -> metrics::Metrics& { return metricsHandler(); };
      http_server_ = std::make_unique<HttpServer>(std::move(host), *http_listen_addr_, http_config_);
      DNS_TRY(http_server_->start());
      http_listen_addr_ = http_server_->boundAddress();
    }
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  return {};
}

Status RecursorServer::startThreads() {
  // Workers first, so that nothing is queued before someone can take it.
  auto unwindWorkers = [this] {
    {
      std::lock_guard lock(work_mutex_);
      worker_stop_.store(true);
    }
    work_cond_.notify_all();
    for (auto& w : workers_) w.join();
    workers_.clear();
  };
  try {
    workers_.reserve(workers_wanted_);
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  for (unsigned i = 0; i < workers_wanted_; ++i) {
    auto t = thread::spawn([this] { workerLoop(); });
    if (!t) {
      unwindWorkers();
      return t.error();
    }
    workers_.push_back(std::move(*t));
  }
  auto receiver = thread::spawn([this] { receiverLoop(); });
  if (!receiver) {
    unwindWorkers();
    return receiver.error();
  }
  receiver_ = std::move(*receiver);
  return {};
}

void RecursorServer::closeSocket() { socket_.reset(); }

void RecursorServer::stop() {
  std::lock_guard guard(lifecycle_);
  {
    // Under the mutex, so that no waiter can miss the flags and the wake-up.
    std::lock_guard lock(work_mutex_);
    should_stop_.store(true);
    worker_stop_.store(true);
  }
  work_cond_.notify_all();
  if (receiver_.joinable()) receiver_.join();
  // Each worker empties the queue before it ends.
  for (auto& w : workers_) w.join();
  workers_.clear();
  closeSocket();
  if (http_server_) http_server_->stop();
  if (control_socket_) control_socket_->stop();
}

std::optional<SocketAddress> RecursorServer::httpAddress() const { return http_listen_addr_; }

size_t RecursorServer::queuedCount() const {
  std::lock_guard lock(work_mutex_);
  return work_queue_.size();
}

// --- receive thread, queue and workers ---------------------------------------

void RecursorServer::receiverLoop() {
  const int fd = socket_.get();
  if (fd < 0) return;
  uint8_t buf[recursor_server::receive_buffer_size];
  while (!should_stop_.load()) {
    auto ready = socket_util::waitReady(
        fd, POLLIN, socket_util::monotonicMs() + recursor_server::receive_timeout_ms);
    if (!ready && ready.error() == Error::Timeout) continue;
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    ssize_t n = -1;
    int err = 0;
    if (ready) {
      n = ::recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                     &from_len);
      err = errno;
      if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK || err == EINTR)) continue;
    }
    if (n < 0) {
      if (should_stop_.load()) continue;
      receive_lines.warning("recursor recv error: error.",
                            ready ? socket_util::receiveError(err) : ready.error());
      socket_util::pauseAfterFailure(recursor_server::receive_timeout_ms);
      continue;
    }
    if (n == 0) continue;
    PendingQuery item;
    try {
      item.packet.assign(buf, buf + n);
    } catch (const std::bad_alloc&) {
      continue;
    }
    item.client_addr = SocketAddress::fromSockaddr(reinterpret_cast<sockaddr*>(&from), from_len);
    enqueueWork(std::move(item));
  }
}

void RecursorServer::enqueueWork(PendingQuery item) {
  {
    std::unique_lock lock(work_mutex_);
    work_cond_.wait(lock, [this] {
      return work_queue_.size() < queue_capacity_ || should_stop_.load() || worker_stop_.load();
    });
    if (should_stop_.load() || worker_stop_.load()) return;
    try {
      work_queue_.push_back(std::move(item));
    } catch (const std::bad_alloc&) {
      return;
    }
  }
  work_cond_.notify_one();
}

void RecursorServer::workerLoop() {
  if (!socket_.valid()) return;
  for (;;) {
    PendingQuery item;
    bool was_full = false;
    {
      std::unique_lock lock(work_mutex_);
      work_cond_.wait(lock, [this] { return !work_queue_.empty() || worker_stop_.load(); });
      if (work_queue_.empty()) return;
      was_full = work_queue_.size() >= queue_capacity_;
      item = std::move(work_queue_.front());
      work_queue_.pop_front();
    }
    // Workers wait only on an empty queue and the receive thread only on a
    // full one, so a wake-up for room is needed only here.
    if (was_full) work_cond_.notify_all();
    serveOne(item);
  }
}

void RecursorServer::serveOne(PendingQuery& item) {
  auto reply = answerDatagram(item.packet, item.client_addr);
  item.packet = {};
  if (!reply) {
    query_lines.warning("recursor query error: error.", reply.error());
    return;
  }
  if (!*reply) return;
  const Octets& octets = **reply;
  // A reply that cannot be sent is lost like a datagram on the way.
  ::sendto(socket_.get(), octets.data(), octets.size(), MSG_NOSIGNAL, &item.client_addr.sa(),
           item.client_addr.len);
}

// --- answering ---------------------------------------------------------------

Result<std::optional<RecursorServer::Octets>> RecursorServer::answerDatagram(
    std::span<const uint8_t> packet, const SocketAddress& client) {
  // Never answer a service that answers every datagram: a spoofed query
  // would start the two talking to each other for ever.
  if (DnsServer::isReflectingSource(client.sa())) return std::optional<Octets>();
  // A response is no query, and is neither resolved nor answered; too short
  // to say, it still gets its FORMERR.
  if (packet.size() >= header::header_size && Header::fromSlice(packet).qr()) {
    metrics_.recordQuery(RCode::form_err);
    return std::optional<Octets>();
  }
  auto reply = handleQuery(packet);
  if (!reply) return reply.error();
  return std::optional<Octets>(std::move(*reply));
}

Result<RecursorServer::Octets> RecursorServer::handleQuery(std::span<const uint8_t> packet) {
  try {
    auto context = authoritative_protocol::parseQueryForAuthoritativeAnswer(packet);
    if (!context) {
      if (context.error() == Error::OutOfMemory) return Error::OutOfMemory;
      metrics_.recordQuery(RCode::form_err);
      return recursor_server::buildFormErrResponse(packet);
    }
    if (!context->valid_question) {
      metrics_.recordQuery(RCode::form_err);
      return recursor_server::buildFormErrResponse(packet);
    }
    // QR, opcode, class, EDNS version, RD and cookies change nothing here.
    auto result = recursor_->resolveWithTransport(upstream_, context->qname, context->qtype);
    if (!result) return recursor_server::replyToFailure(metrics_, *context, result.error());
    return recursor_server::replyToResult(metrics_, *context, *result);
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
}

// --- control commands --------------------------------------------------------

Result<std::string> RecursorServer::controlHandler(std::string_view command,
                                                   std::span<const std::string_view>) {
  try {
    if (command == "PING") return std::string("OK");
    if (command == "STATS") return authoritative_format::renderStatsOk(metrics_.snapshot());
    if (command == "SHUTDOWN") {
      requestStop();
      return std::string("OK");
    }
    return std::string("ERROR: Unknown command");
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
}
