#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string_view>

#include "log_limit.h"
#include "result.h"
#include "socket_address.h"
#include "thread.h"

// The socket layer every service builds on: descriptors, the monotonic clock,
// waits and sends bounded by a deadline, the errno names of each kind of
// socket call, listeners, and one accept thread that hands each connection to
// a detached thread of its own.
namespace socket_util {

// Owns one file descriptor; closing never reports failure.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Monotonic clock in milliseconds and in microseconds.
int64_t monotonicMs();
int64_t monotonicUs();
// A deadline that never passes.
inline constexpr int64_t no_deadline = INT64_MAX;
// Sleeps the whole duration; interrupted sleeps resume with the time left.
void sleepMs(unsigned ms);
// Sleeps 1 ms, doubling while below 100 ms (1, 2, 4 ... 64, 128, 128 ... ms),
// until `count` reads 0. There is no upper bound on the wait.
void waitUntilZero(const std::atomic<uint32_t>& count);

// The pause of a loop after a failed accept or receive, so that an error that
// comes back at once (out of descriptors or memory) does not spin. Sleeps by
// default; tests put a function of their own in its place.
using PauseFn = void (*)(unsigned ms);
void pauseAfterFailure(unsigned ms);
// Installs `fn` (null: the sleep) and returns the previous function.
PauseFn replacePause(PauseFn fn);

// The poll time-out for a wait until `deadline_ms` at `now_ms`: the time left
// (0 when it has passed), capped at 2^31 - 1 ms because poll takes an int. A
// longer wait polls again with what is left; a wider value cast to int would
// turn negative and wait for ever.
int pollTimeoutMs(int64_t deadline_ms, int64_t now_ms);

// Waits until fd is ready for `events` or the deadline passes: Timeout, or
// NetworkError when poll itself fails. Interrupted waits resume.
Status waitReady(int fd, short events, int64_t deadline_ms);
// Writes all of data without ever blocking in the write itself; a peer that
// stops reading costs at most the time left to the deadline (Timeout).
// Other failures as sendError.
Status sendWithin(int fd, std::string_view data, int64_t deadline_ms);

// The error names of failed calls, one mapping per kind of call.
Error socketCreateError(int err);  // socket()
Error bindError(int err);          // bind()
Error acceptError(int err);        // accept()
Error receiveError(int err);       // recv(), recvmsg(), read() on a socket
Error sendError(int err);          // send(), sendto(), sendmsg()
Error connectError(int err);       // connect()

// How a bound socket shares its address with others.
enum class Reuse { none, address, address_and_port };
struct BoundSocket {
  Fd fd;
  SocketAddress address;  // as bound: the real port when port 0 was asked for
};
// A close-on-exec TCP listener. Errors: socketCreateError; a failing
// setsockopt SocketCreateFailed; bindError; listen or reading the bound
// address back ListenFailed.
Result<BoundSocket> listenTcp(const SocketAddress& address, Reuse reuse, int backlog = 128);
// A close-on-exec UDP socket, errors as listenTcp (reading back: BindFailed).
Result<BoundSocket> bindUdp(const SocketAddress& address, Reuse reuse);
// A blocking TCP connection with TCP_NODELAY. Any failure gives ConnectionFailed.
Result<Fd> connectTcp(const SocketAddress& address);
// How a connect in progress is waited for: waitReady, or a test's stand-in.
using ReadyWait = std::function<Status(int fd, short events, int64_t deadline_ms)>;
// The same, the connect given up at the deadline (a non-blocking connect
// and `wait` for POLLOUT); the socket is blocking when returned.
// ConnectionFailed.
Result<Fd> connectTcpWithin(const SocketAddress& address, int64_t deadline_ms,
                            const ReadyWait& wait = waitReady);
// Turns Nagle's algorithm off (TCP_NODELAY): a reply's last segment goes out
// at once instead of waiting for the peer's delayed ACK.
void setNoDelay(int fd);

// Shuts a listener down, which makes a blocked accept return, then connects
// to it once as a second nudge; the connect never waits.
void wakeListener(int listener, const sockaddr* address, socklen_t len);

// One accept thread over a listening stream socket; every accepted
// connection is served on a detached thread of its own, at most
// max_connections at a time, and closed after serving.
class AcceptLoop {
 public:
  // The service's own behaviour. Each log text is followed by its details
  // (an empty text logs nothing): an accept error's name; "current/max),
  // rejecting connection" (and " from " and the peer when limit_names_peer);
  // the spawn error's name. Clients decide how often these come, so each is
  // limited (diag::LineLimit, its kind the text up to ':' or " ("). `stopped`
  // is logged when the accept thread ends.
  struct Options {
    std::string_view accept_error{};
    std::string_view limit_reached{};
    bool limit_names_peer = false;
    std::string_view spawn_failed{};
    std::string_view stopped{};
    uint32_t max_connections = UINT32_MAX;
    unsigned pause_ms = 10;    // after a failed accept
    bool wait_at_stop = true;  // stop() returns only when every connection thread has ended
  };
  // Runs on the accept thread before a slot is taken; false refuses the
  // connection (the loop closes it).
  using Admit = std::function<bool(int fd)>;
  // Runs on the connection's thread; the loop closes fd afterwards.
  using Serve = std::function<void(int fd, const SocketAddress& peer)>;

  explicit AcceptLoop(Options options);
  AcceptLoop(const AcceptLoop&) = delete;
  AcceptLoop& operator=(const AcceptLoop&) = delete;
  ~AcceptLoop();  // stop() and waitForConnections()

  // Takes over the listening socket and starts the accept thread; `nudge` is
  // where stop() connects to (for an unspecified address: loopback).
  // AlreadyStarted while running; on failure the socket is closed.
  Status start(Fd listener, const SocketAddress& nudge, Admit admit, Serve serve);
  // The same for a listener that is no IP socket: stop() nudges at `nudge`
  // when it is not null.
  Status start(Fd listener, const sockaddr* nudge, socklen_t nudge_len, Admit admit, Serve serve);
  // Stops accepting and closes the listener; with wait_at_stop, also waits
  // until every connection thread has finished. Safe to call more than once,
  // and without a start. `nudge` is false when the listener must not be
  // connected to any more (the address now belongs to someone else).
  void stop(bool nudge = true);
  // Waits until no connection thread is left.
  void waitForConnections() const { waitUntilZero(active_); }

  bool running() const { return thread_.joinable(); }
  // True from stop() on: connection threads end after their current exchange.
  bool stopping() const { return should_stop_.load(); }
  uint32_t activeConnections() const { return active_.load(); }

 private:
  void run();
  bool takeSlot(const SocketAddress& peer);

  const Options options_;
  diag::LineLimit accept_error_lines_;
  diag::LineLimit limit_lines_;
  diag::LineLimit spawn_lines_;
  Admit admit_;
  Serve serve_;
  Fd listener_;
  sockaddr_storage nudge_{};
  socklen_t nudge_len_ = 0;
  thread::Thread thread_;
  std::atomic<uint32_t> active_{0};
  std::atomic<bool> should_stop_{false};
};

}  // namespace socket_util
