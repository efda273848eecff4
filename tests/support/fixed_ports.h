#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "socket_address.h"

namespace test_support {

// An address a program under test binds and that cannot be chosen: TCP
// always, UDP too when `udp`.
struct FixedPort {
  SocketAddress address;
  bool udp = false;
};

// For test programs whose servers bind fixed ports (serve's HTTP port 8080
// and default listen port 5354, tolvik's 5353, vantor's 9090): a program
// already running on the machine, a demo say, must not make them fail.
//
// Built as a static object of the test program, before any thread starts:
// when it can (as root), it moves the whole process into a network namespace
// of its own with loopback up, so that those ports are free whatever runs
// outside, and every program the tests start inherits it. Otherwise the
// tests look at the ports first and skip when one is taken.
class FixedPorts {
 public:
  enum class Network { own_when_possible, shared };

  FixedPorts(std::initializer_list<FixedPort> ports, Network network = Network::own_when_possible);

  // Whether this process runs in a network namespace of its own.
  bool isolated() const { return isolated_; }
  // Why the tests cannot run here, naming the port and what holds it; none
  // when they can. Callers skip: GTEST_SKIP() << *why.
  std::optional<std::string> unavailable() const;

 private:
  std::vector<FixedPort> ports_;
  bool isolated_ = false;
};

}  // namespace test_support
