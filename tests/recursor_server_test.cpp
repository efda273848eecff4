// The recursor's client service: the replies it builds and what it counts,
// the queue between the receive thread and the workers, the control commands
// and the order of start and stop. No test reaches the network: every server
// here gets an upstream stand-in that answers nothing (or waits until told),
// and answers come from the answer cache the test fills.

#include "recursor_server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cases.h"
#include "control_client.h"
#include "edns.h"
#include "fake_upstream.h"
#include "packet.h"
#include "process.h"
#include "recursor_client_reply.h"
#include "tcp_client.h"
#include "test_files.h"
#include "wait.h"

using test_support::Bytes;
using test_support::hex;
using test_support::PacketBuilder;
using test_support::wireName;

namespace {

using namespace recursor;

constexpr int kWaitMs = 5000;  // bound of every wait for a reply
constexpr int64_t kNow = 1'700'000'000;
constexpr uint32_t kForever = 0x7FFFFFFF;  // the longest TTL there is

// Stands in for upstream servers: fails each exchange with Timeout, after
// waiting while the gate is closed. Counts the exchanges begun.
struct Upstream {
  std::mutex m;
  std::condition_variable cv;
  bool gate_open = true;
  std::atomic<int> calls{0};
  Error failure = Error::Timeout;  // what every exchange ends with

  void close() {
    std::lock_guard g(m);
    gate_open = false;
  }
  void open() {
    {
      std::lock_guard g(m);
      gate_open = true;
    }
    cv.notify_all();
  }
};

// Every upstream query goes to `up`, but those for names under silent. when
// `silent` is given.
class FakeExchange : public UpstreamExchange {
 public:
  explicit FakeExchange(std::shared_ptr<Upstream> up, std::shared_ptr<Upstream> silent = nullptr)
      : up_(std::move(up)), silent_(std::move(silent)) {}
  Result<QueryResult> exchange(const UpstreamEngine&, std::span<const SocketAddress>,
                               const DnsName& qname, QType) override {
    Upstream& up = silent_ && qname.isPartOf(test_support::dn("silent.")) ? *silent_ : *up_;
    up.calls.fetch_add(1);
    std::unique_lock g(up.m);
    up.cv.wait(g, [&] { return up.gate_open; });
    return up.failure;
  }

 private:
  std::shared_ptr<Upstream> up_;
  std::shared_ptr<Upstream> silent_;
};

std::unique_ptr<RecursorServer> makeServer(std::shared_ptr<Upstream> up,
                                           RecursorServer::InitOptions options = {},
                                           std::shared_ptr<Upstream> silent = nullptr) {
  options.listen_addr = SocketAddress::v4(127, 0, 0, 1, 0);
  options.exchange = std::make_unique<FakeExchange>(std::move(up), std::move(silent));
  options.clock = [] { return kNow; };
  if (options.workers == 0) options.workers = 2;
  auto s = RecursorServer::init(std::move(options));
  EXPECT_TRUE(s);
  return s ? std::move(*s) : nullptr;
}

uint8_t octet(const Bytes& b, size_t i) { return i < b.size() ? b[i] : 0xEE; }
uint16_t u16(const Bytes& b, size_t i) {
  return static_cast<uint16_t>(octet(b, i) << 8 | octet(b, i + 1));
}

// A resolved answer as the resolver stores it: QR, AA and RD set, RA set,
// `records` A records for the name.
Bytes resolvedAnswer(std::string_view name, int records = 1, uint16_t id = 0xBEEF) {
  PacketBuilder b(id);
  b.flags(0x85, 0x80).question(name, 1, 1);
  for (int i = 0; i < records; ++i) {
    b.record(1, wireName(name), 1, 1, 300, Bytes{192, 0, 2, static_cast<uint8_t>(i)});
  }
  return b.bytes();
}

// cached.example. A in the server's answer cache.
Status seedCachedExample(RecursorServer& server) {
  return server.recursor().cache().putAnswer(test_support::dn("cached.example."), QType::a,
                                             RCode::no_error, 1, Verdict::indeterminate, 300,
                                             resolvedAnswer("cached.example."));
}

class RecursorService : public testing::Test {
 protected:
  void SetUp() override {
    server = makeServer(up);
    ASSERT_TRUE(server);
  }

  metrics::Snapshot counts() { return server->metricsHandler().snapshot(); }

  void seed(std::string_view name, uint16_t qtype, const Bytes& packet,
            RCode rcode = RCode::no_error, Verdict verdict = Verdict::indeterminate) {
    ASSERT_TRUE(server->recursor().cache().putAnswer(
        test_support::dn(name), static_cast<QType>(qtype), rcode, 1, verdict, 300, packet));
  }

  Bytes answer(const Bytes& query) {
    auto r = server->handleQuery(query);
    EXPECT_TRUE(r) << (r ? "" : errorName(r.error()));
    return r ? *r : Bytes{};
  }

