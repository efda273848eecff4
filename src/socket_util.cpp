/*
 * Implements the socket layer: an owning descriptor, monotonic clocks and sleeps, deadline-bounded
 * poll waits and sends, errno-to-Error mappings per kind of call, listener and connect helpers,
 * and AcceptLoop. Every deadline is an absolute value on monotonicMs, and pollTimeoutMs turns it
 * into a poll time-out on each pass of a wait loop. AcceptLoop::start stores the listener and
 * callbacks and spawns run(). run() accepts a connection, asks admit_, reserves a slot in active_,
 * and hands the descriptor to a detached thread that calls serve_, closes it and releases the
 * slot. stop() sets should_stop_, wakes the blocked accept through wakeListener, joins the thread
 * and may wait for active_ to drain.
 */
#include "socket_util.h"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

#include "log.h"

namespace socket_util {

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}

// Closes the held descriptor, if any, before taking the new one; reset() with no argument leaves
// the object empty.
void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int64_t monotonicUs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Seconds are scaled to microseconds and nanoseconds are truncated: 2 s and 1'500 ns give
  // 2'000'001.
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

int64_t monotonicMs() { return monotonicUs() / 1000; }

void sleepMs(unsigned ms) {
  // Splits ms into seconds and nanoseconds: 1500 gives {1, 500'000'000}. nanosleep writes the time
  // left back into ts, so the retry after EINTR sleeps only the remainder.
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

void waitUntilZero(const std::atomic<uint32_t>& count) {
  unsigned delay = 1;
  // The acquire load pairs with each connection thread's fetch_sub, so once it reads 0, everything
  // those threads did before releasing their slot is visible.
  while (count.load(std::memory_order_acquire) != 0) {
    sleepMs(delay);
    if (delay < 100) delay *= 2;
  }
}

namespace {
// Null selects the default sleep; the variable is atomic so it can be swapped while other threads
// read it.
std::atomic<PauseFn> pause_fn{nullptr};
}

void pauseAfterFailure(unsigned ms) {
  PauseFn fn = pause_fn.load();
  if (fn != nullptr) {
    fn(ms);
  } else {
    sleepMs(ms);
  }
}

PauseFn replacePause(PauseFn fn) { return pause_fn.exchange(fn); }

int pollTimeoutMs(int64_t deadline_ms, int64_t now_ms) {
  // A deadline already reached gives 0, which waitReady treats as Timeout; deadline 10'000 at now
  // 9'990 gives 10, and no_deadline gives INT_MAX.
  if (deadline_ms <= now_ms) return 0;
  return static_cast<int>(std::min<int64_t>(deadline_ms - now_ms, INT_MAX));
}

Status waitReady(int fd, short events, int64_t deadline_ms) {
  for (;;) {
    // Recomputed on each pass, so an interrupted or capped poll waits only for what is left.
    const int timeout = pollTimeoutMs(deadline_ms, monotonicMs());
    if (timeout == 0) return Error::Timeout;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, timeout);
    if (r > 0) return {};  // ready, or an error condition the next call reports
    // A wait cut short (a signal, or the cap on long waits) goes on with the time left.
    if (r < 0 && errno != EINTR) return Error::NetworkError;
  }
}

Status sendWithin(int fd, std::string_view data, int64_t deadline_ms) {
  while (!data.empty()) {
    // MSG_DONTWAIT keeps even a blocking socket from blocking here; MSG_NOSIGNAL turns a closed
    // peer into EPIPE instead of SIGPIPE.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      // A partial write drops what was sent, and the loop tries again with the rest.
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return sendError(errno);
    // The socket buffer is full: wait for room, or return Timeout once the deadline passes.
    DNS_TRY(waitReady(fd, POLLOUT, deadline_ms));
  }
  return {};
}

// Descriptor limits, memory shortage and permission get their own names; any other errno becomes
// SocketCreateFailed.
Error socketCreateError(int err) {
  switch (err) {
    case EMFILE: return Error::ProcessFdQuotaExceeded;
    case ENFILE: return Error::SystemFdQuotaExceeded;
    case ENOMEM:
    case ENOBUFS: return Error::OutOfMemory;
    case EACCES:
    case EPERM: return Error::AccessDenied;
    default: return Error::SocketCreateFailed;
  }
}

