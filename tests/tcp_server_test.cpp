#include "tcp_server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

#include "cases.h"
#include "packet.h"
#include "tcp_client.h"
#include "test_files.h"

using test_support::StderrCapture;
using test_support::TcpClient;

namespace {

// Stands in for the query engine. The reply is the query with the QR bit set,
// except for queries whose first octet selects a behaviour.
enum Behaviour : uint8_t { kEcho = 0, kFail = 0xf1, kHuge = 0xf2, kLarge = 0xf3, kBlock = 0xf4 };

// Shared by the test thread and the server's connection threads. calls is atomic so a test can
// poll it while connections run. mu, cv, released and blocked form a one-shot gate used only by
// kBlock.
struct FakeEngine {
  std::atomic<int> calls{0};
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  bool blocked = false;

  // Also checks that the server passes on the origin it was built with and an IPv4 peer. query[0]
  // is the high octet of the DNS ID, so a test picks a behaviour through the ID it sends.
  Result<std::vector<uint8_t>> answerTcpQuery(std::span<const uint8_t> query, const sockaddr& peer,
                                              const std::string& origin) {
    calls.fetch_add(1);
    EXPECT_EQ(origin, "example.");
    EXPECT_EQ(peer.sa_family, AF_INET);
    switch (query[0]) {
      case kFail: return Error::OutOfMemory;
      // 70000 octets is more than the 65535 that a two-octet TCP length can carry, so the server
      // must refuse to send it. 65000 just fits.
      case kHuge: return std::vector<uint8_t>(70000, 0xab);
      case kLarge: return std::vector<uint8_t>(65000, 0xcd);
      // Signals waitBlocked that a connection thread is inside the engine, then holds that thread
      // until release(). After that it falls through and echoes the query.
      case kBlock: {
        std::unique_lock lock(mu);
        blocked = true;
        cv.notify_all();
        cv.wait(lock, [&] { return released; });
        break;
      }
      default: break;
    }
    std::vector<uint8_t> reply(query.begin(), query.end());
    // Octet 2 is the first flags octet, and 0x80 is the QR bit in it. For example, flags 0x01 (RD)
    // become 0x81, which the pinned-octets test expects.
    if (reply.size() > 2) reply[2] |= 0x80;
    return reply;
  }

  // Waits at most 5 seconds and returns even if nothing blocked, so a hang shows up as a failed
  // check later rather than a stuck test.
  void waitBlocked() {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(5), [&] { return blocked; });
  }
  // The flag is set under the lock, so a thread waiting in answerTcpQuery cannot miss the wakeup.
  void release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
};

using Server = TcpDnsServer<FakeEngine, std::string>;