  std::shared_ptr<Upstream> up = std::make_shared<Upstream>();
  std::unique_ptr<RecursorServer> server;
};

// --- FORMERR ---------------------------------------------------------------------

struct FormErrCase {
  const char* name;
  Bytes query;
  Bytes reply;  // exact octets
};

Bytes question(std::string_view name, uint16_t qtype = 1) {
  return test_support::cat(
      {wireName(name), Bytes{static_cast<uint8_t>(qtype >> 8), static_cast<uint8_t>(qtype), 0, 1}});
}

const FormErrCase kFormErr[] = {
    {"five_octets", hex("1234 0100 00"), hex("0000 8081 0000 0000 0000 0000")},
    {"no_question_with_opt", PacketBuilder(0x4242).flags(0x01).opt(1232, 0).bytes(),
     test_support::cat({hex("4242 8181 0000 0000 0000 0001"), hex("00 0029 04d0 00000000 0000")})},
    {"two_questions",
     PacketBuilder(0x0102).flags(0x01).question("a.example.").question("b.example.").bytes(),
     hex("0102 8181 0000 0000 0000 0000")},
    // The opcode is the query's, also when the packet does not parse.
    {"update_with_a_broken_record",
     test_support::cat(
         {PacketBuilder(0x0102).flags(0x29).question("a.example.").bytes(), hex("ff")}),
     test_support::cat({hex("0102 a981 0001 0000 0000 0000"), question("a.example.")})},
    {"opt_in_answer_section",
     PacketBuilder(0x0304).flags(0x01).question("www.example.").opt(1232, 0, {}, 1).bytes(),
     test_support::cat({hex("0304 8181 0001 0000 0000 0000"), question("www.example.")})},
    // Queries never carry answer or authority records, nor more than an OPT
    // and a signature: the reply is built from the header and question alone.
    {"answer_record",
     PacketBuilder(0x0506)
         .flags(0x01)
         .question("www.example.")
         .record(1, wireName("www.example."), 1, 1, 60, hex("c0000201"))
         .opt(1232, 0)
         .bytes(),
     test_support::cat({hex("0506 8181 0001 0000 0000 0000"), question("www.example.")})},
    {"authority_record",
     PacketBuilder(0x0708)
         .flags(0x00)
         .question("www.example.")
         .record(2, wireName("example."), 2, 1, 60, wireName("ns.example."))
         .bytes(),
     test_support::cat({hex("0708 8081 0001 0000 0000 0000"), question("www.example.")})},
    {"three_additional_records",
     PacketBuilder(0x090a)
         .flags(0x01)
         .question("www.example.")
         .record(3, wireName("a.example."), 1, 1, 60, hex("c0000201"))
         .record(3, wireName("b.example."), 1, 1, 60, hex("c0000202"))
         .opt(1232, 0)
         .bytes(),
     test_support::cat({hex("090a 8181 0001 0000 0000 0000"), question("www.example.")})},
};

class RecursorFormErr : public RecursorService, public testing::WithParamInterface<FormErrCase> {};

TEST_P(RecursorFormErr, IsAnsweredWithRaSetCountedAndNeverResolved) {
  const auto& c = GetParam();
  EXPECT_EQ(test_support::toHex(answer(c.query), " "), test_support::toHex(c.reply, " "));
  auto n = counts();
  EXPECT_EQ(n.queries_total, 1u);
  EXPECT_EQ(n.queries_formerr, 1u);
  EXPECT_EQ(n.cache_hits + n.cache_misses, 0u);
  EXPECT_EQ(up->calls.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, RecursorFormErr, testing::ValuesIn(kFormErr),
                         test_support::CaseName());

// --- answers -----------------------------------------------------------------------

TEST_F(RecursorService, CachedAnswerCarriesTheClientsIdAndRdBit) {
  seed("www.example.", 1, resolvedAnswer("www.example."));
  struct Case {
    const char* name;
    Bytes query;
    uint16_t id;
    uint8_t octet2;
  };
  const Case cases[] = {
      {"rd_set", PacketBuilder(0x1234).flags(0x01).question("www.example.").bytes(), 0x1234, 0x85},
      {"rd_clear", PacketBuilder(0x5678).flags(0x00).question("www.example.").bytes(), 0x5678,
       0x84},
      {"other_letter_case", PacketBuilder(0x9abc).flags(0x01).question("WwW.ExAmPlE.").bytes(),
       0x9abc, 0x85},
  };
  for (const auto& c : cases) {
    Bytes reply = answer(c.query);
    Bytes expected = resolvedAnswer("www.example.");
    expected[0] = static_cast<uint8_t>(c.id >> 8);
    expected[1] = static_cast<uint8_t>(c.id);
    expected[2] = c.octet2;
    // The question as this client spelt it.
    const size_t name_length = wireName("www.example.").size();
    std::copy_n(c.query.begin() + 12, name_length, expected.begin() + 12);
    EXPECT_EQ(test_support::toHex(reply), test_support::toHex(expected)) << c.name;
  }
  auto n = counts();
  EXPECT_EQ(n.queries_total, 3u);
  EXPECT_EQ(n.queries_success, 3u);
  EXPECT_EQ(n.cache_hits, 3u);
  EXPECT_EQ(n.cache_misses, 0u);
  EXPECT_EQ(up->calls.load(), 0);
}

TEST_F(RecursorService, LongAnswerIsFittedToTheClientsUdpLimit) {
  // 40 A records of 16 octets after the first: about 700 octets.
  Bytes big = resolvedAnswer("big.example.", 40);
  ASSERT_GT(big.size(), 600u);
  seed("big.example.", 1, big);

  Bytes plain = answer(PacketBuilder(1).flags(0x01).question("big.example.").bytes());
  EXPECT_LE(plain.size(), 512u);
  EXPECT_EQ(octet(plain, 2) & 0x02, 0x02) << "TC";
  EXPECT_LT(u16(plain, 6), 40);

  Bytes edns = answer(PacketBuilder(2).flags(0x01).question("big.example.").opt(1232, 0).bytes());
  EXPECT_EQ(edns.size(), big.size() + 11) << "the answer and an OPT record";
  EXPECT_EQ(octet(edns, 2) & 0x02, 0);
  EXPECT_EQ(u16(edns, 6), 40);
  EXPECT_EQ(u16(edns, 10), 1);
}

TEST_F(RecursorService, FailedResolutionGivesServfailEchoingTheQuestion) {
  // The SERVFAIL echoes what was asked, in the client's letter case, and its
  // CD bit.
  Bytes reply =
      answer(PacketBuilder(0xabcd).flags(0x01, 0x10).question("Fail.Example.", 16).bytes());
  EXPECT_EQ(test_support::toHex(reply, " "),
            test_support::toHex(test_support::cat({hex("abcd 8192 0001 0000 0000 0000"),
                                                   wireName("Fail.Example."), hex("0010 0001")}),
                                " "));
  EXPECT_GT(up->calls.load(), 0);
  auto n = counts();
  EXPECT_EQ(n.queries_total, 1u);
  EXPECT_EQ(n.queries_servfail, 1u);
}

// A failed resolution, or one whose answer was bogus.
struct FailureCase {
  const char* name;
  Error error;
  bool bogus;
};

const FailureCase kFailures[] = {
    {"servfail", Error::ServFail, false},
    {"max_depth", Error::MaxDepthExceeded, false},
    {"cname_loop", Error::CnameLoop, false},
    {"dnssec_bogus", Error::ServFail, true},
};

class RecursorFailure : public RecursorService, public testing::WithParamInterface<FailureCase> {};

TEST_P(RecursorFailure, IsCountedAndAnsweredServfail) {
  const auto& c = GetParam();
  Bytes query = PacketBuilder(0x0102).flags(0x01).question("x.example.", 28).opt(4096, 0).bytes();
  auto ctx = query_protocol::parseQuery(query);
  ASSERT_TRUE(ctx);
  metrics::Metrics m;
  ResolveResult bogus = ResolveResult::bogus();
  auto reply = c.bogus ? client_reply::replyToResult(m, *ctx, bogus)
                       : client_reply::replyToFailure(m, *ctx, c.error);
  ASSERT_TRUE(reply);
  EXPECT_EQ(test_support::toHex(*reply),
            test_support::toHex(
                test_support::cat({hex("0102 8182 0001 0000 0000 0001"), question("x.example.", 28),
                                   hex("00 0029 04d0 00000000 0000")})));
  auto n = m.snapshot();
  EXPECT_EQ(n.queries_total, 1u);
  EXPECT_EQ(n.queries_servfail, 1u);
  EXPECT_EQ(n.dnssec_validations_total, c.bogus ? 1u : 0u);
  EXPECT_EQ(n.dnssec_validations_bogus, c.bogus ? 1u : 0u);
  EXPECT_EQ(n.cache_hits + n.cache_misses, 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, RecursorFailure, testing::ValuesIn(kFailures),
                         test_support::CaseName());

TEST(RecursorReplies, OutOfMemoryGivesNoReplyAndCountsNothing) {
  Bytes query = PacketBuilder(1).flags(0x01).question("x.example.").bytes();
  auto ctx = query_protocol::parseQuery(query);
  ASSERT_TRUE(ctx);
  metrics::Metrics m;
  auto reply = client_reply::replyToFailure(m, *ctx, Error::OutOfMemory);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), Error::OutOfMemory);
  EXPECT_EQ(m.snapshot().queries_total, 0u);
}

TEST(RecursorReplies, ResultsAreCountedByOriginRcodeAndValidation) {
  struct Case {
    const char* name;
    bool from_cache;
    RCode rcode;
    Verdict verdict;
    metrics::Snapshot expected;
  };
  auto snap = [](auto fill) {
    metrics::Snapshot s;
    s.queries_total = 1;
    fill(s);
    return s;
  };
  const Case cases[] = {
      {"cached_success", true, RCode::no_error, Verdict::indeterminate,
       snap([](auto& s) { s.cache_hits = 1, s.queries_success = 1; })},
      {"resolved_nxdomain", false, RCode::nx_domain, Verdict::indeterminate,
       snap([](auto& s) { s.cache_misses = 1, s.queries_nxdomain = 1; })},
      {"validated", false, RCode::no_error, Verdict::secure, snap([](auto& s) {
         s.cache_misses = 1, s.queries_success = 1, s.dnssec_validations_total = 1,
         s.dnssec_validations_success = 1;
       })},
      {"signed_but_not_validated", true, RCode::no_error, Verdict::insecure, snap([](auto& s) {
         s.cache_hits = 1, s.queries_success = 1, s.dnssec_validations_total = 1,
         s.dnssec_validations_insecure = 1;
       })},
      {"refused_upstream", false, RCode::refused, Verdict::indeterminate,
       snap([](auto& s) { s.cache_misses = 1, s.queries_refused = 1; })},
  };
  Bytes query = PacketBuilder(0x7777).flags(0x00).question("x.example.").bytes();
  auto ctx = query_protocol::parseQuery(query);
  ASSERT_TRUE(ctx);
  for (const auto& c : cases) {
    metrics::Metrics m;
    ResolveResult result;
    result.packet = resolvedAnswer("x.example.");
    result.from_cache = c.from_cache;
    result.rcode = c.rcode;
    result.verdict = c.verdict;
    auto reply = client_reply::replyToResult(m, *ctx, result);
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(u16(*reply, 0), 0x7777) << c.name;
    EXPECT_EQ(octet(*reply, 2), 0x84) << c.name;
    auto n = m.snapshot();
    for (const auto& info : metrics::counters) {
      EXPECT_EQ(n.*info.value, c.expected.*info.value) << c.name << ": " << info.name;
    }
  }
}

// --- resolution behind the upstream seam ------------------------------------------

// The engine resolving from the root hints through a canned hierarchy: the
// roots refer example. to its server, which answers, denies or stays silent.
class RecursorResolving : public testing::Test {
 protected:
  void SetUp() override {
    for (std::string_view root : recursor_nameserver::root_servers) {
      hierarchy.server(root).delegate("example.", {"ns.example."}, {{"ns.example.", "192.0.2.53"}});
    }
    hierarchy.server("192.0.2.53")
        .on("www.example.", QType::a,
            test_support::answer({test_support::aRr(1, "www.example.", "192.0.2.80", 600)}))
        .on("gone.example.", QType::a, test_support::negative(3, "example.", 600, 300))
        .on("forever.example.", QType::a,
            test_support::answer({test_support::aRr(1, "forever.example.", "192.0.2.81", kForever),
                                  test_support::aRr(1, "forever.example.", "192.0.2.82", 600)}))
        .on("never.example.", QType::a, test_support::negative(3, "example.", kForever, kForever));
    RecursorServer::InitOptions options;
    options.enable_dnssec = false;
    options.exchange = hierarchy.exchange();
    options.clock = [] { return kNow; };
    auto s = RecursorServer::init(std::move(options));
    ASSERT_TRUE(s);
    server = std::move(*s);
  }

  Bytes answer(const Bytes& query) {
    auto r = server->handleQuery(query);
    EXPECT_TRUE(r) << (r ? "" : errorName(r.error()));
    return r ? *r : Bytes{};
  }

