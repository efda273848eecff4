/*
 * Tests the metrics text body and the HTTP server that serves it. A fixture builds a round-robin
 * pool of three backends (up, down, checking, the last two on one address) and starts a
 * MetricsServer on a loopback port. Tests either call metricsBody directly and compare it with
 * expectedBody, run it through the Prometheus Python parser, or send raw HTTP through ask. The
 * server is started in the fixture, so ask and listenAddr can be used at once.
 */
#include "loadbalancer/metrics.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "cases.h"
#include "vantor_fakes.h"

namespace {

using loadbalancer::LoadBalancePolicy;
using loadbalancer::ServerPool;
using loadbalancer::ServerState;
using loadbalancer::metrics::FrontendMetrics;
using loadbalancer::metrics::MetricsServer;

struct Fixture {
  Fixture()
      : pool(LoadBalancePolicy::round_robin),
        server(pool, counters, SocketAddress::v4(127, 0, 0, 1, 0)) {
    // Pool order sets sample order in the body: this backend is always the first sample of each
    // family.
    EXPECT_TRUE(pool.addServer(SocketAddress::v4(127, 0, 0, 1, 5353), 1).ok());
    EXPECT_TRUE(pool.addServer(SocketAddress::v4(10, 1, 2, 3, 53), 1).ok());
    // The same address is added twice and both adds are expected to succeed, so the body carries
    // two samples with one label.
    EXPECT_TRUE(pool.addServer(SocketAddress::v4(10, 1, 2, 3, 53), 1).ok());
    pool.servers()[0]->state.store(ServerState::up);
    pool.servers()[1]->state.store(ServerState::down);
    // A checking backend reports state 0 just like a down one, as idle_backend shows.
    pool.servers()[2]->state.store(ServerState::checking);
    // Port 0 in the listen address means listenAddr, not the constructor's address, gives the port
    // clients must use.
    Status started = server.start();
    EXPECT_TRUE(started.ok()) << errorName(started.error());
  }

  // Sends `request` on a new connection and reads until the server closes.
  std::string ask(const std::string& request) {
    test_support::TcpClient client(server.listenAddr());
    EXPECT_TRUE(client.connected());
    // An empty request sends nothing, which lets a test act as a silent client.
    if (!request.empty()) {
      EXPECT_TRUE(client.sendAll(request));
    }
    // Waits at most 5000 ms for the server to close the connection.
    return client.readUntilClosed(5000);
  }

  // Members are initialized in declaration order, so pool and counters exist before server is
  // built with them.
  ServerPool pool;
  FrontendMetrics counters;
  MetricsServer server;
};

struct BackendSamples {
  std::string label;
  // state is 1 for an up backend and 0 for any other state.
  uint64_t sent, failed, latency_us, state;
};

// Builds the exact expected text: two frontend families (udp before tcp), then four backend
// families, each with one sample per backend in pool order.
std::string expectedBody(int udp_queries, int tcp_queries, int udp_errors, int tcp_errors,
                         const std::vector<BackendSamples>& backends) {
  std::string body =
      "# HELP vantor_queries_total Total number of DNS queries received\n"
      "# TYPE vantor_queries_total counter\n"
      "vantor_queries_total{protocol=\"udp\"} " +
      std::to_string(udp_queries) +
      "\n"
      "vantor_queries_total{protocol=\"tcp\"} " +
      std::to_string(tcp_queries) +
      "\n"
      "\n"
      "# HELP vantor_errors_total Total number of errors\n"
      "# TYPE vantor_errors_total counter\n"
      "vantor_errors_total{protocol=\"udp\"} " +
      std::to_string(udp_errors) +
      "\n"
      "vantor_errors_total{protocol=\"tcp\"} " +
      std::to_string(tcp_errors) + "\n";
  // The pointer to member lets one loop emit any field; the leading newline gives the blank line
  // between families.
  auto family = [&](const char* head, const char* name, uint64_t BackendSamples::*field) {
    body += std::string("\n") + head;
    for (const auto& b : backends) {
      body +=
          std::string(name) + "{backend=\"" + b.label + "\"} " + std::to_string(b.*field) + "\n";
    }
  };
  family(
      "# HELP vantor_backend_queries_total Total queries sent to backend\n"
      "# TYPE vantor_backend_queries_total counter\n",
      "vantor_backend_queries_total", &BackendSamples::sent);
  family(
      "# HELP vantor_backend_failures_total Total backend failures\n"
      "# TYPE vantor_backend_failures_total counter\n",
      "vantor_backend_failures_total", &BackendSamples::failed);
  family(
      "# HELP vantor_backend_latency_us Average backend latency in microseconds\n"
      "# TYPE vantor_backend_latency_us gauge\n",
      "vantor_backend_latency_us", &BackendSamples::latency_us);
  family(
      "# HELP vantor_backend_state Backend server state (1=up, 0=down)\n"
      "# TYPE vantor_backend_state gauge\n",
      "vantor_backend_state", &BackendSamples::state);
  return body;
}

// The fixture's second and third backend (down and checking), untouched.
const BackendSamples idle_backend{"10.1.2.3:53", 0, 0, 0, 0};

TEST(MetricsBody, BeforeAnyQueryEveryCounterReadsZero) {
  Fixture f;
  EXPECT_EQ(loadbalancer::metrics::metricsBody(f.pool, f.counters),
            expectedBody(0, 0, 0, 0, {{"127.0.0.1:5353", 0, 0, 0, 1}, idle_backend, idle_backend}));
}

TEST(MetricsBody, ShowsCountersStatisticsAndStates) {
  Fixture f;
  f.counters.udp_queries = 7;
  f.counters.tcp_queries = 3;
  f.counters.udp_errors = 1;
  f.counters.tcp_errors = 2;
  // One success and one failure give sent 2 and failed 1, while the latency stays 1500, the single
  // success's value.
  f.pool.servers()[0]->stats.recordSuccess(1500);
  f.pool.servers()[0]->stats.recordFailure();
  EXPECT_EQ(
      loadbalancer::metrics::metricsBody(f.pool, f.counters),
      expectedBody(7, 3, 1, 2, {{"127.0.0.1:5353", 2, 1, 1500, 1}, idle_backend, idle_backend}));
}

// The body as the Prometheus Python client's text parser groups it: one line
// per family, "name type" and then its samples as "labels=value", or none
// when the client is not installed.
std::optional<std::string> parsedByPrometheusClient(const std::string& body) {
  constexpr const char* script =
      "import sys\n"
      "from prometheus_client.parser import text_string_to_metric_families\n"
      "for f in text_string_to_metric_families(open(sys.argv[1]).read()):\n"
      "    print(f.name, f.type, *sorted('%s=%g' % (','.join(s.labels.values()), s.value) for s in "
      "f.samples))\n";
  // A missing interpreter or module yields nullopt, so the test skips instead of failing.
  if (std::system("/usr/bin/python3 -c 'import prometheus_client.parser' >/dev/null 2>&1") != 0)
    return std::nullopt;
  // mkstemp fills in the XXXXXX in place; the file is unlinked once the script has read it.
  char path[] = "/tmp/vantor_metrics_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return std::nullopt;
  const bool written = ::write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size());
  ::close(fd);
  std::string out;
  if (written) {
    // Stderr is merged into the output, so a parser error shows up in the compared text.
    std::string command = std::string("/usr/bin/python3 -c \"") + script + "\" " + path + " 2>&1";
    if (FILE* p = popen(command.c_str(), "r")) {
      char buf[512];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      pclose(p);
    }
  }
  ::unlink(path);
  // Empty when writing or popen failed, which then fails the comparison rather than skipping.
  return out;
}

