#include "syn_drop_listener.h"

namespace test_support {

namespace {

// How long a probe's SYN may go unanswered before the queue is taken to be
// full. Loopback answers in microseconds, so this only bounds the check.
constexpr int64_t probe_ms = 200;
// Backlog 0 holds one connection; a few more tries cover kernels that keep
// a little more.
constexpr int max_fillers = 8;

}  // namespace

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