  test_support::FakeUpstream hierarchy;  // outlives the server, which calls it
  std::unique_ptr<RecursorServer> server;
};

TEST_F(RecursorResolving, AResolvedAnswerIsCountedAsAMissThenServedFromTheCache) {
  Bytes first = answer(PacketBuilder(0x1111).flags(0x01).question("www.example.").bytes());
  EXPECT_EQ(u16(first, 0), 0x1111);
  EXPECT_EQ(octet(first, 2) & 0x81, 0x81) << "QR and the client's RD";
  EXPECT_EQ(octet(first, 3) & 0x0F, 0) << "NOERROR";
  EXPECT_EQ(u16(first, 6), 1) << "one answer record";
  const size_t exchanges = hierarchy.exchanges();
  EXPECT_GE(exchanges, 2u) << "a root, then the zone's server";

  Bytes second = answer(PacketBuilder(0x2222).flags(0x00).question("WWW.example.").bytes());
  EXPECT_EQ(u16(second, 0), 0x2222);
  EXPECT_EQ(octet(second, 2) & 0x01, 0) << "the client's RD, clear";
  EXPECT_EQ(u16(second, 6), 1);
  EXPECT_EQ(hierarchy.exchanges(), exchanges) << "the second came from the cache";

  auto n = server->metricsHandler().snapshot();
  EXPECT_EQ(n.queries_total, 2u);
  EXPECT_EQ(n.queries_success, 2u);
  EXPECT_EQ(n.cache_misses, 1u);
  EXPECT_EQ(n.cache_hits, 1u);
  EXPECT_EQ(n.dnssec_validations_total, 0u);
}

TEST_F(RecursorResolving, OverTcpAMissIsResolvedOnTheCallingThread) {
  const SocketAddress client = SocketAddress::v4(127, 0, 0, 1, 40000);
  auto r =
      server->answerTcpQuery(PacketBuilder(0x3333).flags(0x01).question("www.example.").bytes(),
                             client.sa(), TcpClients{});
  ASSERT_TRUE(r) << errorName(r.error());
  EXPECT_EQ(u16(*r, 0), 0x3333);
  EXPECT_EQ(octet(*r, 3) & 0x0F, 0) << "NOERROR";
  EXPECT_EQ(u16(*r, 6), 1);
  EXPECT_GE(hierarchy.exchanges(), 2u);
  EXPECT_EQ(server->metricsHandler().snapshot().cache_misses, 1u);
}

// The first reply to a question is the one its cache entry serves: TTLs
// capped at a day for an answer, an hour for a denial, and none above the
// entry's lifetime.
TEST_F(RecursorResolving, TheFirstReplyCarriesTheTtlsTheCacheServes) {
  struct Case {
    const char* name;
    std::vector<uint32_t> ttls;  // of the records, in order
  };
  const Case cases[] = {
      {"forever.example.", {600, 600}},
      {"never.example.", {3600}},
  };
  const auto ttlsOf = [](const Bytes& reply) {
    std::vector<uint32_t> ttls;
    auto m = DnsMessage::parse(reply);
    EXPECT_TRUE(m);
    if (m) {
      for (const DnsRecord& r : m->records) ttls.push_back(r.ttl);
    }
    return ttls;
  };
  for (const Case& c : cases) {
    const Bytes query = PacketBuilder(5).flags(0x01).question(c.name).bytes();
    const Bytes first = answer(query);
    EXPECT_EQ(ttlsOf(first), c.ttls) << c.name << ", first reply";
    const size_t exchanges = hierarchy.exchanges();
    EXPECT_EQ(ttlsOf(answer(query)), c.ttls) << c.name << ", from the cache";
    EXPECT_EQ(hierarchy.exchanges(), exchanges);
  }
  // Alone, a record kept for ever is capped at a day.
  hierarchy.server("192.0.2.53")
      .on("long.example.", QType::a,
          test_support::answer({test_support::aRr(1, "long.example.", "192.0.2.83", kForever)}));
  const Bytes query = PacketBuilder(6).flags(0x01).question("long.example.").bytes();
  EXPECT_EQ(ttlsOf(answer(query)), std::vector<uint32_t>{86400});
  EXPECT_EQ(ttlsOf(answer(query)), std::vector<uint32_t>{86400});
}

TEST_F(RecursorResolving, DenialsAndSilenceAreCountedByOutcome) {
  Bytes gone = answer(PacketBuilder(3).flags(0x01).question("gone.example.").bytes());
  EXPECT_EQ(octet(gone, 3) & 0x0F, 3) << "NXDOMAIN";
  // The zone's server has nothing for this name: it never answers.
  Bytes silent = answer(PacketBuilder(4).flags(0x01).question("quiet.example.", 28).bytes());
  EXPECT_EQ(test_support::toHex(silent),
            test_support::toHex(test_support::cat(
                {hex("0004 8182 0001 0000 0000 0000"), question("quiet.example.", 28)})));
  auto n = server->metricsHandler().snapshot();
  EXPECT_EQ(n.queries_total, 2u);
  EXPECT_EQ(n.queries_nxdomain, 1u);
  EXPECT_EQ(n.queries_servfail, 1u);
  EXPECT_EQ(n.cache_misses, 1u) << "only a resolution that succeeds looks like a miss";
}

// --- datagrams that get no reply ---------------------------------------------------

TEST_F(RecursorService, ReflectingSourcePortsGetNoReplyAndNoResolution) {
  const Bytes query = PacketBuilder(1).flags(0x01).question("x.example.").bytes();
  for (uint16_t port : {0, 7, 13, 17, 19, 37}) {
    auto r = server->answerDatagram(query, SocketAddress::v4(127, 0, 0, 1, port));
    ASSERT_TRUE(r) << port;
    EXPECT_FALSE(*r) << port;
  }
  EXPECT_EQ(up->calls.load(), 0);
  EXPECT_EQ(counts().queries_total, 0u);
  for (uint16_t port : {1, 53, 1024, 65535}) {
    auto r = server->answerDatagram(query, SocketAddress::v4(127, 0, 0, 1, port));
    ASSERT_TRUE(r && *r) << port;
    EXPECT_EQ(octet(**r, 3) & 0x0F, 2) << port;
  }
}

TEST_F(RecursorService, ResponsesAreNeitherResolvedNorAnswered) {
  const auto client = SocketAddress::v4(127, 0, 0, 1, 40000);
  // A full response, and a bare header with QR set.
  for (const Bytes& packet : {resolvedAnswer("x.example."), hex("0001 8000 0000 0000 0000 0000")}) {
    auto r = server->answerDatagram(packet, client);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
  }
  EXPECT_EQ(up->calls.load(), 0);
  EXPECT_EQ(counts().queries_formerr, 2u);
  // Too short to tell: the FORMERR stays.
  auto r = server->answerDatagram(hex("0001 8000 0000 0000 0000"), client);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(test_support::toHex(**r), "000080810000000000000000");
}

// --- who is answered ------------------------------------------------------------------

constexpr const char* kAllowFrom = "192.0.2.0/24, 2001:db8::/32,127.0.0.1";

struct AccessCase {
  const char* name;
  const char* client;
  bool by_default;     // answered under the default list
  bool by_allow_from;  // answered under kAllowFrom
};

const AccessCase kAccess[] = {
    {"loopback_v4", "127.0.0.1", true, true},
    {"loopback_v4_elsewhere", "127.8.9.10", true, false},
    {"loopback_v6", "::1", true, false},
    {"ten", "10.200.3.4", true, false},
    {"private_172_first", "172.16.0.1", true, false},
    {"private_172_last", "172.31.255.254", true, false},
    {"past_private_172", "172.32.0.1", false, false},
    {"private_192_168", "192.168.77.1", true, false},
    {"link_local_v4", "169.254.1.2", true, false},
    {"shared_100_64", "100.127.255.1", true, false},
    {"past_shared_100_64", "100.128.0.1", false, false},
    {"unique_local_v6", "fd12:3456::1", true, false},
    {"link_local_v6", "fe80::1", true, false},
    {"public_v4", "198.51.100.1", false, false},
    {"public_v6", "2a00:1450::1", false, false},
    {"listed_v4", "192.0.2.77", false, true},
    {"listed_v6", "2001:db8:1::5", false, true},
};

class RecursorAccess : public testing::TestWithParam<AccessCase> {};

TEST_P(RecursorAccess, OnlyTheListedNetworksAreAnswered) {
  const AccessCase& c = GetParam();
  auto client = SocketAddress::fromIp(c.client, 40000);
  ASSERT_TRUE(client);
  for (bool listed : {false, true}) {
    auto up = std::make_shared<Upstream>();
    RecursorServer::InitOptions options;
    if (listed) options.access = *AccessList::parse(kAllowFrom);
    auto server = makeServer(up, std::move(options));
    ASSERT_TRUE(server);
    ASSERT_TRUE(seedCachedExample(*server));
    const bool answered = listed ? c.by_allow_from : c.by_default;
    for (const char* name : {"cached.example.", "other.example."}) {
      const Bytes query = PacketBuilder(7).flags(0x01).question(name).bytes();
      auto udp = server->answerDatagram(query, *client);
      ASSERT_TRUE(udp && *udp) << name;
      auto tcp = server->answerTcpQuery(query, client->sa(), TcpClients{});
      ASSERT_TRUE(tcp) << name;
      for (const Bytes& reply : {**udp, *tcp}) {
        const uint8_t rcode = octet(reply, 3) & 0x0F;
        if (!answered) {
          EXPECT_EQ(rcode, 5) << name << " REFUSED, listed " << listed;
        } else {
          EXPECT_EQ(rcode, std::string_view(name) == "cached.example." ? 0 : 2) << name;
        }
      }
    }
    EXPECT_EQ(up->calls.load() > 0, answered) << "resolved only for a client answered";
    EXPECT_EQ(server->metricsHandler().snapshot().queries_refused, answered ? 0u : 4u);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, RecursorAccess, testing::ValuesIn(kAccess),
                         test_support::CaseName());

// An IPv6 datagram whose source claims an IPv4 address is judged as the IPv6
// address it is, by no IPv4 network; and it gets no reply, which would go
// over IPv4 to the address it claims.
TEST(RecursorAccessMapped, ANativeIpv6DatagramFromAnIpv4MappedSourceIsNeitherAllowedNorAnswered) {
  const char* const lists[] = {nullptr, kAllowFrom, "::ffff:10.0.0.0/104, ::ffff:127.0.0.1"};
  for (const char* list : lists) {
    const AccessList access = list ? *AccessList::parse(list) : AccessList::defaults();
    for (const char* source : {"::ffff:10.1.1.1", "::ffff:127.0.0.1", "::ffff:192.0.2.9"}) {
      const auto client = *SocketAddress::fromIp(source, 40000);
      EXPECT_FALSE(access.allows(client.sa())) << source << " under " << (list ? list : "defaults");
      auto up = std::make_shared<Upstream>();
      RecursorServer::InitOptions options;
      options.access = access;
      auto server = makeServer(up, std::move(options));
      ASSERT_TRUE(server);
      ASSERT_TRUE(seedCachedExample(*server));
      for (const char* name : {"cached.example.", "other.example."}) {
        auto r =
            server->answerDatagram(PacketBuilder(7).flags(0x01).question(name).bytes(), client);
        ASSERT_TRUE(r) << source;
        EXPECT_FALSE(*r) << source << " " << name;
      }
      EXPECT_EQ(up->calls.load(), 0);
      EXPECT_EQ(server->metricsHandler().snapshot().queries_total, 0u);
    }
  }
  // Written in its IPv4-mapped form, an IPv4 network still admits those IPv4
  // clients.
  const AccessList mapped = *AccessList::parse("::ffff:10.0.0.0/104, ::ffff:127.0.0.1");
  EXPECT_TRUE(mapped.allows(SocketAddress::v4(10, 9, 8, 7, 1).sa()));
  EXPECT_TRUE(mapped.allows(SocketAddress::v4(127, 0, 0, 1, 1).sa()));
  EXPECT_FALSE(mapped.allows(SocketAddress::v4(127, 0, 0, 2, 1).sa()));
}

struct RefusedFormCase {
  const char* name;
  Bytes query;
  Bytes reply;
};

const RefusedFormCase kRefusedForms[] = {
    // The question echoed, the opcode and RD kept, QR and RA set.
    {"query_with_rd", PacketBuilder(0x1234).flags(0x01).question("www.example.").bytes(),
     test_support::cat({hex("1234 8185 0001 0000 0000 0000"), question("www.example.")})},
    {"status_opcode_without_rd",
     PacketBuilder(0x4321).flags(0x10).question("www.example.", 16).bytes(),
     test_support::cat({hex("4321 9085 0001 0000 0000 0000"), question("www.example.", 16)})},
    // Nothing to echo: the bare header.
    {"no_question", hex("0042 0100 0000 0000 0000 0000"), hex("0042 8185 0000 0000 0000 0000")},
    // Too short to read: the minimal reply, still with RA.
    {"five_octets", hex("1234 0100 00"), hex("0000 8081 0000 0000 0000 0000")},
};

class RecursorRefused : public RecursorService,
                        public testing::WithParamInterface<RefusedFormCase> {};

TEST_P(RecursorRefused, EchoesTheQuestionAndKeepsTheOpcode) {
  auto r = server->answerDatagram(GetParam().query, *SocketAddress::fromIp("198.51.100.1", 40000));
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(test_support::toHex(**r), test_support::toHex(GetParam().reply));
  EXPECT_EQ(up->calls.load(), 0);
  EXPECT_EQ(counts().queries_refused, 1u);
  EXPECT_EQ(counts().queries_total, 1u);
}

INSTANTIATE_TEST_SUITE_P(Table, RecursorRefused, testing::ValuesIn(kRefusedForms),
                         test_support::CaseName());

// --- queries without RD --------------------------------------------------------------

// A query with RD clear is answered from the cache, else REFUSED: never
// resolved, by a worker or in front of them.
TEST_F(RecursorService, WithoutRdOnlyTheCacheAnswers) {
  seed("cached.example.", 1, resolvedAnswer("cached.example."));
  const auto client = SocketAddress::v4(127, 0, 0, 1, 40000);
  const Bytes cached = PacketBuilder(1).flags(0x00).question("cached.example.").bytes();
  const Bytes uncached = PacketBuilder(2).flags(0x00).question("new.example.").bytes();

  auto front = server->answerInFront(cached, client.sa());
  ASSERT_TRUE(front && front->reply);
  EXPECT_FALSE(front->resolve);
  EXPECT_EQ(octet(*front->reply, 2) & 0x01, 0) << "RD clear";
  EXPECT_EQ(octet(*front->reply, 3) & 0x0F, 0) << "NOERROR";
  EXPECT_EQ(u16(*front->reply, 6), 1);

  front = server->answerInFront(uncached, client.sa());
  ASSERT_TRUE(front && front->reply);
  EXPECT_FALSE(front->resolve) << "never queued for a worker";
  EXPECT_EQ(test_support::toHex(*front->reply),
            test_support::toHex(test_support::cat(
                {hex("0002 8085 0001 0000 0000 0000"), question("new.example.")})));

  // A worker given one anyway answers the same.
  EXPECT_EQ(test_support::toHex(answer(uncached)), test_support::toHex(*front->reply));
  EXPECT_EQ(u16(answer(cached), 6), 1);
  EXPECT_EQ(up->calls.load(), 0) << "nothing resolved";
  EXPECT_EQ(counts().queries_refused, 2u);
  EXPECT_EQ(counts().cache_hits, 2u);

  // With RD set the same new name goes to the workers.
  front = server->answerInFront(PacketBuilder(3).flags(0x01).question("new.example.").bytes(),
                                client.sa());
  ASSERT_TRUE(front);
  EXPECT_TRUE(front->resolve);
  EXPECT_FALSE(front->reply);
}

// --- control commands --------------------------------------------------------------

TEST_F(RecursorService, ControlCommands) {
  auto run = [&](std::string_view command, std::vector<std::string_view> args = {}) {
    auto r = server->controlHandler(command, args);
    EXPECT_TRUE(r);
    return r ? *r : std::string();
  };
  EXPECT_EQ(run("PING"), "OK");
  EXPECT_EQ(run("PING", {"a", "b"}), "OK");
  EXPECT_EQ(run("ping"), "ERROR: Unknown command");
  EXPECT_EQ(run("RELOAD", {"example."}), "ERROR: Unknown command");
  std::string stats = run("STATS");
  EXPECT_EQ(stats.rfind("OK\n{", 0), 0u) << stats;
  EXPECT_NE(stats.find("\"queries_total\":0"), std::string::npos) << stats;
  EXPECT_FALSE(server->stopRequested());
  EXPECT_EQ(run("SHUTDOWN", {"now"}), "OK");
  EXPECT_TRUE(server->stopRequested());
}

TEST(RecursorWorkers, SixteenPerProcessorFrom32To256) {
  const std::pair<long, unsigned> cases[] = {{-1, 32},  {0, 32},        {1, 32},   {2, 32},
                                             {3, 48},   {8, 128},       {16, 256}, {17, 256},
                                             {64, 256}, {1L << 40, 256}};
  for (auto [processors, workers] : cases) {
    EXPECT_EQ(recursor_server::workerCountFor(processors), workers) << processors;
  }
}

// --- the running service -------------------------------------------------------------

// A client socket on loopback that sends to the server and collects replies.
class UdpClient {
 public:
  explicit UdpClient(const SocketAddress& from = SocketAddress::v4(127, 0, 0, 1, 0))
      : fd_(::socket(from.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    EXPECT_EQ(::bind(fd_, &from.sa(), from.len), 0);
  }
  ~UdpClient() { ::close(fd_); }
  void send(const SocketAddress& to, const Bytes& packet) {
    EXPECT_EQ(::sendto(fd_, packet.data(), packet.size(), 0, &to.sa(), to.len),
              static_cast<ssize_t>(packet.size()));
  }
  std::optional<Bytes> receive(int timeout_ms = kWaitMs) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) != 1) return std::nullopt;
    Bytes buf(4096);
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return buf;
  }