TEST(MetricsBody, EveryFamilyKeepsItsTypeInAPrometheusParser) {
  Fixture f;
  f.pool.servers()[0]->stats.recordSuccess(1500);
  // The down backend gets sent 1 and failed 1; sorting the samples puts its 1 after the checking
  // backend's 0 under the shared label.
  f.pool.servers()[1]->stats.recordFailure();
  auto parsed = parsedByPrometheusClient(loadbalancer::metrics::metricsBody(f.pool, f.counters));
  if (!parsed)
    GTEST_SKIP() << "python3-prometheus-client is not installed (scripts/setup installs it)";
  // Counter names lose their _total suffix in the parser's family names.
  EXPECT_EQ(*parsed,
            "vantor_queries counter tcp=0 udp=0\n"
            "vantor_errors counter tcp=0 udp=0\n"
            "vantor_backend_queries counter 10.1.2.3:53=0 10.1.2.3:53=1 127.0.0.1:5353=1\n"
            "vantor_backend_failures counter 10.1.2.3:53=0 10.1.2.3:53=1 127.0.0.1:5353=0\n"
            "vantor_backend_latency_us gauge 10.1.2.3:53=0 10.1.2.3:53=0 127.0.0.1:5353=1500\n"
            "vantor_backend_state gauge 10.1.2.3:53=0 10.1.2.3:53=0 127.0.0.1:5353=1\n");
}

struct RequestCase {
  const char* name;
  std::string request;
  bool metrics;  // 200 with the body, else the 404
};

class MetricsRequest : public testing::TestWithParam<RequestCase> {};

TEST_P(MetricsRequest, GetsTheMetricsOrTheNotFoundPage) {
  Fixture f;
  std::string response = f.ask(GetParam().request);
  if (GetParam().metrics) {
    std::string body = loadbalancer::metrics::metricsBody(f.pool, f.counters);
    EXPECT_EQ(response,
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body);
  } else {
    EXPECT_EQ(response, "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nNot Found");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, MetricsRequest,
    testing::Values(RequestCase{"metrics_path", "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", true},
                    RequestCase{"root_path", "GET / HTTP/1.1\r\n\r\n", true},
                    RequestCase{"prefix_of_metrics", "GET /metricsfoo HTTP/1.1\r\n\r\n", true},
                    RequestCase{"health_path", "GET /health HTTP/1.1\r\n\r\n", false},
                    RequestCase{"other_method", "POST /metrics HTTP/1.1\r\n\r\n", false}),
    test_support::CaseName());

TEST(MetricsServer, SilentClientIsDisconnectedAfterOneSecond) {
  Fixture f;
  // monotonicUs is in microseconds; dividing by 1000 gives milliseconds, and 950 leaves slack
  // below the one-second cut-off.
  const int64_t start = socket_util::monotonicUs();
  EXPECT_EQ(f.ask(""), "");
  EXPECT_GE((socket_util::monotonicUs() - start) / 1000, 950);
}

TEST(MetricsServer, SecondStartIsRefusedAndStopIsPrompt) {
  Fixture f;
  Status again = f.server.start();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), Error::AlreadyRunning);
  const SocketAddress addr = f.server.listenAddr();
  f.server.stop();
  // A failed connect shows the listening socket is already closed when stop returns.
  EXPECT_FALSE(test_support::TcpClient(addr).connected());
}

}  // namespace
