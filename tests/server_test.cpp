/*
 * Checks the DNS engine's answers to single queries, given to answerUdpQuery and answerTcpQuery,
 * and reads back the reply octets, metric counters and response-cache size. Each test writes a
 * small zone into a temp dir and loads it into a MemoryBackend. The EngineTest fixture holds the
 * options, and each test changes them before calling start() once, which builds the engine with a
 * fake microsecond wall clock. Most suites are tables: a case struct, a PrintTo for its name and
 * one instantiation, each row checked over UDP and often TCP. Later sections cover cookies with a
 * pinned secret, cache keys and expiry driven by the global g_now_us, reply lifetimes, control
 * commands, and the Unix-socket and HTTP side services.
 */
#include "server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "authoritative_response.h"
#include "cases.h"
#include "dnspython.h"
#include "log_limit.h"
#include "packet.h"
#include "record.h"
#include "tcp_client.h"
#include "test_files.h"
#include "udp_response.h"

namespace {

// ---------------------------------------------------------------------------
// Fixtures: a zone on disk, a store, an engine with a fake wall clock.
// ---------------------------------------------------------------------------

constexpr const char* kZoneText = R"($ORIGIN example.
$TTL 3600
@     IN SOA ns1.example. admin.example. 1 7200 3600 1209600 300
@     IN NS  ns1.example.
ns1   IN A   192.0.2.1
www   60 IN A 192.0.2.10
www   IN AAAA 2001:db8::10
mail  IN MX  10 mx.example.
mx    120 IN A 192.0.2.20
info  IN HINFO "pc" "unix"
alias IN CNAME www.example.
_sip._tcp IN SRV 0 5 5060 www.example.
)";

// Lots of TXT records at one name, far more than 512 octets.
std::string bigZoneText() {
  // Appends 30 TXT lines at big to the base zone. Each string is "record-", the index and four
  // "-padding", so 40 characters for i < 10 and 41 from 10 on. That makes the answer set too large
  // for a 1232-octet UDP reply, as LongReplyIsTruncatedOverUdpOnly expects.
  std::string text = kZoneText;
  for (int i = 0; i < 30; ++i) {
    text += "big IN TXT \"record-" + std::to_string(i) + "-padding-padding-padding-padding\"\n";
  }
  return text;
}

// 32 hex digits give a 16-octet secret. The BadSecret cases show that 15 digits, 17 digits or a
// non-hex digit make init fail instead.
constexpr std::string_view kSecretHex = "0123456789abcdef0011223344556677";
// Eight octets is the client-cookie size these tests send. A cookie option then holds 8 octets, or
// 8 + 16 = 24 once the server cookie is appended.
const Octets kClientCookie{1, 2, 3, 4, 5, 6, 7, 8};
// First 16 octets of HMAC-SHA256(secret, 192.0.2.1 || client cookie), pinned
// from `openssl dgst -sha256 -mac hmac -macopt hexkey:<secret>`.
const Octets kServerCookie{0xac, 0x82, 0x23, 0x46, 0xd6, 0xb6, 0x72, 0x46,
                           0xe6, 0xd9, 0xe9, 0x1d, 0x65, 0x2f, 0x4d, 0x51};

