#include "recursor_transport.h"

#include <gtest/gtest.h>

#include <set>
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
using test_support::wireName;

struct RequestCase {
  const char* name;
  const char* qname;
  QType qtype;
  const char* qtype_hex;
};

constexpr RequestCase kRequests[] = {
    {"RootNs", ".", QType::ns, "0002"},
    {"HostA", "www.Example.com", QType::a, "0001"},
    {"ZoneDnskey", "example.com", QType::dnskey, "0030"},
};

class TransportRequest : public testing::TestWithParam<RequestCase> {};

TEST_P(TransportRequest, IsAnIterativeQueryWithDnssecOk) {
  auto r = recursor_transport::prepareUpstreamRequest(dn(GetParam().qname), GetParam().qtype);
  ASSERT_TRUE(r.ok()) << errorName(r.error());
  const Bytes id{static_cast<uint8_t>(r->query_id >> 8), static_cast<uint8_t>(r->query_id)};
  // Header: flags all clear (RD too), one question, one additional record.
  // Question: the name as given, class IN. OPT: root owner, 1232 octets,
  // extended RCODE 0, version 0, DO set, no options.
  const Bytes expected =
      cat({id, hex("0000 0001 0000 0000 0001"), wireName(GetParam().qname),
           hex(GetParam().qtype_hex), hex("0001"), hex("00 0029 04d0 00 00 8000 0000")});
  EXPECT_EQ(test_support::toHex(r->packet), test_support::toHex(expected));
}

INSTANTIATE_TEST_SUITE_P(Table, TransportRequest, testing::ValuesIn(kRequests),
                         test_support::CaseName());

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
  EXPECT_GE(std::set<uint16_t>(here.begin(), here.end()).size(), 60u);

  // Two threads seeded alike would draw the same sequence.
  std::vector<uint16_t> first, second;
  std::thread t1([&] { first = drawIds(8); });
  std::thread t2([&] { second = drawIds(8); });
  t1.join();
  t2.join();
  EXPECT_NE(first, second);
}

Bytes answerFor(std::string_view qname, std::string_view address_hex) {
  return test_support::PacketBuilder(0)
      .flags(0x84)
      .question(qname, 1)
      .record(1, wireName(qname), 1, 1, 300, hex(address_hex))
      .bytes();
}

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
  EXPECT_EQ(silent.error(), Error::Timeout);
}

TEST(Transport, FanoutSendsOneQueryWithOneIdToEveryServer) {
  ScriptedUpstream a(SocketAddress::v4(127, 0, 0, 7, 0));
  ScriptedUpstream b(SocketAddress::v4(127, 0, 0, 8, 0));
  ASSERT_TRUE(a.started() && b.started());
  a.udpScript({});
  b.answer("host.example", QType::a, answerFor("host.example", "c0000208"));
  const SocketAddress servers[] = {a.address(), b.address()};
  auto r =
      recursor_transport::queryUpstreamFanout(quickEngine(), servers, dn("host.example"), QType::a);
  ASSERT_TRUE(r.ok()) << errorName(r.error());
  ASSERT_TRUE(test_support::eventually([&] { return a.udpQueries() == 1; }));
  ASSERT_EQ(b.udpReceived().size(), 1u);
  EXPECT_EQ(a.udpReceived()[0], b.udpReceived()[0]);
  EXPECT_EQ(r->response.header.id(), header::readU16(b.udpReceived()[0], 0));
}

}  // namespace
