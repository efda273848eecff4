// Running out of memory at each place where a server thread allocates drops
// that query or connection; the process and the service go on.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "failing_allocation.h"
#include "http_server.h"
#include "serve_udp.h"
#include "socket_util.h"
#include "tcp_client.h"
#include "tcp_server.h"
#include "test_files.h"

using failing_allocation::fail_countdown;
using failing_allocation::fail_from_size;
using failing_allocation::fail_server_threads;
using failing_allocation::is_test_thread;

namespace {

using test_support::Bytes;
using test_support::TcpClient;

constexpr int kWaitMs = 30000;      // bound of every wait; generous for a loaded machine
constexpr uint8_t kThrow = 0xee;    // a query starting with this octet makes the engine throw
constexpr uint8_t kFailLog = 0xef;  // ... makes the engine fail and its log line find no memory

struct Engine {
  Result<std::vector<uint8_t>> answerTcpQuery(std::span<const uint8_t> q, const sockaddr&,
                                              const std::string&) {
    return answer(q);
  }
  Result<std::vector<uint8_t>> answerUdpQuery(std::span<const uint8_t> q, const sockaddr&,
                                              const std::string&) {
    return answer(q);
  }
  static Result<std::vector<uint8_t>> answer(std::span<const uint8_t> q) {
    if (!q.empty() && q[0] == kThrow) throw std::bad_alloc();
    if (!q.empty() && q[0] == kFailLog) {
      fail_countdown = 1;
      return Error::OutOfMemory;
    }
    return std::vector<uint8_t>(q.begin(), q.end());
  }
};

class Disarm {
 public:
  ~Disarm() {
    fail_server_threads = false;
    fail_from_size = SIZE_MAX;
  }
};

// The TCP front end answers a query on a new connection.
bool tcpServes(const SocketAddress& at) {
  TcpClient c(at);
  const Bytes query = {0x12, 0x34, 1, 2, 3};
  if (!c.connected() || !c.sendFrame(query)) return false;
  auto reply = c.readFrame(kWaitMs);
  return reply && *reply == query;
}

struct TcpServer {
  Engine engine;
  TcpDnsServer<Engine, std::string> server{
      engine, SocketAddress::v4(127, 0, 0, 1, 0), "example.", {}};
  TcpServer() { EXPECT_TRUE(server.start().ok()); }
};

void acceptThreadStart() {
  TcpServer s;
  {
    Disarm disarm;
    fail_server_threads = true;
    TcpClient c(s.server.boundAddress());
    ASSERT_TRUE(c.connected());
    // The connection thread cannot be started: the connection is closed unserved.
    EXPECT_TRUE(c.closedWithoutReply(kWaitMs));
  }
  EXPECT_TRUE(tcpServes(s.server.boundAddress()));
}

void tcpFrameBuffer() {
  TcpServer s;
  Disarm disarm;
  fail_from_size = 32 * 1024;
  TcpClient c(s.server.boundAddress());
  ASSERT_TRUE(c.sendFrame(Bytes(40000, 1)));
  EXPECT_TRUE(c.closedWithoutReply(kWaitMs));
  EXPECT_TRUE(tcpServes(s.server.boundAddress()));
}

void tcpConnectionThread() {
  TcpServer s;
  TcpClient c(s.server.boundAddress());
  ASSERT_TRUE(c.sendFrame(Bytes{kThrow, 0, 0}));
  EXPECT_TRUE(c.closedWithoutReply(kWaitMs));
  EXPECT_TRUE(tcpServes(s.server.boundAddress()));
}

// A UDP worker on its own socket; `first` gets no reply, the next query does.
void udpWorkerGoesOn(Bytes first) {
  Engine engine;
  const std::string origin = "example.";
  auto sock = serve::bindUdpSocket(SocketAddress::v4(127, 0, 0, 1, 0));
  ASSERT_TRUE(sock);
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ASSERT_EQ(getsockname(*sock, reinterpret_cast<sockaddr*>(&bound), &len), 0);
  const SocketAddress at = SocketAddress::fromSockaddr(reinterpret_cast<sockaddr*>(&bound), len);
  serve::WorkerContext<Engine, std::string> ctx{&engine, *sock, &origin};
  std::atomic<bool> stop{false};
  std::thread worker([&] { serve::runUdpWorker(ctx, &stop); });
  const Bytes second = {0x56, 0x78, 1};
  auto none = test_support::udpExchange(at, first, 500);
  EXPECT_FALSE(none.has_value());
  auto reply = test_support::udpExchange(at, second, kWaitMs);
  EXPECT_EQ(reply, std::optional<Bytes>(second));
  stop = true;
  (void)test_support::udpExchange(at, second, 100);  // wakes the worker to see the stop
  worker.join();
  close(*sock);
}

void udpWorker() { udpWorkerGoesOn({kThrow, 0, 0}); }

void logText() {
  test_support::StderrCapture log;
  udpWorkerGoesOn({kFailLog, 0, 0});
  EXPECT_EQ(log.count("error: a log line was left out: OutOfMemory"), 1u) << log.text();
}

void httpReply() {
  metrics::Metrics m;
  // The lister runs on the connection thread: the reply it leads to finds no memory.
  HttpServer server(HttpHost{[&m]() -> metrics::Metrics& { return m; },
                             []() -> Result<std::string> {
                               fail_countdown = 1;
                               return std::string("[]");
                             }},
                    SocketAddress::v4(127, 0, 0, 1, 0));
  ASSERT_TRUE(server.start().ok());
  TcpClient c(server.boundAddress());
  ASSERT_TRUE(c.sendAll("GET /zones HTTP/1.1\r\n\r\n"));
  EXPECT_TRUE(c.closedWithoutReply(kWaitMs));
  TcpClient again(server.boundAddress());
  ASSERT_TRUE(again.sendAll("GET /health HTTP/1.1\r\n\r\n"));
  EXPECT_TRUE(again.readUntilClosed(kWaitMs).ends_with("\r\n\r\nOK\n"));
}

struct Place {
  const char* name;
  void (*run)();
  friend void PrintTo(const Place& p, std::ostream* os) { *os << p.name; }
};

class OutOfMemory : public testing::TestWithParam<Place> {
 protected:
  void SetUp() override { is_test_thread = true; }
};

TEST_P(OutOfMemory, DropsOnlyWhatFoundNoMemory) { GetParam().run(); }

INSTANTIATE_TEST_SUITE_P(EachPlace, OutOfMemory,
                         testing::Values(Place{"accept_thread_start", acceptThreadStart},
                                         Place{"tcp_frame_buffer", tcpFrameBuffer},
                                         Place{"tcp_connection_thread", tcpConnectionThread},
                                         Place{"udp_worker", udpWorker}, Place{"log_text", logText},
                                         Place{"http_reply", httpReply}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