// Shared by every engine that start() builds, through fakeClock. Cache expiry is read from it in
// microseconds, so a test that moves it must put it back for the tests that follow.
std::atomic<int64_t> g_now_us{1'700'000'000'000'000};
int64_t fakeClock() { return g_now_us.load(); }
// Microseconds per second. For example, the 60 s TTL of www is 60 * kSecond = 60,000,000 on the
// fake clock.
constexpr int64_t kSecond = 1'000'000;

// Builds an IPv4 peer in a sockaddr_storage. The default port 5300 is not one of the ports that
// SourcePortTest expects to get no reply, so queries from it are answered.
sockaddr_storage v4(const char* text, uint16_t port = 5300) {
  sockaddr_storage ss{};
  auto& in = reinterpret_cast<sockaddr_in&>(ss);
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  inet_pton(AF_INET, text, &in.sin_addr);
  return ss;
}
// Gives the storage the sockaddr view the engine's answer calls take.
const sockaddr& sa(const sockaddr_storage& ss) { return reinterpret_cast<const sockaddr&>(ss); }
// The default client address. The pinned kServerCookie is only valid for this address, so a full
// cookie sent from any other address fails the check.
const sockaddr_storage kClient = v4("192.0.2.1");

// Only for name literals in these tests, which are expected to parse.
DnsName nameOf(std::string_view text) { return DnsName::fromStr(text).value(); }
const DnsName kOrigin = nameOf("example.");

// ---------------------------------------------------------------------------
// Raw query packets
// ---------------------------------------------------------------------------

struct Opt {
  // 1232 is also the size that every EDNS reply is expected to state, whatever the query
  // advertised.
  uint16_t payload = 1232;
  // Goes into bits 16 to 23 of the OPT TTL in wire().
  uint8_t version = 0;
  // Sets the DO bit, 0x8000 of the OPT TTL.
  bool dnssec_ok = false;
  Octets options;
};

struct Query {
  std::string name = "www.example.";
  uint16_t type = 1;
  uint16_t qclass = 1;
  uint16_t id = 0x1234;
  // This is header octet 2. Bits 3 to 6 hold the opcode, so OpcodeEcho puts its opcode here
  // shifted left by 3.
  uint8_t flags2 = 0x01;  // RD
  // With 0 the question is left out, but QDCOUNT still says 0, as the builder is told.
  uint16_t qdcount = 1;
  std::optional<Opt> opt;
};

Octets wire(const Query& q) {
  test_support::PacketBuilder b(q.id);
  b.flags(q.flags2).qdCount(q.qdcount);
  if (q.qdcount > 0) b.question(q.name, q.type, q.qclass);
  if (q.opt) {
    // For example, version 1 with DO gives 1 << 16 | 0x8000 = 0x00018000, and version 0 without DO
    // gives 0.
    const uint32_t ttl = uint32_t{q.opt->version} << 16 | (q.opt->dnssec_ok ? 0x8000u : 0u);
    b.opt(q.opt->payload, ttl, q.opt->options);
  }
  return b.bytes();
}

using test_support::cat;
using test_support::hex;

// An EDNS COOKIE option (code 10) holding `data`.
Octets cookieOption(const Octets& data) {
  // Option length in two octets, high octet first. For example, a 24-octet cookie gives 00 18, and
  // the option is then 4 + 24 octets long.
  const Octets length{static_cast<uint8_t>(data.size() >> 8), static_cast<uint8_t>(data.size())};
  return cat({hex("000a"), length, data});
}

using test_support::cat;
using test_support::hex;

// The fields are in the same order as the table literals such as {1, 0, 0, 1, 0, 0}, that is
// total, success, nxdomain, formerr, servfail, refused.
struct Counters {
  uint64_t total, success, nxdomain, formerr, servfail, refused;
  // The defaulted comparison compares all six fields, so EXPECT_EQ on a whole Counters finds a
  // change in any metric.
  bool operator==(const Counters&) const = default;
};
// Lets gtest print both sides when a Counters comparison fails.
std::ostream& operator<<(std::ostream& os, const Counters& c) {
  return os << "{total " << c.total << ", success " << c.success << ", nxdomain " << c.nxdomain
            << ", formerr " << c.formerr << ", servfail " << c.servfail << ", refused " << c.refused
            << "}";
}

// Base fixture for the engine tests. Derived fixtures add the test parameter or set options before
// start().
class EngineTest : public ::testing::Test {
 protected:
  // Writes the zone before each test, and start() writes it again with the text it is given.
  void SetUp() override { test_support::writeFile(zone_path_, kZoneText); }

  // Builds the store and engine; call once per test, after changing options.
  // The engine takes the options over.
  void start(std::string_view zone_text = kZoneText) {
    // The zone text is written before loadZone, so a test can pass a larger zone such as
    // bigZoneText().
    test_support::writeFile(zone_path_, zone_text);
    ASSERT_TRUE(backend_.loadZone(kOrigin, zone_path_, 300).ok());
    // Installs the fake clock in the options, so cache lifetimes follow g_now_us rather than real
    // time.
    options_.wall_clock_us = fakeClock;
    // options_ is moved into the engine. A second start() in one test would pass moved-from
    // options, which is why each test calls it only once.
    auto s = DnsServer::init(backend_, std::move(options_));
    ASSERT_TRUE(s.ok()) << errorName(s.error());
    server_ = std::move(*s);
  }

  // Reads the six engine metrics into a Counters value, loading each one on its own.
  Counters counters() const {
    auto& m = server_->metricsGetter();
    return {m.queries_total.load(),   m.queries_success.load(),  m.queries_nxdomain.load(),
            m.queries_formerr.load(), m.queries_servfail.load(), m.queries_refused.load()};
  }

  // The inner optional is empty when the engine decides not to reply, for example to a datagram
  // with QR set. A failed call records a test failure and also returns nullopt.
  std::optional<Octets> udp(const Octets& packet, const sockaddr_storage& from = kClient) {
    auto r = server_->answerUdpQuery(packet, sa(from), kOrigin);
    EXPECT_TRUE(r.ok()) << errorName(r.error());
    return r.ok() ? *r : std::nullopt;
  }
  // TCP always expects a reply, and a failed call gives empty octets, which then fail to parse.
  Octets tcp(const Octets& packet, const sockaddr_storage& from = kClient) {
    auto r = server_->answerTcpQuery(packet, sa(from), kOrigin);
    EXPECT_TRUE(r.ok()) << errorName(r.error());
    return r.ok() ? *r : Octets{};
  }

  // What the counters gained since `before`.
  Counters since(const Counters& before) const {
    const Counters now = counters();
    return {now.total - before.total,       now.success - before.success,
            now.nxdomain - before.nxdomain, now.formerr - before.formerr,
            now.servfail - before.servfail, now.refused - before.refused};
  }

  // responseCache() is null when response_cache_capacity was reset before start(), and the size
  // then reads as 0.
  size_t cacheSize() const {
    return server_->responseCache() ? server_->responseCache()->size() : 0;
  }

  // dir_ must be declared before zone_path_, whose initializer calls dir_.file(). Members are
  // built in declaration order.
  test_support::TempDir dir_;
  std::string zone_path_ = dir_.file("example.zone");
  MemoryBackend backend_;
  // The cache is on by default with room for 4096 entries. Tests that reset this option run
  // without a cache.
  DnsServer::InitOptions options_ = [] {
    DnsServer::InitOptions o;
    o.response_cache_capacity = 4096;
    return o;
  }();
  // Stays null until start() succeeds, so the helpers must not be used before then.
  std::unique_ptr<DnsServer> server_;
};

// The reply must outlive the message: its records view the reply's octets.
DnsMessage parsed(const Octets& reply) {
  // If parsing fails, the test records a failure and gets an empty DnsMessage, whose header checks
  // then fail too.
  auto m = DnsMessage::parse(reply);
  EXPECT_TRUE(m.ok()) << errorName(m.error());
  return m.ok() ? std::move(*m) : DnsMessage{};
}

// Returns the whole RDATA of the first OPT record, meaning its full option list with option codes
// and lengths, so tests compare it against cookieOption(...). An OPT with no options gives empty
// octets rather than nullopt. That lets has_value() stand for "the reply has an OPT".
std::optional<Octets> cookieIn(const DnsMessage& m) {
  for (const auto& r : m.records) {
    if (r.rtype != QType::opt) continue;
    const auto* u = r.data.getIf<RData::Unknown>();
    // An OPT whose data did not decode as RData::Unknown counts as holding no cookie.
    if (!u) return std::nullopt;
    return Octets(u->data.begin(), u->data.end());
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Error paths with raw packets, over UDP and TCP, with their counters.
// ---------------------------------------------------------------------------

struct ErrorCase {
  // Printed by PrintTo as the case name.
  const char* name;
  Octets packet;
  // Expected replies: none means no reply; a prefix checks the header octets
  // (ID, flags, RCODE, QDCOUNT..ARCOUNT) or the whole reply when exact.
  std::optional<Octets> udp_reply;
  // Checked against the start of the TCP reply, however long the reply is.
  Octets tcp_prefix;
  // When true, the UDP reply must equal udp_reply octet for octet. When false, only its first
  // udp_reply->size() octets are compared.
  bool udp_exact;
  // The change in the counters from the UDP query alone, measured before the TCP query is sent.
  Counters udp_counts;  // after the UDP query alone
};

// Sets QR, bit 0x80 of header octet 2, so the query looks like a response.
Octets withQr(Octets p) {
  p[2] |= 0x80;
  return p;
}

// Turns the default query into one that announces and carries two identical questions.
Octets qdcountTwo() {
  Query q;
  Octets p = wire(q);
  // Octet 5 is the low octet of QDCOUNT, so QDCOUNT becomes 2.
  p[5] = 2;
  // A second copy of the question.
  Octets question(p.begin() + 12, p.end());
  // The default Query has no OPT, so everything after the 12-octet header is the question, and the
  // copy repeats it exactly.
  for (uint8_t b : question) p.push_back(b);
  return p;
}

// Rows are {name, packet, udp_reply, tcp_prefix, udp_exact, udp_counts}. A missing udp_reply means
// no UDP reply is expected.
std::vector<ErrorCase> errorCases() {
  Query base;
  Query opcode_status = base;
  // 0x10 is opcode 2 shifted left by 3, plus RD. Together with EDNS version 1 below, this shows
  // the engine looks at the opcode before the EDNS version.
  opcode_status.flags2 = 0x10 | 0x01;  // opcode 2, RD
  // EDNS version 1 would otherwise draw BADVERS.
  opcode_status.opt = Opt{1232, 1, false, {}};
  Query chaos = base;
  // Class 3 is CHAOS, which the zone does not serve, so the query is refused and counted as
  // refused.
  chaos.qclass = 3;
  Query outside = base;
  outside.name = "www.example.org.";
  Query no_question = base;
  // No question, but an OPT with DO. The expected FORMERR then carries an OPT echoing DO.
  no_question.qdcount = 0;
  no_question.opt = Opt{1232, 0, true, {}};
  Query any_outside = outside;
  any_outside.type = 255;
  // Builds a question of the given type, at the apex unless a name is given.
  auto ofType = [](uint16_t qtype, std::string name = "example.") {
    Query q;
    q.name = std::move(name);
    q.type = qtype;
    return q;
  };
  // An incremental transfer request carries the client's SOA.
  test_support::PacketBuilder ixfr_with_soa(0x1234);
  // An IXFR question with one SOA record (type 6, class 1, TTL 0) for example. appended. Its RDATA
  // is the two SOA names followed by the five 32-bit SOA numbers.
  ixfr_with_soa.question("example.", 251, 1)
      .record(2, test_support::wireName("example."), 6, 1, 0,
              cat({test_support::wireName("ns1.example."), test_support::wireName("admin.example."),
                   hex("00000001 00001c20 00000e10 00127500 0000012c")}));

  // The five_octets packet is shorter than a DNS header, so the TCP part of the test skips it. Its
  // UDP reply is compared exactly.
  return {
      {"five_octets",
       {0x12, 0x34, 0x01, 0x00, 0x00},
       hex("0000 8001 0000 0000 0000 0000"),
       {},
       true,
       {1, 0, 0, 1, 0, 0}},
      // A response must never be answered over UDP; over TCP it gets FORMERR.
      {"qr_set",
       withQr(wire(base)),
       std::nullopt,
       hex("1234 8001 0001 0000 0000 0000"),
       false,
       {1, 0, 0, 1, 0, 0}},
      {"qr_set_bare_header",
       hex("1234 8000 0000 0000 0000 0000"),
       std::nullopt,
       hex("1234 8001 0000 0000 0000 0000"),
       false,
       {1, 0, 0, 1, 0, 0}},
      {"qr_set_any",
       withQr(wire(any_outside)),
       std::nullopt,
       hex("1234 8001 0001"),
       false,
       {1, 0, 0, 1, 0, 0}},
      {"qdcount_two",
       qdcountTwo(),
       hex("1234 8001 0000 0000 0000 0000"),
       hex("1234 8001 0000 0000 0000 0000"),
       true,
       {1, 0, 0, 1, 0, 0}},
      {"opcode_status_before_version",
       wire(opcode_status),
       hex("1234 9004 0001 0000 0000 0001"),
       hex("1234 9004 0001 0000 0000 0001"),
       false,
       {1, 0, 0, 0, 0, 0}},
      {"class_chaos",
       wire(chaos),
       hex("1234 8005 0001 0000 0000 0000"),
       hex("1234 8005 0001 0000 0000 0000"),
       false,
       {1, 0, 0, 0, 0, 1}},
      {"name_outside_zone",
       wire(outside),
       hex("1234 8005 0001 0000 0000 0000"),
       hex("1234 8005 0001 0000 0000 0000"),
       false,
       {1, 0, 0, 0, 0, 1}},
      // QDCOUNT 0 with EDNS: the 23-octet header-only FORMERR.
      {"no_question_with_edns",
       wire(no_question),
       hex("1234 8001 0000 0000 0000 0001 00 0029 04d0 00008000 0000"),
       hex("1234 8001 0000 0000 0000 0001 00 0029 04d0 00008000 0000"),
       true,
       {1, 0, 0, 1, 0, 0}},
      // Zone transfers are not served: refused, and AXFR over UDP (which
      // cannot carry one) NOTIMP, as are the mail meta types.
      {"axfr",
       wire(ofType(252)),
       hex("1234 8004 0001 0000 0000 0000"),
       hex("1234 8005 0001 0000 0000 0000"),
       false,
       {1, 0, 0, 0, 0, 0}},
      {"axfr_outside_zone",
       wire(ofType(252, "example.org.")),
       hex("1234 8004 0001 0000 0000 0000"),
       hex("1234 8005 0001 0000 0000 0000"),
       false,
       {1, 0, 0, 0, 0, 0}},
      {"ixfr",
       wire(ofType(251)),
       hex("1234 8005 0001 0000 0000 0000"),
       hex("1234 8005 0001 0000 0000 0000"),
       false,
       {1, 0, 0, 0, 0, 1}},
      {"ixfr_with_soa",
       ixfr_with_soa.bytes(),
       hex("1234 8005 0001 0000 0000 0000"),
       hex("1234 8005 0001 0000 0000 0000"),
       false,
       {1, 0, 0, 0, 0, 1}},
      {"maila",
       wire(ofType(254, "www.example.")),
       hex("1234 8004 0001 0000 0000 0000"),
       hex("1234 8004 0001 0000 0000 0000"),
       false,
       {1, 0, 0, 0, 0, 0}},
      {"mailb",
       wire(ofType(253, "www.example.")),
       hex("1234 8004 0001 0000 0000 0000"),
       hex("1234 8004 0001 0000 0000 0000"),
       false,
       {1, 0, 0, 0, 0, 0}},
      // ANY comes first over UDP (nothing counted); over TCP the zone check.
      {"any_outside_zone",
       wire(any_outside),
       hex("1234 8600 0001 0000 0000 0000"),
       hex("1234 8005 0001 0000 0000 0000"),
       false,
       {0, 0, 0, 0, 0, 0}},
  };
}

// Gives gtest the case name instead of a byte dump of the struct.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class EngineErrorPath : public EngineTest, public testing::WithParamInterface<ErrorCase> {};

// Sends each packet once over UDP and then, if it holds a full header, once over TCP. The counter
// change is checked after UDP only.
TEST_P(EngineErrorPath, OverUdpAndTcp) {
  const ErrorCase& c = GetParam();
  start();
  const Counters before = counters();
  // Calls the engine directly instead of using udp(), so that "no reply" can be told apart from an
  // error result.
  auto reply = server_->answerUdpQuery(c.packet, sa(kClient), kOrigin);
  ASSERT_TRUE(reply.ok()) << errorName(reply.error());
  // Both directions are checked: a reply must come when one is expected, and none must come for
  // QR-set packets.
  ASSERT_EQ(reply->has_value(), c.udp_reply.has_value());
  if (c.udp_reply) {
    const Octets& got = **reply;
    if (c.udp_exact) {
      EXPECT_EQ(got, *c.udp_reply);
    } else {
      ASSERT_GE(got.size(), c.udp_reply->size());
      EXPECT_EQ(Octets(got.begin(), got.begin() + c.udp_reply->size()), *c.udp_reply);
    }
  }
  EXPECT_EQ(since(before), c.udp_counts);

  // The TCP half runs only for packets of at least 12 octets, so five_octets is checked over UDP
  // alone.
  if (c.packet.size() >= 12) {
    Octets t = tcp(c.packet);
    ASSERT_GE(t.size(), c.tcp_prefix.size());
    EXPECT_EQ(Octets(t.begin(), t.begin() + c.tcp_prefix.size()), c.tcp_prefix);
  }
  // Every reply in this table is an error or a refusal, and none of them may be stored, for either
  // transport.
  EXPECT_EQ(cacheSize(), 0u);  // error replies are never stored
}

INSTANTIATE_TEST_SUITE_P(Table, EngineErrorPath, testing::ValuesIn(errorCases()),
                         test_support::CaseName());

// Services such as echo and chargen answer every datagram: a FORMERR (or any
// reply) sent to them comes back as a new datagram, and the two would bounce
// for ever. Their datagrams are answered and counted as any other, but never
// replied to; every other source port gets its reply.
struct SourcePortCase {
  // Printed as the case name by CaseName.
  const char* name;
  // Source address and port of the datagram. Only the port decides whether a reply is sent.
  sockaddr_storage from;
  // Whether a reply is expected. It must equal the negation of isReflectingSource for the same
  // address.
  bool replied;
};

// IPv6 counterpart of v4(). The port must always be given.
sockaddr_storage v6(const char* text, uint16_t port) {
  sockaddr_storage ss{};
  auto& in6 = reinterpret_cast<sockaddr_in6&>(ss);
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(port);
  inet_pton(AF_INET6, text, &in6.sin6_addr);
  return ss;
}

class SourcePortTest : public EngineTest, public ::testing::WithParamInterface<SourcePortCase> {};

// Sends two datagrams from the case's port: printable text that must count as one FORMERR, and a
// valid query that must count as one success. A reply must come for each only when the case
// expects replies.
TEST_P(SourcePortTest, RepliesOnlyToPortsThatDoNotAnswerEveryDatagram) {
  start();
  const auto& c = GetParam();
  // The engine's own port test has to agree with the table, so the behaviour below can be blamed
  // on that check.
  EXPECT_EQ(udp_response::isReflectingSource(sa(c.from)), !c.replied);

  // What chargen sends: printable text, no DNS message.
  const Octets text = {'!', '"', '#', '$', '%', '&', '\'', '(', ')', '*'};
  // The FORMERR is counted even when no reply is sent, so these sources still show up in the
  // metrics.
  Counters before = counters();
  auto formerr = udp(text, c.from);
  ASSERT_EQ(formerr.has_value(), c.replied);
  if (formerr) {
    EXPECT_EQ(parsed(*formerr).header.rcode(), RCode::form_err);
  }
  Counters after = counters();
  EXPECT_EQ(after.total - before.total, 1u);
  EXPECT_EQ(after.formerr - before.formerr, 1u);

  // The second half measures from a fresh snapshot, so its deltas exclude the FORMERR above.
  before = counters();
  auto answer = udp(wire(Query{}), c.from);
  ASSERT_EQ(answer.has_value(), c.replied);
  if (answer) {
    EXPECT_EQ(parsed(*answer).header.rcode(), RCode::no_error);
  }
  after = counters();
  EXPECT_EQ(after.total - before.total, 1u);
  EXPECT_EQ(after.success - before.success, 1u);
}

// Ports 0, 7, 13, 17, 19 and 37 must get no reply. Port 20, next to chargen, and ports 53 and
// 40000 must get one, and port 19 over IPv6 is treated like IPv4.
INSTANTIATE_TEST_SUITE_P(
    Ports, SourcePortTest,
    ::testing::Values(SourcePortCase{"port_zero", v4("192.0.2.1", 0), false},
                      SourcePortCase{"echo", v4("192.0.2.1", 7), false},
                      SourcePortCase{"daytime", v4("192.0.2.1", 13), false},
                      SourcePortCase{"quote_of_the_day", v4("192.0.2.1", 17), false},
                      SourcePortCase{"chargen", v4("192.0.2.1", 19), false},
                      SourcePortCase{"time", v4("192.0.2.1", 37), false},
                      SourcePortCase{"chargen_over_ipv6", v6("2001:db8::1", 19), false},
                      SourcePortCase{"next_to_chargen", v4("192.0.2.1", 20), true},
                      SourcePortCase{"dns", v4("192.0.2.1", 53), true},
                      SourcePortCase{"ephemeral", v4("192.0.2.1", 40000), true},
                      SourcePortCase{"ephemeral_over_ipv6", v6("2001:db8::1", 40000), true}),
    test_support::CaseName());

// An EDNS version 1 query with DO must get the exact reply octets below, and no counter may move.
TEST_F(EngineTest, BadVersReplyOctets) {
  start();
  Query q;
  // version 1 with DO gives OPT TTL 0x00018000 in wire().
  q.opt = Opt{1232, 1, true, {}};
  const Counters before = counters();
  auto reply = udp(wire(q));
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, hex("1234 8000 0001 0000 0000 0001"
                        "03 777777 07 6578616d706c65 00 0001 0001"
                        "00 0029 04d0 01008000 0000"));
  EXPECT_EQ(counters(), before);
}

// ANY over UDP gets a fixed reply from the header and question, with an OPT only when the query
// had one, and it counts nothing. Over TCP the same question gets the zone's records.
TEST_F(EngineTest, UdpAnyReplyOctets) {
  start();
  Query q;
  q.type = 255;
  // 8192 is above the server's limit, so the reply's OPT must still state 1232.
  q.opt = Opt{8192, 0, true, {}};
  auto reply = udp(wire(q));
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, hex("1234 8600 0001 0000 0000 0001"
                        "03 777777 07 6578616d706c65 00 00ff 0001"
                        "00 0029 04d0 00008000 0000"));  // our own 1232, not 8192
  // Without an OPT in the query, the reply must have no OPT, so it ends after the question.
  q.opt.reset();
  reply = udp(wire(q));
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, hex("1234 8600 0001 0000 0000 0000"
                        "03 777777 07 6578616d706c65 00 00ff 0001"));
  EXPECT_EQ(counters(), (Counters{0, 0, 0, 0, 0, 0}));

  // Over TCP ANY is answered from the zone: every record of the owner.
  const Octets tcp_reply = tcp(wire(q));
  auto m = parsed(tcp_reply);
  // The zone holds two records at www, an A and an AAAA, so the TCP ANY answer has 2 records.
  EXPECT_EQ(m.header.anCount(), 2);
  EXPECT_FALSE(m.header.tc());
}

