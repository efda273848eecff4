#include "serve_udp.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "packet.h"
#include "server.h"
#include "tcp_client.h"
#include "test_files.h"

using test_support::StderrCapture;

namespace {

// Replies with the query, QR set; a query whose first octet is 0xf1 fails
// with OutOfMemory, one whose first octet is 0xf0 gets no reply, one whose
// first octet is 0xf2 gets a reply too long for any datagram.
struct FakeEngine {
  std::atomic<int> calls{0};
  Result<std::optional<std::vector<uint8_t>>> answerUdpQuery(std::span<const uint8_t> q,
                                                             const sockaddr&,
                                                             const std::string& origin) {
    calls.fetch_add(1);
    EXPECT_EQ(origin, "example.");
    if (!q.empty() && q[0] == 0xf1) return Error::OutOfMemory;
    if (!q.empty() && q[0] == 0xf0) return std::optional<std::vector<uint8_t>>();
    if (!q.empty() && q[0] == 0xf2)
      return std::optional<std::vector<uint8_t>>(std::vector<uint8_t>(70000, 0xf2));
    std::vector<uint8_t> r(q.begin(), q.end());
    if (r.size() > 2) r[2] |= 0x80;
    return std::optional<std::vector<uint8_t>>(std::move(r));
  }
};

using Context = serve::WorkerContext<FakeEngine, std::string>;

// Runs `workers` worker threads on one socket; stops them on destruction.
struct Workers {
  Workers(FakeEngine& engine, int socket, int workers) : ctx{&engine, socket, &origin} {
    for (int i = 0; i < workers; ++i) {
      threads.emplace_back([this] {
        serve::runUdpWorker(ctx, &stop);
        stopped.fetch_add(1);
      });
    }
  }
  ~Workers() {
    stop.store(true);
    // Wake every blocked receive. One worker may take several wake-ups in
    // one batch, so they go out until every worker has seen the stop.
    sockaddr_storage self{};
    socklen_t len = sizeof self;
    if (getsockname(ctx.socket, reinterpret_cast<sockaddr*>(&self), &len) == 0 &&
        self.ss_family == AF_INET) {
      int s = socket(AF_INET, SOCK_DGRAM, 0);
      while (stopped.load() < threads.size()) {
        for (size_t i = stopped.load(); i < threads.size(); ++i) {
          sendto(s, "x", 1, 0, reinterpret_cast<sockaddr*>(&self), len);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      close(s);
    }
    for (auto& t : threads) t.join();
  }
  std::string origin = "example.";
  std::atomic<bool> stop{false};
  std::atomic<size_t> stopped{0};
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

// One worker on `socket`, started only now, so that every datagram already
// waiting is taken in its first batch; stopped on destruction.
template <typename Engine, typename Origin>
struct LateWorker {
  LateWorker(Engine& engine, int socket, const Origin& origin) : ctx{&engine, socket, &origin} {
    thread = std::thread([this] { serve::runUdpWorker(ctx, &stop); });
  }
  ~LateWorker() {
    stop.store(true);
    UdpClient waker;
    waker.send({0}, boundOf(ctx.socket));
    thread.join();
  }
  std::atomic<bool> stop{false};
  serve::WorkerContext<Engine, Origin> ctx;
  std::thread thread;
};

// Where in its batch the reply that the socket refuses stands.
struct RefusedReplyCase {
  const char* name;
  size_t refused_at;
};

class UdpBatchSend : public testing::TestWithParam<RefusedReplyCase> {};

TEST_P(UdpBatchSend, AReplyThatCannotBeSentLosesNoOtherReplyOfItsBatch) {
  StderrCapture log;
  FakeEngine engine;
  auto sock = serve::bindUdpSocket(*SocketAddress::fromIp("127.0.0.1", 0));
  ASSERT_TRUE(sock);
  const SocketAddress addr = boundOf(*sock);
  UdpClient c;
  std::vector<std::vector<uint8_t>> sent;
  for (uint8_t i = 0; i < 4; ++i) {
    // The refused one gets a reply longer than any datagram.
    sent.push_back({i == GetParam().refused_at ? uint8_t{0xf2} : i, 0x01, 0x01, 0x00});
    c.send(sent.back(), addr);
  }
  {
    const std::string origin = "example.";
    LateWorker worker(engine, *sock, origin);
    for (uint8_t i = 0; i < 4; ++i) {
      if (i == GetParam().refused_at) continue;
      auto r = c.receive(2000);
      ASSERT_TRUE(r) << "reply " << int{i};
      EXPECT_EQ(*r, (std::vector<uint8_t>{i, 0x01, 0x81, 0x00}));
    }
    EXPECT_FALSE(c.receive(100));
  }
  EXPECT_EQ(log.count("error: send error: error.MessageTooLarge"), 1u);
  close(*sock);
}

INSTANTIATE_TEST_SUITE_P(Cases, UdpBatchSend,
                         testing::Values(RefusedReplyCase{"first", 0},
                                         RefusedReplyCase{"middle", 1},
                                         RefusedReplyCase{"last", 3}),
                         [](const auto& info) { return std::string(info.param.name); });

// The query engine behind a worker: every datagram of one batch gets exactly
// the reply, or the silence, that it gets alone.
TEST(UdpWorkers, EachQueryOfABatchIsAnsweredAsAlone) {
  test_support::TempDir dir;
  std::string zone = R"($ORIGIN example.
$TTL 3600
@    IN SOA ns1.example. admin.example. 1 7200 3600 1209600 300
@    IN NS  ns1.example.
ns1  IN A   192.0.2.1
www  IN A   192.0.2.10
)";
  // Far more than the 512 octets a client without EDNS takes.
  for (int i = 0; i < 30; ++i)
    zone += "big IN TXT \"record-" + std::to_string(i) + "-padding-padding-padding\"\n";
  dir.write("example.zone", zone);
  const DnsName origin = DnsName::fromStr("example.").value();
  MemoryBackend backend;
  ASSERT_TRUE(backend.loadZone(origin, dir.file("example.zone"), 300).ok());
  // One engine answers the batch, the other each query alone.
  auto batched = DnsServer::init(backend, {});
  auto alone = DnsServer::init(backend, {});
  ASSERT_TRUE(batched && alone);

  // Port 7 (echo) answers every datagram: a query from it is never answered.
  int echo = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const SocketAddress echo_addr = SocketAddress::v4(127, 0, 0, 1, 7);
  if (bind(echo, &echo_addr.sa(), echo_addr.len) != 0) {
    close(echo);
    GTEST_SKIP() << "cannot bind port 7 (needs root)";
  }
  auto sock = serve::bindUdpSocket(*SocketAddress::fromIp("127.0.0.1", 0));
  ASSERT_TRUE(sock);
  const SocketAddress addr = boundOf(*sock);
  UdpClient client;
  const SocketAddress any_port = SocketAddress::v4(127, 0, 0, 1, 0);
  ASSERT_EQ(bind(client.fd, &any_port.sa(), any_port.len), 0);
  const SocketAddress client_addr = boundOf(client.fd);

  using test_support::PacketBuilder;
  const std::vector<uint8_t> good =
      PacketBuilder(1).flags(0x01).question("www.example.", 1).bytes();
  // QDCOUNT 1 but the question's name runs past the end.
  const std::vector<uint8_t> malformed{0, 2, 0x01, 0, 0, 1, 0, 0, 0, 0, 0, 0, 5, 'w', 'w'};
  const std::vector<uint8_t> reflected =
      PacketBuilder(3).flags(0x01).question("www.example.", 1).bytes();
  const std::vector<uint8_t> too_large =
      PacketBuilder(4).flags(0x01).question("big.example.", 16).bytes();
  const std::vector<uint8_t> response =
      PacketBuilder(5).flags(0x81).question("www.example.", 1).bytes();
  const std::vector<uint8_t> nxdomain =
      PacketBuilder(6).flags(0x01).question("none.example.", 1).bytes();
  struct Sent {
    const std::vector<uint8_t>& packet;
    bool from_echo;
  };
  const Sent batch[] = {{good, false},      {malformed, false}, {reflected, true},
                        {too_large, false}, {response, false},  {nxdomain, false}};
  std::vector<std::vector<uint8_t>> expected;
  for (const Sent& s : batch) {
    const SocketAddress& from = s.from_echo ? echo_addr : client_addr;
    auto r = (*alone)->answerUdpQuery(s.packet, from.sa(), origin);
    ASSERT_TRUE(r);
    if (*r && !s.from_echo) expected.push_back(**r);
    if (s.from_echo) {
      ASSERT_EQ(sendto(echo, s.packet.data(), s.packet.size(), 0, &addr.sa(), addr.len),
                static_cast<ssize_t>(s.packet.size()));
    } else {
      client.send(s.packet, addr);
    }
  }
  // What alone gets: an answer, a FORMERR, a truncated answer and an NXDOMAIN.
  ASSERT_EQ(expected.size(), 4u);
  EXPECT_EQ(Header::fromSlice(expected[1]).rcode(), RCode::form_err);
  EXPECT_TRUE(Header::fromSlice(expected[2]).tc());

  std::vector<std::vector<uint8_t>> received;
  {
    LateWorker worker(**batched, *sock, origin);
    for (size_t i = 0; i < expected.size(); ++i) {
      auto r = client.receive(2000);
      ASSERT_TRUE(r) << "reply " << i;
      received.push_back(*r);
    }
    EXPECT_FALSE(client.receive(100));
  }
  EXPECT_EQ(received, expected);
  pollfd p{echo, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0) << "the echo port got a reply";
  close(echo);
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
  const SocketAddress target =
      GetParam().wildcard ? SocketAddress::v4(0, 0, 0, 0, served.port()) : served;
  EXPECT_NE(bind(other, &target.sa(), target.len), 0);
  EXPECT_EQ(errno, EADDRINUSE);
  close(other);
  close(*sock);
}

INSTANTIATE_TEST_SUITE_P(Cases, UdpTakeover,
                         testing::Values(TakeoverCase{"reuse_address", true, false, false},
                                         TakeoverCase{"reuse_address_and_port", true, true, false},
                                         TakeoverCase{"wildcard_with_reuse_address", true, false,
                                                      true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(UdpSocket, BindErrorsAreNamed) {
  // A socket without SO_REUSEADDR holds the port.
  int holder = socket(AF_INET, SOCK_DGRAM, 0);
  auto any = *SocketAddress::fromIp("127.0.0.1", 0);
  ASSERT_EQ(bind(holder, &any.sa(), any.len), 0);
  EXPECT_EQ(serve::bindUdpSocket(boundOf(holder)).error(), Error::AddressInUse);
  close(holder);
  // 192.0.2.1 (documentation range) is not an address of this machine.
  EXPECT_EQ(serve::bindUdpSocket(*SocketAddress::fromIp("192.0.2.1", 0)).error(),
            Error::AddressUnavailable);
}

}  // namespace
