/*
 * Runs a live HttpServer on loopback, talks to it over real TCP connections and compares whole
 * replies byte for byte. It covers routing, parsing of the method and head, metrics and stats
 * bodies, and the zones lister's success and failure. It also covers the silent-client deadline,
 * the connection limit, and how stop behaves while connection threads are busy or blocked on a
 * full socket. HttpFixture builds each server over its own metrics_ object; exchange opens a fresh
 * TcpClient per request and expects the server to close after its reply. Tests that need requests
 * in flight block inside the lister on a mutex and condition variable and release it later.
 */
#include "http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>

#include "cases.h"
#include "tcp_client.h"
#include "test_files.h"

namespace {

using test_support::TcpClient;

constexpr int kWaitMs = 5000;  // bound of every wait for a reply

SocketAddress loopbackPort0() { return SocketAddress::v4(127, 0, 0, 1, 0); }

// Builds the exact reply expected from the server. Content-Length is the body's byte count, so for
// "OK\n" it is 3.
std::string response(std::string_view status, std::string_view type, std::string_view body) {
  return "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: " + std::string(type) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         std::string(body);
}

// Every counter and the uptime read zero. Each of the nine metrics has its HELP and TYPE lines,
// and blocks are separated by a blank line except after the last.
const std::string kZeroPrometheus =
    "# HELP dns_queries_total Total DNS queries received\n# TYPE dns_queries_total counter\n"
    "dns_queries_total 0\n\n"
    "# HELP dns_queries_success Successful queries (NOERROR)\n# TYPE dns_queries_success counter\n"
    "dns_queries_success 0\n\n"
    "# HELP dns_queries_nxdomain NXDOMAIN responses\n# TYPE dns_queries_nxdomain counter\n"
    "dns_queries_nxdomain 0\n\n"
    "# HELP dns_queries_servfail SERVFAIL responses\n# TYPE dns_queries_servfail counter\n"
    "dns_queries_servfail 0\n\n"
    "# HELP dns_queries_refused REFUSED responses\n# TYPE dns_queries_refused counter\n"
    "dns_queries_refused 0\n\n"
    "# HELP dns_queries_timeout Query timeouts\n# TYPE dns_queries_timeout counter\n"
    "dns_queries_timeout 0\n\n"
    "# HELP dns_cache_hits Cache hits\n# TYPE dns_cache_hits counter\ndns_cache_hits 0\n\n"
    "# HELP dns_cache_misses Cache misses\n# TYPE dns_cache_misses counter\ndns_cache_misses 0\n\n"
    "# HELP dns_uptime_seconds Server uptime in seconds\n# TYPE dns_uptime_seconds gauge\n"
    "dns_uptime_seconds 0\n";

// The same nine values as compact JSON with no blanks, in the same order.
const std::string kZeroStats =
    "{\"queries_total\":0,\"queries_success\":0,\"queries_nxdomain\":0,\"queries_servfail\":0,"
    "\"queries_refused\":0,\"queries_timeout\":0,\"cache_hits\":0,\"cache_misses\":0,\"uptime_"
    "seconds\":0}";

// A server over fresh counters whose clock reads no uptime, so replies are exact.
class HttpFixture : public testing::Test {
 protected:
  void startServer(std::function<Result<std::string>()> lister = {}, HttpServerConfig cfg = {}) {
    // A start time at INT64_MAX makes the reported uptime 0, which the zero-valued bodies above
    // rely on.
    metrics_.start_time = INT64_MAX;
    // The getter returns a reference to metrics_, so counters changed after start appear in later
    // replies.
    server_ = std::make_unique<HttpServer>(
        HttpHost{[this]() -> metrics::Metrics& { return metrics_; }, std::move(lister)},
        loopbackPort0(), cfg);
    Status st = server_->start();
    ASSERT_TRUE(st.ok()) << errorName(st.error());
    // Port 0 asks the kernel for a free port, so port() must report the real one.
    ASSERT_NE(server_->port(), 0);
  }

  // Sends `request` on a fresh connection; optionally closes the sending side.
  std::string exchange(std::string_view request, bool shut_write = false) {
    TcpClient client(server_->port());
    EXPECT_TRUE(client.connected());
    // Sending on a client that never connected would only add noise after the failure already
    // recorded.
    if (!client.connected()) return {};
    client.sendAll(request);
    // A half-close lets the server see end of input; cases whose head has no blank line need it.
    if (shut_write) shutdown(client.fd(), SHUT_WR);
    bool closed = false;
    std::string out = client.readUntilClosed(kWaitMs, &closed);
    // Every route, including those closed without a reply, must end with the server closing the
    // connection.
    EXPECT_TRUE(closed) << "server kept the connection open";
    return out;
  }

