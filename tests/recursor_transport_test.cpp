/*
 * Tests the transport that builds upstream queries and exchanges them with servers. One set of
 * tests checks the exact wire bytes of a request with and without an OPT record, and that query
 * IDs are drawn fresh for each request and each thread. Other tests run single and fanout
 * exchanges against scripted loopback servers. The rest cover servers that refuse EDNS: the
 * transport asks again without it, and a NoEdnsServers set records the server by address and port
 * for a period, measured by a clock the test moves by hand.
 */
#include "recursor_transport.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cases.h"
#include "packet.h"
#include "scripted_upstream.h"
#include "wait.h"

namespace {

using test_support::Bytes;
using test_support::cat;
using test_support::dn;
using test_support::hex;
using test_support::ScriptedUpstream;
using test_support::Send;
using test_support::Step;
using test_support::wireName;

// One request to check: the question and the two type octets expected in it, written as hex.
struct RequestCase {
  const char* name;
  const char* qname;
  QType qtype;
  const char* qtype_hex;
};

// Covers the root name, a mixed-case name (kept as given on the wire) and a zone apex.
constexpr RequestCase kRequests[] = {
    {"RootNs", ".", QType::ns, "0002"},
    {"HostA", "www.Example.com", QType::a, "0001"},
    {"ZoneDnskey", "example.com", QType::dnskey, "0030"},
};

class TransportRequest : public testing::TestWithParam<RequestCase> {};

TEST_P(TransportRequest, IsAnIterativeQueryWithDnssecOk) {
  // Without an Edns argument the request carries an OPT record.
  auto r = recursor_transport::prepareUpstreamRequest(dn(GetParam().qname), GetParam().qtype);
  ASSERT_TRUE(r.ok()) << errorName(r.error());
  // The ID is random, so the expected bytes take it from the result, high byte first.
  const Bytes id{static_cast<uint8_t>(r->query_id >> 8), static_cast<uint8_t>(r->query_id)};
  // Header: flags all clear (RD too), one question, one additional record.
  // Question: the name as given, class IN. OPT: root owner, 1232 octets,
  // extended RCODE 0, version 0, DO set, no options.
  const Bytes expected =
      cat({id, hex("0000 0001 0000 0000 0001"), wireName(GetParam().qname),
           hex(GetParam().qtype_hex), hex("0001"), hex("00 0029 04d0 00 00 8000 0000")});
  // Comparing hex strings makes a failure print a readable difference.
  EXPECT_EQ(test_support::toHex(r->packet), test_support::toHex(expected));

  // For a server that knows no EDNS: the same without the OPT record.
  auto plain = recursor_transport::prepareUpstreamRequest(dn(GetParam().qname), GetParam().qtype,
                                                          recursor_transport::Edns::none);
  ASSERT_TRUE(plain.ok()) << errorName(plain.error());
  const Bytes plain_id{static_cast<uint8_t>(plain->query_id >> 8),
                       static_cast<uint8_t>(plain->query_id)};
  // The additional count is zero and nothing follows the question.
  const Bytes expected_plain =
      cat({plain_id, hex("0000 0001 0000 0000 0000"), wireName(GetParam().qname),
           hex(GetParam().qtype_hex), hex("0001")});
  EXPECT_EQ(test_support::toHex(plain->packet), test_support::toHex(expected_plain));
}

INSTANTIATE_TEST_SUITE_P(Table, TransportRequest, testing::ValuesIn(kRequests),
                         test_support::CaseName());

// Prepares n requests for one question and collects their IDs; a failed preparation is reported
// and skipped, so the result can be shorter than n.
std::vector<uint16_t> drawIds(int n) {
  std::vector<uint16_t> ids;
  for (int i = 0; i < n; ++i) {
    auto r = recursor_transport::prepareUpstreamRequest(dn("example.com"), QType::a);
    EXPECT_TRUE(r.ok());
    if (r.ok()) ids.push_back(r->query_id);
  }
  return ids;
}

TEST(TransportRequestId, FreshForEveryRequestAndEveryThread) {
  // Among 64 draws from 65536 values a repeat is rare; a handful means the
  // ID is not drawn afresh.
  const std::vector<uint16_t> here = drawIds(64);
  // Allows up to four repeats among the 64 draws.
  EXPECT_GE(std::set<uint16_t>(here.begin(), here.end()).size(), 60u);

  // Two threads seeded alike would draw the same sequence.
  std::vector<uint16_t> first, second;
  std::thread t1([&] { first = drawIds(8); });
  std::thread t2([&] { second = drawIds(8); });
  t1.join();
  t2.join();
  // Two independent random sequences of eight 16-bit IDs are equal only by a very rare chance.
  EXPECT_NE(first, second);
}

// A reply with QR and AA set in the first flag byte, the question, and one record of type 1, class
// 1 and TTL 300 holding the given address octets.
Bytes answerFor(std::string_view qname, std::string_view address_hex) {
  return test_support::PacketBuilder(0)
      .flags(0x84)
      .question(qname, 1)
      .record(1, wireName(qname), 1, 1, 300, hex(address_hex))
      .bytes();
}

// 200 ms lets a silent server time out fast.
UpstreamEngine quickEngine() {
  UpstreamEngine e;
  e.timeout_ms = 200;
  return e;
}

TEST(Transport, OneServerAnswersTheQuestionAsked) {
  ScriptedUpstream server(SocketAddress::v4(127, 0, 0, 6, 0));
  ASSERT_TRUE(server.started());
  server.answer("host.example", QType::a, answerFor("host.example", "c0000207"));
  auto r = recursor_transport::queryUpstream(quickEngine(), server.address(), dn("host.example"),
                                             QType::a);
  ASSERT_TRUE(r.ok()) << errorName(r.error());
  ASSERT_EQ(r->response.records.size(), 1u);
  EXPECT_EQ(r->response.records[0].rtype, QType::a);
  // The engine's settings reach the exchange: a silent server is given up.
  server.udpScript({});
  auto silent = recursor_transport::queryUpstream(quickEngine(), server.address(),
                                                  dn("host.example"), QType::a);
  ASSERT_FALSE(silent.ok());
  // At this level a silent server gives Timeout, while the recursor above reports it as ServFail.
  EXPECT_EQ(silent.error(), Error::Timeout);
}

TEST(Transport, FanoutSendsOneQueryWithOneIdToEveryServer) {
  ScriptedUpstream a(SocketAddress::v4(127, 0, 0, 7, 0));
  ScriptedUpstream b(SocketAddress::v4(127, 0, 0, 8, 0));
  ASSERT_TRUE(a.started() && b.started());
  // a stays silent and b answers; a's query may arrive after the fanout returns, so the test waits
  // for it.
  a.udpScript({});
  b.answer("host.example", QType::a, answerFor("host.example", "c0000208"));
  const SocketAddress servers[] = {a.address(), b.address()};
  auto r =
      recursor_transport::queryUpstreamFanout(quickEngine(), servers, dn("host.example"), QType::a);
  ASSERT_TRUE(r.ok()) << errorName(r.error());
  ASSERT_TRUE(test_support::eventually([&] { return a.udpQueries() == 1; }));
  ASSERT_EQ(b.udpReceived().size(), 1u);
  // Byte-for-byte equal, so the ID and question are shared by both servers.
  EXPECT_EQ(a.udpReceived()[0], b.udpReceived()[0]);
  // The reply accepted is the one matching the ID that b was sent.
  EXPECT_EQ(r->response.header.id(), header::readU16(b.udpReceived()[0], 0));
}

// --- servers that know no EDNS ----------------------------------------------

bool hasOpt(const Bytes& query) { return header::readU16(query, 10) != 0; }

// A server that knows no EDNS, as seen by a query with an OPT record: `rcode`
// with the question (and an OPT record when `refusal_opt`); a query without
// one gets the answer.
test_support::ReplyBuilder ednsRefuser(std::string_view qname, uint8_t rcode,
                                       bool refusal_opt = false) {
  // Copies the name, because the returned function outlives the string_view.
  return [qname = std::string(qname), rcode, refusal_opt](std::span<const uint8_t> query) {
    // A query without OPT gets the plain answer.
    if (!hasOpt(Bytes(query.begin(), query.end()))) return answerFor(qname, "c0000209");
    test_support::PacketBuilder refusal(0);
    refusal.flags(0x80, rcode).question(qname, 1);
    // An OPT in the refusal shows that the server does know EDNS.
    if (refusal_opt) refusal.opt(1232, 0);
    return refusal.bytes();
  };
}

// Milliseconds that a test moves by hand.
struct FakeClock {
  // Shared, so every function made by source() reads the value the test moves; it starts at
  // 1,000,000 ms.
  std::shared_ptr<int64_t> now = std::make_shared<int64_t>(1'000'000);
  std::function<int64_t()> source() const {
    return [now = now] { return *now; };
  }
};

struct RefusalCase {
  const char* name;
  uint8_t rcode;
  bool refusal_opt;
  bool retried;  // asked again without EDNS, and remembered
};

// Only RCODE 1 or 4 without an OPT in the reply leads to a retry; with an OPT, or with RCODE 2 or
// 5, the reply is kept as it came.
constexpr RefusalCase kRefusals[] = {
    {"FormErrWithoutOpt", 1, false, true},
    {"NotImpWithoutOpt", 4, false, true},
    // A server that knows EDNS and still finds the query wrong.
    {"FormErrWithOpt", 1, true, false},
    {"NotImpWithOpt", 4, true, false},
    {"ServFailWithoutOpt", 2, false, false},
    {"RefusedWithoutOpt", 5, false, false},
};

class TransportEdnsRefusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(TransportEdnsRefusal, IsAskedAgainWithoutEdnsAndRemembered) {
  const RefusalCase& c = GetParam();
  ScriptedUpstream server(SocketAddress::v4(127, 0, 0, 9, 0));
  ASSERT_TRUE(server.started());
  server.answer("host.example", QType::a, ednsRefuser("host.example", c.rcode, c.refusal_opt));
  FakeClock clock;
  recursor::NoEdnsServers no_edns(clock.source());

