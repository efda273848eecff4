/*
 * Blocking IPv4 loopback TCP helpers: connectLoopback opens a connection, sendAll pushes a whole
 * buffer through it, and readUntilClosed collects what comes back until the peer closes or a time
 * budget runs out.
 */
#include "infra_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace infra_test {

int connectLoopback(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The socket is closed on a failed connect, so the caller only ever owns a descriptor it was
  // given.
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a send to a closed peer into an error return instead of SIGPIPE; a short
    // send just drops the sent prefix and loops.
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string readUntilClosed(int fd, int timeout_ms, bool* closed) {
  std::string out;
  if (closed != nullptr) *closed = false;
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  char buf[65536];
  while (true) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Elapsed time is measured from one start, so timeout_ms bounds the whole read, not each wait.
    long elapsed = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (elapsed >= timeout_ms) return out;
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(timeout_ms - elapsed));
    // A poll timeout or error returns the data so far with closed left false.
    if (r <= 0) return out;
    ssize_t n = read(fd, buf, sizeof buf);
    // A zero read, the peer's orderly close, and a read error both set closed.
    if (n <= 0) {
      if (closed != nullptr) *closed = true;
      return out;
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace infra_test
