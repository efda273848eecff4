#include "loadbalancer/metrics.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "vantor_fakes.h"

namespace {

using loadbalancer::IpAddress;
using loadbalancer::LoadBalancePolicy;
using loadbalancer::ServerPool;
using loadbalancer::ServerState;
using loadbalancer::metrics::FrontendMetrics;
using loadbalancer::metrics::MetricsServer;

struct Fixture {
  Fixture() : pool(LoadBalancePolicy::round_robin), server(pool, counters, IpAddress::v4(127, 0, 0, 1, 0)) {
    EXPECT_TRUE(pool.addServer(IpAddress::v4(127, 0, 0, 1, 5353), 1).ok());
    EXPECT_TRUE(pool.addServer(IpAddress::v4(10, 1, 2, 3, 53), 1).ok());
    EXPECT_TRUE(pool.addServer(IpAddress::v4(10, 1, 2, 3, 53), 1).ok());
    pool.servers()[0]->state.store(ServerState::up);
    pool.servers()[1]->state.store(ServerState::down);
    pool.servers()[2]->state.store(ServerState::checking);
    Status started = server.start();
    EXPECT_TRUE(started.ok()) << errorName(started.error());
  }

  // Sends `request` on a new connection and reads until the server closes.
  std::string ask(const std::string& request) {
    auto fd = vantor_test::tcpConnect(server.listenAddr());
    EXPECT_TRUE(fd.valid());
    if (!request.empty()) {
      EXPECT_TRUE(loadbalancer::net::sendAll(fd.get(), {reinterpret_cast<const uint8_t*>(request.data()),
                                                          request.size()})
                      .ok());
    }
    std::string out;
    char buf[4096];
    while (loadbalancer::net::waitReadable(fd.get(), 3000).ok()) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

  ServerPool pool;
  FrontendMetrics counters;
  MetricsServer server;
};

std::string expectedBody(int udp_queries, int tcp_queries, int udp_errors, int tcp_errors,
                         const std::string& samples) {
  return "# HELP vantor_queries_total Total number of DNS queries received\n"
         "# TYPE vantor_queries_total counter\n"
         "vantor_queries_total{protocol=\"udp\"} " + std::to_string(udp_queries) + "\n"
         "vantor_queries_total{protocol=\"tcp\"} " + std::to_string(tcp_queries) + "\n"
         "\n"
         "# HELP vantor_errors_total Total number of errors\n"
         "# TYPE vantor_errors_total counter\n"
         "vantor_errors_total{protocol=\"udp\"} " + std::to_string(udp_errors) + "\n"
         "vantor_errors_total{protocol=\"tcp\"} " + std::to_string(tcp_errors) + "\n"
         "\n"
         "# HELP vantor_backend_queries_total Total queries sent to backend\n"
         "# TYPE vantor_backend_queries_total counter\n"
         "\n"
         "# HELP vantor_backend_failures_total Total backend failures\n"
         "# TYPE vantor_backend_failures_total counter\n"
         "\n"
         "# HELP vantor_backend_latency_us Average backend latency in microseconds\n"
         "# TYPE vantor_backend_latency_us gauge\n"
         "\n"
         "# HELP vantor_backend_state Backend server state (1=up, 0=down)\n"
         "# TYPE vantor_backend_state gauge\n" + samples;
}

// The samples of the fixture's second and third backend (down and checking), untouched.
const char* const idle_backends =
    "vantor_backend_queries_total{backend=\"10.1.2.3:53\"} 0\n"
    "vantor_backend_failures_total{backend=\"10.1.2.3:53\"} 0\n"
    "vantor_backend_latency_us{backend=\"10.1.2.3:53\"} 0\n"
    "vantor_backend_state{backend=\"10.1.2.3:53\"} 0\n"
    "vantor_backend_queries_total{backend=\"10.1.2.3:53\"} 0\n"
    "vantor_backend_failures_total{backend=\"10.1.2.3:53\"} 0\n"
    "vantor_backend_latency_us{backend=\"10.1.2.3:53\"} 0\n"
    "vantor_backend_state{backend=\"10.1.2.3:53\"} 0\n";

TEST(MetricsBody, BeforeAnyQueryEveryCounterReadsZero) {
  Fixture f;
  EXPECT_EQ(loadbalancer::metrics::metricsBody(f.pool, f.counters),
            expectedBody(0, 0, 0, 0,
                         std::string("vantor_backend_queries_total{backend=\"127.0.0.1:5353\"} 0\n"
                                     "vantor_backend_failures_total{backend=\"127.0.0.1:5353\"} 0\n"
                                     "vantor_backend_latency_us{backend=\"127.0.0.1:5353\"} 0\n"
                                     "vantor_backend_state{backend=\"127.0.0.1:5353\"} 1\n") +
                             idle_backends));
}

TEST(MetricsBody, ShowsCountersStatisticsAndStates) {
  Fixture f;
  f.counters.udp_queries = 7;
  f.counters.tcp_queries = 3;
  f.counters.udp_errors = 1;
  f.counters.tcp_errors = 2;
  f.pool.servers()[0]->stats.recordSuccess(1500);
  f.pool.servers()[0]->stats.recordFailure();
  EXPECT_EQ(loadbalancer::metrics::metricsBody(f.pool, f.counters),
            expectedBody(7, 3, 1, 2,
                         std::string("vantor_backend_queries_total{backend=\"127.0.0.1:5353\"} 2\n"
                                     "vantor_backend_failures_total{backend=\"127.0.0.1:5353\"} 1\n"
                                     "vantor_backend_latency_us{backend=\"127.0.0.1:5353\"} 1500\n"
                                     "vantor_backend_state{backend=\"127.0.0.1:5353\"} 1\n") +
                             idle_backends));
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
    EXPECT_EQ(response, "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4\r\nContent-Length: " +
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
    [](const auto& info) { return std::string(info.param.name); });

TEST(MetricsServer, SilentClientIsDisconnectedAfterOneSecond) {
  Fixture f;
  const int64_t start = loadbalancer::net::monotonicMicros();
  EXPECT_EQ(f.ask(""), "");
  const int64_t elapsed_ms = (loadbalancer::net::monotonicMicros() - start) / 1000;
  EXPECT_GE(elapsed_ms, 950);
  EXPECT_LT(elapsed_ms, 2500);
}

TEST(MetricsServer, SecondStartIsRefusedAndStopIsPrompt) {
  Fixture f;
  Status again = f.server.start();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), Error::AlreadyRunning);
  const IpAddress addr = f.server.listenAddr();
  f.server.stop();
  EXPECT_FALSE(vantor_test::tcpConnect(addr).valid());
}

}  // namespace