  auto r = recursor_transport::queryUpstream(quickEngine(), server.address(), dn("host.example"),
                                             QType::a, &no_edns);
  ASSERT_TRUE(r.ok()) << errorName(r.error());
  const auto asked = server.udpReceived();
  // Two queries when retried, the first with OPT and the second without.
  ASSERT_EQ(asked.size(), c.retried ? 2u : 1u);
  EXPECT_TRUE(hasOpt(asked[0]));
  EXPECT_EQ(no_edns.wantsNoEdns(server.address()), c.retried);
  if (!c.retried) {
    // A kept refusal is still an ok result; the RCODE travels in the response.
    EXPECT_EQ(static_cast<uint8_t>(r->response.header.rcode()), c.rcode) << "the reply as it came";
    return;
  }
  EXPECT_FALSE(hasOpt(asked[1]));
  EXPECT_EQ(r->response.header.rcode(), RCode::no_error);
  ASSERT_EQ(r->response.records.size(), 1u);
  EXPECT_NE(header::readU16(asked[0], 0), header::readU16(asked[1], 0)) << "a fresh ID";

  // Remembered: the next query goes without EDNS at once, until the time
  // is up.
  auto again = recursor_transport::queryUpstream(quickEngine(), server.address(),
                                                 dn("host.example"), QType::a, &no_edns);
  ASSERT_TRUE(again.ok()) << errorName(again.error());
  // The third query, sent while the server is remembered, skips the EDNS attempt.
  ASSERT_EQ(server.udpReceived().size(), 3u);
  EXPECT_FALSE(hasOpt(server.udpReceived()[2]));
  *clock.now += recursor::no_edns_remembered_ms;
  EXPECT_FALSE(no_edns.wantsNoEdns(server.address()));
  auto later = recursor_transport::queryUpstream(quickEngine(), server.address(),
                                                 dn("host.example"), QType::a, &no_edns);
  ASSERT_TRUE(later.ok()) << errorName(later.error());
  // After expiry the server is tried with EDNS again, refused, and asked without it: two more
  // queries.
  ASSERT_EQ(server.udpReceived().size(), 5u);
  EXPECT_TRUE(hasOpt(server.udpReceived()[3]));
  EXPECT_FALSE(hasOpt(server.udpReceived()[4]));
}

INSTANTIATE_TEST_SUITE_P(Table, TransportEdnsRefusal, testing::ValuesIn(kRefusals),
                         test_support::CaseName());

TEST(TransportEdnsRefusal, WithoutLeaveToSendMoreTheRefusalIsTheReply) {
  ScriptedUpstream server(SocketAddress::v4(127, 0, 0, 9, 0));
  ASSERT_TRUE(server.started());
  server.answer("host.example", QType::a, ednsRefuser("host.example", 1));
  UpstreamEngine engine = quickEngine();
  std::vector<SocketAddress> asked_leave;
  // The hook refuses leave to retry, so the FORMERR reply is returned as the result and the hook
  // sees the server's address once.
  engine.may_retry_without_edns = [&](const SocketAddress& s) {
    asked_leave.push_back(s);
    return false;
  };
  auto r =
      recursor_transport::queryUpstream(engine, server.address(), dn("host.example"), QType::a);
  ASSERT_TRUE(r.ok()) << errorName(r.error());
  EXPECT_EQ(r->response.header.rcode(), RCode::form_err);
  EXPECT_EQ(server.udpQueries(), 1u);
  ASSERT_EQ(asked_leave.size(), 1u);
  EXPECT_EQ(asked_leave[0], server.address());
}

TEST(TransportEdnsRefusal, TheRetryTakesOnlyTheRightReplyAndFollowsTcAsEver) {
  ScriptedUpstream server(SocketAddress::v4(127, 0, 0, 9, 0));
  ASSERT_TRUE(server.started());
  server.answer("host.example", QType::a, ednsRefuser("host.example", 1));
  // Each reply first under another ID, from another port and for another
  // name: all ignored, the refusal and the answer alike.
  server.udpScript(
      {Step{Send::wrong_id}, Step{Send::other_port}, Step{Send::other_name}, Step{Send::answer}});
  auto r = recursor_transport::queryUpstream(quickEngine(), server.address(), dn("host.example"),
                                             QType::a);
  ASSERT_TRUE(r.ok()) << errorName(r.error());
  EXPECT_EQ(r->response.header.rcode(), RCode::no_error);
  // The ignored replies cause no extra exchange: one query with OPT and one retry without.
  ASSERT_EQ(server.udpQueries(), 2u);
  EXPECT_FALSE(hasOpt(server.udpReceived()[1]));

  // Truncated replies are asked for again over TCP, with EDNS and without.
  server.udpScript({Step{Send::truncated}});
  auto tc = recursor_transport::queryUpstream(quickEngine(), server.address(), dn("host.example"),
                                              QType::a);
  ASSERT_TRUE(tc.ok()) << errorName(tc.error());
  EXPECT_EQ(tc->response.header.rcode(), RCode::no_error);
  const auto over_tcp = server.tcpReceived();
  ASSERT_EQ(over_tcp.size(), 2u);
  EXPECT_TRUE(hasOpt(over_tcp[0]));
  EXPECT_FALSE(hasOpt(over_tcp[1]));
}

TEST(TransportEdnsRefusal, FanoutAsksTheServersThatKnowEdnsAndRetriesARefusalAlone) {
  ScriptedUpstream plain(SocketAddress::v4(127, 0, 0, 10, 0));
  ScriptedUpstream knowing(SocketAddress::v4(127, 0, 0, 11, 0));
  ASSERT_TRUE(plain.started() && knowing.started());
  plain.answer("host.example", QType::a, ednsRefuser("host.example", 1));
  knowing.answer("host.example", QType::a, answerFor("host.example", "c000020a"));
  // The second field of Step delays knowing's answer by 100 ms, so plain's refusal comes first.
  knowing.udpScript({Step{Send::answer, 100}});  // the refusal comes first
  FakeClock clock;
  recursor::NoEdnsServers no_edns(clock.source());
  const SocketAddress servers[] = {plain.address(), knowing.address()};

  auto r = recursor_transport::queryUpstreamFanout(quickEngine(), servers, dn("host.example"),
                                                   QType::a, &no_edns);
  ASSERT_TRUE(r.ok()) << errorName(r.error());
  // The fanout follows plain's refusal with a retry and returns that answer.
  EXPECT_EQ(r->server, plain.address());
  EXPECT_EQ(r->response.header.rcode(), RCode::no_error);
  ASSERT_EQ(plain.udpReceived().size(), 2u);
  EXPECT_FALSE(hasOpt(plain.udpReceived()[1]));
  EXPECT_TRUE(no_edns.wantsNoEdns(plain.address()));

  // Now only the server that knows EDNS is asked, with it.
  auto next = recursor_transport::queryUpstreamFanout(quickEngine(), servers, dn("host.example"),
                                                      QType::a, &no_edns);
  ASSERT_TRUE(next.ok()) << errorName(next.error());
  EXPECT_EQ(next->server, knowing.address());
  // plain is remembered, so it is left out of this fanout and its count stays at 2.
  EXPECT_EQ(plain.udpQueries(), 2u);
  ASSERT_TRUE(test_support::eventually([&] { return knowing.udpQueries() == 2; }));
  EXPECT_TRUE(hasOpt(knowing.udpReceived()[1]));

  // When every server refused it, they are all asked without it.
  no_edns.remember(knowing.address());
  auto plainly = recursor_transport::queryUpstreamFanout(quickEngine(), servers, dn("host.example"),
                                                         QType::a, &no_edns);
  ASSERT_TRUE(plainly.ok()) << errorName(plainly.error());
  ASSERT_TRUE(test_support::eventually(
      [&] { return plain.udpQueries() == 3 && knowing.udpQueries() == 3; }));
  EXPECT_FALSE(hasOpt(plain.udpReceived()[2]));
  EXPECT_FALSE(hasOpt(knowing.udpReceived()[2]));
}

TEST(NoEdnsServers, RemembersEachAddressAndPortForAWhileAndTheNewestWhenFull) {
  FakeClock clock;
  // Room for two entries.
  recursor::NoEdnsServers no_edns(clock.source(), 2);
  const SocketAddress a = SocketAddress::v4(192, 0, 2, 1, 53);
  const SocketAddress b = SocketAddress::v4(192, 0, 2, 2, 53);
  const SocketAddress c = SocketAddress::v4(192, 0, 2, 3, 53);
  no_edns.remember(a);
  EXPECT_TRUE(no_edns.wantsNoEdns(a));
  // Entries are keyed by address and port, so the same address on another port is not marked.
  EXPECT_FALSE(no_edns.wantsNoEdns(SocketAddress::v4(192, 0, 2, 1, 5353))) << "another port";
  EXPECT_FALSE(no_edns.wantsNoEdns(b));
  *clock.now += 1000;
  no_edns.remember(b);
  no_edns.remember(c);
  EXPECT_EQ(no_edns.size(), 2u);
  // a was remembered 1000 ms before b and c, so it is the one dropped when c arrives.
  EXPECT_FALSE(no_edns.wantsNoEdns(a)) << "the oldest goes";
  EXPECT_TRUE(no_edns.wantsNoEdns(b));
  EXPECT_TRUE(no_edns.wantsNoEdns(c));
  *clock.now += recursor::no_edns_remembered_ms - 1;
  EXPECT_TRUE(no_edns.wantsNoEdns(c));
  *clock.now += 1;
  EXPECT_FALSE(no_edns.wantsNoEdns(c));
  // Remembering c again starts a new period and reuses its place, so the size stays at 2.
  no_edns.remember(c);  // refused again: a new period
  EXPECT_TRUE(no_edns.wantsNoEdns(c));
  EXPECT_EQ(no_edns.size(), 2u);
}

}  // namespace
