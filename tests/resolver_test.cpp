#include "resolver.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cases.h"
#include "packet.h"
#include "scripted_upstream.h"
#include "socket_util.h"
#include "syn_drop_listener.h"
#include "wait.h"

namespace {

using test_support::Bytes;
using test_support::hex;
using test_support::PacketBuilder;
using test_support::ScriptedUpstream;
using test_support::Send;
using test_support::Step;
using test_support::wireName;

constexpr uint16_t kId = 0x4a21;
constexpr uint32_t kShortTimeoutMs = 200;
// Where the reply must be taken: room for a busy machine to schedule the
// scripted server before the exchange gives up.
constexpr uint32_t kReplyTimeoutMs = 2000;

Bytes query(std::string_view name = "www.example") {
  return PacketBuilder(kId).question(name, 1).opt(4096, 0x8000).bytes();
}

// What the servers hold for www.example/A, under ID 0 until sent.
Bytes answerWith(uint8_t rcode, std::string_view address_hex) {
  return PacketBuilder(0)
      .flags(0x84, rcode)
      .question("www.example", 1)
      .record(1, wireName("www.example"), 1, 1, 300, hex(address_hex))
      .bytes();
}

// The reply as it leaves the server: the query's ID, QR set.
Bytes asSent(Bytes reply) {
  reply[0] = kId >> 8;
  reply[1] = kId & 0xFF;
  return reply;
}

UpstreamEngine options(uint8_t attempts = 1, bool tcp_fallback = true) {
  UpstreamEngine o;
  o.timeout_ms = kShortTimeoutMs;
  o.attempts = attempts;
  o.tcp_fallback = tcp_fallback;
  return o;
}

class ResolverExchange : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.started());
    server.answer("www.example", QType::a, answerWith(0, "c0000201"));
  }

  ScriptedUpstream server{SocketAddress::v4(127, 0, 0, 2, 0)};
};

// A datagram the server sends that must not be taken for the reply.
struct IgnoredCase {
  const char* name;
  Send send;
};

constexpr IgnoredCase kIgnored[] = {
    {"WrongId", Send::wrong_id},
    {"FromAnotherPort", Send::other_port},
    {"FromAnotherAddress", Send::other_address},
    {"ElevenOctets", Send::short_message},
    {"AnotherQuestionName", Send::other_name},
    {"AnotherQuestionType", Send::other_type},
    {"QrClear", Send::qr_clear},
};

class ResolverIgnored : public ResolverExchange, public testing::WithParamInterface<IgnoredCase> {};

TEST_P(ResolverIgnored, AloneIsATimeoutAndTheRightReplyAfterItIsTaken) {
  server.udpScript({{GetParam().send, 0}});
  auto alone = resolver::queryWithPacket(query(), kId, server.address(), options());
  ASSERT_FALSE(alone.ok());
  EXPECT_EQ(alone.error(), Error::Timeout);

  server.udpScript({{GetParam().send, 0}, {Send::answer, 50}});
  UpstreamEngine patient = options();
  patient.timeout_ms = kReplyTimeoutMs;
  auto r = resolver::queryWithPacket(query(), kId, server.address(), patient);
  ASSERT_TRUE(r.ok()) << errorName(r.error());
  EXPECT_EQ(r->packet, asSent(answerWith(0, "c0000201")));
  ASSERT_EQ(r->response.records.size(), 1u);
  EXPECT_EQ(r->response.header.id(), kId);
}

INSTANTIATE_TEST_SUITE_P(Table, ResolverIgnored, testing::ValuesIn(kIgnored),
                         test_support::CaseName());

TEST_F(ResolverExchange, QuestionNameIsComparedWithoutCase) {
  server.udpScript({{Send::upper_case, 0}});
  auto r = resolver::queryWithPacket(query(), kId, server.address(), options());
  ASSERT_TRUE(r.ok()) << errorName(r.error());
  EXPECT_EQ(test_support::str(r->response.question_name), "WWW.EXAMPLE.");
}

