#include "socket_util.h"

#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "log.h"

namespace socket_util {

int64_t monotonicMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void sleepMs(unsigned ms) {
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

void waitUntilZero(const std::atomic<uint32_t>& count) {
  unsigned delay = 1;
  while (count.load() != 0) {
    sleepMs(delay);
    if (delay < 100) delay *= 2;
  }
}

int waitReady(int fd, short events, int64_t deadline_ms) {
  while (true) {
    int64_t left = deadline_ms - monotonicMs();
    if (left <= 0) return 0;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r >= 0 || errno != EINTR) return r;
  }
}

void sendWithin(int fd, std::string_view data, int64_t deadline_ms) {
  while (!data.empty()) {
    if (waitReady(fd, POLLOUT, deadline_ms) <= 0) return;
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

Error socketError(int err) {
  switch (err) {
    case EMFILE: return Error::ProcessFdQuotaExceeded;
    case ENFILE: return Error::SystemFdQuotaExceeded;
    case ENOMEM:
    case ENOBUFS: return Error::OutOfMemory;
    case ECONNABORTED:
    case ECONNRESET: return Error::ConnectionResetByPeer;
    case EPERM: return Error::AccessDenied;
    default: return Error::Unexpected;
  }
}

void wakeListener(int listener, const sockaddr* address, socklen_t len) {
  ::shutdown(listener, SHUT_RDWR);
  if (address == nullptr) return;
  int nudge = ::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (nudge < 0) return;
  (void)::connect(nudge, address, len);
  ::close(nudge);
}

Status AcceptLoop::start(int listener, Admit admit, Serve serve) {
  listener_ = listener;
  admit_ = std::move(admit);
  serve_ = std::move(serve);
  auto t = thread::spawn([this] { run(); });
  if (!t) {
    ::close(listener_);
    listener_ = -1;
    return t.error();
  }
  thread_ = std::move(*t);
  return {};
}

void AcceptLoop::stop(const sockaddr* nudge, socklen_t nudge_len) {
  should_stop_.store(true);
  if (listener_ >= 0) wakeListener(listener_, nudge, nudge_len);
  thread_.join();
  if (listener_ >= 0) {
    ::close(listener_);
    listener_ = -1;
  }
  waitUntilZero(active_);
}

void AcceptLoop::run() {
  while (!should_stop_.load()) {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (err == EINTR) continue;
      if (err == EINVAL || err == EBADF || err == ENOTSOCK) break;  // no longer listening
      Error e = socketError(err);
      diag::warning(texts_.accept_error, e);
      // Out of descriptors or memory: pause instead of spinning on the error.
      if (e != Error::ConnectionResetByPeer) sleepMs(10);
      continue;
    }
    if (should_stop_.load()) {
      ::close(fd);
      break;
    }
    if (admit_ && !admit_(fd)) {
      ::close(fd);
      continue;
    }
    uint32_t current = active_.load();
    bool took = false;
    while (current < max_connections_) {
      if (active_.compare_exchange_weak(current, current + 1)) {
        took = true;
        break;
      }
    }
    if (!took) {
      diag::warning(texts_.limit_reached, current, "/", max_connections_, "), rejecting connection");
      ::close(fd);
      continue;
    }
    auto spawned = thread::spawnDetached([this, fd] {
      serve_(fd);
      ::close(fd);
      // Last touch of this object: stop() may return right after.
      active_.fetch_sub(1);
    });
    if (!spawned) {
      diag::warning(texts_.spawn_failed, spawned.error());
      active_.fetch_sub(1);
      ::close(fd);
    }
  }
}

}  // namespace socket_util