  // Declared before server_, so it is destroyed after the server whose getter refers to it.
  metrics::Metrics metrics_;
  std::unique_ptr<HttpServer> server_;
};

struct RouteCase {
  const char* name;
  std::string request;
  std::string expected;  // the whole reply; empty: closed without a reply
  bool shut_write = false;
};

void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }

class Routes : public HttpFixture, public testing::WithParamInterface<RouteCase> {};

// Each case gets a fresh server, so counters and connections never carry over.
TEST_P(Routes, ExactReplies) {
  startServer();
  const RouteCase& c = GetParam();
  EXPECT_EQ(exchange(c.request, c.shut_write), c.expected);
}

const std::string kOk = response("200 OK", "text/plain", "OK\n");
const std::string k404 = response("404 Not Found", "text/plain", "404 Not Found\n");
const std::string k405 =
    response("405 Method Not Allowed", "text/plain", "405 Method Not Allowed\n");

// A query string after the path is ignored. Path and method match case-sensitively, and the method
// is checked before the path (DELETE /nowhere gives 405, not 404). Bare line feeds, runs of
// blanks, a missing version and a head ended by close are all accepted. 4096 bytes without a line
// end get 413, and a request line without a path closes silently.
const RouteCase kRoutes[] = {
    {"health", "GET /health HTTP/1.1\r\nHost: x\r\n\r\n",
     "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\nConnection: "
     "close\r\n\r\nOK\n"},
    {"metrics_with_query", "GET /metrics?x=1 HTTP/1.1\r\n\r\n",
     response("200 OK", "text/plain; version=0.0.4", kZeroPrometheus)},
    {"stats", "GET /stats HTTP/1.0\r\n\r\n", response("200 OK", "application/json", kZeroStats)},
    {"zones_without_lister", "GET /zones HTTP/1.1\r\n\r\n",
     response("501 Not Implemented", "application/json", "{\"error\":\"Not implemented\"}")},
    {"unknown_path", "GET / HTTP/1.1\r\n\r\n", k404},
    {"path_case_matters", "GET /Metrics HTTP/1.1\r\n\r\n", k404},
    {"post", "POST /metrics HTTP/1.1\r\n\r\n", k405},
    {"lower_case_method", "get /health HTTP/1.1\r\n\r\n", k405},
    {"method_checked_before_path", "DELETE /nowhere HTTP/1.1\r\n\r\n", k405},
    {"bare_line_feeds", "GET /health HTTP/1.1\n\n", kOk},
    {"several_blanks", "GET    /health   HTTP/1.1\r\n\r\n", kOk},
    {"no_version", "GET /health\n\n", kOk},
    {"head_ended_by_close", "GET /health HTTP/1.1\n", kOk, true},
    {"head_too_large", std::string(4096, 'a'),
     response("413 Payload Too Large", "text/plain", "413 Payload Too Large\n")},
    {"one_word_line", "GET\r\n\r\n", ""},
    {"empty_line_only", "\r\n\r\n", ""},
    {"closed_without_data", "", "", true},
};

INSTANTIATE_TEST_SUITE_P(Table, Routes, testing::ValuesIn(kRoutes), test_support::CaseName());

TEST_F(HttpFixture, LargestCountersStillFit) {
  startServer();
  for (auto* c : {&metrics_.queries_total, &metrics_.queries_success, &metrics_.queries_nxdomain,
                  &metrics_.queries_servfail, &metrics_.queries_refused, &metrics_.queries_timeout,
                  &metrics_.cache_hits, &metrics_.cache_misses})
    c->store(UINT64_MAX);
  std::string max_text = kZeroPrometheus;
  // The first eight " 0\n" are the eight counters (UINT64_MAX is 18446744073709551615), so the
  // uptime line stays at 0.
  for (int i = 0; i < 8; ++i) max_text.replace(max_text.find(" 0\n"), 3, " 18446744073709551615\n");
  // The body passes 1024 bytes, so a reply over that size must still arrive whole.
  ASSERT_GT(max_text.size(), 1024u);
  EXPECT_EQ(exchange("GET /metrics HTTP/1.1\r\n\r\n"),
            response("200 OK", "text/plain; version=0.0.4", max_text));
}