TEST_F(ResolverExchange, IgnoredDatagramsDoNotStretchTheAttempt) {
  // Wrong IDs every 40 ms long past the time-out, the reply only after it:
  // an attempt that restarted its clock on each datagram would take it.
  std::vector<Step> script;
  for (int ms = 0; ms <= 800; ms += 40) script.push_back({Send::wrong_id, ms});
  script.push_back({Send::answer, 600});
  server.udpScript(script);
  auto r = resolver::queryWithPacket(query(), kId, server.address(), options());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), Error::Timeout);
}

TEST_F(ResolverExchange, SilentServerTimesOutAfterEveryAttempt) {
  server.udpScript({});
  for (uint8_t attempts : {1, 2}) {
    const size_t before = server.udpQueries();
    auto r = resolver::queryWithPacket(query(), kId, server.address(), options(attempts));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), Error::Timeout);
    EXPECT_TRUE(test_support::eventually([&] { return server.udpQueries() == before + attempts; }));
  }
  auto none = resolver::queryWithPacket(query(), kId, server.address(), options(0));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), Error::Timeout);
  test_support::sleepMs(50);
  EXPECT_EQ(server.udpQueries(), 3u);
}

TEST_F(ResolverExchange, TruncatedReplyIsAskedAgainOverTcpWithTheSameQuery) {
  server.udpScript({{Send::truncated, 0}});
  auto r = resolver::queryWithPacket(query(), kId, server.address(), options());
  ASSERT_TRUE(r.ok()) << errorName(r.error());
  EXPECT_EQ(r->packet, asSent(answerWith(0, "c0000201")));
  EXPECT_FALSE(r->response.header.tc());
  ASSERT_EQ(server.tcpReceived().size(), 1u);
  EXPECT_EQ(server.tcpReceived()[0], query());
  EXPECT_EQ(server.udpReceived()[0], query());
}

TEST_F(ResolverExchange, TruncatedReplyWithoutFallbackIsTruncated) {
  server.udpScript({{Send::truncated, 0}});
  auto r = resolver::queryWithPacket(query(), kId, server.address(), options(1, false));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), Error::Truncated);
  EXPECT_EQ(server.tcpQueries(), 0u);
}

// The TCP retry belongs to the query that sent the datagram: it ends by the
// query's deadline and is made only when the query may still send to that
// server.
struct TcpRetryCase {
  const char* name;
  int64_t deadline_from_now_ms;  // 0: none
  bool allowed;
  std::optional<Error> error;
  size_t tcp_queries;
};

class ResolverTcpRetry : public ResolverExchange,
                         public testing::WithParamInterface<TcpRetryCase> {};

TEST_P(ResolverTcpRetry, TakesOnlyTheTimeLeftAndIsAskedForFirst) {
  const TcpRetryCase& c = GetParam();
  server.udpScript({{Send::truncated, 0}});
  UpstreamEngine o = options();
  std::vector<SocketAddress> asked;
  o.may_retry_over_tcp = [&](const SocketAddress& to) {
    asked.push_back(to);
    return c.allowed;
  };
  // A deadline already passed when the truncated reply comes: the datagram
  // itself still has its own wait.
  if (c.deadline_from_now_ms != 0) {
    o.deadline_ms = socket_util::monotonicMs() + c.deadline_from_now_ms;
  }
  auto r = resolver::queryWithPacket(query(), kId, server.address(), o);
  EXPECT_EQ(r.ok(), !c.error);
  if (!r.ok()) {
    EXPECT_EQ(r.error(), *c.error);
  }
  EXPECT_EQ(asked, std::vector<SocketAddress>{server.address()});
  EXPECT_EQ(server.tcpQueries(), c.tcp_queries);
}

INSTANTIATE_TEST_SUITE_P(Table, ResolverTcpRetry,
                         testing::ValuesIn(std::vector<TcpRetryCase>{
                             {"time_left", 60'000, true, {}, 1},
                             {"no_deadline", 0, true, {}, 1},
                             {"deadline_passed", -1, true, Error::Timeout, 0},
                             {"not_allowed", 60'000, false, Error::Truncated, 0},
                         }),
                         test_support::CaseName());

TEST_F(ResolverExchange, UnparsableReplyIsParseError) {
  // The question passes, the record after it ends early.
  Bytes cut = answerWith(0, "c0000201");
  cut.resize(cut.size() - 2);
  server.answer("www.example", QType::a, cut);
  auto r = resolver::queryWithPacket(query(), kId, server.address(), options());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), Error::ParseError);
}