// A 12-octet header: ID, flags RD, one question.
std::vector<uint8_t> query(uint8_t first = kEcho, uint8_t id_lo = 0x34) {
  // The ID is {first, id_lo} and the flags are 0x0100 (RD). QDCOUNT is 1, but no question follows,
  // so the message is a bare 12-octet header, framed as 0x00 0x0c.
  return {first, id_lo, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
}

class TcpServerTest : public ::testing::Test {
 protected:
  void startWith(Server::Config config) {
    server = std::make_unique<Server>(engine, *SocketAddress::fromIp("127.0.0.1", 0), "example.",
                                      config);
    ASSERT_TRUE(server->start().ok());
  }
  // Returns the port actually bound, not the 0 that was asked for; clients and expected log lines
  // need it.
  SocketAddress addr() const { return server->boundAddress(); }
  // Polls every 5 ms until no connection is open. Returns false once timeout_ms has passed. Tests
  // call it after a client sees a close, so the server has finished logging before the log is
  // read.
  bool waitIdle(int timeout_ms) {
    int64_t deadline = socket_util::monotonicMs() + timeout_ms;
    while (server->activeConnections() != 0) {
      if (socket_util::monotonicMs() > deadline) return false;
      socket_util::sleepMs(5);
    }
    return true;
  }

  FakeEngine engine;  // declared first: outlives the server
  std::unique_ptr<Server> server;
};

// The listening line must name the real port. The frame's length is 0x000c = 12 and its flags
// 0x0100, so the reply carries flags 0x8100.
TEST_F(TcpServerTest, AnswersFramedQueryWithPinnedOctets) {
  StderrCapture log;
  startWith({});
  EXPECT_TRUE(log.waitFor(
      "info: TCP DNS server listening on 127.0.0.1:" + std::to_string(addr().port()), 1000));
  TcpClient c(addr());
  ASSERT_TRUE(c.sendAll(
      test_support::Bytes{0x00, 0x0c, 0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0}));
  auto reply = c.readFrame();
  ASSERT_TRUE(reply);
  // The frame's length octets were consumed by readFrame; check the message.
  EXPECT_EQ(*reply, (std::vector<uint8_t>{0x12, 0x34, 0x81, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0}));
}

TEST_F(TcpServerTest, PipelinedAndSplitFramesAreAnsweredInOrder) {
  startWith({});
  TcpClient c(addr());
  // Two frames in one segment.
  auto both = test_support::frame(query(kEcho, 1));
  auto second = test_support::frame(query(kEcho, 2));
  both.insert(both.end(), second.begin(), second.end());
  ASSERT_TRUE(c.sendAll(both));
  for (uint8_t id : {1, 2}) {
    auto r = c.readFrame();
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)[1], id);
  }
  // One frame dribbled octet by octet.
  for (uint8_t b : test_support::frame(query(kEcho, 3))) {
    ASSERT_TRUE(c.sendAll(test_support::Bytes{b}));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  auto r = c.readFrame();
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[1], 3);
}

struct QueryLimitCase {
  const char* name;
  uint32_t limit;
  int sent;
  int answered;
  bool closed_after;
};
void PrintTo(const QueryLimitCase& c, std::ostream* os) { *os << c.name; }

class QueryLimit : public TcpServerTest, public ::testing::WithParamInterface<QueryLimitCase> {};

// All frames go out in one write, so queries are still waiting when the limit is reached. With
// limit 3 and 5 sent, replies 0 to 2 arrive and queries 3 and 4 get no answer. With limit 0, 40
// replies plus one more (ID 0x77) show there is no cap.
TEST_P(QueryLimit, ClosesAfterTheLimitOrNever) {
  const auto& tc = GetParam();
  startWith({.timeout_ms = 2000,
             .max_connections = 100,
             .max_queries_per_connection = tc.limit,
             .max_message_size = 65535});
  TcpClient c(addr());
  std::vector<uint8_t> all;
  for (int i = 0; i < tc.sent; ++i) {
    auto f = test_support::frame(query(kEcho, static_cast<uint8_t>(i)));
    all.insert(all.end(), f.begin(), f.end());
  }
  ASSERT_TRUE(c.sendAll(all));
  for (int i = 0; i < tc.answered; ++i) {
    auto r = c.readFrame();
    ASSERT_TRUE(r) << "reply " << i;
    EXPECT_EQ((*r)[1], i);
  }
  if (tc.closed_after) {
    EXPECT_TRUE(c.closedWithoutReply(1000));
  } else {
    ASSERT_TRUE(c.sendFrame(query(kEcho, 0x77)));
    auto r = c.readFrame();
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)[1], 0x77);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, QueryLimit,
                         ::testing::Values(QueryLimitCase{"limit_3", 3, 5, 3, true},
                                           QueryLimitCase{"limit_0_is_unlimited", 0, 40, 40,
                                                          false}),
                         test_support::CaseName());

struct NoReplyCase {
  const char* name;
  std::vector<uint8_t> sent;
  bool half_close;                     // end the client's sending side after the octets
  std::vector<std::string> log_lines;  // each expected once, in this order
};
void PrintTo(const NoReplyCase& c, std::ostream* os) { *os << c.name; }

