#include "loadbalancer/health_check.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "log.h"
#include "name.h"
#include "query.h"
#include "record.h"
#include "secure_random.h"

namespace loadbalancer {

namespace {

constexpr size_t max_probe_reply = 512;

}  // namespace

Status HealthCheck::start() {
  if (thread_) return Error::AlreadyRunning;
  stop_flag_.store(false);
  auto t = thread::spawn([this] { monitorLoop(); });
  if (!t) return t.error();
  thread_.emplace(std::move(*t));
  return {};
}

void HealthCheck::stop() {
  stop_flag_.store(true);
  if (thread_) {
    thread_->join();
    thread_.reset();
  }
}

void HealthCheck::monitorLoop() {
  while (!stop_flag_.load()) {
    Status round = checkAllServers();
    if (!round) diag::warning("Health check error: ", round.error());
    // Sleeps in steps so that a stop is noticed within 100 ms; an interrupted
    // step resumes rather than ending the thread.
    uint32_t left = interval_ms_;
    while (left > 0 && !stop_flag_.load()) {
      uint32_t step = std::min<uint32_t>(left, 100);
      socket_util::sleepMs(step);
      left -= step;
    }
  }
}

Status HealthCheck::checkAllServers() {
  for (const auto& server : pool_.servers()) {
    // The backend keeps serving with the availability it had while its probe
    // is out: taking it out of service for the probe would fail client
    // queries whenever it is the only healthy one.
    auto healthy = checkServer(server->address);
    if (!healthy) {
      if (healthy.error() == Error::OutOfMemory) return healthy.error();
      // A local failure says nothing about the backend.
      diag::warning("Health probe of ", server->address.toString(), " not sent: ", healthy.error());
      continue;
    }
    const ServerState after = *healthy ? ServerState::up : ServerState::down;
    const ServerState before = server->state.exchange(after);
    if (before == ServerState::up && after == ServerState::down) {
      diag::warning("Backend marked as down: ", server->address.toString());
    } else if (before == ServerState::down && after == ServerState::up) {
      diag::info("Backend recovered (now up): ", server->address.toString());
    }
  }
  return {};
}

Result<bool> HealthCheck::checkServer(const SocketAddress& address) {
  uint8_t id_octets[2];
  secure_random::fill(id_octets);
  const uint16_t id = static_cast<uint16_t>(id_octets[0] << 8 | id_octets[1]);

  auto name = DnsName::fromStr(query_name_);
  if (!name) return false;
  auto query = query::buildQuery(*name, query_type_, id);
  if (!query) {
    if (query.error() == Error::OutOfMemory) return Error::OutOfMemory;
    return false;
  }

  auto bound =
      socket_util::bindUdp(SocketAddress::unspecified(address.family()), socket_util::Reuse::none);
  if (!bound) return bound.error();
  const socket_util::Fd& sock = bound->fd;
  // Connected, so the kernel delivers only datagrams from the probed
  // backend's address and port: no other sender can answer for it.
  if (const int err = connect_(sock.get(), address); err != 0) {
    // No route to it: the backend cannot be reached, as surely as one that
    // does not answer.
    if (err == ENETUNREACH || err == EHOSTUNREACH) return false;
    return socket_util::connectError(err);
  }

  ssize_t sent;
  do {
    sent = ::send(sock.get(), query->data(), query->size(), MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0 || static_cast<size_t>(sent) != query->size()) return false;

  const int64_t deadline = socket_util::monotonicMs() + timeout_ms_;
  uint8_t reply[max_probe_reply];
  ssize_t n;
  for (;;) {
    if (!wait_ready_(sock.get(), deadline)) return false;
    // Without waiting, so that a readiness that turns out to hold nothing
    // sends the probe back to waiting instead of blocking the checker (and
    // with it shutdown) in recv. A longer reply arrives cut.
    n = ::recv(sock.get(), reply, sizeof reply, MSG_DONTWAIT);
    if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
  }
  if (n < 12) return false;

  auto message = DnsMessage::parse(std::span<const uint8_t>(reply, static_cast<size_t>(n)));
  if (!message) {
    if (message.error() == Error::OutOfMemory) return Error::OutOfMemory;
    return false;
  }
  const Header& h = message->header;
  return h.id() == id && h.qr() && h.rcode() != RCode::serv_fail;
}

}  // namespace loadbalancer