// Where a reply carries OPT records: once in the additional section is the
// reply; anywhere else, or twice, the reply is malformed and unused, over
// UDP and over TCP alike.
struct OptPlacementCase {
  const char* name;
  std::vector<int> sections;  // of each OPT record, in order
  bool taken;
};

const OptPlacementCase kOptPlacements[] = {
    {"NoneIsTaken", {}, true},   {"OnceInAdditionalIsTaken", {3}, true}, {"InAnswer", {1}, false},
    {"InAuthority", {2}, false}, {"TwiceInAdditional", {3, 3}, false},
};

class ResolverOptPlacement : public ResolverExchange,
                             public testing::WithParamInterface<OptPlacementCase> {};

TEST_P(ResolverOptPlacement, OnlyOneOptInTheAdditionalSectionIsWellFormed) {
  PacketBuilder reply(0);
  reply.flags(0x84).question("www.example", 1);
  reply.record(1, wireName("www.example"), 1, 1, 300, hex("c0000201"));
  for (int section : GetParam().sections) reply.opt(4096, 0, {}, section);
  server.answer("www.example", QType::a, reply.bytes());

  for (bool over_tcp : {false, true}) {
    SCOPED_TRACE(over_tcp ? "tcp" : "udp");
    server.udpScript({{over_tcp ? Send::truncated : Send::answer, 0}});
    auto r = resolver::queryWithPacket(query(), kId, server.address(), options());
    if (GetParam().taken) {
      ASSERT_TRUE(r.ok()) << errorName(r.error());
      EXPECT_EQ(r->response.records.size(), 1 + GetParam().sections.size());
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), Error::ParseError);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ResolverOptPlacement, testing::ValuesIn(kOptPlacements),
                         test_support::CaseName());

// A TTL with its top bit set reads as 0 (RFC 2181), wherever the record
// stands; below 2^31 it stays as sent. The OPT's TTL field holds flags and is
// left alone.
TEST_F(ResolverExchange, TtlWithTheTopBitSetReadsAsZero) {
  struct TtlCase {
    uint32_t sent;
    uint32_t read;
  };
  const TtlCase cases[] = {
      {0, 0}, {300, 300}, {0x7FFFFFFF, 0x7FFFFFFF}, {0x80000000, 0}, {0xFFFFFFFF, 0}};
  for (const TtlCase& c : cases) {
    SCOPED_TRACE(c.sent);
    server.answer("www.example", QType::a,
                  PacketBuilder(0)
                      .flags(0x84)
                      .question("www.example", 1)
                      .record(1, wireName("www.example"), 1, 1, c.sent, hex("c0000201"))
                      .record(2, wireName("example"), 2, 1, c.sent, wireName("ns.example"))
                      .record(3, wireName("ns.example"), 1, 1, c.sent, hex("c0000202"))
                      .opt(4096, 0xFF008000)
                      .bytes());
    for (bool over_tcp : {false, true}) {
      server.udpScript({{over_tcp ? Send::truncated : Send::answer, 0}});
      auto r = resolver::queryWithPacket(query(), kId, server.address(), options());
      ASSERT_TRUE(r.ok()) << errorName(r.error());
      ASSERT_EQ(r->response.records.size(), 4u);
      for (size_t i = 0; i < 3; ++i) EXPECT_EQ(r->response.records[i].ttl, c.read) << i;
      EXPECT_EQ(r->response.records[3].ttl, 0xFF008000u);
    }
  }
}

