// The look at fixed ports that end-to-end tests make when they cannot have a
// network of their own: a port held by another program is named with that
// program, found through the kernel's socket tables.

#include "fixed_ports.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <ostream>
#include <string>

#include "cases.h"
#include "socket_util.h"

namespace {

using test_support::FixedPort;
using test_support::FixedPorts;

struct HolderCase {
  const char* name;
  bool hold_tcp;
  bool hold_udp;
  bool check_udp;
  const char* held;  // the transport named in the reason, or none when usable
};

void PrintTo(const HolderCase& c, std::ostream* os) { *os << c.name; }

class FixedPortsHolder : public testing::TestWithParam<HolderCase> {};

TEST_P(FixedPortsHolder, NamesThePortAndTheProgramHoldingIt) {
  const auto& tc = GetParam();
  // A port free for both transports, then held as the case says.
  auto tcp = socket_util::listenTcp(SocketAddress::v4(127, 0, 0, 1, 0), socket_util::Reuse::none);
  ASSERT_TRUE(tcp);
  const SocketAddress address = tcp->address;
  auto udp = socket_util::bindUdp(address, socket_util::Reuse::none);
  ASSERT_TRUE(udp) << "UDP " << address.toString() << " is taken";
  if (!tc.hold_tcp) tcp->fd = socket_util::Fd();
  if (!tc.hold_udp) udp->fd = socket_util::Fd();

  const FixedPorts ports({FixedPort{address, tc.check_udp}}, FixedPorts::Network::shared);
  ASSERT_FALSE(ports.isolated());
  const auto why = ports.unavailable();
  if (tc.held == nullptr) {
    EXPECT_EQ(why, std::nullopt);
    return;
  }
  std::string comm;
  std::getline(std::ifstream("/proc/self/comm"), comm);
  EXPECT_EQ(why,
            address.toString() + " (" + tc.held + ") is held by " + comm + " (pid " +
                std::to_string(getpid()) +
                "); these tests need it (run as root, they use a network namespace of their own)");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FixedPortsHolder,
    testing::Values(HolderCase{"tcp_listener", true, false, false, "TCP"},
                    HolderCase{"tcp_listener_udp_checked", true, false, true, "TCP"},
                    HolderCase{"udp_socket", false, true, true, "UDP"},
                    // A program that uses the port for UDP only is no obstacle
                    // to a TCP-only server.
                    HolderCase{"udp_socket_tcp_only", false, true, false, nullptr},
                    HolderCase{"free", false, false, true, nullptr}),
    test_support::CaseName());

}  // namespace