 private:
  int fd_;
};

// Octets waiting unread in the receive queue of this namespace's UDP socket
// bound to `port` (from /proc/net/udp); -1 when there is none.
long unreadOctets(uint16_t port) {
  std::ifstream in("/proc/net/udp");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    if (std::stoul(local.substr(local.find(':') + 1), nullptr, 16) != port) continue;
    return std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
  }
  return -1;
}

Bytes servfailQuery(uint16_t id) {
  return PacketBuilder(id).flags(0x01).question("slow.example.").bytes();
}

// A started server, cached.example. in its cache, whose two workers are
// both held by the upstream (IDs 1 and 2). Names under silent. go to
// `silent`, all others to `up`. Whatever fails, the workers are let go
// before the server stops.
class BusyService : public testing::Test {
 protected:
  void TearDown() override {
    up->open();
    silent->open();
    if (server) server->stop();
  }

  void startHeld(RecursorServer::InitOptions options = {}) {
    // Queued queries age only when the test says so.
    options.monotonic_ms = [this] { return now_ms.load(); };
    server = makeServer(up, std::move(options), silent);
    ASSERT_TRUE(server);
    ASSERT_TRUE(seedCachedExample(*server));
    ASSERT_TRUE(server->start());
    to = server->listenAddress();
    up->close();
    for (uint16_t id = 1; id <= 2; ++id) client.send(to, servfailQuery(id));
    ASSERT_TRUE(test_support::eventually([&] { return up->calls.load() == 2; }, kWaitMs));
  }

  // The same with `queued` more queries in its queue (IDs from 3 on). One
  // receive thread: each reads at most one batch past a full queue.
  void startBusy(size_t capacity, uint16_t queued) {
    RecursorServer::InitOptions options;
    options.queue_capacity = capacity;
    options.receivers = 1;
    ASSERT_NO_FATAL_FAILURE(startHeld(std::move(options)));
    for (uint16_t id = 3; id < 3 + queued; ++id) client.send(to, servfailQuery(id));
    ASSERT_TRUE(test_support::eventually([&] { return server->queuedCount() == queued; }, kWaitMs));
  }

