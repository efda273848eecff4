#include "loadbalancer/frontend.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cases.h"
#include "hex.h"
#include "log_limit.h"
#include "test_files.h"
#include "vantor_fakes.h"

namespace {

using loadbalancer::Frontend;

using loadbalancer::LoadBalancePolicy;
using loadbalancer::QueryForwarder;
using loadbalancer::ServerPool;
using loadbalancer::ServerState;
using test_support::Behaviour;
using test_support::FakeTcpBackend;

// ---- query-name hash -------------------------------------------------------------

constexpr uint64_t fnv_offset = 0xcbf29ce484222325ULL;

std::vector<uint8_t> withHeader(std::vector<uint8_t> name_octets) {
  name_octets.insert(name_octets.begin(), 12, uint8_t{0});
  return name_octets;
}

struct HashCase {
  const char* name;
  std::vector<uint8_t> message;
  std::optional<uint64_t> hash;
};

class QnameHash : public testing::TestWithParam<HashCase> {};

TEST_P(QnameHash, MatchesFnv1aOfTheLabelOctets) {
  EXPECT_EQ(Frontend::extractQnameHash(GetParam().message), GetParam().hash);
}

INSTANTIATE_TEST_SUITE_P(
    Table, QnameHash,
    testing::Values(
        // Published FNV-1a 64 test vectors: "a" and "foobar".
        HashCase{"single_letter", withHeader({1, 'a', 0, 0, 1, 0, 1}), 0xaf63dc4c8601ec8cULL},
        HashCase{"foobar", withHeader({6, 'f', 'o', 'o', 'b', 'a', 'r', 0}), 0x85944171f73967e8ULL},
        HashCase{"labels_split_elsewhere_hash_alike",
                 withHeader({3, 'f', 'o', 'o', 3, 'b', 'a', 'r', 0}), 0x85944171f73967e8ULL},
        HashCase{"root", withHeader({0, 0, 1, 0, 1}), fnv_offset},
        HashCase{"header_only", std::vector<uint8_t>(12, 0), fnv_offset},
        HashCase{"shorter_than_header", std::vector<uint8_t>(10, 0), std::nullopt},
        HashCase{"label_runs_past_end", withHeader({5, 'a', 'b'}), std::nullopt},
        HashCase{"no_terminating_zero", withHeader({1, 'a'}), 0xaf63dc4c8601ec8cULL},
        HashCase{"compression_pointer_stops", withHeader({1, 'a', 0xc0, 0x0c}),
                 0xaf63dc4c8601ec8cULL}),
    test_support::CaseName());

TEST(QnameHash, LetterCaseIsNotFolded) {
  auto lower = Frontend::extractQnameHash(test_support::makeQuery(1, "example.com"));
  auto upper = Frontend::extractQnameHash(test_support::makeQuery(1, "EXAMPLE.com"));
  ASSERT_TRUE(lower && upper);
  EXPECT_NE(*lower, *upper);
}

// ---- services --------------------------------------------------------------------

// A front end on loopback ports chosen by the kernel, in front of one fake backend.
struct Fixture {
  explicit Fixture(LoadBalancePolicy policy = LoadBalancePolicy::round_robin,
                   uint32_t max_connections = 4, uint32_t timeout_ms = 500)
      : pool(policy),
        forwarder(pool, timeout_ms, max_connections, 60000),
        frontend(forwarder, SocketAddress::v4(127, 0, 0, 1, 0), SocketAddress::v4(127, 0, 0, 1, 0),
                 &counters) {
    EXPECT_TRUE(pool.addServer(backend.address(), 1).ok());
    pool.markServerUp(backend.address());
    Status started = frontend.start();
    EXPECT_TRUE(started.ok()) << errorName(started.error());
  }

  FakeTcpBackend backend;
  ServerPool pool;
  QueryForwarder forwarder;
  loadbalancer::metrics::FrontendMetrics counters;
  Frontend frontend;
};

TEST(Frontend, StartBindsEphemeralPortsAndRefusesASecondStart) {
  Fixture f;
  EXPECT_NE(f.frontend.udpAddr().port(), 0);
  EXPECT_NE(f.frontend.tcpAddr().port(), 0);
  Status again = f.frontend.start();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), Error::AlreadyRunning);
}

