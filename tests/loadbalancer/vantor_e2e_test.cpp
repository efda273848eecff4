// The vantor binary in front of a real NSD on loopback, queried with dig and
// kdig, its counters read with curl. Every configuration names loopback
// backends only. As root the tests run in a network namespace of their own:
// the metrics port 9090 is fixed.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fixed_ports.h"
#include "nsd_process.h"
#include "process.h"
#include "socket_address.h"
#include "socket_util.h"
#include "test_files.h"

namespace {

using test_support::Process;
using test_support::TempDir;

const std::string binary = std::string(DNS_BUILD_DIR) + "/vantor";
const test_support::FixedPorts fixed_ports{{SocketAddress::v4(0, 0, 0, 0, 9090)}};

const char* const zone_text =
    "$ORIGIN example.test.\n"
    "$TTL 300\n"
    "@ IN SOA ns.example.test. admin.example.test. 1 3600 600 86400 300\n"
    "@ IN NS ns.example.test.\n"
    "ns IN A 127.0.0.1\n"
    "www IN A 192.0.2.10\n";

class VantorE2e : public testing::Test {
 protected:
  void SetUp() override {
    if (auto why = fixed_ports.unavailable()) GTEST_SKIP() << *why;
    nsd_ = test_support::findTool("nsd");
    dig_ = test_support::findTool("dig");
    if (nsd_.empty() || dig_.empty() || test_support::findTool("curl").empty()) {
      GTEST_SKIP() << "nsd, dig or curl missing (scripts/setup installs them)";
    }
    int nsd_port = test_support::freePort();
    int vantor_port = test_support::freePort();
    ASSERT_GT(nsd_port, 0);
    ASSERT_GT(vantor_port, 0);
    nsd_port_ = static_cast<uint16_t>(nsd_port);
    vantor_port_ = static_cast<uint16_t>(vantor_port);
    dir_.write("example.test.zone", zone_text);
  }

  void TearDown() override {
    if (vantor_) {
      vantor_->signal(SIGTERM);
      EXPECT_EQ(vantor_->waitExit(5000), std::optional<int>(0));
    }
  }