  // The IDs of the replies that come, sorted.
  std::vector<uint16_t> replyIds(size_t expected, int timeout_ms) {
    std::vector<uint16_t> ids;
    while (ids.size() < expected) {
      auto reply = client.receive(timeout_ms);
      if (!reply) break;
      ids.push_back(u16(*reply, 0));
      EXPECT_EQ(octet(*reply, 3), 0x82);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  std::shared_ptr<Upstream> up = std::make_shared<Upstream>();
  std::shared_ptr<Upstream> silent = std::make_shared<Upstream>();
  std::unique_ptr<RecursorServer> server;
  SocketAddress to;
  UdpClient client;
  std::atomic<int64_t> now_ms{1'000'000};
};

// The receive thread never waits for the workers: with the queue full, a
// cache hit is answered at once, and each new miss takes the place of the
// oldest queued one, which is never answered.
TEST_F(BusyService, WhenFullTheNewestMissesAreKeptAndCacheHitsAnswered) {
  ASSERT_NO_FATAL_FAILURE(startBusy(3, 3));  // 3, 4 and 5 queued
  EXPECT_EQ(server->recursor().queuedMisses().load(), 3u);
  for (uint16_t id = 6; id <= 7; ++id) client.send(to, servfailQuery(id));
  for (uint16_t id = 9; id <= 10; ++id) {
    // The second is sent after the first's reply: read after 6 and 7 were
    // queued.
    client.send(to, PacketBuilder(id).flags(0x01).question("cached.example.").bytes());
    auto hit = client.receive();
    ASSERT_TRUE(hit) << "no answer from the cache while the queue is full";
    EXPECT_EQ(u16(*hit, 0), id);
    EXPECT_EQ(octet(*hit, 3) & 0x0F, 0) << "NOERROR";
  }
  EXPECT_EQ(server->queuedCount(), 3u);
  EXPECT_EQ(server->recursor().queuedMisses().load(), 3u);
  EXPECT_EQ(unreadOctets(to.port()), 0) << "nothing left waiting in the socket";

  up->open();
  EXPECT_EQ(replyIds(5, kWaitMs), (std::vector<uint16_t>{1, 2, 5, 6, 7}));
  EXPECT_FALSE(client.receive(200)) << "3 and 4 gave up their places unanswered";
  EXPECT_EQ(server->recursor().queuedMisses().load(), 0u);
  server->stop();
}

// A query that waited in the queue longer than its client waits for a reply
// is dropped unanswered when a worker comes to it; a younger one is answered.
TEST_F(BusyService, AMissQueuedLongerThanAClientWaitsIsDroppedUnanswered) {
  ASSERT_NO_FATAL_FAILURE(startBusy(recursor_server::queue_capacity, 2));  // 3 and 4
  now_ms += work_queue::max_wait_ms;
  client.send(to, servfailQuery(5));
  ASSERT_TRUE(test_support::eventually([&] { return server->queuedCount() == 3; }, kWaitMs));
  now_ms += 1;  // 3 and 4 are now too old; 5 is not
  up->open();
  EXPECT_EQ(replyIds(3, kWaitMs), (std::vector<uint16_t>{1, 2, 5}));
  EXPECT_FALSE(client.receive(200)) << "3 and 4 were dropped";
  server->stop();
}

TEST_F(BusyService, StopAnswersWhatIsQueuedAndQueuesNothingMore) {
  ASSERT_NO_FATAL_FAILURE(startBusy(recursor_server::queue_capacity, 4));
  // What the control command does: the receive thread stops queueing.
  ASSERT_TRUE(server->controlHandler("SHUTDOWN", {}));
  test_support::sleepMs(3 * recursor_server::receive_timeout_ms);
  client.send(to, servfailQuery(7));
  std::thread stopper([&] { server->stop(); });
  test_support::sleepMs(20);
  up->open();
  stopper.join();

  EXPECT_EQ(replyIds(7, 200), (std::vector<uint16_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(server->queuedCount(), 0u);
  // The socket is closed: its port can be bound again.
  auto again = socket_util::bindUdp(to, socket_util::Reuse::none);
  EXPECT_TRUE(again) << (again ? "" : errorName(again.error()));
}

using RecursorServiceWorkers = BusyService;

// Two workers, and a cached name queued between two names whose servers never
// answer: one worker waits on each of those, and the cached name is answered
// before either of them ends.
TEST_F(RecursorServiceWorkers, ACachedNameIsAnsweredWhileSilentServersHoldTheOtherWorkers) {
  up->failure = Error::NetworkError;  // a failed send, which leaves no trace
  silent->close();
  // Both workers held, so that the next three are queued together.
  ASSERT_NO_FATAL_FAILURE(startHeld());
  client.send(to, PacketBuilder(3).flags(0x01).question("a.silent.").bytes());
  client.send(to, PacketBuilder(4).flags(0x01).question("cached.example.").bytes());
  client.send(to, PacketBuilder(5).flags(0x01).question("b.silent.").bytes());
  // The cached name is answered where it is received, never queued.
  ASSERT_TRUE(test_support::eventually([&] { return server->queuedCount() == 2; }, kWaitMs));
  up->open();

  std::optional<Bytes> cached;
  while (!cached) {
    auto reply = client.receive();
    if (!reply) break;
    if (u16(*reply, 0) == 4) cached = reply;
  }
  ASSERT_TRUE(cached) << "no answer while the silent servers hold their queries";
  EXPECT_EQ(octet(*cached, 3) & 0x0F, 0) << "NOERROR";
  EXPECT_EQ(u16(*cached, 6), 1);
  EXPECT_TRUE(test_support::eventually([&] { return silent->calls.load() == 2; }, kWaitMs))
      << "each silent name holds a worker of its own";

  silent->open();
  std::vector<uint16_t> ids;
  while (ids.size() < 2) {
    auto reply = client.receive();
    if (!reply) break;
    if (u16(*reply, 0) != 1 && u16(*reply, 0) != 2) ids.push_back(u16(*reply, 0));
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<uint16_t>{3, 5}));
}

// Every worker held by a resolution and more queries queued behind them: a
// cached name is still answered, and nothing is let go first.
TEST_F(RecursorServiceWorkers, ACacheHitIsAnsweredWhileEveryWorkerIsHeld) {
  ASSERT_NO_FATAL_FAILURE(startBusy(recursor_server::queue_capacity, 2));
  client.send(to, PacketBuilder(9).flags(0x01).question("cached.example.").bytes());
  auto reply = client.receive();
  ASSERT_TRUE(reply) << "no answer while the workers are held";
  EXPECT_EQ(u16(*reply, 0), 9);
  EXPECT_EQ(octet(*reply, 3) & 0x0F, 0) << "NOERROR";
  EXPECT_EQ(u16(*reply, 6), 1);
  EXPECT_EQ(up->calls.load(), 2) << "the workers are still held";
  EXPECT_EQ(server->queuedCount(), 2u);
  EXPECT_EQ(server->metricsHandler().snapshot().cache_hits, 1u);
}

// On a dual-stack socket ([::]) an IPv4 client is judged as its IPv4 address
// and an IPv6 client as its IPv6 one, each answered where it came from.
TEST(RecursorServiceDualStack, EachClientIsJudgedByTheFamilyItCameIn) {
  struct Case {
    const char* name;
    const char* allow_from;  // null: the default list
    bool v4_answered;
    bool v6_answered;
  };
  const Case cases[] = {
      {"defaults", nullptr, true, true},
      {"ipv4_listed", "127.0.0.1", true, false},
      {"ipv4_listed_in_mapped_form", "::ffff:127.0.0.1", true, false},
      {"ipv6_listed", "::1", false, true},
  };
  for (const Case& c : cases) {
    auto up = std::make_shared<Upstream>();
    RecursorServer::InitOptions options;
    if (c.allow_from) options.access = *AccessList::parse(c.allow_from);
    options.listen_addr = SocketAddress::unspecified(AF_INET6);
    options.exchange = std::make_unique<FakeExchange>(up);
    options.clock = [] { return kNow; };
    options.workers = 2;
    auto server = RecursorServer::init(std::move(options));
    ASSERT_TRUE(server);
    ASSERT_TRUE(seedCachedExample(**server));
    if (!(*server)->start()) GTEST_SKIP() << "no IPv6 here";
    const uint16_t port = (*server)->listenAddress().port();
    const std::pair<SocketAddress, bool> clients[] = {
        {SocketAddress::v4(127, 0, 0, 1, port), c.v4_answered},
        {*SocketAddress::fromIp("::1", port), c.v6_answered},
    };
    for (const auto& [to, answered] : clients) {
      UdpClient client(*SocketAddress::fromIp(to.family() == AF_INET ? "127.0.0.1" : "::1", 0));
      client.send(to, PacketBuilder(5).flags(0x01).question("cached.example.").bytes());
      auto reply = client.receive();
      ASSERT_TRUE(reply) << c.name << " " << to.toString();
      EXPECT_EQ(octet(*reply, 3) & 0x0F, answered ? 0 : 5) << c.name << " " << to.toString();
    }
    (*server)->stop();
  }
}

TEST(RecursorServiceStart, ServesUdpHttpAndTheControlSocketUntilStopped) {
  test_support::TempDir dir;
  auto up = std::make_shared<Upstream>();
  RecursorServer::InitOptions options;
  options.control_socket_path = dir.file("ctl.sock");
  options.http_listen_addr = SocketAddress::v4(127, 0, 0, 1, 0);
  auto server = makeServer(up, std::move(options));
  ASSERT_TRUE(server);
  ASSERT_TRUE(server->start());
  EXPECT_NE(server->listenAddress().port(), 0);
  // Where it listens is never asked upstream.
  EXPECT_TRUE(server->recursor().ownAddresses().isOwn(server->listenAddress()));
  EXPECT_FALSE(server->recursor().ownAddresses().isOwn(
      SocketAddress::v4(127, 0, 0, 2, server->listenAddress().port())));
  ASSERT_TRUE(server->httpAddress());
  EXPECT_NE(server->httpAddress()->port(), 0);
  EXPECT_EQ(server->workerCount(), 2u);

  auto reply = test_support::udpExchange(server->listenAddress(), hex("1234 0100 00"), kWaitMs);
  ASSERT_TRUE(reply);
  EXPECT_EQ(test_support::toHex(*reply), "000080810000000000000000");

  EXPECT_EQ(test_support::controlCommand(dir.file("ctl.sock"), "PING extra words"), "OK\n");
  auto stats = test_support::controlCommand(dir.file("ctl.sock"), "STATS");
  ASSERT_TRUE(stats);
  EXPECT_NE(stats->find("\"queries_total\":1"), std::string::npos) << *stats;

  auto get = [&](std::string_view path) {
    test_support::TcpClient http(*server->httpAddress());
    http.sendAll("GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    return http.readUntilClosed(kWaitMs);
  };
  std::string metrics = get("/metrics");
  EXPECT_NE(metrics.find("dns_queries_total 1\n"), std::string::npos) << metrics;
  EXPECT_NE(get("/zones").find(" 501 "), std::string::npos);

  EXPECT_EQ(test_support::controlCommand(dir.file("ctl.sock"), "SHUTDOWN"), "OK\n");
  EXPECT_TRUE(server->stopRequested());
  server->stop();
  struct stat st {};
  EXPECT_NE(lstat(dir.file("ctl.sock").c_str(), &st), 0) << "the socket file is removed";
  server->stop();  // again: nothing left to do
}

TEST(RecursorServiceStart, AQueryThatRunsOutOfMemoryGetsNoReplyAndTheWorkerGoesOn) {
  auto up = std::make_shared<Upstream>();
  up->failure = Error::OutOfMemory;
  auto server = makeServer(up);
  ASSERT_TRUE(server);
  ASSERT_TRUE(server->start());
  UdpClient client;
  test_support::StderrCapture err;
  client.send(server->listenAddress(), servfailQuery(1));
  EXPECT_TRUE(err.waitFor("warning: recursor query error: error.OutOfMemory", kWaitMs))
      << err.text();
  EXPECT_FALSE(client.receive(200));
  EXPECT_EQ(server->metricsHandler().snapshot().queries_total, 0u);
  // Both workers still answer.
  for (int i = 0; i < 4; ++i) client.send(server->listenAddress(), hex("1234 0100 00"));
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(client.receive()) << i;
  server->stop();
}

TEST(RecursorServiceStart, AFailedStartClosesTheUdpSocket) {
  test_support::TempDir dir;
  dir.write("taken", "not a socket");
  const int port = test_support::freePort();
  ASSERT_GT(port, 0);
  auto up = std::make_shared<Upstream>();
  RecursorServer::InitOptions options;
  options.control_socket_path = dir.file("taken");
  options.listen_addr = SocketAddress::v4(127, 0, 0, 1, static_cast<uint16_t>(port));
  options.exchange = std::make_unique<FakeExchange>(up);
  options.workers = 2;
  auto server = RecursorServer::init(std::move(options));
  ASSERT_TRUE(server);
  auto st = (*server)->start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), Error::PathInUse);
  EXPECT_FALSE((*server)->receiving());
  auto again = socket_util::bindUdp(SocketAddress::v4(127, 0, 0, 1, static_cast<uint16_t>(port)),
                                    socket_util::Reuse::none);
  EXPECT_TRUE(again) << (again ? "" : errorName(again.error()));
  (*server)->stop();
  EXPECT_EQ(test_support::readFile(dir.file("taken")), "not a socket");
}

TEST(RecursorServiceStart, AnAddressInUseFailsTheStart) {
  auto holder = socket_util::bindUdp(SocketAddress::v4(127, 0, 0, 1, 0), socket_util::Reuse::none);
  ASSERT_TRUE(holder);
  auto up = std::make_shared<Upstream>();
  RecursorServer::InitOptions options;
  options.listen_addr = holder->address;
  options.exchange = std::make_unique<FakeExchange>(up);
  auto server = RecursorServer::init(std::move(options));
  ASSERT_TRUE(server);
  auto st = (*server)->start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), Error::AddressInUse);
}