TEST(Frontend, UdpQueryIsRelayed) {
  Fixture f;
  auto query = test_support::makeQuery(0xabcd, "example.com");
  auto reply = test_support::udpExchange(f.frontend.udpAddr(), query);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, test_support::makeReply(query, Behaviour::answer, 0));
  EXPECT_EQ(f.counters.udp_queries.load(), 1u);
  EXPECT_EQ(f.counters.udp_errors.load(), 0u);
}

struct UdpSizeCase {
  const char* name;
  uint16_t edns_size;  // 0: the query has no OPT record
  size_t backend_reply_size;
  size_t limit;  // what the client accepts
};

class UdpReplySize : public testing::TestWithParam<UdpSizeCase> {};

TEST_P(UdpReplySize, IsCutToWholeRecordsWithTcSet) {
  const UdpSizeCase& c = GetParam();
  Fixture f;
  f.backend.setBehaviour(Behaviour::a_records);
  f.backend.setReplySize(c.backend_reply_size);
  auto query = c.edns_size == 0 ? test_support::makeQuery(0x0102, "big.example")
                                : test_support::makeEdnsQuery(0x0102, "big.example", c.edns_size);
  const auto full = test_support::makeReply(query, Behaviour::a_records, c.backend_reply_size);
  auto reply = test_support::udpExchange(f.frontend.udpAddr(), query);
  ASSERT_TRUE(reply.has_value());
  if (full.size() <= c.limit) {
    EXPECT_EQ(*reply, full);  // passed unchanged
    return;
  }
  // The records that fit in order, the OPT record kept last, TC set.
  const size_t base = test_support::makeRecordsReply(query, 0).size();
  auto expected = test_support::makeRecordsReply(query, (c.limit - base) / 16);
  expected[2] |= 0x02;
  EXPECT_EQ(*reply, expected);
  EXPECT_LE(reply->size(), c.limit);
}

INSTANTIATE_TEST_SUITE_P(Table, UdpReplySize,
                         testing::Values(UdpSizeCase{"no_edns_3000_octets", 0, 3000, 512},
                                         UdpSizeCase{"no_edns_fits", 0, 500, 512},
                                         UdpSizeCase{"edns_1232", 1232, 3000, 1232},
                                         UdpSizeCase{"edns_1232_fits", 1232, 1232, 1232},
                                         UdpSizeCase{"edns_1000", 1000, 3000, 1000},
                                         UdpSizeCase{"edns_below_512_reads_512", 100, 3000, 512},
                                         // No datagram above 1232, whatever the client takes.
                                         UdpSizeCase{"edns_1233_reads_1232", 1233, 1300, 1232},
                                         UdpSizeCase{"edns_4096_reads_1232", 4096, 3000, 1232},
                                         UdpSizeCase{"edns_over_4096_reads_1232", 65000, 6000,
                                                     1232}),
                         test_support::CaseName());