// The answer records of owners the query will not look at are left out of
// the parsed reply, over UDP and over the TCP retry alike; the other
// sections and the answer records kept stay in wire order.
TEST_F(ResolverExchange, AnswerRecordsOfOwnersNotKeptAreLeftOut) {
  server.answer("www.example", QType::a,
                PacketBuilder(0)
                    .flags(0x84)
                    .question("www.example", 1)
                    .record(1, wireName("x1.example"), 1, 1, 300, hex("c0000263"))
                    .record(1, wireName("www.example"), 1, 1, 300, hex("c0000201"))
                    .record(1, wireName("x2.example"), 1, 1, 300, hex("c0000263"))
                    .record(2, wireName("example"), 2, 1, 300, wireName("ns.example"))
                    .record(3, wireName("ns.example"), 1, 1, 300, hex("c0000202"))
                    .opt(4096, 0x8000)
                    .bytes());
  UpstreamEngine o = options();
  const DnsName kept = test_support::dn("WWW.example");
  o.keeps_answer_of = [&](const DnsName& owner) { return owner.eql(kept); };
  for (bool over_tcp : {false, true}) {
    SCOPED_TRACE(over_tcp ? "tcp" : "udp");
    server.udpScript({{over_tcp ? Send::truncated : Send::answer, 0}});
    auto r = resolver::queryWithPacket(query(), kId, server.address(), o);
    ASSERT_TRUE(r.ok()) << errorName(r.error());
    const auto& records = r->response.records;
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(test_support::str(records[0].name), "www.example.");
    EXPECT_EQ(records[0].section, Section::answer);
    EXPECT_EQ(records[1].rtype, QType::ns);
    EXPECT_EQ(test_support::str(records[2].name), "ns.example.");
    EXPECT_EQ(records[3].rtype, QType::opt);
    EXPECT_EQ(r->response.header.anCount(), 3);  // the header as sent
  }
}

// With answer owners to keep, the additional section keeps what a step may
// look at: OPT, DNSSEC records and the addresses of the authority's NS names
// (in any letter case); other addresses and types are left out. Without
// them every record stays.
TEST(ResolverParseReply, AdditionalKeepsTheNsNamesAddressesAndDnssecRecords) {
  const Bytes reply =
      PacketBuilder(kId)
          .flags(0x84)
          .question("www.example", 1)
          .record(2, wireName("example"), 2, 1, 300, wireName("NS1.example"))
          .record(2, wireName("example"), 2, 1, 300, wireName("ns2.other"))
          .record(3, wireName("x.example"), 1, 1, 300, hex("c0000263"))
          .record(3, wireName("ns1.EXAMPLE"), 1, 1, 300, hex("c0000201"))
          .record(3, wireName("ns2.other"), 28, 1, 300, hex("20010db8000000000000000000000001"))
          .record(3, wireName("x.example"), 16, 1, 300, hex("03616263"))
          .record(3, wireName("x.example"), 48, 1, 300, hex("0101030801020304"))
          .opt(4096, 0x8000)
          .bytes();
  const auto none = [](const DnsName&) { return false; };
  auto kept = resolver::parseReply(reply, none);
  ASSERT_TRUE(kept.ok()) << errorName(kept.error());
  std::vector<std::pair<std::string, QType>> got;
  for (const DnsRecord& r : kept->response.records)
    got.emplace_back(test_support::str(r.name), r.rtype);
  const std::vector<std::pair<std::string, QType>> expected = {
      {"example.", QType::ns},     {"example.", QType::ns},       {"ns1.EXAMPLE.", QType::a},
      {"ns2.other.", QType::aaaa}, {"x.example.", QType::dnskey}, {".", QType::opt}};
  EXPECT_EQ(got, expected);

  auto every = resolver::parseReply(reply);
  ASSERT_TRUE(every.ok()) << errorName(every.error());
  EXPECT_EQ(every->response.records.size(), 8u);
}

// A reply is refused for a record the query would not have kept just as
// for one it would: leaving records out never lets a malformed reply in.
struct UnkeptFaultCase {
  const char* name;
  Bytes reply;
};

class ResolverUnkeptFault : public testing::TestWithParam<UnkeptFaultCase> {};

TEST_P(ResolverUnkeptFault, IsParseError) {
  const auto none = [](const DnsName&) { return false; };
  auto r = resolver::parseReply(GetParam().reply, none);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), Error::ParseError);
}

