#include "syn_drop_listener.h"

#include <netinet/in.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace test_support {

namespace {

// How long a probe's SYN may go unanswered before the queue is taken to be
// full. Loopback answers in microseconds, so this only bounds the check.
constexpr int64_t probe_ms = 200;
// Backlog 0 holds one connection; a few more tries cover kernels that keep
// a little more.
constexpr int max_fillers = 8;

// An address and port as /proc/net/tcp and tcp6 print them: each 32-bit
// word of the address as the host reads it, in hex, then the port.
std::string procAddress(const SocketAddress& a) {
  char out[48];
  if (a.family() == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a.storage);
    uint32_t w[4];
    std::memcpy(w, &v6->sin6_addr, sizeof w);
    std::snprintf(out, sizeof out, "%08X%08X%08X%08X:%04X", w[0], w[1], w[2], w[3], a.port());
  } else {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a.storage);
    std::snprintf(out, sizeof out, "%08X:%04X", v4->sin_addr.s_addr, a.port());
  }
  return out;
}

}  // namespace

size_t SynDropListener::connectsWaiting() const {
  if (!started_) return 0;
  constexpr const char* syn_sent = "02";
  const std::string remote = procAddress(address_);
  std::ifstream table(address_.family() == AF_INET6 ? "/proc/net/tcp6" : "/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // column names
  size_t waiting = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, rem, state;
    if (fields >> slot >> local >> rem >> state && rem == remote && state == syn_sent) ++waiting;
  }
  return waiting;
}

SynDropListener::SynDropListener(const SocketAddress& address) {
  auto bound = socket_util::listenTcp(address, socket_util::Reuse::none, 0);
  if (!bound) return;
  address_ = bound->address;
  listener_ = std::move(bound->fd);
  for (int i = 0; i < max_fillers; ++i) {
    bool unanswered = false;
    auto wait = [&unanswered](int fd, short events, int64_t deadline_ms) {
      Status s = socket_util::waitReady(fd, events, deadline_ms);
      if (!s && s.error() == Error::Timeout) unanswered = true;
      return s;
    };
    auto c = socket_util::connectTcpWithin(address_, socket_util::monotonicMs() + probe_ms, wait);
    if (c) {
      fillers_.push_back(std::move(*c));
      continue;
    }
    started_ = unanswered;  // a refusal means something else is wrong
    return;
  }
}

}  // namespace test_support