  // NSD in the foreground on the loopback port; ready once it answers. It
  // closes TCP connections idle for `tcp_timeout_s`; kept long unless a test
  // wants that, as a close racing a query would fail it.
  void startNsd(int tcp_timeout_s = 120) {
    nsd_proc_ = test_support::startNsd(nsd_, dir_.path(), nsd_port_,
                                       {"example.test", dir_.file("example.test.zone")},
                                       {.tcp_timeout_s = tcp_timeout_s});
    ASSERT_TRUE(nsd_proc_->started());
    bool ready = false;
    const int64_t deadline = socket_util::monotonicUs() + 30'000'000;
    while (!ready && socket_util::monotonicUs() < deadline) {
      ready = dig(nsd_port_, "www.example.test", "+time=1") == "192.0.2.10\n";
      if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(ready) << test_support::readFile(dir_.file("nsd.out"));
  }

  void stopNsd() {
    nsd_proc_->signal(SIGTERM);
    ASSERT_TRUE(nsd_proc_->waitExit(5000).has_value());
    nsd_proc_.reset();
  }

  std::string config(const std::string& extra = "") const {
    std::string listen = "127.0.0.1:" + std::to_string(vantor_port_);
    return "listen_udp = " + listen + "\nlisten_tcp = " + listen +
           "\nbackend = 127.0.0.1:" + std::to_string(nsd_port_) + " 1\n" + extra;
  }

  // Starts vantor with `text` as its configuration; ready once it waits for signals.
  void startVantor(const std::string& text) {
    dir_.write("vantor.conf", text);
    vantor_ = std::make_unique<Process>(
        std::vector<std::string>{binary, "-c", "vantor.conf"},
        test_support::ProcessOptions{.cwd = dir_.path(), .log_path = dir_.file("vantor.log")});
    ASSERT_TRUE(vantor_->started());
    ASSERT_TRUE(test_support::waitForText(dir_.file("vantor.log"), "Press Ctrl+C to stop", 30000))
        << log();
  }

  // One try of 5 s unless `options` holds another +time=.
  std::string dig(uint16_t port, const std::string& name, const std::string& options) const {
    return test_support::run(dig_ + " +short +time=5 +tries=1 @127.0.0.1 -p " +
                             std::to_string(port) + " " + name + " A " + options + " 2>&1")
        .out;
  }
  // The counters of this test's vantor. Port 9090 is shared (SO_REUSEPORT)
  // with any other vantor running on the machine, so a response that does
  // not name this test's backend came from another one and is asked again.
  std::string metrics() const {
    std::string m;
    for (int attempt = 0; attempt < 50; ++attempt) {
      m = test_support::run("curl -s --max-time 10 http://127.0.0.1:9090/metrics").out;
      if (m.find(backendLabel()) != std::string::npos) break;
    }
    return m;
  }
  std::string log() const { return test_support::readFile(dir_.file("vantor.log")); }
  // Waits until NSD has closed vantor's pooled connection: vantor's end of it
  // is left in CLOSE_WAIT and no connection to NSD is established.
  bool backendClosedPooledConnection() const {
    const int64_t deadline = socket_util::monotonicUs() + 20'000'000;
    while (socket_util::monotonicUs() < deadline) {
      std::vector<int> states = test_support::tcpStatesTo(nsd_port_);
      if (std::count(states.begin(), states.end(), test_support::tcp_close_wait) > 0 &&
          std::count(states.begin(), states.end(), test_support::tcp_established) == 0) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  std::string backendLabel() const {
    return "{backend=\"127.0.0.1:" + std::to_string(nsd_port_) + "\"} ";
  }

  TempDir dir_;
  std::string nsd_, dig_;
  uint16_t nsd_port_ = 0, vantor_port_ = 0;
  std::unique_ptr<Process> nsd_proc_;
  std::unique_ptr<Process> vantor_;
};

TEST_F(VantorE2e, RelaysUdpAndTcpQueriesAndCountsThem) {
  startNsd();
  startVantor(config());
  EXPECT_EQ(dig(vantor_port_, "www.example.test", ""), "192.0.2.10\n");
  EXPECT_EQ(dig(vantor_port_, "www.example.test", "+tcp"), "192.0.2.10\n");
  // NXDOMAIN passes through as the backend wrote it.
  std::string nx = test_support::run(dig_ + " +time=5 +tries=1 @127.0.0.1 -p " +
                                     std::to_string(vantor_port_) + " nothing.example.test A")
                       .out;
  EXPECT_NE(nx.find("status: NXDOMAIN"), std::string::npos) << nx;
  std::string kdig = test_support::findTool("kdig");
  if (!kdig.empty()) {
    for (const char* transport : {"", "+tcp"}) {
      EXPECT_EQ(test_support::run(kdig + " +short +time=5 +retry=0 @127.0.0.1 -p " +
                                  std::to_string(vantor_port_) + " www.example.test A " + transport)
                    .out,
                "192.0.2.10\n")
          << transport;
    }
  }
  const int per_transport = kdig.empty() ? 1 : 2;
  std::string m = metrics();
  EXPECT_NE(
      m.find("vantor_queries_total{protocol=\"udp\"} " + std::to_string(per_transport + 1) + "\n"),
      std::string::npos)
      << m;
  EXPECT_NE(
      m.find("vantor_queries_total{protocol=\"tcp\"} " + std::to_string(per_transport) + "\n"),
      std::string::npos)
      << m;
  EXPECT_NE(m.find("vantor_errors_total{protocol=\"udp\"} 0\n"), std::string::npos) << m;
  EXPECT_NE(m.find("vantor_backend_queries_total" + backendLabel() +
                   std::to_string(2 * per_transport + 1) + "\n"),
            std::string::npos)
      << m;
  EXPECT_NE(m.find("vantor_backend_failures_total" + backendLabel() + "0\n"), std::string::npos)
      << m;
  EXPECT_NE(m.find("vantor_backend_state" + backendLabel() + "1\n"), std::string::npos) << m;

  std::string not_found =
      test_support::run("curl -s --max-time 10 http://127.0.0.1:9090/health").out;
  EXPECT_EQ(not_found, "Not Found");
}

TEST_F(VantorE2e, AnnouncesItselfAndShutsDownOnSigterm) {
  startNsd();
  startVantor(config("policy = least_loaded\ntimeout = 1500\n"));
  const std::string listen = "127.0.0.1:" + std::to_string(vantor_port_);
  std::string text = log();
  const std::vector<std::string> lines = {
      "info: vantor v0.1.0 starting...",
      "info: Loading configuration from vantor.conf",
      "info: Added backend: 127.0.0.1:" + std::to_string(nsd_port_) + " weight=1",
      "info: All backends marked as healthy",
      "info: vantor listening on " + listen + " (UDP) and " + listen + " (TCP)",
      "info: Policy: least_loaded, Timeout: 1500ms",
      "info: Press Ctrl+C to stop"};
  for (const std::string& line : lines) {
    EXPECT_EQ(test_support::countLines(text, line), 1) << line << "\n" << text;
  }
  vantor_->signal(SIGTERM);
  EXPECT_EQ(vantor_->waitExit(30000), std::optional<int>(0));
  EXPECT_EQ(test_support::countLines(log(), "info: Shutting down gracefully..."), 1) << log();
  vantor_.reset();
}

// NSD closes idle TCP connections after a second here; the pooled connection
// it closed must not cost the next query.
TEST_F(VantorE2e, QueryAfterBackendClosedIdleConnectionSucceeds) {
  startNsd(1);
  startVantor(config());
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(dig(vantor_port_, "www.example.test", ""), "192.0.2.10\n") << round;
    ASSERT_TRUE(backendClosedPooledConnection()) << round;
  }
  EXPECT_EQ(dig(vantor_port_, "www.example.test", "+tcp"), "192.0.2.10\n");
  std::string m = metrics();
  EXPECT_NE(m.find("vantor_backend_failures_total" + backendLabel() + "0\n"), std::string::npos)
      << m;
  EXPECT_NE(m.find("vantor_errors_total{protocol=\"udp\"} 0\n"), std::string::npos) << m;
  EXPECT_EQ(log().find("forward error"), std::string::npos) << log();
}

// Probes allow 500 ms, so that a loaded machine does not fail one; while a
// probe runs the backend is `checking` and takes no queries, so they are a
// second apart to leave the test's queries little chance of meeting one.
TEST_F(VantorE2e, KilledBackendIsMarkedDownAndBackUp) {
  startNsd();
  startVantor(config(
      "health_check_enabled = true\nhealth_check_interval = 1000\nhealth_check_timeout = 500\n"
      "health_check_query = www.example.test\nhealth_check_type = SOA\n"));
  EXPECT_EQ(test_support::countLines(log(),
                                     "info: Health checks enabled: interval=1000ms timeout=500ms "
                                     "query=www.example.test type=SOA"),
            1)
      << log();
  const std::string up = "vantor_backend_state" + backendLabel() + "1\n";
  const std::string down = "vantor_backend_state" + backendLabel() + "0\n";
  EXPECT_EQ(dig(vantor_port_, "www.example.test", "+tcp"), "192.0.2.10\n");

  stopNsd();
  const std::string nsd = "127.0.0.1:" + std::to_string(nsd_port_);
  ASSERT_TRUE(test_support::waitForText(dir_.file("vantor.log"),
                                        "warning: Backend marked as down: " + nsd, 20000))
      << log();
  EXPECT_NE(metrics().find(down), std::string::npos);
  // Nothing is up: the UDP client gets no reply and the failure is logged.
  EXPECT_EQ(dig(vantor_port_, "www.example.test", "+time=1").find("192.0.2.10"), std::string::npos);
  EXPECT_TRUE(test_support::waitForText(dir_.file("vantor.log"),
                                        "warning: UDP forward error: NoHealthyServers", 20000))
      << log();

  startNsd();
  ASSERT_TRUE(test_support::waitForText(dir_.file("vantor.log"),
                                        "info: Backend recovered (now up): " + nsd, 20000))
      << log();
  // Shown as 0 while a probe runs, 1 between probes.
  bool shown_up = false;
  for (int attempt = 0; attempt < 20 && !shown_up; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    shown_up = metrics().find(up) != std::string::npos;
  }
  EXPECT_TRUE(shown_up);
  // The pooled connection to the old NSD is replaced without a failed query.
  EXPECT_EQ(dig(vantor_port_, "www.example.test", "+tcp"), "192.0.2.10\n");
  EXPECT_EQ(dig(vantor_port_, "www.example.test", ""), "192.0.2.10\n");
  EXPECT_EQ(test_support::countLines(log(), "warning: Backend marked as down: " + nsd), 1) << log();
  EXPECT_EQ(test_support::countLines(log(), "info: Backend recovered (now up): " + nsd), 1)
      << log();
}

TEST_F(VantorE2e, MetricsPortInUseUndoesTheStartAndFails) {
  // A listener without SO_REUSEPORT keeps port 9090 to itself
  // (SO_REUSEADDR only lets it bind beside connections in TIME_WAIT).
  socket_util::Fd holder(::socket(AF_INET, SOCK_STREAM, 0));
  int one = 1;
  ::setsockopt(holder.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const SocketAddress any = SocketAddress::v4(0, 0, 0, 0, 9090);
  if (::bind(holder.get(), &any.sa(), any.len) != 0 || ::listen(holder.get(), 1) != 0) {
    GTEST_SKIP() << "port 9090 is in use by another program (another vantor test run?)";
  }
  dir_.write("vantor.conf", config());
  Process p({binary, "-c", "vantor.conf"},
            {.cwd = dir_.path(), .log_path = dir_.file("vantor.log")});
  ASSERT_TRUE(p.started());
  EXPECT_EQ(p.waitExit(10000), std::optional<int>(1));
  // The failing step names its place on the line before the error's name.
  EXPECT_NE(log().find("error: Metrics address 0.0.0.0:9090\nerror: BindFailed\n"),
            std::string::npos)
      << log();
  // The front ends were stopped again: their port can be bound without sharing.
  socket_util::Fd again(::socket(AF_INET, SOCK_STREAM, 0));
  const SocketAddress front = SocketAddress::v4(127, 0, 0, 1, vantor_port_);
  EXPECT_EQ(::bind(again.get(), &front.sa(), front.len), 0);
}

}  // namespace