PacketBuilder withAnswer() {
  PacketBuilder reply(kId);
  reply.flags(0x84).question("www.example", 1);
  reply.record(1, wireName("www.example"), 1, 1, 300, hex("c0000201"));
  return reply;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ResolverUnkeptFault,
    testing::ValuesIn(std::vector<UnkeptFaultCase>{
        {"OptInTheAnswer", withAnswer().opt(4096, 0, {}, 1).bytes()},
        {"SecondOpt", withAnswer().opt(4096, 0).opt(4096, 0).bytes()},
        {"ShortAddress",
         withAnswer().record(1, wireName("x.example"), 1, 1, 300, hex("c00002")).bytes()},
        {"ShortAddressInTheAdditionalSection",
         withAnswer().record(3, wireName("x.example"), 1, 1, 300, hex("c00002")).bytes()},
        {"LastRecordCut",
         [] {
           Bytes b =
               withAnswer().record(1, wireName("x.example"), 1, 1, 300, hex("c0000263")).bytes();
           b.resize(b.size() - 12);
           return b;
         }()},
    }),
    test_support::CaseName());

// A reply the kernel had to cut is no reply, but the server has more to
// say: it is asked again over TCP, as after TC, or Truncated without that.
class ResolverOversized : public ResolverExchange, public testing::WithParamInterface<bool> {};

TEST_P(ResolverOversized, DatagramLongerThanTheBufferIsAskedAgainOverTcp) {
  // A cut reply would still parse: its answer record comes first.
  Bytes padding(4200, 0);
  server.answer("www.example", QType::a,
                PacketBuilder(0)
                    .flags(0x84)
                    .question("www.example", 1)
                    .record(1, wireName("www.example"), 1, 1, 300, hex("c0000201"))
                    .record(3, wireName("www.example"), 16, 1, 300, padding)
                    .bytes());
  const bool tcp_fallback = GetParam();
  auto r = resolver::queryWithPacket(query(), kId, server.address(), options(1, tcp_fallback));
  EXPECT_EQ(server.udpQueries(), 1u);
  if (!tcp_fallback) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), Error::Truncated);
    EXPECT_EQ(server.tcpQueries(), 0u);
    return;
  }
  ASSERT_TRUE(r.ok()) << errorName(r.error());
  EXPECT_EQ(server.tcpQueries(), 1u);
  EXPECT_GT(r->packet.size(), resolver::udp_receive_buffer);
  ASSERT_EQ(r->response.records.size(), 2u);
  EXPECT_EQ(r->response.records[1].data.type(), QType::txt);
}

INSTANTIATE_TEST_SUITE_P(Table, ResolverOversized, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("TcpFallback")
                                             : std::string("NoFallback");
                         });

TEST(ResolverIpv6, ServerIsAskedOverUdpAndTcp) {
  ScriptedUpstream server(SocketAddress::fromIp("::1", 0).value());
  if (!server.started()) GTEST_SKIP() << "no IPv6 loopback";
  server.answer("www.example", QType::a, answerWith(0, "c0000201"));
  server.udpScript({{Send::truncated, 0}});
  auto r = resolver::queryWithPacket(query(), kId, server.address(), options());
  ASSERT_TRUE(r.ok()) << errorName(r.error());
  EXPECT_EQ(r->packet, asSent(answerWith(0, "c0000201")));
  EXPECT_EQ(server.tcpQueries(), 1u);
}

TEST(ResolverUdp, UnusableServerIsNetworkError) {
  // No socket for an address without a family; nothing leaves for port 0.
  const SocketAddress cases[] = {SocketAddress{}, SocketAddress::v4(127, 0, 0, 1, 0)};
  for (const SocketAddress& server : cases) {
    auto r = resolver::queryWithPacket(query(), kId, server, options());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), Error::NetworkError);
  }
}

// What the server does with a query over TCP, and what queryTcp makes of it.
struct TcpCase {
  const char* name;
  Send send;
  Error error;  // Unexpected: the reply is taken
};

constexpr TcpCase kTcp[] = {
    {"Answer", Send::answer, Error::Unexpected},
    {"QuestionInOtherCase", Send::upper_case, Error::Unexpected},
    {"LengthEleven", Send::short_message, Error::ParseError},
    {"WrongId", Send::wrong_id, Error::ParseError},
    {"AnotherQuestionName", Send::other_name, Error::ParseError},
    {"AnotherQuestionType", Send::other_type, Error::ParseError},
    {"QrClear", Send::qr_clear, Error::ParseError},
    {"ClosedAfterLength", Send::close_after_length, Error::NetworkError},
    {"Silent", Send::silent, Error::Timeout},
};