TEST_F(HttpFixture, CountersAndUptimeAreLive) {
  startServer();
  // Rcode 0 counts as success and 3 as NXDOMAIN, giving totals 2, 1, 1.
  metrics_.recordQuery(0u);
  metrics_.recordQuery(3u);
  metrics_.start_time = wall_clock::nowSeconds() - 100;
  std::string reply = exchange("GET /stats HTTP/1.1\r\n\r\n");
  EXPECT_NE(reply.find("{\"queries_total\":2,\"queries_success\":1,\"queries_nxdomain\":1,"),
            std::string::npos)
      << reply;
  // Matching the prefix ":10" accepts 100 through 109 seconds, leaving room for a slow run.
  EXPECT_NE(reply.find("\"uptime_seconds\":10"), std::string::npos)
      << reply;  // 100 or a little more
}

TEST_F(HttpFixture, ZonesListerBodyOrFailure) {
  bool fail = false;
  // The lister runs once per request; fail is changed only after the first exchange has seen the
  // connection close.
  startServer([&fail]() -> Result<std::string> {
    if (fail) return Error::OutOfMemory;
    return std::string("[\"alpha.\"]");
  });
  EXPECT_EQ(exchange("GET /zones HTTP/1.1\r\n\r\n"),
            response("200 OK", "application/json", "[\"alpha.\"]"));
  fail = true;
  // A lister failure becomes a plain-text 500 rather than the JSON error used for a missing
  // lister.
  EXPECT_EQ(exchange("GET /zones HTTP/1.1\r\n\r\n"),
            response("500 Internal Server Error", "text/plain", "500 Internal Server Error\n"));
}

TEST_F(HttpFixture, SilentClientIsDroppedAfterTheDeadline) {
  startServer();
  TcpClient client(server_->port());
  ASSERT_TRUE(client.connected());
  // Still open well before the deadline...
  bool closed = false;
  // Nothing arrives within 300 ms and the connection is still open, so the deadline is longer than
  // that.
  EXPECT_EQ(client.readUntilClosed(300, &closed), "");
  EXPECT_FALSE(closed);
  // ...and closed without a reply after it.
  EXPECT_EQ(client.readUntilClosed(kWaitMs, &closed), "");
  EXPECT_TRUE(closed);
}

TEST_F(HttpFixture, ConnectionOverTheLimitIsClosedAtOnce) {
  // Captures stderr so the rejection message can be checked below.
  test_support::StderrCapture capture;
  // Each slot is held by a request whose reply waits at the gate, so the
  // limit is reached however slowly the connection threads come up (a silent
  // connection would give its slot back after the read deadline).
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    // Number of lister calls currently blocked; the test waits until it reaches the limit.
    int entered = 0;
    bool open = false;
  };
  // Shared so the lister copy held by the server keeps the gate alive as long as it may run.
  auto gate = std::make_shared<Gate>();
  struct OpenAtExit {
    std::shared_ptr<Gate> gate;
    // Opening the gate on every exit, including an early ASSERT return, releases blocked lister
    // threads; stop waits for connection threads and would otherwise never return during teardown.
    ~OpenAtExit() {
      {
        std::lock_guard lock(gate->mu);
        gate->open = true;
      }
      gate->cv.notify_all();
    }
  } open_at_exit{gate};
  startServer([gate]() -> Result<std::string> {
    std::unique_lock lock(gate->mu);
    ++gate->entered;
    gate->cv.notify_all();
    gate->cv.wait(lock, [&] { return gate->open; });
    return std::string("[]");
  });
  constexpr int kLimit = 50;  // the default
  std::vector<std::unique_ptr<TcpClient>> busy;
  for (int i = 0; i < kLimit; ++i) {
    busy.push_back(std::make_unique<TcpClient>(server_->port()));
    ASSERT_TRUE(busy.back()->connected());
    busy.back()->sendAll("GET /zones HTTP/1.1\r\n\r\n");
  }
  {
    std::unique_lock lock(gate->mu);
    // Waiting until all 50 requests are inside the lister proves every slot is taken before the
    // extra connection.
    ASSERT_TRUE(gate->cv.wait_for(lock, std::chrono::milliseconds(kWaitMs),
                                  [&] { return gate->entered == kLimit; }))
        << gate->entered << " requests reached the lister";
  }
  TcpClient extra(server_->port());
  // The kernel still accepts the connection; the server then closes it without a reply.
  ASSERT_TRUE(extra.connected());
  bool closed = false;
  EXPECT_EQ(extra.readUntilClosed(kWaitMs, &closed), "");
  EXPECT_TRUE(closed);
  EXPECT_NE(capture.text().find("HTTP connection limit reached (50/50), rejecting connection\n"),
            std::string::npos)
      << capture.text();
  // The connections within the limit are answered once the gate opens.
  {
    std::lock_guard lock(gate->mu);
    gate->open = true;
  }
  gate->cv.notify_all();
  for (auto& client : busy) {
    // Requests that held a slot still get their full reply after the rejection.
    EXPECT_EQ(client->readUntilClosed(kWaitMs), response("200 OK", "application/json", "[]"));
  }
  server_->stop();
}