// ---------------------------------------------------------------------------
// Answers and counters
// ---------------------------------------------------------------------------

struct AnswerCase {
  // Printed as the case name.
  const char* name;
  Query q;
  RCode rcode;
  // Expected ANCOUNT, NSCOUNT and ARCOUNT of the UDP reply.
  uint16_t an, ns, ar;
  // The expected change in counters from this one query.
  Counters delta;
};
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

// Each query is matched against the records of kZoneText.
std::vector<AnswerCase> answerCases() {
  Query www;
  // NS at the apex in upper case. The single NS is ns1.example., and ns1's A record is the one
  // additional record, so an = 1 and ar = 1.
  Query upper_origin;
  upper_origin.name = "EXAMPLE.";
  upper_origin.type = 2;
  // info holds only HINFO, so an A query gets NODATA with the SOA in authority.
  Query nodata;
  nodata.name = "info.example.";
  Query nx;
  nx.name = "nope.example.";
  // Opt{} adds EDNS, so ar = 2: the A record of mx.example. plus the reply's OPT.
  Query mx;
  mx.name = "mail.example.";
  mx.type = 15;
  mx.opt = Opt{};
  Query alias;
  alias.name = "alias.example.";
  // _tcp.example. has no records of its own, but _sip._tcp.example. lies below it, so it exists
  // and gets NODATA, not NXDOMAIN.
  Query empty_non_terminal;
  empty_non_terminal.name = "_tcp.example.";
  return {
      {"positive", www, RCode::no_error, 1, 0, 0, {1, 1, 0, 0, 0, 0}},
      {"origin_in_other_case", upper_origin, RCode::no_error, 1, 0, 1, {1, 1, 0, 0, 0, 0}},
      {"nodata_has_soa", nodata, RCode::no_error, 0, 1, 0, {1, 1, 0, 0, 0, 0}},
      {"nxdomain_has_soa", nx, RCode::nx_domain, 0, 1, 0, {1, 0, 1, 0, 0, 0}},
      {"mx_with_additional_and_opt", mx, RCode::no_error, 1, 0, 2, {1, 1, 0, 0, 0, 0}},
      {"alias_answers_with_its_cname_alone", alias, RCode::no_error, 1, 0, 0, {1, 1, 0, 0, 0, 0}},
      {"empty_non_terminal_is_nodata",
       empty_non_terminal,
       RCode::no_error,
       0,
       1,
       0,
       {1, 1, 0, 0, 0, 0}},
  };
}

class EngineAnswer : public EngineTest, public testing::WithParamInterface<AnswerCase> {};

// Checks the header bits and section counts of the UDP reply, and the counter change.
TEST_P(EngineAnswer, SectionsAndCounters) {
  const AnswerCase& c = GetParam();
  // Runs with the cache off, so every row is answered straight from the zone.
  options_.response_cache_capacity.reset();
  start();
  const Counters before = counters();
  auto reply = udp(wire(c.q));
  ASSERT_TRUE(reply);
  auto m = parsed(*reply);
  EXPECT_EQ(m.header.id(), 0x1234);
  EXPECT_TRUE(m.header.qr());
  EXPECT_TRUE(m.header.aa());
  // The query sets RD, yet the reply is expected with RD clear.
  EXPECT_FALSE(m.header.rd());
  EXPECT_EQ(m.header.rcode(), c.rcode);
  EXPECT_EQ(m.header.anCount(), c.an);
  EXPECT_EQ(m.header.nsCount(), c.ns);
  EXPECT_EQ(m.header.arCount(), c.ar);
  EXPECT_EQ(since(before), c.delta);
}