class ResolverTcp : public ResolverExchange, public testing::WithParamInterface<TcpCase> {};

TEST_P(ResolverTcp, ReplyIsTakenOrRefusedByName) {
  server.tcpStep({GetParam().send, 0});
  const uint32_t wait_ms = GetParam().send == Send::silent ? kShortTimeoutMs : kReplyTimeoutMs;
  auto r = resolver::queryTcp(query(), kId, server.address(), wait_ms);
  if (GetParam().error == Error::Unexpected) {
    ASSERT_TRUE(r.ok()) << errorName(r.error());
    EXPECT_EQ(r->response.records.size(), 1u);
    EXPECT_EQ(r->response.header.id(), kId);
  } else {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), GetParam().error);
  }
  EXPECT_EQ(server.tcpQueries(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Table, ResolverTcp, testing::ValuesIn(kTcp), test_support::CaseName());

TEST_F(ResolverExchange, TcpFailsBeforeAnyReply) {
  // Nothing listens on another loopback address at the same port.
  SocketAddress closed = SocketAddress::v4(127, 0, 0, 3, server.port());
  auto refused = resolver::queryTcp(query(), kId, closed, kShortTimeoutMs);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), Error::NetworkError);

  // A query too long for the two-octet length.
  Bytes huge = query();
  huge.resize(65536);
  auto too_long = resolver::queryTcp(huge, kId, server.address(), kShortTimeoutMs);
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error(), Error::QueryBuildError);
  EXPECT_EQ(server.tcpQueries(), 0u);
}

// A server whose TCP port drops SYNs and whose UDP port, the same number,
// answers every query with TC set: the retry over TCP never connects.
class TruncatingServer {
 public:
  TruncatingServer() {
    // A UDP port that happens to be taken beside the TCP one: try another.
    for (int attempt = 0; attempt < 8 && !udp_.valid(); ++attempt) {
      tcp_ = std::make_unique<test_support::SynDropListener>(SocketAddress::v4(127, 0, 0, 2, 0));
      if (!tcp_->started()) return;
      auto udp = socket_util::bindUdp(tcp_->address(), socket_util::Reuse::none);
      if (udp) udp_ = std::move(udp->fd);
    }
    if (udp_.valid()) thread_ = std::thread([this] { serve(); });
  }
  ~TruncatingServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  bool started() const { return thread_.joinable(); }
  const SocketAddress& address() const { return tcp_->address(); }
  // When the last truncated reply left, on socket_util's monotonic clock.
  int64_t lastReplyMs() const { return last_reply_ms_.load(); }

 private:
  void serve() {
    while (!stop_) {
      if (!socket_util::waitReady(udp_.get(), POLLIN, socket_util::monotonicMs() + 50)) continue;
      uint8_t buf[512];
      sockaddr_storage from{};
      socklen_t from_len = sizeof from;
      ssize_t n = ::recvfrom(udp_.get(), buf, sizeof buf, MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n < 2) continue;
      const Bytes reply = PacketBuilder(static_cast<uint16_t>(buf[0] << 8 | buf[1]))
                              .flags(0x82)
                              .question("www.example", 1)
                              .bytes();
      last_reply_ms_ = socket_util::monotonicMs();
      (void)::sendto(udp_.get(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from),
                     from_len);
    }
  }

  std::unique_ptr<test_support::SynDropListener> tcp_;
  socket_util::Fd udp_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> last_reply_ms_{0};
};