// --- what every client gets ---------------------------------------------------------

namespace rows {

constexpr uint32_t kDo = 0x8000;  // the DO bit in an OPT record's TTL

Bytes rrsigOver(uint16_t covered) {
  return test_support::cat(
      {Bytes{static_cast<uint8_t>(covered >> 8), static_cast<uint8_t>(covered)},
       hex("0d 02 0000012c 70000000 60000000 1234"), wireName("example."),
       hex("0102030405060708")});
}

// signed.example. A as the resolver stores it: the answer with its signature,
// and the same without.
Bytes signedAnswer(bool with_dnssec) {
  PacketBuilder b(0);
  b.flags(0x80, 0xa0).question("signed.example.");
  b.record(1, wireName("signed.example."), 1, 1, 300, hex("c0000201"));
  if (with_dnssec) b.record(1, wireName("signed.example."), 46, 1, 300, rrsigOver(1));
  return b.bytes();
}

// gone.example. A, a name error with its denial of existence, and without.
Bytes deniedName(bool with_dnssec) {
  PacketBuilder b(0);
  b.flags(0x80, 0x83).question("gone.example.");
  b.record(2, wireName("example."), 6, 1, 300,
           test_support::cat({wireName("ns.example."), wireName("host.example."),
                              hex("00000001 00000e10 00000384 00093a80 0000012c")}));
  if (with_dnssec) {
    b.record(2, wireName("example."), 46, 1, 300, rrsigOver(6));
    b.record(2, wireName("a.example."), 47, 1, 300,
             test_support::cat({wireName("z.example."), hex("0006 40000000 0003")}));
    b.record(2, wireName("a.example."), 46, 1, 300, rrsigOver(47));
  }
  return b.bytes();
}

// What a reply must show. -1: not checked.
struct Expect {
  int rcode = 0;           // the whole RCODE, BADVERS 16 included
  bool opt = false;        // an OPT record of version 0 advertising 1232
  bool opt_do = false;     // ... with DO set
  int answers = -1;        // ANCOUNT
  int dnssec_records = 0;  // RRSIG, NSEC and NSEC3 in answer and authority
  bool ad = false;
  bool resolved = false;  // an upstream query was made for it
};

struct RowCase {
  const char* name;
  Bytes query;
  Expect expect;
};

Bytes query(uint8_t octet2, uint8_t octet3, std::string_view name, uint16_t qtype = 1,
            uint16_t qclass = 1, std::optional<uint32_t> opt_ttl = std::nullopt,
            uint16_t payload = 4096) {
  PacketBuilder b(0x2a2a);
  b.flags(octet2, octet3).question(name, qtype, qclass);
  if (opt_ttl) b.opt(payload, *opt_ttl);
  return b.bytes();
}

const RowCase kRows[] = {
    // EDNS: an OPT record in every reply to a query that has one.
    {"no_edns_no_opt", query(0x01, 0, "signed.example."), {.answers = 1}},
    {"edns_answer", query(0x01, 0, "signed.example.", 1, 1, 0), {.opt = true, .answers = 1}},
    {"edns_do_echoed_with_signatures_and_ad",
     query(0x01, 0, "signed.example.", 1, 1, kDo),
     {.opt = true, .opt_do = true, .answers = 2, .dnssec_records = 1, .ad = true}},
    {"edns_version_1_badvers",
     query(0x01, 0, "signed.example.", 1, 1, 0x00010000),
     {.rcode = 16, .opt = true, .answers = 0}},
    {"edns_version_1_do_badvers",
     query(0x01, 0, "signed.example.", 1, 1, 0x00018000),
     {.rcode = 16, .opt = true, .opt_do = true, .answers = 0}},
    {"edns_denial_without_do",
     query(0x01, 0, "gone.example.", 1, 1, 0),
     {.rcode = 3, .opt = true, .answers = 0}},
    {"edns_denial_with_do",
     query(0x01, 0, "gone.example.", 1, 1, kDo),
     {.rcode = 3, .opt = true, .opt_do = true, .answers = 0, .dnssec_records = 3}},
    {"edns_servfail",
     query(0x01, 0, "fail.example.", 1, 1, kDo),
     {.rcode = 2, .opt = true, .opt_do = true, .answers = 0, .resolved = true}},
    {"edns_refused_without_rd",
     query(0x00, 0, "uncached.example.", 1, 1, 0),
     {.rcode = 5, .opt = true, .answers = 0}},
    // DNSSEC records and AD only for those who ask.
    {"no_do_no_dnssec_records_no_ad", query(0x01, 0, "signed.example."), {.answers = 1}},
    {"ad_asked_without_do", query(0x01, 0x20, "signed.example."), {.answers = 1, .ad = true}},
    {"no_do_denial_without_nsec", query(0x01, 0, "gone.example."), {.rcode = 3, .answers = 0}},
    {"cd_copied",
     query(0x01, 0x10, "signed.example.", 1, 1, kDo),
     {.opt = true, .opt_do = true, .answers = 2, .dnssec_records = 1, .ad = true}},
    // Opcodes other than QUERY: NOTIMP, nothing resolved.
    {"opcode_iquery", query(0x09, 0, "fail.example."), {.rcode = 4}},
    {"opcode_status", query(0x11, 0, "fail.example."), {.rcode = 4}},
    {"opcode_unassigned_3", query(0x19, 0, "fail.example."), {.rcode = 4}},
    {"opcode_notify", query(0x21, 0, "fail.example."), {.rcode = 4}},
    {"opcode_update_with_edns",
     query(0x29, 0, "fail.example.", 6, 1, 0),
     {.rcode = 4, .opt = true}},
    // Classes other than IN: REFUSED with the question as asked.
    {"class_chaos", query(0x01, 0, "fail.example.", 16, 3), {.rcode = 5}},
    {"class_hesiod", query(0x01, 0, "fail.example.", 1, 4), {.rcode = 5}},
    {"class_none", query(0x01, 0, "fail.example.", 1, 254), {.rcode = 5}},
    {"class_any",
     query(0x01, 0, "fail.example.", 1, 255, kDo),
     {.rcode = 5, .opt = true, .opt_do = true}},
    // Types no resolver answers.
    {"type_axfr", query(0x01, 0, "fail.example.", 252), {.rcode = 5}},
    {"type_ixfr", query(0x01, 0, "fail.example.", 251), {.rcode = 5}},
    {"type_maila", query(0x01, 0, "fail.example.", 254), {.rcode = 4}},
    {"type_mailb", query(0x01, 0, "fail.example.", 253), {.rcode = 4}},
    {"type_opt", query(0x01, 0, "fail.example.", 41), {.rcode = 1}},
    {"type_tsig", query(0x01, 0, "fail.example.", 250), {.rcode = 1}},
    {"type_tkey", query(0x01, 0, "fail.example.", 249), {.rcode = 1}},
    {"type_0", query(0x01, 0, "fail.example.", 0), {.rcode = 1}},
    // The question as this client wrote it, also for a cache hit.
    {"letter_case_of_the_client", query(0x01, 0, "SiGnEd.ExAmPlE."), {.answers = 1}},
    {"letter_case_denial", query(0x01, 0, "GONE.example."), {.rcode = 3, .answers = 0}},
    // Too large for the client: TC, with the OPT record kept.
    {"truncated_keeps_opt",
     query(0x01, 0, "big.example.", 1, 1, kDo, 512),
     {.opt = true, .opt_do = true}},
};

// The reply's checks against the query and the expectation; empty when all
// hold.
std::string checkRow(const Bytes& q, const Bytes& reply, const Expect& e) {
  std::ostringstream out;
  auto msg = DnsMessage::parse(reply);
  if (!msg) return "reply does not parse";
  const Header h = msg->header;
  if (h.id() != Header::fromSlice(q).id()) out << " id";
  if (!h.qr()) out << " qr";
  if (h.opcode() != Header::fromSlice(q).opcode()) out << " opcode";
  if (h.rd() != Header::fromSlice(q).rd()) out << " rd";
  if (h.cd() != Header::fromSlice(q).cd()) out << " cd";
  if (h.ad() != e.ad) out << " ad=" << h.ad();
  // The question exactly as sent: name octets, type and class.
  auto asked = DnsMessage::parseQuestion(q);
  if (!asked) return "query does not parse";
  const size_t qlen = asked->question_name.wireBytes().size() + 4;
  if (h.qdCount() != 1 || reply.size() < 12 + qlen ||
      !std::equal(q.begin() + 12, q.begin() + 12 + static_cast<std::ptrdiff_t>(qlen),
                  reply.begin() + 12)) {
    out << " question";
  }
  auto edns = edns::EdnsInfo::fromResponse(*msg);
  if (edns.has_value() != e.opt) out << " opt=" << edns.has_value();
  int rcode = static_cast<int>(h.rcode());
  if (edns) {
    rcode |= edns->ext_rcode << 4;
    if (edns->version != 0) out << " version=" << int(edns->version);
    if (edns->udp_payload_size != 1232) out << " payload=" << edns->udp_payload_size;
    if (edns->dnssec_ok != e.opt_do) out << " do=" << edns->dnssec_ok;
  }
  if (rcode != e.rcode) out << " rcode=" << rcode;
  if (e.answers >= 0 && h.anCount() != e.answers) out << " ancount=" << h.anCount();
  int dnssec = 0;
  for (const DnsRecord& r : msg->records) {
    if (r.section != Section::additional &&
        (r.rtype == QType::rrsig || r.rtype == QType::nsec || r.rtype == QType::nsec3)) {
      ++dnssec;
    }
  }
  if (dnssec != e.dnssec_records) out << " dnssec_records=" << dnssec;
  return out.str();
}

}  // namespace rows