INSTANTIATE_TEST_SUITE_P(Table, EngineAnswer, testing::ValuesIn(answerCases()),
                         test_support::CaseName());

// The SRV target is written in full although the question holds its
// suffix: a peer that reads SRV as an unknown type reads its RDATA as is.
TEST_F(EngineTest, SrvTargetIsNotCompressed) {
  // Compares the whole reply. The SRV record at _sip._tcp carries the default TTL, 3600, from
  // $TTL.
  start();
  Query q;
  q.name = "_sip._tcp.example.";
  q.type = 33;
  auto reply = udp(wire(q));
  ASSERT_TRUE(reply);
  const Octets question = hex("04 5f736970 04 5f746370 07 6578616d706c65 00 0021 0001");
  EXPECT_EQ(test_support::toHex(*reply),
            test_support::toHex(cat({hex("1234 8400 0001 0001 0000 0000"), question,
                                     hex("c00c 0021 0001 00000e10 0013 0000 0005 13c4"
                                         "03 777777 07 6578616d706c65 00")})));
}

// The query names zone other., which was never loaded. That must be refused and counted both as a
// query and as refused.
TEST_F(EngineTest, ZoneNotLoadedIsRefused) {
  start();
  Query q;
  q.name = "www.other.";
  auto r = server_->answerUdpQuery(wire(q), sa(kClient), nameOf("other."));
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ(parsed(**r).header.rcode(), RCode::refused);
  EXPECT_EQ(counters(), (Counters{1, 0, 0, 0, 0, 1}));
}

