#pragma once

#include <cstddef>
#include <vector>

#include "socket_address.h"
#include "socket_util.h"

namespace test_support {

// A TCP listener on loopback that answers no further SYN: its accept queue
// (backlog 0) is filled with a connection that is never accepted, and Linux
// drops the SYNs that meet a full queue. A connect to it stays in progress,
// as with a host that has gone away, until the connecting side gives up,
// which loopback otherwise never shows (a closed port refuses at once).
class SynDropListener {
 public:
  // Port 0 takes a free port.
  explicit SynDropListener(const SocketAddress& address);
  SynDropListener(const SynDropListener&) = delete;
  SynDropListener& operator=(const SynDropListener&) = delete;

  // True once a probe connect was seen to go unanswered; false when the
  // address could not be bound or the kernel answered every probe.
  bool started() const { return started_; }
  const SocketAddress& address() const { return address_; }
  uint16_t port() const { return address_.port(); }
  // Connects to it still waiting for an answer to their SYN, as the kernel
  // lists them (sockets in SYN-SENT towards this address and port): shows
  // a test that the code under test has reached its connect.
  size_t connectsWaiting() const;

 private:
  SocketAddress address_;
  socket_util::Fd listener_;
  std::vector<socket_util::Fd> fillers_;  // completed, never accepted
  bool started_ = false;
};

}  // namespace test_support