class ClosedWithoutReply : public TcpServerTest,
                           public ::testing::WithParamInterface<NoReplyCase> {};

// Lines are searched in order, each starting after the previous match and including its newline.
// "TCP query error" must appear once when lines are expected and never otherwise, so quiet closes
// log nothing.
TEST_P(ClosedWithoutReply, LogsExactlyWhatIsExpected) {
  const auto& tc = GetParam();
  StderrCapture log;
  startWith({.timeout_ms = 2000,
             .max_connections = 100,
             .max_queries_per_connection = 1000,
             .max_message_size = 512});
  TcpClient c(addr());
  ASSERT_TRUE(c.sendAll(tc.sent));
  // SHUT_WR sends a FIN, so the server reaches end of stream after 1 of the 12 announced octets.
  if (tc.half_close) shutdown(c.fd(), SHUT_WR);
  EXPECT_TRUE(c.closedWithoutReply(1500));
  ASSERT_TRUE(waitIdle(1000));
  std::string text = log.text();
  size_t pos = 0;
  for (const auto& line : tc.log_lines) {
    size_t at = text.find(line + "\n", pos);
    EXPECT_NE(at, std::string::npos) << "missing: " << line << "\nlog:\n" << text;
    if (at != std::string::npos) pos = at + line.size();
  }
  EXPECT_EQ(log.count("TCP query error"), tc.log_lines.empty() ? 0u : 1u) << text;
}

std::vector<uint8_t> framed(std::vector<uint8_t> m) { return test_support::frame(m); }
// The prefix 0x0201 is 513, one more than this suite's max_message_size. resize adds 513 zero
// octets, so the whole announced message arrives.
std::vector<uint8_t> oversize() {
  std::vector<uint8_t> v{0x02, 0x01};  // 513 > 512
  v.resize(2 + 513);
  return v;
}

// A zero-length frame and a mid-frame close end quietly. An engine failure is logged under its own
// name, and the connection then reports NetworkError. An oversized reply logs its size before
// MessageTooLarge.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClosedWithoutReply,
    ::testing::Values(NoReplyCase{"zero_length", {0x00, 0x00}, false, {}},
                      NoReplyCase{"peer_closes_mid_frame", {0x00, 0x0c, 0x12}, true, {}},
                      NoReplyCase{"over_max_message_size",
                                  oversize(),
                                  false,
                                  {"warning: TCP query error: MessageTooLarge"}},
                      NoReplyCase{"engine_failure",
                                  framed(query(kFail)),
                                  false,
                                  {"warning: Query processing error: OutOfMemory",
                                   "warning: TCP query error: NetworkError"}},
                      NoReplyCase{"reply_over_65535_octets",
                                  framed(query(kHuge)),
                                  false,
                                  {"error: Response too large for TCP: 70000 bytes",
                                   "warning: TCP query error: MessageTooLarge"}}),
    test_support::CaseName());

// With timeout_ms 300, the close must come no sooner than about 250 ms (some slack for clock
// steps) and must log no error.
TEST_F(TcpServerTest, IdleClientIsDroppedAfterTheDeadlineSilently) {
  StderrCapture log;
  startWith({.timeout_ms = 300,
             .max_connections = 100,
             .max_queries_per_connection = 1000,
             .max_message_size = 65535});
  TcpClient c(addr());
  int64_t t0 = socket_util::monotonicMs();
  EXPECT_TRUE(c.closedWithoutReply(3000));
  int64_t waited = socket_util::monotonicMs() - t0;
  EXPECT_GE(waited, 250);
  ASSERT_TRUE(waitIdle(1000));
  EXPECT_EQ(log.count("TCP query error"), 0u);
}