Error bindError(int err) {
  switch (err) {
    case EADDRINUSE: return Error::AddressInUse;
    case EADDRNOTAVAIL: return Error::AddressUnavailable;
    case EACCES:
    case EPERM: return Error::AccessDenied;
    default: return Error::BindFailed;
  }
}

// EINVAL, EBADF and ENOTSOCK come from a listener that was shut down or closed; run() treats that
// name, and Canceled, as the end of accepting.
Error acceptError(int err) {
  switch (err) {
    case EINVAL:
    case EBADF:
    case ENOTSOCK: return Error::SocketNotListening;
    case ECANCELED: return Error::Canceled;
    case EMFILE: return Error::ProcessFdQuotaExceeded;
    case ENFILE: return Error::SystemFdQuotaExceeded;
    case ENOMEM:
    case ENOBUFS: return Error::OutOfMemory;
    case ECONNABORTED: return Error::ConnectionResetByPeer;
    case EPERM: return Error::AccessDenied;
    default: return Error::NetworkError;
  }
}

// An EAGAIN that reaches this mapping is reported as Timeout, the same as ETIMEDOUT.
Error receiveError(int err) {
  switch (err) {
    case ECONNRESET: return Error::ConnectionResetByPeer;
    case ENOTCONN: return Error::SocketUnconnected;
    case EAGAIN:
    case ETIMEDOUT: return Error::Timeout;
    case ENOMEM:
    case ENOBUFS: return Error::OutOfMemory;
    case ECONNREFUSED: return Error::ConnectionFailed;
    default: return Error::NetworkError;
  }
}

Error sendError(int err) {
  switch (err) {
    case EPIPE: return Error::ConnectionClosed;
    case ECONNRESET: return Error::ConnectionResetByPeer;
    case ENOTCONN: return Error::SocketUnconnected;
    case EMSGSIZE: return Error::MessageTooLarge;
    case ENOMEM:
    case ENOBUFS: return Error::OutOfMemory;
    case EACCES:
    case EPERM: return Error::AccessDenied;
    default: return Error::NetworkError;
  }
}

// Unreachable networks and hosts share NetworkError; anything unnamed, refused connections
// included, becomes ConnectionFailed.
Error connectError(int err) {
  switch (err) {
    case ENETUNREACH:
    case EHOSTUNREACH: return Error::NetworkError;
    case EACCES:
    case EPERM: return Error::AccessDenied;
    case EADDRNOTAVAIL: return Error::AddressUnavailable;
    case ETIMEDOUT: return Error::Timeout;
    default: return Error::ConnectionFailed;
  }
}

namespace {

// Shared by listenTcp and bindUdp; readback_error lets each caller name a failed getsockname its
// own way. The Fd closes the socket on every early return.
Result<BoundSocket> bindSocket(const SocketAddress& address, int type, Reuse reuse,
                               Error readback_error) {
  Fd fd(::socket(address.family(), type | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return socketCreateError(errno);
  int one = 1;
  // Both Reuse::address and Reuse::address_and_port set SO_REUSEADDR; only address_and_port adds
  // SO_REUSEPORT.
  if (reuse != Reuse::none &&
      ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    return Error::SocketCreateFailed;
  }
  if (reuse == Reuse::address_and_port &&
      ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
    return Error::SocketCreateFailed;
  }
  if (::bind(fd.get(), &address.sa(), address.len) != 0) return bindError(errno);
  // The address is read back so that a request for port 0 reports the port the kernel chose.
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &len) != 0)
    return readback_error;
  return BoundSocket{std::move(fd),
                     SocketAddress::fromSockaddr(reinterpret_cast<sockaddr*>(&bound), len)};
}

}  // namespace

Result<BoundSocket> listenTcp(const SocketAddress& address, Reuse reuse, int backlog) {
  auto bound = bindSocket(address, SOCK_STREAM, reuse, Error::ListenFailed);
  if (!bound) return bound.error();
  // On a failed listen, bound is dropped and its Fd closes the socket.
  if (::listen(bound->fd.get(), backlog) != 0) return Error::ListenFailed;
  return bound;
}