// Loopback refuses a closed port at once; a server that drops SYNs is what
// shows the connect bounded by the exchange's time-out and not the kernel's
// two minutes of SYN retries.
TEST(ResolverTcpConnect, PortThatDropsSynsIsATimeoutAfterTheTimeOut) {
  TruncatingServer server;
  if (!server.started()) GTEST_SKIP() << "no loopback listener that drops SYNs";
  UpstreamEngine o = options();
  o.timeout_ms = 300;

  auto retried = resolver::queryWithPacket(query(), kId, server.address(), o);
  const int64_t returned_ms = socket_util::monotonicMs();
  ASSERT_FALSE(retried.ok());
  EXPECT_EQ(retried.error(), Error::Timeout);
  ASSERT_NE(server.lastReplyMs(), 0);  // the TC reply came, so the wait was the connect's
  EXPECT_GE(returned_ms - server.lastReplyMs(), int64_t{o.timeout_ms});

  const int64_t start_ms = socket_util::monotonicMs();
  auto direct = resolver::queryTcp(query(), kId, server.address(), o.timeout_ms);
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(direct.error(), Error::Timeout);
  EXPECT_GE(socket_util::monotonicMs() - start_ms, int64_t{o.timeout_ms});
}

class ResolverFanout : public testing::Test {
 protected:
  void SetUp() override {
    for (auto* s : {&a, &b}) {
      ASSERT_TRUE(s->started());
      s->udpScript({});
    }
    a.answer("www.example", QType::a, answerWith(2, "c0000201"));
    b.answer("www.example", QType::a, answerWith(0, "c0000202"));
    servers = {a.address(), b.address()};
  }

  Result<QueryResult> run(UpstreamEngine o = options()) {
    return resolver::queryWithPacketFanout(query(), kId, servers, o);
  }

  ScriptedUpstream a{SocketAddress::v4(127, 0, 0, 4, 0)};
  ScriptedUpstream b{SocketAddress::v4(127, 0, 0, 5, 0)};
  std::vector<SocketAddress> servers;
};

TEST_F(ResolverFanout, OneQueryToEveryServerAndTheFirstReplyWinsWhateverItsCode) {
  a.udpScript({{Send::answer, 0}});  // SERVFAIL at once
  b.udpScript({{Send::answer, 150}});
  auto r = run();
  ASSERT_TRUE(r.ok()) << errorName(r.error());
  EXPECT_EQ(r->packet, asSent(answerWith(2, "c0000201")));
  EXPECT_EQ(r->server, a.address());
  ASSERT_TRUE(test_support::eventually([&] { return b.udpQueries() == 1; }));
  EXPECT_EQ(a.udpReceived()[0], query());
  EXPECT_EQ(b.udpReceived()[0], query());
}

TEST_F(ResolverFanout, EachServerIsCheckedAgainstItsOwnSocket) {
  // The first server's only datagram comes from the wrong port.
  a.udpScript({{Send::other_port, 0}});
  b.udpScript({{Send::answer, 100}});
  auto r = run();
  ASSERT_TRUE(r.ok()) << errorName(r.error());
  EXPECT_EQ(r->packet, asSent(answerWith(0, "c0000202")));
  EXPECT_EQ(r->server, b.address());
}

TEST_F(ResolverFanout, TruncatedReplyIsAskedAgainOverTcpOfItsSender) {
  b.udpScript({{Send::truncated, 0}});
  auto r = run();
  ASSERT_TRUE(r.ok()) << errorName(r.error());
  EXPECT_EQ(r->packet, asSent(answerWith(0, "c0000202")));
  EXPECT_EQ(r->server, b.address());
  EXPECT_EQ(a.tcpQueries(), 0u);
  EXPECT_EQ(b.tcpQueries(), 1u);

  auto off = run(options(1, false));
  ASSERT_FALSE(off.ok());
  EXPECT_EQ(off.error(), Error::Truncated);
}

TEST_F(ResolverFanout, SilenceIsATimeout) {
  auto r = run();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), Error::Timeout);
}

TEST_F(ResolverFanout, ServersThatCannotBeReachedArePassedOver) {
  // An address without a family gets no socket; port 0 takes no datagram.
  servers = {SocketAddress{}, SocketAddress::v4(127, 0, 0, 1, 0), b.address()};
  b.udpScript({{Send::answer, 0}});
  auto r = run();
  ASSERT_TRUE(r.ok()) << errorName(r.error());
  EXPECT_EQ(r->packet, asSent(answerWith(0, "c0000202")));

  servers = {SocketAddress{}, SocketAddress::v4(127, 0, 0, 1, 0)};
  auto none = run();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), Error::NetworkError);
}

}  // namespace
