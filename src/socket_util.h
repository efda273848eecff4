#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string_view>

#include "result.h"
#include "thread.h"

// Socket plumbing shared by the stream services: the monotonic clock, waits
// and sends bounded by a deadline, and one accept thread that hands each
// connection to a detached thread of its own.
namespace socket_util {

// Monotonic clock in milliseconds.
int64_t monotonicMs();
// Sleeps the whole duration; interrupted sleeps resume with the time left.
void sleepMs(unsigned ms);
// Sleeps 1 ms, doubling while below 100 ms, until `count` reads 0.
void waitUntilZero(const std::atomic<uint32_t>& count);

// Waits until fd is ready for `events` or the deadline passes: above 0 when
// ready, 0 on time-out, below 0 (errno set) when poll itself failed.
int waitReady(int fd, short events, int64_t deadline_ms);
// Writes all of data without ever blocking in the write itself; gives up
// silently when the peer stops reading past the deadline or the send fails.
void sendWithin(int fd, std::string_view data, int64_t deadline_ms);

// The error name of a failed accept, recv or socket call.
Error socketError(int err);

// Shuts a listener down, which makes a blocked accept return, then connects
// to it once as a second nudge; the connect never waits.
void wakeListener(int listener, const sockaddr* address, socklen_t len);

// One accept thread over a listening stream socket; every accepted
// connection is served on a detached thread of its own, at most
// max_connections at a time, and closed after serving.
class AcceptLoop {
 public:
  // The service's own log texts, each followed by the details: an accept
  // error's name; "current/max), rejecting connection"; the spawn error's name.
  struct Texts {
    std::string_view accept_error;
    std::string_view limit_reached;
    std::string_view spawn_failed;
  };
  // Runs on the accept thread before a slot is taken; false refuses the
  // connection (the loop closes it).
  using Admit = std::function<bool(int fd)>;
  // Runs on the connection's thread; the loop closes fd afterwards.
  using Serve = std::function<void(int fd)>;

  AcceptLoop(Texts texts, uint32_t max_connections) : texts_(texts), max_connections_(max_connections) {}
  AcceptLoop(const AcceptLoop&) = delete;
  AcceptLoop& operator=(const AcceptLoop&) = delete;

  // Takes over the listening socket and starts the accept thread. On failure
  // the socket is closed.
  Status start(int listener, Admit admit, Serve serve);
  // Stops accepting (nudging the listener at `nudge`, when given), closes the
  // listener and waits until every connection thread has finished. Safe to
  // call more than once, and without a start.
  void stop(const sockaddr* nudge, socklen_t nudge_len);

 private:
  void run();

  Texts texts_;
  uint32_t max_connections_;
  Admit admit_;
  Serve serve_;
  int listener_ = -1;
  thread::Thread thread_;
  std::atomic<uint32_t> active_{0};
  std::atomic<bool> should_stop_{false};
};

}  // namespace socket_util