TEST(Frontend, UdpReplyThatCannotBeRebuiltShrinksToATruncatedHeader) {
  Fixture f;
  // Zero padding past the question: ANCOUNT 0 and trailing octets do not parse.
  f.backend.setReplySize(3000);
  auto query = test_support::makeQuery(0x0102, "big.example");
  auto reply = test_support::udpExchange(f.frontend.udpAddr(), query);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, (std::vector<uint8_t>{0x01, 0x02, 0x83, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(Frontend, UdpQueryWithoutHealthyBackendGetsNoReply) {
  Fixture f;
  f.pool.servers()[0]->state.store(ServerState::down);
  auto reply =
      test_support::udpExchange(f.frontend.udpAddr(), test_support::makeQuery(1, "a"), 300);
  EXPECT_FALSE(reply.has_value());
  EXPECT_TRUE(test_support::eventually([&] { return f.counters.udp_errors.load() == 1; }));
  EXPECT_EQ(f.counters.udp_queries.load(), 1u);
}

TEST(Frontend, TcpConnectionCarriesSeveralQueries) {
  Fixture f;
  test_support::TcpClient client(f.frontend.tcpAddr());
  ASSERT_TRUE(client.connected());
  for (uint16_t id : {1, 2}) {
    auto query = test_support::makeQuery(id, "example.com");
    ASSERT_TRUE(client.sendFrame(query));
    auto reply = client.readFrame();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, test_support::makeReply(query, Behaviour::answer, 0));
  }
  EXPECT_EQ(f.counters.tcp_queries.load(), 2u);
}

struct StallCase {
  const char* name;
  std::vector<uint8_t> sent;  // what the client sends before stalling
};

class TcpStall : public testing::TestWithParam<StallCase> {};

TEST_P(TcpStall, IsDisconnectedAfterOneSecond) {
  Fixture f;
  test_support::TcpClient client(f.frontend.tcpAddr());
  ASSERT_TRUE(client.connected());
  const int64_t start = socket_util::monotonicUs();
  if (!GetParam().sent.empty()) {
    ASSERT_TRUE(client.sendAll(GetParam().sent));
  }
  // Generous: a loaded machine may take long, only a client kept for good fails.
  EXPECT_TRUE(client.closesWithin(30000));
  EXPECT_GE((socket_util::monotonicUs() - start) / 1000, 950);
  EXPECT_EQ(f.counters.tcp_queries.load(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, TcpStall,
                         testing::Values(StallCase{"sends_nothing", {}},
                                         StallCase{"sends_length_only", {0, 40}},
                                         StallCase{"sends_half_a_message", {0, 20, 1, 2, 3, 4, 5}}),
                         test_support::CaseName());

TEST(Frontend, TcpForwardFailureClosesTheConnection) {
  Fixture f;
  f.backend.setBehaviour(Behaviour::close);
  test_support::TcpClient client(f.frontend.tcpAddr());
  ASSERT_TRUE(client.sendFrame(test_support::makeQuery(1, "a")));
  EXPECT_TRUE(client.closesWithin(2000));
  EXPECT_EQ(f.counters.tcp_queries.load(), 1u);
  EXPECT_EQ(f.counters.tcp_errors.load(), 1u);
}

// An operator reading a forward error must learn which backend failed.
TEST(Frontend, ForwardErrorLinesNameTheBackend) {
  Fixture f;
  f.backend.setBehaviour(Behaviour::close);
  test_support::StderrCapture log;
  const auto query = test_support::makeQuery(7, "a");
  EXPECT_FALSE(test_support::udpExchange(f.frontend.udpAddr(), query, 300).has_value());
  ASSERT_TRUE(test_support::eventually([&] { return f.counters.udp_errors.load() == 1; }));
  test_support::TcpClient client(f.frontend.tcpAddr());
  ASSERT_TRUE(client.sendFrame(query));
  EXPECT_TRUE(client.closesWithin(10000));
  ASSERT_TRUE(test_support::eventually([&] { return f.counters.tcp_errors.load() == 1; }));
  const std::string backend = " (backend " + f.backend.address().toString() + ")";
  EXPECT_EQ(log.count("UDP forward error: QueryFailed" + backend), 1u) << log.text();
  EXPECT_EQ(log.count("TCP forward error: QueryFailed" + backend), 1u) << log.text();
}

// ---- each query reaches a backend once -------------------------------------------

// A UDP socket connected to the front end.
socket_util::Fd udpClient(const Fixture& f) {
  auto s = socket_util::bindUdp(SocketAddress::v4(127, 0, 0, 1, 0), socket_util::Reuse::none);
  if (!s) return {};
  const SocketAddress to = f.frontend.udpAddr();
  if (::connect(s->fd.get(), &to.sa(), to.len) != 0) return {};
  return std::move(s->fd);
}

// One query over UDP: its reply, or none once the front end has counted it
// as failed (it then sends nothing).
std::optional<std::vector<uint8_t>> udpQuery(const Fixture& f, int fd,
                                             std::span<const uint8_t> query) {
  const uint64_t errors = f.counters.udp_errors.load();
  if (::send(fd, query.data(), query.size(), 0) != static_cast<ssize_t>(query.size()))
    return std::nullopt;
  const int64_t deadline = test_support::nowMs() + 10000;
  while (test_support::nowMs() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10) == 1) {
      std::vector<uint8_t> reply(4096);
      const ssize_t n = ::recv(fd, reply.data(), reply.size(), 0);
      if (n < 0) return std::nullopt;
      reply.resize(static_cast<size_t>(n));
      return reply;
    }
    if (f.counters.udp_errors.load() != errors) return std::nullopt;
  }
  return std::nullopt;
}

// Backends that close every connection after a reply, drop a reused
// connection (in order or by reset) with or without reading the query on
// it, or answer every query twice. Each client gets its own reply, never
// another client's, and each query is read by the backend once (counted by
// message ID at the backend). A backend that reads a query and closes the
// connection without a word cannot be told from one that closed it before
// the query came: such a query is written once more, on a new connection,
// so that backend reads it twice.
struct OnceCase {
  const char* name;
  Behaviour behaviour;
  size_t reads;  // at most, of each query by the backend
};
class QuerySentOnce : public testing::TestWithParam<OnceCase> {};

TEST_P(QuerySentOnce, EachClientQueryReachesTheBackendOnce) {
  // Room for every client's connection: no query fails before it is sent.
  // Time enough for a busy machine's backend threads: every query is answered.
  Fixture f(LoadBalancePolicy::round_robin, 64, 10000);
  f.backend.setBehaviour(GetParam().behaviour);
  std::mutex m;
  std::vector<uint16_t> sent;
  std::atomic<int> answered{0};
  std::atomic<int> wrong{0};
  auto check = [&](std::span<const uint8_t> query, const std::vector<uint8_t>& reply) {
    if (reply == test_support::makeReply(query, Behaviour::answer, 0)) {
      ++answered;
    } else {
      ++wrong;
    }
  };

  // Eight TCP clients with five queries each, on a new connection after a
  // failure closed the last one.
  std::vector<std::thread> clients;
  for (int t = 0; t < 8; ++t) {
    clients.emplace_back([&, t] {
      std::optional<test_support::TcpClient> c;
      for (int i = 0; i < 5; ++i) {
        const auto id = static_cast<uint16_t>(0x1000 + t * 16 + i);
        const auto query = test_support::makeQuery(id, "tcp" + std::to_string(t) + ".example");
        if (!c) c.emplace(f.frontend.tcpAddr());
        if (!c->sendFrame(query)) {
          c.reset();
          continue;
        }
        {
          std::lock_guard lock(m);
          sent.push_back(id);
        }
        auto reply = c->readFrame();
        if (!reply) {
          c.reset();
          continue;
        }
        check(query, *reply);
      }
    });
  }
  for (auto& c : clients) c.join();

  // Twenty UDP queries, one after the other as the front end takes them.
  socket_util::Fd udp = udpClient(f);
  ASSERT_TRUE(udp.valid());
  for (uint16_t i = 0; i < 20; ++i) {
    const auto id = static_cast<uint16_t>(0x2000 + i);
    const auto query = test_support::makeQuery(id, "udp.example");
    sent.push_back(id);
    if (auto reply = udpQuery(f, udp.get(), query)) check(query, *reply);
  }

  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(answered.load(), static_cast<int>(sent.size()));
  std::map<uint16_t, size_t> reads;
  for (uint16_t id : f.backend.queryIds()) ++reads[id];
  EXPECT_EQ(reads.size(), sent.size());  // no query unsent, none other
  for (uint16_t id : sent) {
    EXPECT_GE(reads[id], 1u) << id;
    EXPECT_LE(reads[id], GetParam().reads) << id;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, QuerySentOnce,
    testing::Values(
        OnceCase{"closes_after_each_reply", Behaviour::answer_then_close, 1},
        OnceCase{"closes_before_reading_the_next", Behaviour::close_unread_next, 1},
        OnceCase{"ends_before_reading_the_next", Behaviour::fin_unread_next, 1},
        OnceCase{"closes_after_reading_the_second", Behaviour::answer_first_then_close, 2},
        OnceCase{"resets_after_reading_the_second", Behaviour::answer_first_then_reset, 2},
        OnceCase{"answers_every_query_twice", Behaviour::answer_twice, 1}),
    test_support::CaseName());

// ---- messages no backend sees ----------------------------------------------------

using test_support::Bytes;
using test_support::cat;
using test_support::hex;
using test_support::wireName;

// A header of ID abcd with the given flags and counts, then `rest`.
Bytes message(const char* flags_and_counts, std::span<const uint8_t> rest = {}) {
  return cat({hex(std::string("abcd") + flags_and_counts), rest});
}

// Client messages the front end drops, or answers itself, without a
// backend: not a query (too short, QR set: a backend that gets one keeps a
// connection, or the UDP thread, waiting for nothing), a question that does
// not read (FORMERR), a zone transfer (REFUSED: one relayed reply would cut
// it).
struct OwnCase {
  const char* name;
  Bytes message;
  std::optional<Bytes> reply;  // none: dropped over UDP, the connection closed over TCP
};

const Bytes name_over_255 = cat({wireName(std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                                          std::string(63, 'c') + "." + std::string(63, 'd')),
                                 hex("00010001")});

const OwnCase own_cases[] = {
    {"empty", {}, std::nullopt},
    {"shorter_than_a_header", hex("abcd0100000100000000"), std::nullopt},
    {"qr_set", test_support::PacketBuilder(0xabcd).flags(0x81).question("a.example").bytes(),
     std::nullopt},
    {"every_flag_bit_set",
     test_support::PacketBuilder(0xabcd).flags(0xff, 0xff).question("a.example").bytes(),
     std::nullopt},
    {"no_question", message("01000000000000000000"), message("81010000000000000000")},
    // The opcode and RD come back, no other flag.
    {"no_question_notify_aa", message("24000000000000000000"), message("a0010000000000000000")},
    {"two_questions",
     test_support::PacketBuilder(0xabcd)
         .flags(0x01)
         .question("a.example")
         .question("b.example")
         .bytes(),
     message("81010001000000000000", cat({wireName("a.example"), hex("00010001")}))},
    {"label_past_the_end", message("01000001000000000000", hex("05616263")),
     message("81010000000000000000")},
    {"compression_pointer", message("01000001000000000000", hex("c00c00010001")),
     message("81010000000000000000")},
    {"extended_label_type", message("01000001000000000000", hex("41610000010001")),
     message("81010000000000000000")},
    {"name_over_255_octets", message("01000001000000000000", name_over_255),
     message("81010000000000000000")},
    {"no_type_and_class", message("01000001000000000000", cat({wireName("a"), hex("0001")})),
     message("81010000000000000000")},
    {"axfr", test_support::PacketBuilder(0xabcd).question("example.test", 252).bytes(),
     message("80050001000000000000", cat({wireName("example.test"), hex("00fc0001")}))},
    {"ixfr", test_support::PacketBuilder(0xabcd).flags(0x01).question("example.test", 251).bytes(),
     message("81050001000000000000", cat({wireName("example.test"), hex("00fb0001")}))},
};

class OwnAnswer : public testing::TestWithParam<OwnCase> {};

TEST_P(OwnAnswer, OverUdpWithoutABackend) {
  const OwnCase& c = GetParam();
  Fixture f;
  socket_util::Fd udp = udpClient(f);
  ASSERT_TRUE(udp.valid());
  ASSERT_EQ(::send(udp.get(), c.message.data(), c.message.size(), 0),
            static_cast<ssize_t>(c.message.size()));
  // One thread takes datagrams in order: the next query's reply comes after
  // whatever the first one gets.
  const auto query = test_support::makeQuery(0x0101, "next.example");
  ASSERT_EQ(::send(udp.get(), query.data(), query.size(), 0), static_cast<ssize_t>(query.size()));
  auto receive = [&]() -> std::optional<Bytes> {
    pollfd p{udp.get(), POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return std::nullopt;
    Bytes reply(4096);
    const ssize_t n = ::recv(udp.get(), reply.data(), reply.size(), 0);
    if (n < 0) return std::nullopt;
    reply.resize(static_cast<size_t>(n));
    return reply;
  };
  if (c.reply) {
    EXPECT_EQ(receive(), c.reply);
  }
  EXPECT_EQ(receive(), test_support::makeReply(query, Behaviour::answer, 0));
  EXPECT_EQ(f.backend.queries(), 1);
  EXPECT_EQ(f.counters.udp_queries.load(), 1u);
}

TEST_P(OwnAnswer, OverTcpWithoutABackend) {
  const OwnCase& c = GetParam();
  Fixture f;
  std::optional<test_support::TcpClient> client(f.frontend.tcpAddr());
  ASSERT_TRUE(client->sendFrame(c.message));
  if (c.reply) {
    EXPECT_EQ(client->readFrame(10000), c.reply);
  } else {
    EXPECT_TRUE(client->closesWithin(10000));
    client.emplace(f.frontend.tcpAddr());
  }
  // An answered message leaves the connection open for the next.
  const auto query = test_support::makeQuery(0x0101, "next.example");
  ASSERT_TRUE(client->sendFrame(query));
  EXPECT_EQ(client->readFrame(10000), test_support::makeReply(query, Behaviour::answer, 0));
  EXPECT_EQ(f.backend.queries(), 1);
  EXPECT_EQ(f.backend.accepted(), 1);
  EXPECT_EQ(f.counters.tcp_queries.load(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Table, OwnAnswer, testing::ValuesIn(own_cases), test_support::CaseName());

// Other opcodes are the backends' to answer.
TEST(Frontend, QueriesOfOtherOpcodesAreRelayed) {
  Fixture f;
  for (uint8_t flags : {0x10 /* STATUS */, 0x20 /* NOTIFY */, 0x28 /* UPDATE */}) {
    const auto query =
        test_support::PacketBuilder(0x0202).flags(flags).question("example.test", 6).bytes();
    EXPECT_EQ(test_support::udpExchange(f.frontend.udpAddr(), query),
              test_support::makeReply(query, Behaviour::answer, 0));
  }
  EXPECT_EQ(f.backend.queries(), 3);
}

std::atomic<int64_t> log_now_ms{7'000'000'000};
int64_t logClock() { return log_now_ms.load(); }

// Every query failing (the only backend down) writes a few forward-error
// lines a second per transport, and the count of the others once the burst
// is over.
TEST(Frontend, ForwardErrorLinesAreLimited) {
  Fixture f;
  f.pool.servers()[0]->state.store(ServerState::down);
  const diag::ClockMs previous = diag::setLineLimitClock(logClock);
  constexpr uint64_t failing = 300;
  test_support::StderrCapture log;

  // UDP in batches, so that no datagram is dropped before the front end reads it.
  socket_util::Fd udp = udpClient(f);
  ASSERT_TRUE(udp.valid());
  const auto query = test_support::makeQuery(0x0303, "down.example");
  for (uint64_t sent = 0; sent < failing;) {
    for (int i = 0; i < 25; ++i, ++sent) {
      ASSERT_EQ(::send(udp.get(), query.data(), query.size(), 0),
                static_cast<ssize_t>(query.size()));
    }
    ASSERT_TRUE(
        test_support::eventually([&] { return f.counters.udp_errors.load() == sent; }, 10000));
  }
  // Over TCP each failure closes its connection.
  for (uint64_t i = 0; i < failing; ++i) {
    test_support::TcpClient client(f.frontend.tcpAddr());
    ASSERT_TRUE(client.sendFrame(query));
    ASSERT_TRUE(client.closesWithin(10000));
  }
  ASSERT_TRUE(
      test_support::eventually([&] { return f.counters.tcp_errors.load() == failing; }, 10000));

  const size_t udp_lines = log.count("UDP forward error: NoHealthyServers");
  const size_t tcp_lines = log.count("TCP forward error: NoHealthyServers");
  EXPECT_EQ(udp_lines, 5u);
  EXPECT_EQ(tcp_lines, 5u);
  EXPECT_EQ(log.count("left out"), 0u);
  // The second is over, and no query comes after the burst: the counts are
  // written all the same.
  log_now_ms += 1000;
  diag::flushEndedLineLimits();
  EXPECT_EQ(log.count("warning: UDP forward error: " + std::to_string(failing - udp_lines) +
                      " more lines left out"),
            1u)
      << log.text();
  EXPECT_EQ(log.count("warning: TCP forward error: " + std::to_string(failing - tcp_lines) +
                      " more lines left out"),
            1u)
      << log.text();
  diag::setLineLimitClock(previous);
}

// TCP_NODELAY of this process's socket connected to `peer`, found among
// the open descriptors; none when there is no such socket.
std::optional<int> noDelayOfSocketTo(const SocketAddress& peer) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  std::optional<int> found;
  while (dirent* entry = readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (fd <= 2 || ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) continue;
    if (!(SocketAddress::fromSockaddr(reinterpret_cast<sockaddr*>(&ss), len) == peer)) continue;
    int value = 0;
    socklen_t value_len = sizeof value;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &value_len) == 0) found = value;
  }
  closedir(dir);
  return found;
}

TEST(Frontend, AcceptedClientConnectionsSendWithoutDelay) {
  Fixture f;
  test_support::TcpClient client(f.frontend.tcpAddr());
  ASSERT_TRUE(client.sendFrame(test_support::makeQuery(1, "a")));
  ASSERT_TRUE(client.readFrame().has_value());  // accepted and served by now
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ASSERT_EQ(::getsockname(client.fd(), reinterpret_cast<sockaddr*>(&ss), &len), 0);
  EXPECT_EQ(noDelayOfSocketTo(SocketAddress::fromSockaddr(reinterpret_cast<sockaddr*>(&ss), len)),
            std::optional<int>(1));
}

// A client that sends queries and never reads its replies fills the socket
// buffers; the write that waits longer than the message time-out ends the
// connection (reset, since queries are left unread), so the connection
// thread and with it shutdown are not held for ever.
TEST(Frontend, ClientThatNeverReadsLosesTheConnection) {
  Fixture f;
  f.backend.setReplySize(65000);
  socket_util::Fd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int small = 4096;
  ASSERT_EQ(setsockopt(client.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  const SocketAddress to = f.frontend.tcpAddr();
  ASSERT_EQ(::connect(client.get(), &to.sa(), to.len), 0);
  // 200 replies of 65000 octets: far more than the socket buffers hold.
  std::vector<uint8_t> frames;
  for (uint16_t id = 0; id < 200; ++id) {
    auto q = test_support::makeQuery(id, "big.example");
    frames.push_back(static_cast<uint8_t>(q.size() >> 8));
    frames.push_back(static_cast<uint8_t>(q.size()));
    frames.insert(frames.end(), q.begin(), q.end());
  }
  ASSERT_TRUE(test_support::sendAll(client.get(), frames));
  pollfd p{client.get(), 0, 0};  // no input wanted: reading would unblock the writer
  ASSERT_EQ(::poll(&p, 1, 30000), 1);
  EXPECT_NE(p.revents & (POLLHUP | POLLERR), 0);
  EXPECT_LT(f.counters.tcp_queries.load(), 200u);
}

TEST(Frontend, StopClosesBothSockets) {
  Fixture f;
  const SocketAddress udp = f.frontend.udpAddr();
  const SocketAddress tcp = f.frontend.tcpAddr();
  f.frontend.stop();
  EXPECT_FALSE(test_support::TcpClient(tcp).connected());
  // Nothing holds the UDP port any more: a socket that shares nothing can bind it.
  EXPECT_TRUE(socket_util::bindUdp(udp, socket_util::Reuse::none).ok());
}

TEST(Frontend, AddressHeldWithoutReusePortFailsToBind) {
  // A UDP socket bound without SO_REUSEPORT keeps the port to itself.
  auto holder = socket_util::bindUdp(SocketAddress::v4(127, 0, 0, 1, 0), socket_util::Reuse::none);
  ASSERT_TRUE(holder.ok());
  const SocketAddress held = holder->address;

  ServerPool pool(LoadBalancePolicy::round_robin);
  QueryForwarder forwarder(pool, 500, 4, 60000);
  Frontend frontend(forwarder, held, SocketAddress::v4(127, 0, 0, 1, 0), nullptr);
  Status started = frontend.start();
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), Error::BindFailed);
}

}  // namespace