// The table over UDP, against a running service whose cache holds the
// answers; the rest fails upstream.
class ClientRows : public testing::TestWithParam<rows::RowCase> {
 protected:
  void SetUp() override {
    server = makeServer(up);
    ASSERT_TRUE(server);
    auto& cache = server->recursor().cache();
    ASSERT_TRUE(cache.putAnswer(test_support::dn("signed.example."), QType::a, RCode::no_error, 1,
                                Verdict::secure, 300, rows::signedAnswer(true),
                                rows::signedAnswer(false)));
    ASSERT_TRUE(cache.putAnswer(test_support::dn("gone.example."), QType::a, RCode::nx_domain, 0,
                                Verdict::insecure, 300, rows::deniedName(true),
                                rows::deniedName(false)));
    ASSERT_TRUE(cache.putAnswer(test_support::dn("big.example."), QType::a, RCode::no_error, 40,
                                Verdict::indeterminate, 300, resolvedAnswer("big.example.", 40)));
    ASSERT_TRUE(server->start());
  }
  void TearDown() override {
    if (server) server->stop();
  }

  virtual std::optional<Bytes> exchange(const Bytes& query) {
    return test_support::udpExchange(server->listenAddress(), query, kWaitMs);
  }

  std::shared_ptr<Upstream> up = std::make_shared<Upstream>();
  std::unique_ptr<RecursorServer> server;
};

TEST_P(ClientRows, ReplyIsWhatTheClientExpects) {
  const auto& c = GetParam();
  auto reply = exchange(c.query);
  ASSERT_TRUE(reply) << "no reply";
  EXPECT_EQ(rows::checkRow(c.query, *reply, c.expect), "") << test_support::toHex(*reply, " ");
  EXPECT_EQ(up->calls.load() > 0, c.expect.resolved);
}

INSTANTIATE_TEST_SUITE_P(Udp, ClientRows, testing::ValuesIn(rows::kRows), test_support::CaseName());

// Names reached through CNAMEs, into another zone: signatures of every
// RRset of the chain for a client that set DO, and the chain kept when the
// target does not exist or has no data of the type.
class ChainedReplies : public RecursorResolving {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(RecursorResolving::SetUp());
    for (std::string_view root : recursor_nameserver::root_servers) {
      hierarchy.server(root).delegate("other.", {"ns.other."}, {{"ns.other.", "192.0.2.54"}});
    }
    const auto sig = [](std::string_view owner, uint16_t covered) {
      return test_support::rawRr(1, std::string(owner), 46, 600, rows::rrsigOver(covered));
    };
    const auto alias = [&](std::string_view owner, std::string_view target) {
      return test_support::answer({test_support::cnameRr(owner, target, 600), sig(owner, 5)});
    };
    hierarchy.server("192.0.2.53")
        .on("alias.example.", QType::a, alias("alias.example.", "www.other."))
        .on("alias.example.", QType::aaaa, alias("alias.example.", "www.other."))
        .on("dangling.example.", QType::a, alias("dangling.example.", "nowhere.other."));
    hierarchy.server("192.0.2.54")
        .on("www.other.", QType::a,
            test_support::answer(
                {test_support::aRr(1, "www.other.", "192.0.2.80", 600), sig("www.other.", 1)}))
        .on("www.other.", QType::aaaa, test_support::negative(0, "other.", 600, 300))
        .on("nowhere.other.", QType::a, test_support::negative(3, "other.", 600, 300));
  }
};

struct ChainCase {
  const char* name;
  const char* qname;
  uint16_t qtype;
  bool dnssec_ok;
  int rcode;
  std::vector<uint16_t> answer_types;  // in order
  std::vector<uint16_t> authority_types;
};

const ChainCase kChains[] = {
    {"answer_with_do", "alias.example.", 1, true, 0, {5, 46, 1, 46}, {}},
    {"answer_without_do", "alias.example.", 1, false, 0, {5, 1}, {}},
    {"dangling_with_do", "dangling.example.", 1, true, 3, {5, 46}, {6}},
    {"dangling_without_do", "dangling.example.", 1, false, 3, {5}, {6}},
    {"nodata_at_target", "alias.example.", 28, false, 0, {5}, {6}},
};

class ChainedReply : public ChainedReplies, public testing::WithParamInterface<ChainCase> {};