Result<BoundSocket> bindUdp(const SocketAddress& address, Reuse reuse) {
  return bindSocket(address, SOCK_DGRAM, reuse, Error::BindFailed);
}

Result<Fd> connectTcp(const SocketAddress& address) {
  Fd fd(::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Error::ConnectionFailed;
  if (::connect(fd.get(), &address.sa(), address.len) != 0) {
    // Only EINTR is waited out; any other failure of a blocking connect is final.
    if (errno != EINTR) return Error::ConnectionFailed;
    // An interrupted connect goes on in the background; wait for its outcome.
    if (!waitReady(fd.get(), POLLOUT, no_deadline)) return Error::ConnectionFailed;
    // SO_ERROR holds the outcome of the background connect; a nonzero value means it failed.
    int err = 0;
    socklen_t err_len = sizeof err;
    if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &err_len) != 0 || err != 0)
      return Error::ConnectionFailed;
  }
  setNoDelay(fd.get());
  return fd;
}

Result<Fd> connectTcpWithin(const SocketAddress& address, int64_t deadline_ms,
                            const ReadyWait& wait) {
  // Non-blocking, so connect returns EINPROGRESS at once instead of blocking until the kernel
  // gives up.
  Fd fd(::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return Error::ConnectionFailed;
  if (::connect(fd.get(), &address.sa(), address.len) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return Error::ConnectionFailed;
    // A peer that drops SYNs is given up at the deadline, not after the
    // kernel's two minutes of retries.
    if (!wait(fd.get(), POLLOUT, deadline_ms)) return Error::ConnectionFailed;
    int err = 0;
    socklen_t err_len = sizeof err;
    if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &err_len) != 0 || err != 0)
      return Error::ConnectionFailed;
  }
  // Clears O_NONBLOCK again, so the caller gets a blocking socket, as connectTcp returns.
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    return Error::ConnectionFailed;
  setNoDelay(fd.get());
  return fd;
}