TEST_F(HttpFixture, StopWaitsForConnectionThreads) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  startServer([&]() -> Result<std::string> {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return std::string("[]");
  });
  TcpClient client(server_->port());
  ASSERT_TRUE(client.connected());
  client.sendAll("GET /zones HTTP/1.1\r\n\r\n");
  {
    std::unique_lock lock(mu);
    // Once the lister is entered, a connection thread is known to be busy.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return entered; }));
  }
  auto stopped = std::async(std::launch::async, [&] { server_->stop(); });
  // Stop must still be running after 200 ms because it waits for the blocked thread.
  EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  // The listening socket is already closed while stop waits, so new connections fail.
  EXPECT_FALSE(TcpClient(server_->port()).connected()) << "accepting after stop";
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
  // The request that was in flight when stop began is still answered in full.
  EXPECT_EQ(client.readUntilClosed(kWaitMs), response("200 OK", "application/json", "[]"));
}

TEST_F(HttpFixture, ReaderThatNeverReadsCannotHoldStop) {
  // 32 << 20 is 33554432 bytes, far more than socket buffers hold, so the server's write blocks.
  const std::string huge(32 << 20, 'z');
  startServer([&huge]() -> Result<std::string> { return huge; });
  TcpClient client(server_->port());
  ASSERT_TRUE(client.connected());
  int small = 4096;
  // A 4096-byte receive buffer on a client that never reads keeps that write stuck.
  setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  client.sendAll("GET /zones HTTP/1.1\r\n\r\n");
  auto stopped = std::async(std::launch::async, [&] { server_->stop(); });
  // Stop must finish within 15 s even with the writer blocked.
  EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(3 * kWaitMs)), std::future_status::ready);
}

TEST_F(HttpFixture, StopIsIdempotentAndStartOnce) {
  startServer();
  // A second start is refused with AlreadyStarted, leaving the running server as it was.
  EXPECT_EQ(server_->start().error(), Error::AlreadyStarted);
  server_->stop();
  server_->stop();
  server_.reset();  // the destructor stops a third time
}

TEST(HttpServer, FailedStartLeavesNothingToStop) {
  metrics::Metrics m;
  HttpHost host{[&m]() -> metrics::Metrics& { return m; }, {}};
  HttpServer first(host, loopbackPort0());
  ASSERT_TRUE(first.start().ok());
  HttpServer second(host, first.boundAddress());
  // Binding the address the first server holds makes this start fail with AddressInUse.
  Status st = second.start();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), Error::AddressInUse);
  // Stop on a server whose start failed returns at once, however often it is called.
  second.stop();
  second.stop();
  // The first server is untouched by the second one's failure.
  TcpClient client(first.port());
  ASSERT_TRUE(client.connected());
  client.sendAll("GET /health HTTP/1.1\r\n\r\n");
  EXPECT_EQ(client.readUntilClosed(kWaitMs), kOk);
}

TEST(HttpServer, ServesIpv6Loopback) {
  metrics::Metrics m;
  HttpServer server(HttpHost{[&m]() -> metrics::Metrics& { return m; }, {}},
                    *SocketAddress::fromIp("::1", 0));
  Status st = server.start();
  // Hosts without an IPv6 loopback skip the test rather than fail it.
  if (!st.ok()) GTEST_SKIP() << "no IPv6 loopback: " << errorName(st.error());
  // IPv6 addresses print in brackets before the port.
  EXPECT_EQ(server.boundAddress().toString(), "[::1]:" + std::to_string(server.port()));
  TcpClient client(server.boundAddress());
  ASSERT_TRUE(client.connected());
  client.sendAll("GET /health HTTP/1.1\r\n\r\n");
  EXPECT_EQ(client.readUntilClosed(kWaitMs), kOk);
}

}  // namespace