TEST_P(ChainedReply, CarriesTheChainAndItsSignatures) {
  const auto& c = GetParam();
  // Asked twice: resolved, then from the cache, in both forms.
  for (int round = 0; round < 2; ++round) {
    PacketBuilder q(0x5151);
    q.flags(0x01).question(c.qname, c.qtype);
    if (c.dnssec_ok) q.opt(1232, rows::kDo);
    const Bytes reply = answer(q.bytes());
    auto msg = DnsMessage::parse(reply);
    ASSERT_TRUE(msg) << round;
    EXPECT_EQ(static_cast<int>(msg->header.rcode()), c.rcode) << round;
    std::vector<uint16_t> answers;
    std::vector<uint16_t> authority;
    for (const DnsRecord& r : msg->records) {
      if (r.section == Section::answer) answers.push_back(static_cast<uint16_t>(r.rtype));
      if (r.section == Section::authority) authority.push_back(static_cast<uint16_t>(r.rtype));
    }
    EXPECT_EQ(answers, c.answer_types) << round;
    EXPECT_EQ(authority, c.authority_types) << round;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ChainedReply, testing::ValuesIn(kChains), test_support::CaseName());

// --- DNS over TCP ------------------------------------------------------------------

// One framed query on `c` and its framed reply; empty when none came.
Bytes overTcp(test_support::TcpClient& c, const Bytes& query) {
  if (!c.sendFrame(query)) return {};
  auto reply = c.readFrame(kWaitMs);
  return reply ? *reply : Bytes{};
}

// The same table over TCP, but for the truncated row: a TCP reply goes whole.
class ClientRowsOverTcp : public ClientRows {
 protected:
  std::optional<Bytes> exchange(const Bytes& query) override {
    test_support::TcpClient c(server->listenAddress());
    Bytes reply = overTcp(c, query);
    if (reply.empty()) return std::nullopt;
    return reply;
  }
};

TEST_P(ClientRowsOverTcp, ReplyIsWhatTheClientExpects) {
  const auto& c = GetParam();
  auto reply = exchange(c.query);
  ASSERT_TRUE(reply) << "no reply";
  EXPECT_EQ(rows::checkRow(c.query, *reply, c.expect), "") << test_support::toHex(*reply, " ");
  EXPECT_EQ(up->calls.load() > 0, c.expect.resolved);
}

std::vector<rows::RowCase> rowsNotTruncated() {
  std::vector<rows::RowCase> kept;
  for (const auto& row : rows::kRows) {
    if (std::string_view(row.name) != "truncated_keeps_opt") kept.push_back(row);
  }
  return kept;
}

INSTANTIATE_TEST_SUITE_P(Tcp, ClientRowsOverTcp, testing::ValuesIn(rowsNotTruncated()),
                         test_support::CaseName());

// A running server with cached.example. (one A record) and big.example.
// (100 A records, more than 1232 octets) in its cache.
class RecursorOverTcp : public testing::Test {
 protected:
  void start(RecursorServer::InitOptions options = {}) {
    server = makeServer(up, std::move(options));
    ASSERT_TRUE(server);
    ASSERT_TRUE(seedCachedExample(*server));
    ASSERT_TRUE(server->recursor().cache().putAnswer(test_support::dn("big.example."), QType::a,
                                                     RCode::no_error, 100, Verdict::indeterminate,
                                                     300, resolvedAnswer("big.example.", 100)));
    ASSERT_TRUE(server->start());
  }
  void TearDown() override {
    if (server) server->stop();
  }

  std::shared_ptr<Upstream> up = std::make_shared<Upstream>();
  std::unique_ptr<RecursorServer> server;
};

TEST_F(RecursorOverTcp, AnswersWholeWhatUdpTruncates) {
  ASSERT_NO_FATAL_FAILURE(start());
  const Bytes big_query =
      PacketBuilder(0x0b16).flags(0x01).question("big.example.").opt(1232, 0).bytes();
  auto udp = test_support::udpExchange(server->listenAddress(), big_query, kWaitMs);
  ASSERT_TRUE(udp);
  EXPECT_LE(udp->size(), 1232u);
  EXPECT_EQ(octet(*udp, 2) & 0x02, 0x02) << "TC over UDP";
  EXPECT_LT(u16(*udp, 6), 100);

  // One connection, one query after the other.
  test_support::TcpClient c(server->listenAddress());
  ASSERT_TRUE(c.connected());
  const Bytes whole = overTcp(c, big_query);
  EXPECT_GT(whole.size(), 1232u);
  EXPECT_EQ(u16(whole, 0), 0x0b16);
  EXPECT_EQ(octet(whole, 2) & 0x02, 0) << "TC clear over TCP";
  EXPECT_EQ(u16(whole, 6), 100);

  const Bytes cached =
      overTcp(c, PacketBuilder(0x0c0c).flags(0x01).question("cached.example.").bytes());
  EXPECT_EQ(u16(cached, 0), 0x0c0c);
  EXPECT_EQ(octet(cached, 3) & 0x0F, 0) << "NOERROR";
  EXPECT_EQ(u16(cached, 6), 1);

  // The same query checks as over UDP: RD clear and not cached is REFUSED,
  // a packet that does not parse FORMERR, and over TCP a response FORMERR
  // too.
  EXPECT_EQ(
      octet(overTcp(c, PacketBuilder(3).flags(0x00).question("other.example.").bytes()), 3) & 0x0F,
      5);
  EXPECT_EQ(test_support::toHex(overTcp(c, hex("1234 0100 00"))), "000080810000000000000000");
  EXPECT_EQ(
      octet(overTcp(c, PacketBuilder(4).flags(0x81).question("cached.example.").bytes()), 3) & 0x0F,
      1);
  auto n = server->metricsHandler().snapshot();
  EXPECT_EQ(n.cache_hits, 3u);
  EXPECT_EQ(n.queries_refused, 1u);
  EXPECT_EQ(n.queries_formerr, 2u);
  EXPECT_EQ(up->calls.load(), 0);
}

// A miss is resolved on its connection's thread; the other connections are
// answered meanwhile.
TEST_F(RecursorOverTcp, ASlowResolutionHoldsOnlyItsOwnConnection) {
  ASSERT_NO_FATAL_FAILURE(start());
  up->close();
  test_support::TcpClient slow(server->listenAddress());
  ASSERT_TRUE(slow.connected());
  ASSERT_TRUE(slow.sendFrame(PacketBuilder(1).flags(0x01).question("slow.example.").bytes()));
  ASSERT_TRUE(test_support::eventually([&] { return up->calls.load() == 1; }, kWaitMs));

  test_support::TcpClient other(server->listenAddress());
  const Bytes cached =
      overTcp(other, PacketBuilder(2).flags(0x01).question("cached.example.").bytes());
  EXPECT_EQ(u16(cached, 0), 2);
  EXPECT_EQ(u16(cached, 6), 1);
  EXPECT_EQ(up->calls.load(), 1) << "still resolving";

  up->open();
  auto failed = slow.readFrame(kWaitMs);
  ASSERT_TRUE(failed);
  EXPECT_EQ(u16(*failed, 0), 1);
  EXPECT_EQ(octet(*failed, 3) & 0x0F, 2) << "SERVFAIL: the upstream stand-in answers nothing";
}

TEST_F(RecursorOverTcp, ConnectionsBeyondTheLimitAreClosedAndIdleOnesTimeOut) {
  RecursorServer::InitOptions options;
  options.tcp.max_connections = 2;
  options.tcp.timeout_ms = 500;
  ASSERT_NO_FATAL_FAILURE(start(std::move(options)));
  const Bytes query = PacketBuilder(5).flags(0x01).question("cached.example.").bytes();
  auto a = std::make_unique<test_support::TcpClient>(server->listenAddress());
  test_support::TcpClient b(server->listenAddress());
  EXPECT_EQ(u16(overTcp(*a, query), 6), 1);
  EXPECT_EQ(u16(overTcp(b, query), 6), 1);
  test_support::TcpClient c(server->listenAddress());
  EXPECT_TRUE(c.closedWithoutReply(kWaitMs)) << "a third connection at a limit of two";

  // A connection that closes makes room for another.
  a.reset();
  ASSERT_TRUE(test_support::eventually([&] { return server->tcpConnections() <= 1; }, kWaitMs));
  test_support::TcpClient d(server->listenAddress());
  EXPECT_EQ(u16(overTcp(d, query), 6), 1);
  // One that sends nothing is closed once its time is up.
  EXPECT_TRUE(b.closesWithin(kWaitMs));
  EXPECT_TRUE(d.closesWithin(kWaitMs));
}

TEST_F(RecursorOverTcp, AClientOutsideAllowFromIsRefused) {
  RecursorServer::InitOptions options;
  options.access = *AccessList::parse("192.0.2.0/24");
  ASSERT_NO_FATAL_FAILURE(start(std::move(options)));
  test_support::TcpClient c(server->listenAddress());
  const Bytes reply = overTcp(c, PacketBuilder(6).flags(0x01).question("cached.example.").bytes());
  EXPECT_EQ(u16(reply, 0), 6);
  EXPECT_EQ(octet(reply, 3) & 0x0F, 5) << "REFUSED";
  EXPECT_EQ(u16(reply, 6), 0);
  EXPECT_EQ(server->metricsHandler().snapshot().queries_refused, 1u);
}

TEST_F(RecursorOverTcp, StopClosesTheListener) {
  ASSERT_NO_FATAL_FAILURE(start());
  const SocketAddress at = server->listenAddress();
  test_support::TcpClient before(at);
  EXPECT_EQ(
      u16(overTcp(before, PacketBuilder(7).flags(0x01).question("cached.example.").bytes()), 6), 1);
  std::thread closer([&] { before.closesWithin(kWaitMs); });
  server->stop();
  closer.join();
  EXPECT_EQ(server->tcpConnections(), 0u);
  test_support::TcpClient after(at);
  EXPECT_TRUE(!after.connected() || after.closedWithoutReply(kWaitMs));
}

}  // namespace