// A separate millisecond clock for the log line limiter, installed with setLineLimitClock. It only
// ever moves forward, so later tests do not see lines held back by earlier ones.
std::atomic<int64_t> g_log_now_ms{4'000'000'000};
int64_t fakeLogClock() { return g_log_now_ms.load(); }

// A flood of queries that each end in SERVFAIL (a text-only record has no wire
// form) writes a few lines, then one line saying how many were left out.
TEST_F(EngineTest, ServfailBurstLogsFewLinesThenHowManyWereLeftOut) {
  // With the cache off, each of the 200 queries builds its reply again and reaches the failing
  // record.
  options_.response_cache_capacity.reset();
  start();
  // Keeps the limiter's previous clock so it can be put back at the end.
  const diag::ClockMs previous = diag::setLineLimitClock(fakeLogClock);
  Query q;
  q.name = "info.example.";
  q.type = 13;  // HINFO
  const std::string line =
      "Authoritative build build-positive error for info.example. HINFO: error.InvalidRdata";
  udp(wire(q));  // whatever earlier tests held back is reported here
  g_log_now_ms += 1000;

  // All 200 queries fall within the same fake millisecond.
  constexpr size_t burst = 200;
  size_t written = 0;
  {
    test_support::StderrCapture capture;
    for (size_t i = 0; i < burst; ++i)
      ASSERT_EQ(parsed(*udp(wire(q))).header.rcode(), RCode::serv_fail);
    // Between 1 and 10 copies of the line are expected, and no summary yet, since the clock has
    // not moved.
    written = capture.count(line);
    EXPECT_GE(written, 1u);
    EXPECT_LE(written, 10u) << capture.text();
    EXPECT_EQ(capture.count("left out"), 0u) << capture.text();
  }

  // One fake second later the held-back count is flushed. For example, if 6 lines were written,
  // the summary reads "194 more lines left out", followed by the new query's own line.
  g_log_now_ms += 1000;
  {
    test_support::StderrCapture capture;
    udp(wire(q));
    EXPECT_EQ(capture.text(),
              "error: Authoritative build-positive error: " + std::to_string(burst - written) +
                  " more lines left out\nerror: " + line + "\n");
  }
  // 202 SERVFAILs in all: the first query, the 200 of the burst and the last one.
  EXPECT_EQ(counters().servfail, burst + 2);
  // Restores the clock saved at the start, so the limiter no longer reads this test's fake time.
  diag::setLineLimitClock(previous);
}

// A SERVFAIL for a record kept as text only names its owner and type in the
// log, over UDP and TCP, for its own type and for ANY.
struct UnwritableCase {
  // Printed as the case name.
  const char* name;
  // Query name, sent exactly as written.
  const char* qname;
  // Query type as a number, so a type with no mnemonic can be used too.
  uint16_t qtype;
  // Whether the query goes over TCP instead of UDP.
  bool over_tcp;
  // The exact log line, which must appear somewhere in the captured stderr.
  const char* line;
};
void PrintTo(const UnwritableCase& c, std::ostream* os) { *os << c.name; }

// The caa_over_tcp row asks for Shop in mixed case, but the expected line names shop in lower
// case. The ANY row fails on the CAA record even though shop also holds an A record. Type 65280 is
// logged as TYPE65280.
const UnwritableCase kUnwritable[] = {
    {"hinfo_over_udp", "info.example.", 13, false,
     "error: Authoritative build build-positive error for info.example. HINFO: "
     "error.InvalidRdata\n"},
    {"caa_over_tcp", "Shop.example.", 257, true,
     "error: Authoritative build build-positive error for shop.example. CAA: "
     "error.InvalidRdata\n"},
    {"any_over_tcp", "shop.example.", 255, true,
     "error: Authoritative build build-positive error for shop.example. CAA: "
     "error.InvalidRdata\n"},
    {"type_without_mnemonic", "private.example.", 65280, false,
     "error: Authoritative build build-positive error for private.example. TYPE65280: "
     "error.InvalidRdata\n"},
};

class UnwritableRecord : public EngineTest, public testing::WithParamInterface<UnwritableCase> {};

// Each row sends one query whose answer needs a record that is kept as text only. The reply must
// be SERVFAIL, and the log line must name the owner and the type.
TEST_P(UnwritableRecord, LogLineNamesOwnerAndType) {
  const UnwritableCase& c = GetParam();
  options_.response_cache_capacity.reset();
  // Adds a CAA and an A record at shop, and at private a record of type 65280 in the generic \#
  // syntax.
  start(std::string(kZoneText) + "shop IN CAA 0 issue \"ca.example\"\nshop IN A 192.0.2.30\n" +
        "private IN TYPE65280 \\# 1 2a\n");
  const diag::ClockMs previous = diag::setLineLimitClock(fakeLogClock);
  // 60 fake seconds are enough that any count held back by earlier tests has been flushed, so this
  // query's line is written.
  g_log_now_ms += 60'000;  // past whatever earlier tests wrote
  Query q;
  q.name = c.qname;
  q.type = c.qtype;
  {
    test_support::StderrCapture capture;
    // A missing UDP reply becomes empty octets, which fail to parse and so fail the test.
    const Octets reply = c.over_tcp ? tcp(wire(q)) : udp(wire(q)).value_or(Octets{});
    EXPECT_EQ(parsed(reply).header.rcode(), RCode::serv_fail);
    const std::string log = capture.text();
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
  }
  diag::setLineLimitClock(previous);
}

INSTANTIATE_TEST_SUITE_P(Table, UnwritableRecord, testing::ValuesIn(kUnwritable),
                         test_support::CaseName());

// TXT records at one name, too many for a 1232-octet EDNS reply.
Query bigTxtQuery() {
  Query q;
  q.name = "big.example.";
  q.type = 16;
  q.opt = Opt{1232, 0, false, {}};
  return q;
}

// The 30 TXT records at big need more than 1232 octets. Over UDP only the whole records that fit
// are sent, with TC and the OPT last. Over TCP all 30 are sent, without TC.
TEST_F(EngineTest, LongReplyIsTruncatedOverUdpOnly) {
  start(bigZoneText());
  const Query q = bigTxtQuery();
  auto reply = udp(wire(q));
  ASSERT_TRUE(reply);
  EXPECT_LE(reply->size(), 1232u);
  auto m = parsed(*reply);
  EXPECT_TRUE(m.header.tc());
  ASSERT_FALSE(m.records.empty());
  EXPECT_EQ(m.records.back().rtype, QType::opt);
  // Fewer than 30 answers shows that records were dropped rather than the packet being cut part
  // way.
  EXPECT_LT(m.header.anCount(), 30);

  const Octets tcp_reply = tcp(wire(q));
  auto full = parsed(tcp_reply);
  EXPECT_FALSE(full.header.tc());
  EXPECT_EQ(full.header.anCount(), 30);
}

// Runs the truncated reply through dnspython when it is installed, and skips otherwise. The
// decoder must not report an error, and must show TC and a 1232 payload.
TEST_F(EngineTest, TruncatedReplyDecodesWithDnspython) {
  start(bigZoneText());
  auto reply = udp(wire(bigTxtQuery()));
  ASSERT_TRUE(reply);
  auto text = test_support::decodeWithDnspython(*reply);
  if (!text) GTEST_SKIP() << test_support::kNoDnspython;
  // A decode failure is reported as text starting with "ERROR: ", so that text must not be at
  // position 0.
  EXPECT_NE(text->rfind("ERROR: ", 0), 0u) << *text;
  EXPECT_NE(text->find("flags QR AA TC\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("payload 1232\n"), std::string::npos) << *text;
}

// An answer of about 6,000 octets against the client's advertised size: no
// UDP reply above 1232 octets, whatever the client accepts; the whole records
// that fit, TC, and an OPT stating serve's own 1232.
struct UdpSizeCase {
  // Printed as the case name.
  const char* name;
  std::optional<uint16_t> payload;  // none: no OPT in the query
  // The largest UDP reply allowed for this case.
  size_t limit;
};

// Without an OPT the limit is 512. An advertised 512 keeps 512, and anything above 1232 is held to
// 1232.
const UdpSizeCase kUdpSizes[] = {
    {"no_edns", std::nullopt, 512}, {"edns_512", 512, 512},    {"edns_1232", 1232, 1232},
    {"edns_1400", 1400, 1232},      {"edns_4096", 4096, 1232}, {"edns_65535", 65535, 1232},
};

void PrintTo(const UdpSizeCase& c, std::ostream* os) { *os << c.name; }

class UdpReplySize : public EngineTest, public testing::WithParamInterface<UdpSizeCase> {};

// Builds 100 TXT records at huge and gets the full answer over TCP. The UDP reply must stay within
// the case's limit, must leave no room for one more record, and must set TC.
TEST_P(UdpReplySize, CappedAt1232WithTc) {
  const UdpSizeCase& c = GetParam();
  std::string zone = kZoneText;
  // 100 strings of 40 or 41 characters, more than 4096 octets in all once record overhead is
  // added.
  for (int i = 0; i < 100; ++i) {
    zone += "huge IN TXT \"record-" + std::to_string(i) + "-padding-padding-padding-padding\"\n";
  }
  start(zone);
  Query q;
  q.name = "huge.example.";
  q.type = 16;
  if (c.payload) q.opt = Opt{*c.payload, 0, false, {}};
  // The TCP reply is never cut, so it proves the zone really holds all 100 records and exceeds
  // 4096 octets.
  const Octets full = tcp(wire(q));
  ASSERT_GT(full.size(), 4096u);
  const auto whole = parsed(full);
  ASSERT_EQ(whole.header.anCount(), 100);
  // An answer record: a 2-octet pointer, 10 fixed octets, at most 41 of TXT.
  constexpr size_t record_size = 2 + 10 + 41;

  auto reply = udp(wire(q));
  ASSERT_TRUE(reply);
  EXPECT_LE(reply->size(), c.limit);
  // No room was left for one more record.
  EXPECT_GT(reply->size() + record_size, c.limit) << reply->size();
  auto m = parsed(*reply);
  EXPECT_TRUE(m.header.tc());
  EXPECT_GT(m.header.anCount(), 0);
  ASSERT_FALSE(m.records.empty());
  const DnsRecord& last = m.records.back();
  // The reply ends with an OPT exactly when the query carried one.
  ASSERT_EQ(last.rtype == QType::opt, c.payload.has_value());
  if (c.payload) {
    // The OPT's class field holds the UDP size. It must be 1232 whatever the client advertised.
    EXPECT_EQ(static_cast<uint16_t>(last.rclass), 1232);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, UdpReplySize, testing::ValuesIn(kUdpSizes),
                         test_support::CaseName());

// Every reply with an OPT states serve's own size, not the client's.
struct OwnSizeCase {
  // Printed as the case name.
  const char* name;
  const char* qname;
  uint16_t qtype;
  // The expected header RCODE. For badvers this is no_error, because BADVERS is 16 and its low
  // four header bits are 0, with the rest carried in the OPT.
  RCode rcode;
  uint16_t qclass = 1;
  // 0 sends no question, for the FORMERR row.
  uint16_t qdcount = 1;
  // 1 draws BADVERS.
  uint8_t edns_version = 0;
};
void PrintTo(const OwnSizeCase& c, std::ostream* os) { *os << c.name; }

// Rows leave qclass, qdcount and edns_version at their defaults unless the trailing fields are
// given.
const OwnSizeCase kOwnSizes[] = {
    {"answer", "www.example.", 1, RCode::no_error},
    {"nxdomain", "none.example.", 1, RCode::nx_domain},
    {"nodata", "www.example.", 15, RCode::no_error},
    {"refused_outside_the_zone", "www.other.", 1, RCode::refused},
    {"refused_class", "www.example.", 1, RCode::refused, 3},
    {"notimp_maila", "www.example.", 253, RCode::not_imp},
    {"formerr_no_question", "www.example.", 1, RCode::form_err, 1, 0},
    {"badvers", "www.example.", 1, RCode::no_error, 1, 1, 1},
    {"any_over_udp", "www.example.", 255, RCode::no_error},
    {"servfail_text_only", "info.example.", 13, RCode::serv_fail},
};

class OwnUdpSize : public EngineTest, public testing::WithParamInterface<OwnSizeCase> {};

// For each advertised size 512, 1400 and 4096, and over both UDP and TCP, the reply must have the
// expected RCODE and end with an OPT stating 1232. That makes 6 checks per row.
TEST_P(OwnUdpSize, OptStates1232) {
  const OwnSizeCase& c = GetParam();
  start();
  for (const uint16_t advertised : {uint16_t{512}, uint16_t{1400}, uint16_t{4096}}) {
    Query q;
    q.name = c.qname;
    q.type = c.qtype;
    q.qclass = c.qclass;
    q.qdcount = c.qdcount;
    q.opt = Opt{advertised, c.edns_version, false, {}};
    for (const bool over_udp : {true, false}) {
      const Octets reply = over_udp ? udp(wire(q)).value_or(Octets{}) : tcp(wire(q));
      auto m = parsed(reply);
      EXPECT_EQ(m.header.rcode(), c.rcode);
      ASSERT_FALSE(m.records.empty());
      const DnsRecord& last = m.records.back();
      ASSERT_EQ(last.rtype, QType::opt);
      EXPECT_EQ(static_cast<uint16_t>(last.rclass), 1232)
          << advertised << (over_udp ? " udp" : " tcp");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, OwnUdpSize, testing::ValuesIn(kOwnSizes), test_support::CaseName());

// The MX answer fits 512 octets, the addresses of its exchanges do not: they
// are dropped without TC, since the answer itself is whole.
TEST_F(EngineTest, AdditionalRecordsThatDoNotFitAreDroppedWithoutTc) {
  std::string zone = kZoneText;
  for (int mx = 1; mx <= 4; ++mx) {
    const std::string host = "mx" + std::to_string(mx);
    zone += "relay IN MX " + std::to_string(mx * 10) + " " + host + ".example.\n";
    for (int i = 1; i <= 4; ++i) {
      zone += host + " IN AAAA 2001:db8::" + std::to_string(mx) + ":" + std::to_string(i) + "\n";
    }
  }
  start(zone);
  Query q;
  q.name = "relay.example.";
  q.type = 15;
  const Octets full = tcp(wire(q));
  // The TCP reply shows the full reply exceeds 512 octets, so the UDP reply, sent without EDNS and
  // so limited to 512, has to drop something.
  ASSERT_GT(full.size(), 512u);
  ASSERT_EQ(parsed(full).header.arCount(), 16);

  // All 4 MX answers fit, so TC stays clear, while some of the 16 AAAA records are left out.
  auto reply = udp(wire(q));
  ASSERT_TRUE(reply);
  EXPECT_LE(reply->size(), 512u);
  auto m = parsed(*reply);
  EXPECT_FALSE(m.header.tc());
  EXPECT_EQ(m.header.anCount(), 4);
  EXPECT_LT(m.header.arCount(), 16);
}

// ---------------------------------------------------------------------------
// Cookies
// ---------------------------------------------------------------------------

class CookieEngineTest : public EngineTest {
 protected:
  // Every test of this fixture starts an engine with the cookie secret set, and must not call
  // start() again.
  void SetUp() override {
    EngineTest::SetUp();
    options_.cookie_secret_hex.emplace(kSecretHex);
    start();
  }
  // A query for www A whose OPT holds only a COOKIE option with the given data.
  Query withCookie(const Octets& data) {
    Query q;
    q.opt = Opt{1232, 0, false, cookieOption(data)};
    return q;
  }
};

// A client cookie alone gets back the client cookie followed by the pinned server cookie, 24
// octets in all.
TEST_F(CookieEngineTest, ClientCookieGetsServerCookieAndIsNotCached) {
  auto reply = udp(wire(withCookie(kClientCookie)));
  ASSERT_TRUE(reply);
  auto m = parsed(*reply);
  EXPECT_EQ(m.header.rcode(), RCode::no_error);
  EXPECT_EQ(m.header.anCount(), 1);
  EXPECT_EQ(cookieIn(m), cookieOption(cat({kClientCookie, kServerCookie})));

  // Sending the full cookie back from the same address (other port): answered.
  reply = udp(wire(withCookie(cat({kClientCookie, kServerCookie}))), v4("192.0.2.1", 9));
  ASSERT_TRUE(reply);
  EXPECT_EQ(parsed(*reply).header.anCount(), 1);
  // Neither cookie reply is stored in the cache, even though both were answered and counted as
  // success.
  EXPECT_EQ(cacheSize(), 0u);
  EXPECT_EQ(counters(), (Counters{2, 2, 0, 0, 0, 0}));
}

// XOR 0xff flips every bit of the last octet, the last octet of the server cookie, so the check
// must fail.
Octets tamperedCookie() {
  Octets tampered = cat({kClientCookie, kServerCookie});
  tampered.back() ^= 0xff;
  return tampered;
}

struct BadCookieCase {
  const char* name;
  Octets cookie;
  sockaddr_storage from;
};
void PrintTo(const BadCookieCase& c, std::ostream* os) { *os << c.name; }

const BadCookieCase kBadCookies[] = {
    {"one_octet_changed", tamperedCookie(), kClient},
    {"other_address", cat({kClientCookie, kServerCookie}), v4("192.0.2.2")},
    {"sixteen_octets", Octets(16, 1), kClient},
};

class BadCookie : public CookieEngineTest, public testing::WithParamInterface<BadCookieCase> {};

// Over UDP each bad cookie gets BADCOOKIE with no answer and no counting. Over TCP the same query
// gets a normal answer.
TEST_P(BadCookie, BadCookieOverUdpNormalAnswerOverTcp) {
  const BadCookieCase& c = GetParam();
  auto reply = udp(wire(withCookie(c.cookie)), c.from);
  ASSERT_TRUE(reply);
  EXPECT_EQ(counters(), (Counters{0, 0, 0, 0, 0, 0}));
  auto m = parsed(*reply);
  // BADCOOKIE is 23, and its low four bits, 7, are what the header holds.
  EXPECT_EQ(m.header.rcode(), static_cast<RCode>(7));
  EXPECT_EQ(m.header.anCount(), 0);
  // Over TCP the mismatch is ignored: a normal answer with the fresh cookie.
  const Octets tcp_reply = tcp(wire(withCookie(c.cookie)), c.from);
  auto t = parsed(tcp_reply);
  EXPECT_EQ(t.header.rcode(), RCode::no_error);
  EXPECT_EQ(t.header.anCount(), 1);
  ASSERT_TRUE(cookieIn(t));
  // 4 octets of option header plus the 8-octet client cookie and a 16-octet server cookie.
  EXPECT_EQ(cookieIn(t)->size(), 4u + 24u);
  EXPECT_EQ(cacheSize(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, BadCookie, testing::ValuesIn(kBadCookies),
                         test_support::CaseName());

// The BADCOOKIE reply carries the correct server cookie for this client, so the client can retry
// with it.
TEST_F(CookieEngineTest, BadCookieReplyOctets) {
  auto reply = udp(wire(withCookie(tamperedCookie())));
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, cat({hex("1234 8407 0001 0000 0000 0001"
                             "03 777777 07 6578616d706c65 00 0001 0001"
                             "00 0029 04d0 01000000 001c 000a 0018"),
                         kClientCookie, kServerCookie}));

  // Without a question there is none to echo: the header and the OPT alone.
  Query no_question = withCookie(tamperedCookie());
  no_question.qdcount = 0;
  reply = udp(wire(no_question));
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, cat({hex("1234 8407 0000 0000 0000 0001"
                             "00 0029 04d0 01000000 001c 000a 0018"),
                         kClientCookie, kServerCookie}));
}

// A query with no question and only a COOKIE option is how a client learns
// a server cookie: with a cookie that passes the checks it gets NOERROR, no
// question and the fresh cookie, counted and cached nowhere. Any other
// question-less query gets the header-only FORMERR as before.
struct CookieOnlyCase {
  // Printed as the case name.
  const char* name;
  std::optional<Octets> options;  // none: no OPT record at all
  // The exact UDP reply.
  Octets udp_reply;
  // The exact TCP reply.
  Octets tcp_reply;
  // The change in counters after both the UDP and the TCP query.
  Counters counts;  // after both
};
void PrintTo(const CookieOnlyCase& c, std::ostream* os) { *os << c.name; }

// The two header-only FORMERR kinds are each counted twice, once per transport. Cookie-only
// replies, including BADCOOKIE and the FORMERR for a malformed cookie, count nothing.
std::vector<CookieOnlyCase> cookieOnlyCases() {
  const Octets fresh_cookie =
      cat({hex("00 0029 04d0 00000000 001c 000a 0018"), kClientCookie, kServerCookie});
  const Octets answered = cat({hex("1234 8400 0000 0000 0000 0001"), fresh_cookie});
  const Octets bad_cookie =
      cat({hex("1234 8407 0000 0000 0000 0001 00 0029 04d0 01000000 001c 000a 0018"), kClientCookie,
           kServerCookie});
  // The question-less FORMERR with an OPT that has no options, as for malformed_cookie and
  // edns_without_cookie.
  const Octets formerr_with_opt = hex("1234 8001 0000 0000 0000 0001 00 0029 04d0 00000000 0000");
  return {
      {"client_cookie", cookieOption(kClientCookie), answered, answered, {0, 0, 0, 0, 0, 0}},
      {"full_valid_cookie",
       cookieOption(cat({kClientCookie, kServerCookie})),
       answered,
       answered,
       {0, 0, 0, 0, 0, 0}},
      // Over TCP a server cookie that does not verify is not rejected.
      {"wrong_server_cookie",
       cookieOption(tamperedCookie()),
       bad_cookie,
       answered,
       {0, 0, 0, 0, 0, 0}},
      {"malformed_cookie",
       cookieOption(Octets(7, 1)),
       formerr_with_opt,
       formerr_with_opt,
       {0, 0, 0, 0, 0, 0}},
      {"edns_without_cookie", Octets{}, formerr_with_opt, formerr_with_opt, {2, 0, 0, 2, 0, 0}},
      {"no_edns",
       std::nullopt,
       hex("1234 8001 0000 0000 0000 0000"),
       hex("1234 8001 0000 0000 0000 0000"),
       {2, 0, 0, 2, 0, 0}},
  };
}

class CookieOnly : public CookieEngineTest, public testing::WithParamInterface<CookieOnlyCase> {};

// Sends the same question-less query over UDP and TCP, compares both replies as hex so that a
// failure shows the octets, then checks counters and cache.
TEST_P(CookieOnly, LearnsTheServerCookie) {
  const CookieOnlyCase& c = GetParam();
  Query q;
  q.qdcount = 0;
  // nullopt sends no OPT at all. Empty octets send an OPT with no options.
  if (c.options) q.opt = Opt{1232, 0, false, *c.options};
  const Counters before = counters();
  auto reply = udp(wire(q));
  ASSERT_TRUE(reply);
  EXPECT_EQ(test_support::toHex(*reply), test_support::toHex(c.udp_reply));
  EXPECT_EQ(test_support::toHex(tcp(wire(q))), test_support::toHex(c.tcp_reply));
  EXPECT_EQ(since(before), c.counts);
  EXPECT_EQ(cacheSize(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, CookieOnly, testing::ValuesIn(cookieOnlyCases()),
                         test_support::CaseName());

// Without a secret a cookie-only query is a query without a question.
TEST_F(EngineTest, CookieOnlyQueryWithoutSecretIsFormErr) {
  start();
  Query q;
  q.qdcount = 0;
  q.opt = Opt{1232, 0, false, cookieOption(kClientCookie)};
  auto reply = udp(wire(q));
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, hex("1234 8001 0000 0000 0000 0001 00 0029 04d0 00000000 0000"));
  EXPECT_EQ(counters(), (Counters{1, 0, 0, 1, 0, 0}));
}

struct MalformedCookieCase {
  const char* name;
  Octets options;
};
void PrintTo(const MalformedCookieCase& c, std::ostream* os) { *os << c.name; }

// 7 octets is shorter than a client cookie, 41 is longer than the 40-octet maximum of 8 + 32, and
// the last row is an option header cut after three octets.
const MalformedCookieCase kMalformedCookies[] = {
    {"seven_octets", cookieOption(Octets(7, 1))},
    {"forty_one_octets", cookieOption(Octets(41, 1))},
    {"option_header_cut_short", {0x00, 0x0a, 0x00}},
};

class MalformedCookie : public CookieEngineTest,
                        public testing::WithParamInterface<MalformedCookieCase> {};

// A malformed cookie gets FORMERR over both UDP and TCP, and neither reply is counted.
TEST_P(MalformedCookie, IsFormErrUncounted) {
  Query q;
  q.opt = Opt{1232, 0, false, GetParam().options};
  auto reply = udp(wire(q));
  ASSERT_TRUE(reply);
  auto m = parsed(*reply);
  EXPECT_EQ(m.header.rcode(), RCode::form_err);
  const Octets tcp_reply = tcp(wire(q));
  EXPECT_EQ(parsed(tcp_reply).header.rcode(), RCode::form_err);
  EXPECT_EQ(counters(), (Counters{0, 0, 0, 0, 0, 0}));
}

INSTANTIATE_TEST_SUITE_P(Table, MalformedCookie, testing::ValuesIn(kMalformedCookies),
                         test_support::CaseName());

// The fixed UDP ANY reply sets TC and still carries the fresh 24-octet cookie.
TEST_F(CookieEngineTest, AnyOverUdpCarriesValidCookie) {
  Query q = withCookie(kClientCookie);
  q.type = 255;
  auto reply = udp(wire(q));
  ASSERT_TRUE(reply);
  auto m = parsed(*reply);
  EXPECT_TRUE(m.header.tc());
  EXPECT_EQ(cookieIn(m), cookieOption(cat({kClientCookie, kServerCookie})));
}

// Every reply carries the query's opcode, whatever ends the query: a client
// drops a reply whose opcode is not its query's.
struct OpcodeCase {
  // Printed as the case name.
  const char* name;
  // The query before its opcode is set in the test.
  Query q;
  // Whether the test appends a second copy of the question so the packet fails to parse.
  bool two_questions;
  // The expected RCODE over UDP, its low four bits only.
  RCode udp_rcode;  // low four bits of the header
  // The expected RCODE over TCP, its low four bits only.
  RCode tcp_rcode;
};
void PrintTo(const OpcodeCase& c, std::ostream* os) { *os << c.name; }

// Over UDP, ANY and a bad server cookie are handled before the opcode, so those rows expect
// no_error and 7 over UDP. Over TCP they reach the opcode check and get NOTIMP.
std::vector<OpcodeCase> opcodeCases() {
  Query plain;
  Query version_one;
  version_one.opt = Opt{1232, 1, true, {}};
  Query any;
  any.type = 255;
  Query bad_cookie;
  bad_cookie.opt = Opt{1232, 0, false, cookieOption(tamperedCookie())};
  Query malformed_cookie;
  malformed_cookie.opt = Opt{1232, 0, false, cookieOption(Octets(7, 1))};
  Query no_question;
  no_question.qdcount = 0;
  no_question.opt = Opt{};
  return {
      {"notimp", plain, false, RCode::not_imp, RCode::not_imp},
      {"notimp_before_edns_version", version_one, false, RCode::not_imp, RCode::not_imp},
      {"any_over_udp", any, false, RCode::no_error, RCode::not_imp},
      {"bad_server_cookie", bad_cookie, false, static_cast<RCode>(7), RCode::not_imp},
      {"malformed_cookie", malformed_cookie, false, RCode::form_err, RCode::form_err},
      {"no_question", no_question, false, RCode::form_err, RCode::form_err},
      {"two_questions", plain, true, RCode::form_err, RCode::form_err},
  };
}

class OpcodeEcho : public CookieEngineTest, public testing::WithParamInterface<OpcodeCase> {};

// Sends each case with opcodes 1 to 5 and 15 over UDP and TCP. Each reply must have QR, the
// query's opcode and the expected RCODE.
TEST_P(OpcodeEcho, EveryReplyCarriesTheQuerysOpcode) {
  const OpcodeCase& c = GetParam();
  for (uint8_t opcode : {1, 2, 3, 4, 5, 15}) {
    Query q = c.q;
    // For example, opcode 2 gives 2 << 3 | 0x01 = 0x11.
    q.flags2 = static_cast<uint8_t>(opcode << 3 | 0x01);
    Octets packet = wire(q);
    if (c.two_questions) {
      // A second copy of the question: the packet does not parse.
      packet[5] = 2;
      const Octets question(packet.begin() + 12, packet.end());
      packet.insert(packet.end(), question.begin(), question.end());
    }
    const auto udp_reply = udp(packet);
    ASSERT_TRUE(udp_reply);
    const Octets tcp_reply = tcp(packet);
    // Checks both transports in one loop, and the transport name goes into any failure message.
    for (const auto& [transport, reply, rcode] :
         {std::tuple{"udp", *udp_reply, c.udp_rcode}, std::tuple{"tcp", tcp_reply, c.tcp_rcode}}) {
      ASSERT_GE(reply.size(), 12u) << transport;
      // The mask 0xF8 keeps QR and the opcode and drops AA, TC and RD. For example, opcode 15 must
      // give 0x80 | 0x78 = 0xF8.
      EXPECT_EQ(reply[2] & 0xF8, 0x80 | opcode << 3) << transport << " opcode " << int{opcode};
      EXPECT_EQ(reply[3] & 0x0F, static_cast<int>(rcode)) << transport << " opcode " << int{opcode};
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, OpcodeEcho, testing::ValuesIn(opcodeCases()),
                         test_support::CaseName());

// Without a secret, even a COOKIE option cut after three octets must not stop a normal NOERROR
// answer.
TEST_F(EngineTest, CookieOptionIgnoredWithoutSecret) {
  start();
  Query q;
  q.opt = Opt{1232, 0, false, {0x00, 0x0a, 0x00}};  // cut short, but nobody reads it
  auto reply = udp(wire(q));
  ASSERT_TRUE(reply);
  auto m = parsed(*reply);
  EXPECT_EQ(m.header.rcode(), RCode::no_error);
  // Passes when the reply has no OPT, or an OPT with no options.
  EXPECT_FALSE(cookieIn(m).has_value() && !cookieIn(m)->empty());
}

struct BadSecretCase {
  const char* name;
  const char* text;
};
void PrintTo(const BadSecretCase& c, std::ostream* os) { *os << c.name; }

// Needs no zone or fixture, since init is expected to fail before anything is served.
class BadSecret : public testing::TestWithParam<BadSecretCase> {};

// Each malformed secret must make init return InvalidCookieSecretHex.
TEST_P(BadSecret, StopsInit) {
  MemoryBackend backend;
  DnsServer::InitOptions o;
  o.cookie_secret_hex.emplace(GetParam().text);
  auto s = DnsServer::init(backend, std::move(o));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), Error::InvalidCookieSecretHex);
}

INSTANTIATE_TEST_SUITE_P(Table, BadSecret,
                         testing::Values(BadSecretCase{"fifteen_digits", "0123456789abcde"},
                                         BadSecretCase{"not_a_digit", "0123456789abcdeg"},
                                         BadSecretCase{"odd_digit_count", "0123456789abcdef0"}),
                         test_support::CaseName());

// ---------------------------------------------------------------------------
// Response cache through the engine
// ---------------------------------------------------------------------------

TEST_F(EngineTest, SecondQueryIsHitWithOwnIdAndCase) {
  start();
  Query q;
  auto first = udp(wire(q));
  ASSERT_TRUE(first);
  // The first positive answer is stored, so the cache holds 1 entry.
  EXPECT_EQ(cacheSize(), 1u);

  Query again;
  again.name = "WwW.ExAmple.";
  again.id = 0x4321;
  auto second = udp(wire(again));
  ASSERT_TRUE(second);
  EXPECT_EQ(cacheSize(), 1u);
  EXPECT_EQ(counters(), (Counters{2, 2, 0, 0, 0, 0}));
  // Same reply but for the ID and the question's letter case.
  Octets want = *first;
  want[0] = 0x43;
  want[1] = 0x21;
  const DnsName again_name = nameOf(again.name);
  auto w = again_name.wireBytes();
  // The question name starts right after the 12-octet header, so its wire form in the asker's case
  // is written over octet 12 onward.
  std::copy(w.begin(), w.end(), want.begin() + 12);
  EXPECT_EQ(*second, want);
}

// Checks that the cache key tells queries with and without OPT apart, joins payload sizes that
// clamp alike, and separates DO.
TEST_F(EngineTest, CachedReplyWithOptNeverServedWithoutOpt) {
  start();
  Query with_opt;
  with_opt.opt = Opt{0, 0, false, {}};  // payload 0: the OPT is still there
  auto a = udp(wire(with_opt));
  ASSERT_TRUE(a);
  // An OPT with no options makes cookieIn return empty octets, so has_value() confirms the reply
  // has an OPT.
  EXPECT_TRUE(cookieIn(parsed(*a)).has_value());

  Query without;
  auto b = udp(wire(without));
  ASSERT_TRUE(b);
  auto m = parsed(*b);
  for (const auto& r : m.records) EXPECT_NE(r.rtype, QType::opt);
  // The query without OPT gets a reply without OPT and makes a second entry rather than reusing
  // the first.
  EXPECT_EQ(cacheSize(), 2u);

  // Payload sizes that clamp alike share an entry; DO does not.
  Query clamped = with_opt;
  clamped.opt->payload = 100;
  ASSERT_TRUE(udp(wire(clamped)));
  EXPECT_EQ(cacheSize(), 2u);
  Query dnssec = with_opt;
  dnssec.opt->dnssec_ok = true;
  ASSERT_TRUE(udp(wire(dnssec)));
  EXPECT_EQ(cacheSize(), 3u);
}

// www A lives 60 s. The stored entry must be there 1 µs before t0 + 60 s and gone at exactly t0 +
// 60 s.
TEST_F(EngineTest, CachedReplyExpires) {
  start();
  const int64_t t0 = g_now_us.load();
  Query q;  // www A has TTL 60
  ASSERT_TRUE(udp(wire(q)));
  auto ctx = query_protocol::parseQuery(wire(q));
  ASSERT_TRUE(ctx.ok());
  // Builds the key the same way the engine does, so the entry can be read directly. The ID 1
  // passed to get differs from the query's 0x1234.
  const auto key = DnsServer::cacheKey(*ctx, kOrigin);
  auto live = server_->responseCache()->get(key, 1, t0 + 60 * kSecond - 1);
  ASSERT_TRUE(live.ok());
  EXPECT_TRUE(live->has_value());
  auto dead = server_->responseCache()->get(key, 1, t0 + 60 * kSecond);
  ASSERT_TRUE(dead.ok());
  EXPECT_FALSE(dead->has_value());

  // After expiry the next query stores a fresh entry living 60 s from then.
  g_now_us = t0 + 61 * kSecond;
  ASSERT_TRUE(udp(wire(q)));
  auto fresh = server_->responseCache()->get(key, 1, t0 + 120 * kSecond);
  ASSERT_TRUE(fresh.ok());
  EXPECT_TRUE(fresh->has_value());
  // Puts the shared clock back for the tests that follow.
  g_now_us = t0;
}

// The cache must survive a file change without reload and a failed reload, and must be dropped by
// a successful one.
TEST_F(EngineTest, ReloadDropsCachedRepliesOnlyWhenItSucceeds) {
  start();
  Query q;
  ASSERT_TRUE(udp(wire(q)));
  ASSERT_EQ(cacheSize(), 1u);
  const std::string changed = [] {
    std::string t = kZoneText;
    t.replace(t.find("192.0.2.10"), 10, "192.0.2.99");
    return t;
  }();

  // The file changed but nothing reloaded: the cached reply is served.
  test_support::writeFile(zone_path_, changed);
  auto before = udp(wire(q));
  ASSERT_TRUE(before);
  const uint8_t old_addr[] = {192, 0, 2, 10};
  // Searches the reply for the four address octets, so the old address shows the cached reply was
  // served.
  EXPECT_NE(std::search(before->begin(), before->end(), std::begin(old_addr), std::end(old_addr)),
            before->end());

  // A reload that fails leaves zone and cache alone.
  test_support::writeFile(zone_path_, "this is not a zone file\n");
  // The zone file is not valid, so the reload fails with InvalidZoneFile and the one cached entry
  // stays.
  auto bad = server_->reloadZone(kOrigin);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), Error::InvalidZoneFile);
  EXPECT_EQ(cacheSize(), 1u);

  test_support::writeFile(zone_path_, changed);
  // The zone is named as "EXAMPLE", upper case and without the final dot, and must still be
  // reloaded, after which the cache is empty.
  ASSERT_TRUE(server_->reloadZone(nameOf("EXAMPLE")).ok());
  EXPECT_EQ(cacheSize(), 0u);
  auto after = udp(wire(q));
  ASSERT_TRUE(after);
  const uint8_t new_addr[] = {192, 0, 2, 99};
  EXPECT_NE(std::search(after->begin(), after->end(), std::begin(new_addr), std::end(new_addr)),
            after->end());
}

// Feeds rows of records to ReplyLifetime and compares seconds() with the expected lifetime. For
// example, A records with TTL 300 and 60 give 60, and an authority SOA with TTL 3600 and minimum
// 300 gives 300.
TEST(ReplyLifetime, LifetimeOfReplies) {
  // A reply as the (section, type, ttl, soa minimum) of its records, in wire
  // order, the OPT record last.
  struct Row {
    Section section;
    QType type;
    uint32_t ttl;
    uint32_t soa_minimum;
  };
  // Each row's record is added in order, followed by one OPT record, as a reply with EDNS ends.
  auto lifetimeOf = [](std::initializer_list<Row> rows) {
    authoritative_response::ReplyLifetime lifetime;
    for (const Row& r : rows) {
      // Only SOA rows need real RDATA, for their minimum. Every other row gets a fixed A record.
      const RData data = r.type == QType::soa
                             ? RData(SOA{nameOf("ns.example."), nameOf("admin.example."), 1, 2, 3,
                                         4, r.soa_minimum})
                             : RData(A{{192, 0, 2, 1}});
      lifetime.add(r.section, r.type, r.ttl, &data);
    }
    // The OPT is added with TTL 32768 and no RDATA.
    lifetime.add(Section::additional, QType::opt, 32768, nullptr);
    return lifetime.seconds();
  };
  struct Case {
    const char* name;
    uint32_t lifetime;
    uint32_t ttl;
  };
  // An answer TTL of 0 with an additional record of 120 gives 120, not 0. An SOA in the answer
  // section counts by its TTL, 50, not by its minimum, 10.
  const Case cases[] = {
      {"smallest_answer_ttl",
       lifetimeOf({{Section::answer, QType::a, 300, 0}, {Section::answer, QType::a, 60, 0}}), 60},
      {"nxdomain_soa_minimum", lifetimeOf({{Section::authority, QType::soa, 3600, 300}}), 300},
      {"nxdomain_soa_ttl_smaller", lifetimeOf({{Section::authority, QType::soa, 100, 300}}), 100},
      {"nxdomain_soa_ttl_zero", lifetimeOf({{Section::authority, QType::soa, 0, 300}}), 0},
      {"zero_answer_ttl_additional_120",
       lifetimeOf({{Section::answer, QType::a, 0, 0}, {Section::additional, QType::a, 120, 0}}),
       120},
      {"answer_soa_counts_as_record", lifetimeOf({{Section::answer, QType::soa, 50, 10}}), 50},
      {"all_zero", lifetimeOf({{Section::answer, QType::a, 0, 0}}), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.lifetime, c.ttl);
  }
}

// The engine takes a reply's lifetime from the records its builders write
// instead of reading the reply back: for every kind of reply the entry must
// live exactly as long as the reply's records say.
struct StoredLifetimeCase {
  // Printed as the case name.
  const char* name;
  // Whether to load the small zone whose SOA has TTL 0 instead of the full zone.
  bool zero_soa_zone;
  // Query name.
  const char* qname;
  // Query type as a number.
  uint16_t qtype;
  uint32_t ttl;  // 0: not stored
};
void PrintTo(const StoredLifetimeCase& c, std::ostream* os) { *os << c.name; }

// Expected lifetimes from kZoneText: mail MX 3600 with mx A 120 gives 120; apex NS 3600 with ns1's
// A, 3600 by default, gives 3600; www TXT NODATA and nope NXDOMAIN give the SOA minimum 300; zero
// MX 0 with mx A 120 gives 120; gone A 0 is not stored.
const StoredLifetimeCase kStoredLifetimes[] = {
    {"positive", false, "www.example.", 1, 60},
    {"additional_shorter", false, "mail.example.", 15, 120},
    {"apex_ns_with_glue", false, "example.", 2, 3600},
    {"nodata_soa_minimum", false, "www.example.", 16, 300},
    {"nxdomain_soa_minimum", false, "nope.example.", 1, 300},
    {"zero_answer_additional_120", false, "zero.example.", 15, 120},
    {"all_zero", false, "gone.example.", 1, 0},
    {"nxdomain_soa_ttl_zero", true, "nope.example.", 1, 0},
};

class ResponseCacheTtl : public testing::TestWithParam<StoredLifetimeCase> {};

// Builds its own engine instead of the fixture's, because one row loads a different zone. The
// reply's entry must live exactly the expected number of seconds.
TEST_P(ResponseCacheTtl, StoredLifetimeIsTheReplysOwn) {
  const StoredLifetimeCase& c = GetParam();
  const std::string zone_text = std::string(kZoneText) +
                                "zero  0 IN MX 10 mx.example.\n"
                                "gone  0 IN A  192.0.2.30\n";
  const std::string zero_soa_text = R"($ORIGIN example.
@     0 IN SOA ns1.example. admin.example. 1 7200 3600 1209600 300
@     IN NS  ns1.example.
)";
  test_support::TempDir dir;
  const std::string path = dir.file("example.zone");
  test_support::writeFile(path, c.zero_soa_zone ? zero_soa_text : zone_text);
  MemoryBackend backend;
  ASSERT_TRUE(backend.loadZone(kOrigin, path, 300).ok());
  DnsServer::InitOptions options;
  options.response_cache_capacity = 4096;
  options.wall_clock_us = fakeClock;
  // Same cache capacity and fake clock as EngineTest, so expiry is measured on g_now_us.
  auto server = DnsServer::init(backend, std::move(options));
  ASSERT_TRUE(server.ok());

  Query q;
  q.name = c.qname;
  q.type = c.qtype;
  q.opt = Opt{};
  const int64_t t0 = g_now_us.load();
  // Over TCP the reply comes back unfitted: exactly the octets stored.
  auto reply = (*server)->answerTcpQuery(wire(q), sa(kClient), kOrigin);
  ASSERT_TRUE(reply.ok());

  const ResponseCache& cache = *(*server)->responseCache();
  // A lifetime of 0 means nothing may be stored at all.
  if (c.ttl == 0) {
    EXPECT_EQ(cache.size(), 0u);
    return;
  }
  auto ctx = query_protocol::parseQuery(wire(q));
  ASSERT_TRUE(ctx.ok());
  const auto key = DnsServer::cacheKey(*ctx, kOrigin);
  // c.ttl is converted to int64_t in the product with kSecond, so the time cannot overflow 32
  // bits. The entry must be there 1 µs before the end and gone at the end.
  auto live = cache.get(key, q.id, t0 + c.ttl * kSecond - 1);
  ASSERT_TRUE(live.ok());
  ASSERT_TRUE(live->has_value());
  EXPECT_EQ((*live)->packet, *reply);
  auto dead = cache.get(key, q.id, t0 + c.ttl * kSecond);
  ASSERT_TRUE(dead.ok());
  EXPECT_FALSE(dead->has_value());
}

INSTANTIATE_TEST_SUITE_P(Table, ResponseCacheTtl, testing::ValuesIn(kStoredLifetimes),
                         test_support::CaseName());

// ---------------------------------------------------------------------------
// Control commands and zone listing
// ---------------------------------------------------------------------------

struct CommandCase {
  // Printed as the case name.
  const char* name;
  // The command word as sent. Case matters, so "ping" is unknown.
  std::string command;
  // The command's arguments, for example the zone name after RELOAD.
  std::vector<std::string_view> args;
  // The exact text the handler must return.
  std::string reply;
};
void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

// RELOAD must name a zone, and that zone must be well formed and loaded. The name "example"
// without a final dot is accepted. LIST_ZONES ends each name with a newline.
const CommandCase kCommands[] = {
    {"ping", "PING", {}, "OK"},
    {"lower_case_ping", "ping", {}, "ERROR: Unknown command: ping"},
    {"reload_without_zone", "RELOAD", {}, "ERROR: Usage: RELOAD <zone>"},
    {"reload_bad_name", "RELOAD", {"a..b"}, "ERROR: Invalid zone name format: a..b"},
    {"reload_unknown_zone", "RELOAD", {"other"}, "ERROR: Failed to reload zone: ZoneNotFound"},
    {"reload_without_dot", "RELOAD", {"example"}, "OK Reloaded example"},
    {"list_zones", "LIST_ZONES", {}, "OK\nexample.\n"},
};

class ControlCommand : public EngineTest, public testing::WithParamInterface<CommandCase> {};

// Every command, failing ones included, returns an ok result whose text carries OK or ERROR.
TEST_P(ControlCommand, Reply) {
  const CommandCase& c = GetParam();
  start();
  auto r = server_->commandHandler(c.command, c.args);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, c.reply);
}

INSTANTIATE_TEST_SUITE_P(Table, ControlCommand, testing::ValuesIn(kCommands),
                         test_support::CaseName());

// STATS on a fresh engine starts with OK and a JSON object whose first field is queries_total at
// 0. zonesLister returns the zone names as a JSON array.
TEST_F(EngineTest, StatsAndZoneListing) {
  start();
  auto stats = server_->commandHandler("STATS", {});
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ(stats->rfind("OK\n{\"queries_total\":0,", 0), 0u) << *stats;
  auto zones = server_->zonesLister();
  ASSERT_TRUE(zones.ok());
  EXPECT_EQ(*zones, "[\"example.\"]");
}

}  // namespace

namespace {

// One command line over the control socket; the reply up to the peer's close.
std::string controlCommand(const std::string& path, std::string_view line) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "socket failed";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // addr is zero-filled and at most size-1 octets are copied, so sun_path always ends in a NUL,
  // and a longer path is cut short.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "connect failed";
  }
  test_support::sendAll(fd, line);
  std::string reply = test_support::readUntilClosed(fd, 2000);
  ::close(fd);
  return reply;
}

TEST_F(EngineTest, SideServicesServeCommandsAndCounters) {
  const std::string control_path = dir_.file("control.sock");
  options_.control_socket_path = control_path;
  options_.http_listen_addr = SocketAddress::v4(127, 0, 0, 1, 0);
  // Set so that GET /zones is expected to return the zone list.
  options_.expose_zones = true;
  start();
  ASSERT_TRUE(server_->startServices().ok());
  ASSERT_NE(server_->httpServer(), nullptr);

  EXPECT_EQ(controlCommand(control_path, "PING\n"), "OK\n");
  ASSERT_TRUE(udp(wire(Query{})));
  // One UDP query since start() must show in STATS as queries_total 1.
  EXPECT_NE(controlCommand(control_path, "STATS\n").find("\"queries_total\":1,"),
            std::string::npos);

  test_support::TcpClient client(server_->httpServer()->port());
  ASSERT_TRUE(client.connected());
  client.sendAll("GET /zones HTTP/1.1\r\n\r\n");
  const std::string http = client.readUntilClosed(2000);
  EXPECT_EQ(http.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << http;
  EXPECT_NE(http.find("\r\n\r\n[\"example.\"]"), std::string::npos) << http;

  server_->stopServices();
  EXPECT_EQ(server_->httpServer(), nullptr);
  // After stopServices the socket no longer accepts, so connect fails.
  EXPECT_EQ(controlCommand(control_path, "PING\n"), "connect failed");
}

// The control path is taken by a regular file, so startServices fails with PathInUse. The HTTP
// server, also configured, must not be left running afterwards.
TEST_F(EngineTest, FailedServiceStartStopsWhatStarted) {
  options_.control_socket_path = dir_.file("control.sock");
  test_support::writeFile(*options_.control_socket_path, "not a socket");  // PathInUse
  options_.http_listen_addr = SocketAddress::v4(127, 0, 0, 1, 0);
  start();
  auto st = server_->startServices();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), Error::PathInUse);
  EXPECT_EQ(server_->httpServer(), nullptr);
}

}  // namespace