void setNoDelay(int fd) {
  int one = 1;
  (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void wakeListener(int listener, const sockaddr* address, socklen_t len) {
  ::shutdown(listener, SHUT_RDWR);
  // Without an address, the shutdown alone has to end the accept.
  if (address == nullptr) return;
  // Non-blocking, so connect starts the handshake and returns at once; nudge closes the socket
  // when it leaves scope.
  Fd nudge(::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (nudge.valid()) (void)::connect(nudge.get(), address, len);
}

namespace {

// "TCP accept error: error." -> "TCP accept error"; "... reached (" -> "... reached".
std::string_view lineKind(std::string_view text) {
  // When neither ':' nor " (" occurs, both finds give npos and the whole text is the kind.
  return text.substr(0, std::min(text.find(':'), text.find(" (")));
}

}  // namespace

// Each LineLimit is keyed by the kind of its text, so the three kinds of warning are limited
// separately.
AcceptLoop::AcceptLoop(Options options)
    : options_(options),
      accept_error_lines_(lineKind(options.accept_error)),
      limit_lines_(lineKind(options.limit_reached)),
      spawn_lines_(lineKind(options.spawn_failed)) {}

// Waits for connections even without wait_at_stop, because each detached thread still uses serve_
// and active_ of this object.
AcceptLoop::~AcceptLoop() {
  stop();
  waitForConnections();
}

Status AcceptLoop::start(Fd listener, const SocketAddress& nudge, Admit admit, Serve serve) {
  // stop() connects to loopback instead of an unspecified address; target only needs to last for
  // this call, because the other start copies its bytes into nudge_.
  SocketAddress target = nudge.reachable();
  return start(std::move(listener), &target.sa(), target.len, std::move(admit), std::move(serve));
}

Status AcceptLoop::start(Fd listener, const sockaddr* nudge, socklen_t nudge_len, Admit admit,
                         Serve serve) {
  if (running()) return Error::AlreadyStarted;
  // The length is clipped to the storage's size so the memcpy cannot overrun nudge_; a null nudge
  // leaves length 0, which stop() reads as no knock.
  nudge_len_ = nudge == nullptr ? 0 : std::min<socklen_t>(nudge_len, sizeof nudge_);
  if (nudge_len_ > 0) std::memcpy(&nudge_, nudge, nudge_len_);
  listener_ = std::move(listener);
  admit_ = std::move(admit);
  serve_ = std::move(serve);
  // Cleared so that a loop stopped earlier can be started again.
  should_stop_.store(false);
  auto t = thread::spawn([this] { run(); });
  if (!t) {
    // No accept thread will run, so the listener is closed now.
    listener_.reset();
    return t.error();
  }
  thread_ = std::move(*t);
  return {};
}

void AcceptLoop::stop(bool nudge) {
  // Set before the listener is woken, so run() sees it as soon as accept returns.
  should_stop_.store(true);
  if (listener_.valid()) {
    const bool knock = nudge && nudge_len_ > 0;
    wakeListener(listener_.get(), knock ? reinterpret_cast<const sockaddr*>(&nudge_) : nullptr,
                 nudge_len_);
  }
  // Joins the accept thread before the listener is closed, so run() never accepts on a descriptor
  // that is being closed.
  thread_.join();
  listener_.reset();
  if (options_.wait_at_stop) waitForConnections();
}

bool AcceptLoop::takeSlot(const SocketAddress& peer) {
  // A failed compare_exchange_weak reloads current, including decrements from connection threads
  // that are finishing, and the loop tries again while the count is below the maximum.
  uint32_t current = active_.load();
  while (current < options_.max_connections) {
    if (active_.compare_exchange_weak(current, current + 1)) return true;
  }
  // With a maximum of 2 and 2 active, the line reads the limit text followed by "2/2), rejecting
  // connection".
  if (!options_.limit_reached.empty()) {
    if (options_.limit_names_peer) {
      limit_lines_.warning(options_.limit_reached, current, "/", options_.max_connections,
                           "), rejecting connection from ", peer.toString());
    } else {
      limit_lines_.warning(options_.limit_reached, current, "/", options_.max_connections,
                           "), rejecting connection");
    }
  }
  return false;
}

void AcceptLoop::run() {
  while (!should_stop_.load()) {
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    // No SOCK_NONBLOCK is passed, so the connection socket stays blocking for serve_.
    int fd =
        ::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&from), &from_len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      Error e = acceptError(errno);
      // Shutdown, cancellation or a stop request end the loop; other failures are logged and
      // retried.
      if (e == Error::SocketNotListening || e == Error::Canceled || should_stop_.load()) break;
      if (!options_.accept_error.empty()) accept_error_lines_.warning(options_.accept_error, e);
      // A connection that went away before it was taken is no reason to wait.
      if (e != Error::ConnectionResetByPeer) pauseAfterFailure(options_.pause_ms);
      continue;
    }
    // Owns the descriptor from here, so every continue or break below closes it, unless it is
    // released after a successful spawn.
    Fd connection(fd);
    // The connection made by stop()'s nudge lands here and is closed without being served.
    if (should_stop_.load()) break;
    const SocketAddress peer =
        SocketAddress::fromSockaddr(reinterpret_cast<sockaddr*>(&from), from_len);
    try {
      // A refused connection is closed by connection's destructor before any slot is taken.
      if (admit_ && !admit_(fd)) continue;
    } catch (const std::bad_alloc&) {
      continue;  // out of memory drops this connection only
    }
    if (!takeSlot(peer)) continue;
    // The thread captures fd and peer by value and uses this, which must outlive it; the
    // destructor's wait on active_ provides that.
    auto spawned = thread::spawnDetached([this, fd, peer] {
      try {
        serve_(fd, peer);
      } catch (const std::bad_alloc&) {
        // Out of memory drops this connection only; the service logged what it could.
      }
      ::close(fd);
      // Last touch of this object: stop() or the destructor may return right after.
      active_.fetch_sub(1);
    });
    if (!spawned) {
      if (!options_.spawn_failed.empty())
        spawn_lines_.warning(options_.spawn_failed, spawned.error());
      // Gives back the slot taken for a thread that never ran.
      active_.fetch_sub(1);
      continue;
    }
    (void)connection.release();
  }
  if (!options_.stopped.empty()) diag::info(options_.stopped);
}

}  // namespace socket_util