// Each of the first two clients finishes a round trip, so both are active before the third
// connects. The third connection opens at TCP level, then gets closed. The warning names
// count/limit and the third client's own port, read with getsockname.
TEST_F(TcpServerTest, ConnectionLimitRejectsAndLogsTheNumbers) {
  StderrCapture log;
  startWith({.timeout_ms = 3000,
             .max_connections = 2,
             .max_queries_per_connection = 1000,
             .max_message_size = 65535});
  TcpClient a(addr()), b(addr());
  for (TcpClient* c : {&a, &b}) {
    ASSERT_TRUE(c->sendFrame(query()));
    ASSERT_TRUE(c->readFrame());
  }
  TcpClient third(addr());
  ASSERT_TRUE(third.connected());
  EXPECT_TRUE(third.closedWithoutReply(1000));
  sockaddr_in local{};
  socklen_t len = sizeof local;
  getsockname(third.fd(), reinterpret_cast<sockaddr*>(&local), &len);
  EXPECT_TRUE(log.waitFor(
      "warning: TCP connection limit reached (2/2), rejecting connection from 127.0.0.1:" +
          std::to_string(ntohs(local.sin_port)) + "\n",
      1000))
      << log.text();
  // The two admitted connections still work.
  ASSERT_TRUE(a.sendFrame(query(kEcho, 9)));
  EXPECT_TRUE(a.readFrame());
}

// A limit of 0 means unlimited queries. The small receive buffer makes the server's writes block
// once the buffers fill. Passing requires the 300 ms deadline to end the blocked write, and fewer
// than 400 engine calls shows it stopped early. The wait loop allows about 2.5 s for the first
// call.
TEST_F(TcpServerTest, PeerThatNeverReadsFreesItsThreadAtTheDeadline) {
  startWith({.timeout_ms = 300,
             .max_connections = 100,
             .max_queries_per_connection = 0,
             .max_message_size = 65535});
  int small = 4096;
  TcpClient c(addr());
  setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  // 400 replies of 65000 octets (26 MB) cannot all fit in socket buffers.
  std::vector<uint8_t> all;
  for (int i = 0; i < 400; ++i) {
    auto f = test_support::frame(query(kLarge));
    all.insert(all.end(), f.begin(), f.end());
  }
  ASSERT_TRUE(c.sendAll(all));
  for (int i = 0; i < 500 && engine.calls.load() == 0; ++i) socket_util::sleepMs(5);
  ASSERT_GT(engine.calls.load(), 0);
  // The client keeps the connection open and reads nothing.
  EXPECT_TRUE(waitIdle(5000)) << "connection thread still blocked";
  EXPECT_LT(engine.calls.load(), 400);
}

// stop on a server that never started does nothing. A second start reports AlreadyStarted. A
// repeated stop is harmless, and once stopped the port accepts no connection.
TEST_F(TcpServerTest, StartTwiceAndStopWithoutStart) {
  Server idle(engine, *SocketAddress::fromIp("127.0.0.1", 0), "example.", {});
  idle.stop();  // nothing to do
  startWith({});
  EXPECT_EQ(server->start().error(), Error::AlreadyStarted);
  server->stop();
  server->stop();
  EXPECT_FALSE(TcpClient(addr()).connected());
}

TEST_F(TcpServerTest, StopEndsTheAcceptLoop) {
  StderrCapture log;
  startWith({});
  server->stop();
  EXPECT_TRUE(log.waitFor("info: TCP accept loop stopped\n", 1000));
}

// kBlock keeps a connection thread inside the engine. The server is destroyed on another thread,
// which must still be waiting 200 ms later and must finish only after release. This shows the
// destructor joins connection threads before freeing what they use.
TEST_F(TcpServerTest, TeardownWaitsForConnectionThreadsBeforeReturning) {
  startWith({});
  TcpClient c(addr());
  ASSERT_TRUE(c.sendFrame(query(kBlock)));
  engine.waitBlocked();
  std::atomic<bool> destroyed{false};
  std::thread teardown([&] {
    server.reset();
    destroyed.store(true);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(destroyed.load()) << "front end freed while a connection thread used the engine";
  engine.release();
  teardown.join();
  EXPECT_TRUE(destroyed.load());
}

}  // namespace
