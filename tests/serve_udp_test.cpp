#include "serve_udp.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <optional>
#include <set>
#include <string>
#include <thread>

#include "packet.h"
#include "tcp_client.h"
#include "test_files.h"

using test_support::StderrCapture;

namespace {

// Replies with the query, QR set; a query whose first octet is 0xf1 fails
// with OutOfMemory, one whose first octet is 0xf0 gets no reply.
struct FakeEngine {
  std::atomic<int> calls{0};
  Result<std::optional<std::vector<uint8_t>>> answerUdpQuery(std::span<const uint8_t> q, const sockaddr&,
                                                             const std::string& origin) {
    calls.fetch_add(1);
    EXPECT_EQ(origin, "example.");
    if (!q.empty() && q[0] == 0xf1) return Error::OutOfMemory;
    if (!q.empty() && q[0] == 0xf0) return std::optional<std::vector<uint8_t>>();
    std::vector<uint8_t> r(q.begin(), q.end());
    if (r.size() > 2) r[2] |= 0x80;
    return std::optional<std::vector<uint8_t>>(std::move(r));
  }
};

using Context = serve::WorkerContext<FakeEngine, std::string>;

// Runs `workers` worker threads on one socket; stops them on destruction.
struct Workers {
  Workers(FakeEngine& engine, int socket, int workers) : ctx{&engine, socket, &origin} {
    for (int i = 0; i < workers; ++i) threads.emplace_back([this] { serve::runUdpWorker(ctx, &stop); });
  }
  ~Workers() {
    stop.store(true);
    // Wake every blocked receive with one datagram each.
    sockaddr_storage self{};
    socklen_t len = sizeof self;
    if (getsockname(ctx.socket, reinterpret_cast<sockaddr*>(&self), &len) == 0 && self.ss_family == AF_INET) {
      int s = socket(AF_INET, SOCK_DGRAM, 0);
      for (size_t i = 0; i < threads.size(); ++i) sendto(s, "x", 1, 0, reinterpret_cast<sockaddr*>(&self), len);
      close(s);
    }
    for (auto& t : threads) t.join();
  }
  std::string origin = "example.";
  std::atomic<bool> stop{false};
  Context ctx;
  std::vector<std::thread> threads;
};

struct UdpClient {
  UdpClient() { fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); }
  ~UdpClient() { close(fd); }
  void send(const std::vector<uint8_t>& m, const SocketAddress& to) {
    ASSERT_EQ(sendto(fd, m.data(), m.size(), 0, &to.sa(), to.len), static_cast<ssize_t>(m.size()));
  }
  std::optional<std::vector<uint8_t>> receive(int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1) return std::nullopt;
    std::vector<uint8_t> buf(65536);
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return buf;
  }
  int fd;
};

SocketAddress boundOf(int fd) {
  sockaddr_storage s{};
  socklen_t len = sizeof s;
  getsockname(fd, reinterpret_cast<sockaddr*>(&s), &len);
  return SocketAddress::fromSockaddr(reinterpret_cast<sockaddr*>(&s), len);
}

TEST(UdpWorkers, AnswerGoesBackToTheSenderAndErrorsKeepTheWorkerServing) {
  StderrCapture log;
  FakeEngine engine;
  auto sock = serve::bindUdpSocket(*SocketAddress::fromIp("127.0.0.1", 0));
  ASSERT_TRUE(sock);
  SocketAddress addr = boundOf(*sock);
  {
    Workers workers(engine, *sock, 1);
    UdpClient a, b;
    a.send({0xf1, 0x01, 0x01, 0x00}, addr);  // the engine fails: no reply
    a.send({0xf0, 0x01, 0x01, 0x00}, addr);  // the engine declines: no reply
    b.send({0x12, 0x34, 0x01, 0x00}, addr);
    a.send({0x56, 0x78, 0x01, 0x00}, addr);
    auto rb = b.receive(2000);
    ASSERT_TRUE(rb);
    EXPECT_EQ(*rb, (std::vector<uint8_t>{0x12, 0x34, 0x81, 0x00}));
    auto ra = a.receive(2000);
    ASSERT_TRUE(ra);  // the first two got no reply; this is the third one
    EXPECT_EQ(*ra, (std::vector<uint8_t>{0x56, 0x78, 0x81, 0x00}));
    EXPECT_FALSE(a.receive(100));
    EXPECT_EQ(log.count("error: Query error: error.OutOfMemory"), 1u);
  }
  close(*sock);
}

TEST(UdpWorkers, ManyWorkersShareOneSocketAndLoseNothing) {
  FakeEngine engine;
  auto sock = serve::bindUdpSocket(*SocketAddress::fromIp("127.0.0.1", 0));
  ASSERT_TRUE(sock);
  SocketAddress addr = boundOf(*sock);
  {
    Workers workers(engine, *sock, 4);
    UdpClient c;
    std::set<int> ids;
    for (int i = 0; i < 200; ++i) {
      c.send({static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i), 0x01, 0x00}, addr);
      auto r = c.receive(2000);
      ASSERT_TRUE(r);
      ids.insert((*r)[0] << 8 | (*r)[1]);
    }
    EXPECT_EQ(ids.size(), 200u);
  }
  close(*sock);
}

// Another local socket, whatever sharing options it asks for, cannot bind
// serve's UDP address and port and so cannot take its queries.
struct TakeoverCase {
  const char* name;
  bool reuse_address;
  bool reuse_port;
  bool wildcard;  // binds 0.0.0.0 on serve's port instead of serve's address
};

class UdpTakeover : public testing::TestWithParam<TakeoverCase> {};

TEST_P(UdpTakeover, SecondSocketCannotBindServesAddress) {
  auto sock = serve::bindUdpSocket(*SocketAddress::fromIp("127.0.0.1", 0));
  ASSERT_TRUE(sock);
  const SocketAddress served = boundOf(*sock);
  int other = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(other, 0);
  int one = 1;
  if (GetParam().reuse_address) setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (GetParam().reuse_port) setsockopt(other, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  const SocketAddress target = GetParam().wildcard ? SocketAddress::v4(0, 0, 0, 0, served.port()) : served;
  EXPECT_NE(bind(other, &target.sa(), target.len), 0);
  EXPECT_EQ(errno, EADDRINUSE);
  close(other);
  close(*sock);
}

INSTANTIATE_TEST_SUITE_P(Cases, UdpTakeover,
                         testing::Values(TakeoverCase{"reuse_address", true, false, false},
                                         TakeoverCase{"reuse_address_and_port", true, true, false},
                                         TakeoverCase{"wildcard_with_reuse_address", true, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(UdpSocket, BindErrorsAreNamed) {
  // A socket without SO_REUSEADDR holds the port.
  int holder = socket(AF_INET, SOCK_DGRAM, 0);
  auto any = *SocketAddress::fromIp("127.0.0.1", 0);
  ASSERT_EQ(bind(holder, &any.sa(), any.len), 0);
  EXPECT_EQ(serve::bindUdpSocket(boundOf(holder)).error(), Error::AddressInUse);
  close(holder);
  // 192.0.2.1 (documentation range) is not an address of this machine.
  EXPECT_EQ(serve::bindUdpSocket(*SocketAddress::fromIp("192.0.2.1", 0)).error(), Error::AddressUnavailable);
}

}  // namespace
