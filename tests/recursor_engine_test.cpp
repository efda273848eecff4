// The resolution engine over a small in-memory hierarchy: referrals, glue
// and glueless delegations, CNAMEs, negative answers, the caches, the limits
// of one resolution and the budget of one client query.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cases.h"
#include "fake_upstream.h"
#include "packet.h"
#include "recursor.h"
#include "recursor_delegation.h"
#include "recursor_machine.h"

namespace {

using namespace recursor;

using test_support::aaaaRr;
using test_support::answer;
using test_support::aRr;
using test_support::at;
using test_support::cnameRr;
using test_support::dn;
using test_support::FakeUpstream;
using test_support::hex;
using test_support::negative;
using test_support::notAuthoritative;
using test_support::nsRr;
using test_support::rawRr;
using test_support::referral;
using test_support::Reply;
using test_support::seedDelegation;
using test_support::soaRr;

constexpr const char* kRoot = "192.0.2.1";
constexpr const char* kCom = "192.0.2.10";
constexpr const char* kOrg = "192.0.2.11";
constexpr const char* kNet = "192.0.2.12";
constexpr const char* kExampleCom = "192.0.2.20";
constexpr const char* kExampleOrg = "192.0.2.21";

// "owner TYPE ttl" of every answer-section record of a result packet, then
// the question as "? name TYPE".
struct Summary {
  std::string question;
  std::vector<std::string> answers;
  uint16_t authority = 0;
  bool aa = false;
  bool ad = false;
  bool ra = false;
  RCode rcode = RCode::no_error;
};

Summary summarize(const std::vector<uint8_t>& packet) {
  auto m = DnsMessage::parse(packet);
  EXPECT_TRUE(m.ok());
  Summary s;
  if (!m) return s;
  s.question = test_support::str(m->question_name) + " " +
               std::to_string(static_cast<uint16_t>(m->question_type));
  for (const DnsRecord& r : m->records) {
    if (r.section == Section::answer) {
      std::string line =
          test_support::str(r.name) + " " + std::to_string(static_cast<uint16_t>(r.rtype));
      if (const auto* a = r.data.getIf<RDataTag::a>()) {
        line += " " + std::to_string(a->addr[0]) + "." + std::to_string(a->addr[1]) + "." +
                std::to_string(a->addr[2]) + "." + std::to_string(a->addr[3]);
      }
      if (const auto* c = r.data.getIf<RDataTag::cname>())
        line += " " + test_support::str(c->target);
      s.answers.push_back(line);
    }
  }
  s.authority = m->header.nsCount();
  s.aa = m->header.aa();
  s.ad = m->header.ad();
  s.ra = m->header.ra();
  s.rcode = m->header.rcode();
  return s;
}

std::vector<SocketAddress> addresses(std::initializer_list<const char*> ips) {
  std::vector<SocketAddress> out;
  for (const char* ip : ips) out.push_back(at(ip));
  return out;
}

std::vector<SocketAddress> held(const NameserverSet& set) {
  return {set.slice().begin(), set.slice().end()};
}

// A hierarchy under a seeded root: com and org with glue, example.com and
// example.org with glue, each leaf answering a few names.
class Engine : public testing::Test {
 protected:
  void SetUp() override {
    seedDelegation(*recursor, ".", {kRoot});
    net.server(kRoot)
        .delegate("com", {"a.gtld.com"}, {{"a.gtld.com", kCom}})
        .delegate("org", {"a.gtld.org"}, {{"a.gtld.org", kOrg}})
        .delegate("net", {"a.gtld.net"}, {{"a.gtld.net", kNet}});
    net.server(kCom).delegate("example.com", {"ns1.example.com"},
                              {{"ns1.example.com", kExampleCom}});
    net.server(kOrg).delegate("example.org", {"ns1.example.org"},
                              {{"ns1.example.org", kExampleOrg}});
    net.server(kExampleCom)
        .on("www.example.com", QType::a, answer({aRr(1, "www.example.com", "203.0.113.5", 600)}))
        .otherwise(negative(3, "example.com", 3600, 300));
    net.server(kExampleOrg)
        .on("www.example.org", QType::a, answer({aRr(1, "www.example.org", "203.0.113.9", 900)}))
        .otherwise(negative(3, "example.org", 3600, 300));
  }

  Result<ResolveResult> resolve(std::string_view name, QType qtype = QType::a) {
    return recursor->resolveWithTransport(upstream, dn(name), qtype);
  }

  std::vector<SocketAddress> cachedServers(std::string_view zone) {
    auto entry = recursor->cache().findDelegation(dn(zone));
    if (!entry || !entry->zone.eql(dn(zone))) return {};
    return held(entry->nameservers);
  }

  FakeUpstream net;
  int64_t now = 1'700'000'000;
  std::unique_ptr<Recursor> recursor = test_support::fakeRecursor(net, &now);
  UpstreamEngine upstream;
};

TEST_F(Engine, FollowsReferralsFromRootToLeafAndCachesEachDelegation) {
  auto r = resolve("www.example.com");
  ASSERT_TRUE(r.ok()) << errorName(r.error());
  EXPECT_EQ(r->rcode, RCode::no_error);
  EXPECT_EQ(r->answer_count, 1);
  EXPECT_FALSE(r->from_cache);
  EXPECT_NE(r->verdict, Verdict::secure);
  const Summary s = summarize(r->packet);
  EXPECT_EQ(s.question, "www.example.com. 1");
  EXPECT_EQ(s.answers, std::vector<std::string>{"www.example.com. 1 203.0.113.5"});
  EXPECT_TRUE(s.ra);
  EXPECT_FALSE(s.aa);
  EXPECT_FALSE(s.ad);

  ASSERT_EQ(net.exchanges(), 3u);
  EXPECT_EQ(net.sent()[0].servers, addresses({kRoot}));
  EXPECT_EQ(net.sent()[1].servers, addresses({kCom}));
  EXPECT_EQ(net.sent()[2].servers, addresses({kExampleCom}));
  EXPECT_EQ(cachedServers("com"), addresses({kCom}));
  EXPECT_EQ(cachedServers("example.com"), addresses({kExampleCom}));

  // The next name of the zone starts at the leaf.
  ASSERT_TRUE(resolve("mail.example.com").ok());
  ASSERT_EQ(net.exchanges(), 4u);
  EXPECT_EQ(net.sent()[3].servers, addresses({kExampleCom}));
}

TEST_F(Engine, WithoutCachedDelegationStartsAtTheRootHintsInOrder) {
  auto fresh = test_support::fakeRecursor(net, &now);
  net.server("198.41.0.4").delegate("com", {"a.gtld.com"}, {{"a.gtld.com", kCom}});
  ASSERT_TRUE(fresh->resolveWithTransport(upstream, dn("www.example.com"), QType::a).ok());
  NameserverSet roots;
  roots.loadRoots(53);
  ASSERT_FALSE(net.sent().empty());
  EXPECT_EQ(net.sent()[0].servers, held(roots));
}

TEST_F(Engine, GluelessReferralResolvesItsNameserverNames) {
  // example.net is served by names in other zones: the first resolves to
  // two A and one AAAA address, the second not at all.
  net.server(kNet)
      .delegate("example.net", {"ns.provider.org", "ns.broken.org"})
      .delegate("provider.net", {"ns.provider.net"}, {{"ns.provider.net", "192.0.2.40"}});
  net.server(kOrg).delegate("provider.org", {"ns.provider.net"});
  net.server("192.0.2.40")
      .on("ns.provider.org", QType::a,
          answer(
              {aRr(1, "ns.provider.org", "192.0.2.50"), aRr(1, "ns.provider.org", "192.0.2.51")}))
      .on("ns.provider.org", QType::aaaa, answer({aaaaRr(1, "ns.provider.org", "2001:db8::50")}))
      .on("ns.provider.net", QType::a, answer({aRr(1, "ns.provider.net", "192.0.2.40")}))
      .otherwise(negative(0, "provider.org", 60, 60));
  net.server("192.0.2.50")
      .on("www.example.net", QType::a, answer({aRr(1, "www.example.net", "203.0.113.7")}));

  auto r = resolve("www.example.net");
  ASSERT_TRUE(r.ok()) << errorName(r.error());
  EXPECT_EQ(summarize(r->packet).answers,
            std::vector<std::string>{"www.example.net. 1 203.0.113.7"});

  std::vector<SocketAddress> expected = addresses({"192.0.2.50", "192.0.2.51"});
  expected.push_back(at("2001:db8::50"));
  EXPECT_EQ(cachedServers("example.net"), expected);
  EXPECT_EQ(net.sent().back().servers, expected);
}

struct GluelessGroupCase {
  const char* name;
  std::vector<int> resolving;  // of the ten NS names, those with an address
  std::vector<int> looked_up;  // the names whose addresses are asked for
  std::vector<int> servers;    // the names whose addresses serve the zone
};

class GluelessGroups : public Engine, public testing::WithParamInterface<GluelessGroupCase> {};

// Ten NS names without glue: a few are looked up, the next few only when
// none of those gave an address.
TEST_P(GluelessGroups, AreLookedUpAFewAtATime) {
  const GluelessGroupCase& c = GetParam();
  auto ns = [](int i) { return "ns" + std::to_string(i) + ".glue.example.org"; };
  auto ip = [](int i) { return "192.0.2." + std::to_string(100 + i); };
  std::vector<std::string> names;
  for (int i = 0; i < 10; ++i) names.push_back(ns(i));
  net.server(kExampleCom).delegate("wide.example.com", names);
  for (int i : c.resolving) {
    net.server(kExampleOrg).on(ns(i), QType::a, answer({aRr(1, ns(i), ip(i))}));
    net.server(ip(i)).on("www.wide.example.com", QType::a,
                         answer({aRr(1, "www.wide.example.com", "203.0.113.8")}));
  }

  auto r = resolve("www.wide.example.com");
  ASSERT_TRUE(r.ok()) << errorName(r.error());
  std::vector<std::string> looked_up;
  for (const auto& sent : net.sent()) {
    const std::string qname = test_support::str(sent.qname);
    if (sent.qtype == QType::a && qname.ends_with(".glue.example.org.") &&
        std::find(looked_up.begin(), looked_up.end(), qname) == looked_up.end()) {
      looked_up.push_back(qname);
    }
  }
  std::vector<std::string> expected_looked_up;
  for (int i : c.looked_up) expected_looked_up.push_back(ns(i) + ".");
  EXPECT_EQ(looked_up, expected_looked_up);
  std::vector<SocketAddress> servers;
  for (int i : c.servers) servers.push_back(at(ip(i)));
  EXPECT_EQ(cachedServers("wide.example.com"), servers);
}

INSTANTIATE_TEST_SUITE_P(
    Table, GluelessGroups,
    testing::ValuesIn(std::vector<GluelessGroupCase>{
        {"all_resolve", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {0, 1, 2, 3}, {0, 1, 2, 3}},
        {"one_of_the_first_group", {3, 4, 5}, {0, 1, 2, 3}, {3}},
        {"none_of_the_first_group", {4, 6, 9}, {0, 1, 2, 3, 4, 5, 6, 7}, {4, 6}},
        {"only_the_last", {9}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {9}},
    }),
    test_support::CaseName());

TEST_F(Engine, CnameAcrossZonesRestartsAtTheTargetsDelegation) {
  // The leaf's own record of the target is not used: the target is asked anew.
  net.server(kExampleCom)
      .on("alias.example.com", QType::a,
          answer({cnameRr("alias.example.com", "www.example.org", 300),
                  aRr(1, "www.example.org", "198.51.100.99")}));
  auto r = resolve("alias.example.com");
  ASSERT_TRUE(r.ok()) << errorName(r.error());
  const Summary s = summarize(r->packet);
  EXPECT_EQ(s.question, "alias.example.com. 1");
  EXPECT_EQ(s.answers, (std::vector<std::string>{"alias.example.com. 5 www.example.org.",
                                                 "www.example.org. 1 203.0.113.9"}));
  EXPECT_EQ(r->answer_count, 2);
  ASSERT_GE(net.exchanges(), 4u);
  EXPECT_EQ(net.sent()[3].qname, dn("www.example.org"));
  EXPECT_EQ(net.sent()[3].servers, addresses({kRoot}));
  EXPECT_EQ(net.askedAt(kExampleOrg), 1u);
}

TEST_F(Engine, StepsKeepCountingAcrossCnameRestarts) {
  // Each alias lives in a zone of its own below com: after the first, every
  // restart costs two steps (com, then the zone), so nine aliases need 21.
  constexpr int aliases = 9;
  auto host = [](int i) { return "h.z" + std::to_string(i) + ".com"; };
  for (int i = 0; i <= aliases; ++i) {
    const std::string zone = "z" + std::to_string(i) + ".com";
    const std::string ip = "198.19.0." + std::to_string(i + 1);
    net.server(kCom).delegate(zone, {"ns." + zone}, {{"ns." + zone, ip}});
    net.server(ip).on(host(i), QType::a,
                      i < aliases ? answer({cnameRr(host(i), host(i + 1))})
                                  : answer({aRr(1, host(i), "203.0.113.30")}));
  }
  auto r = resolve(host(0));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), Error::ServFail);
  EXPECT_EQ(net.exchanges(), 20u);
}

TEST_F(Engine, QuestionForTheCnameItselfIsAnswered) {
  net.server(kExampleCom)
      .on("alias.example.com", QType::cname,
          answer({cnameRr("alias.example.com", "www.example.org", 300)}));
  auto r = resolve("alias.example.com", QType::cname);
  ASSERT_TRUE(r.ok()) << errorName(r.error());
  EXPECT_EQ(summarize(r->packet).answers,
            std::vector<std::string>{"alias.example.com. 5 www.example.org."});
  EXPECT_EQ(net.askedAt(kOrg), 0u);
}

struct ChainCase {
  const char* name;
  int cnames;
  bool resolves;
};

class CnameChain : public Engine, public testing::WithParamInterface<ChainCase> {};

TEST_P(CnameChain, TenAreFollowedAndTheEleventhIsALoop) {
  const int n = GetParam().cnames;
  auto link = [](int i) { return "c" + std::to_string(i) + ".example.com"; };
  for (int i = 0; i < n; ++i) {
    net.server(kExampleCom).on(link(i), QType::a, answer({cnameRr(link(i), link(i + 1))}));
  }
  net.server(kExampleCom).on(link(n), QType::a, answer({aRr(1, link(n), "203.0.113.1")}));
  auto r = resolve(link(0));
  if (GetParam().resolves) {
    ASSERT_TRUE(r.ok()) << errorName(r.error());
    EXPECT_EQ(r->answer_count, n + 1);
    const Summary s = summarize(r->packet);
    EXPECT_EQ(s.question, link(0) + ". 1");
    EXPECT_EQ(s.answers.front(), link(0) + ". 5 " + link(1) + ".");
    EXPECT_EQ(s.answers.back(), link(n) + ". 1 203.0.113.1");
  } else {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), Error::CnameLoop);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, CnameChain,
                         testing::ValuesIn(std::vector<ChainCase>{
                             {"one", 1, true},
                             {"ten", 10, true},
                             {"eleven", 11, false},
                         }),
                         test_support::CaseName());

struct NegativeCase {
  const char* name;
  uint8_t rcode;
  uint32_t soa_ttl;
  uint32_t minimum;
  std::optional<int64_t> cached_for;  // none: served but not stored
};

class NegativeAnswer : public Engine, public testing::WithParamInterface<NegativeCase> {};

TEST_P(NegativeAnswer, CopiesTheAuthorityAndIsCachedForTheSmallerOfSoaTtlAndMinimum) {
  const NegativeCase& c = GetParam();
  net.server(kExampleCom)
      .on("gone.example.com", QType::a, negative(c.rcode, "example.com", c.soa_ttl, c.minimum));
  auto r = resolve("gone.example.com");
  ASSERT_TRUE(r.ok()) << errorName(r.error());
  EXPECT_EQ(r->rcode, static_cast<RCode>(c.rcode));
  EXPECT_EQ(r->answer_count, 0);
  const Summary s = summarize(r->packet);
  EXPECT_EQ(s.rcode, static_cast<RCode>(c.rcode));
  EXPECT_TRUE(s.answers.empty());
  EXPECT_EQ(s.authority, 1);
  EXPECT_EQ(s.question, "gone.example.com. 1");

  const size_t sent = net.exchanges();
  if (!c.cached_for) {
    auto again = resolve("gone.example.com");
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(again->from_cache);
    EXPECT_EQ(net.exchanges(), sent + 1);
    return;
  }
  now += *c.cached_for;
  auto hit = resolve("gone.example.com");
  ASSERT_TRUE(hit.ok());
  EXPECT_TRUE(hit->from_cache);
  EXPECT_EQ(net.exchanges(), sent);
  now += 1;
  auto miss = resolve("gone.example.com");
  ASSERT_TRUE(miss.ok());
  EXPECT_FALSE(miss->from_cache);
  EXPECT_EQ(net.exchanges(), sent + 1);
}

INSTANTIATE_TEST_SUITE_P(Table, NegativeAnswer,
                         testing::ValuesIn(std::vector<NegativeCase>{
                             {"nxdomain_minimum_smaller", 3, 3600, 300, 300},
                             {"nxdomain_soa_ttl_smaller", 3, 120, 3600, 120},
                             {"nodata_minimum_smaller", 0, 3600, 600, 600},
                             {"nodata_soa_ttl_smaller", 0, 60, 86400, 60},
                             {"nxdomain_minimum_zero_not_stored", 3, 3600, 0, std::nullopt},
                         }),
                         test_support::CaseName());

struct TtlCase {
  const char* name;
  std::vector<uint32_t> ttls;
  std::optional<int64_t> cached_for;  // none: served but not stored
};

class AnswerTtl : public Engine, public testing::WithParamInterface<TtlCase> {};

TEST_P(AnswerTtl, SmallestNonZeroTtlAndNothingStoredWhenEveryTtlIsZero) {
  std::vector<test_support::Rr> records;
  int i = 1;
  for (uint32_t ttl : GetParam().ttls) {
    records.push_back(aRr(1, "multi.example.com", "203.0.113." + std::to_string(i++), ttl));
  }
  net.server(kExampleCom).on("multi.example.com", QType::a, answer(records));
  auto first = resolve("multi.example.com");
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->answer_count, GetParam().ttls.size());
  const size_t sent = net.exchanges();
  if (!GetParam().cached_for) {
    auto again = resolve("multi.example.com");
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(again->from_cache);
    EXPECT_EQ(net.exchanges(), sent + 1);
    return;
  }
  now += *GetParam().cached_for;
  auto hit = resolve("multi.example.com");
  ASSERT_TRUE(hit.ok());
  EXPECT_TRUE(hit->from_cache);
  now += 1;
  auto miss = resolve("multi.example.com");
  ASSERT_TRUE(miss.ok());
  EXPECT_FALSE(miss->from_cache);
  EXPECT_EQ(net.exchanges(), sent + 1);
}

INSTANTIATE_TEST_SUITE_P(Table, AnswerTtl,
                         testing::ValuesIn(std::vector<TtlCase>{
                             {"zero_skipped", {0, 120, 3600}, 120},
                             {"all_zero_not_stored", {0, 0}, std::nullopt},
                             {"single", {45}, 45},
                         }),
                         test_support::CaseName());

// The TTL of every record, answer and authority, in message order.
std::vector<uint32_t> ttlsOf(const std::vector<uint8_t>& packet) {
  std::vector<uint32_t> out;
  auto m = DnsMessage::parse(packet);
  EXPECT_TRUE(m.ok());
  if (!m) return out;
  for (const DnsRecord& r : m->records) out.push_back(r.ttl);
  return out;
}

struct CountdownCase {
  const char* name;
  const char* qname;
  int64_t later;  // seconds in the cache
  std::vector<uint32_t> first;
  std::vector<uint32_t> served;
};

class TtlCountdown : public Engine, public testing::WithParamInterface<CountdownCase> {};

// A downstream cache must not keep a record longer than its owner allows:
// what comes from the cache carries what is left of each TTL.
TEST_P(TtlCountdown, CachedRepliesCarryTheTtlsLeft) {
  const CountdownCase& c = GetParam();
  net.server(kExampleCom)
      .on("two.example.com", QType::a,
          answer({cnameRr("two.example.com", "www.example.com", 900)}));
  auto first = resolve(c.qname);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(ttlsOf(first->packet), c.first);
  now += c.later;
  auto hit = resolve(c.qname);
  ASSERT_TRUE(hit.ok());
  EXPECT_TRUE(hit->from_cache);
  EXPECT_EQ(ttlsOf(hit->packet), c.served);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TtlCountdown,
    testing::ValuesIn(std::vector<CountdownCase>{
        {"answer_at_once", "www.example.com", 0, {600}, {600}},
        {"answer_after_a_while", "www.example.com", 100, {600}, {500}},
        {"answer_last_second", "www.example.com", 600, {600}, {0}},
        // The first reply is the one the cache serves: no record outlives
        // the entry.
        {"chain_each_record_counted_down", "two.example.com", 250, {600, 600}, {350, 350}},
        // The SOA's TTL (3600) is cut to the denial's lifetime (300).
        {"denial_authority", "nothing.example.com", 120, {300}, {180}},
    }),
    test_support::CaseName());

TEST_F(Engine, CnameTtlTakesPartInTheAnswerTtl) {
  net.server(kExampleCom)
      .on("alias.example.com", QType::a,
          answer({cnameRr("alias.example.com", "www.example.com", 30)}));
  ASSERT_TRUE(resolve("alias.example.com").ok());
  now += 30;
  EXPECT_TRUE(resolve("alias.example.com")->from_cache);
  now += 1;
  EXPECT_FALSE(resolve("alias.example.com")->from_cache);
}

struct ZeroTtlCnameCase {
  const char* name;
  // What example.com's server says, by name: a reply per name.
  std::vector<std::pair<const char*, std::vector<test_support::Rr>>> replies;
};

class ZeroTtlCname : public Engine, public testing::WithParamInterface<ZeroTtlCnameCase> {};

// TTL 0 is "use once, do not keep", whichever link of the chain carries it:
// the answer is given and nothing of it is served from the cache.
TEST_P(ZeroTtlCname, AnswerIsGivenButNeverStored) {
  for (const auto& [name, records] : GetParam().replies) {
    net.server(kExampleCom).on(name, QType::a, answer(records));
  }
  auto first = resolve("alias.example.com");
  ASSERT_TRUE(first.ok()) << errorName(first.error());
  EXPECT_GE(first->answer_count, 2);
  auto again = resolve("alias.example.com");
  ASSERT_TRUE(again.ok()) << errorName(again.error());
  EXPECT_FALSE(again->from_cache);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ZeroTtlCname,
    testing::ValuesIn(std::vector<ZeroTtlCnameCase>{
        {"first_link_of_the_chain",
         {{"alias.example.com", {cnameRr("alias.example.com", "www.example.org", 0)}}}},
        {"last_link_of_the_chain",
         {{"alias.example.com", {cnameRr("alias.example.com", "mid.example.com", 300)}},
          {"mid.example.com", {cnameRr("mid.example.com", "www.example.org", 0)}}}},
        {"in_the_reply_with_its_target",
         {{"alias.example.com",
           {cnameRr("alias.example.com", "www.example.com", 0),
            aRr(1, "www.example.com", "203.0.113.5", 600)}}}},
    }),
    test_support::CaseName());

struct OddReplyCase {
  const char* name;
  Reply reply;
  bool resolves;  // else ServFail
  size_t exchanges;
};

class OddReply : public Engine, public testing::WithParamInterface<OddReplyCase> {};

// What the leaf of example.com says about odd.example.com, the leaf having a
// child zone sub.example.com that answers when it is reached.
TEST_P(OddReply, IsAnAnswerAReferralOrAFailure) {
  net.server(kExampleCom).on("odd.sub.example.com", QType::a, GetParam().reply);
  net.server("192.0.2.30")
      .on("odd.sub.example.com", QType::a, answer({aRr(1, "odd.sub.example.com", "203.0.113.3")}));
  auto r = resolve("odd.sub.example.com");
  if (GetParam().resolves) {
    ASSERT_TRUE(r.ok()) << errorName(r.error());
    EXPECT_EQ(summarize(r->packet).answers,
              std::vector<std::string>{"odd.sub.example.com. 1 203.0.113.3"});
  } else {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), Error::ServFail);
  }
  EXPECT_EQ(net.exchanges(), GetParam().exchanges);
}

Reply withRcode(Reply r, uint8_t rcode) {
  r.rcode = rcode;
  return r;
}

Reply authoritative(Reply r) {
  r.aa = true;
  return r;
}

INSTANTIATE_TEST_SUITE_P(
    Table, OddReply,
    testing::ValuesIn(std::vector<OddReplyCase>{
        {"non_aa_answer_fails", notAuthoritative({aRr(1, "odd.sub.example.com", "203.0.113.66")}),
         false, 3},
        {"non_aa_referral_followed",
         referral("sub.example.com", {"ns.sub.example.com"},
                  {{"ns.sub.example.com", "192.0.2.30"}}),
         true, 4},
        {"aa_nxdomain_with_ns_no_soa_is_referral",
         withRcode(authoritative(referral("sub.example.com", {"ns.sub.example.com"},
                                          {{"ns.sub.example.com", "192.0.2.30"}})),
                   3),
         true, 4},
        {"aa_nxdomain_without_authority_fails", withRcode(answer({}), 3), false, 3},
        {"empty_noerror_fails", answer({}), false, 3},
        {"servfail_fails", withRcode(notAuthoritative({}), 2), false, 3},
        {"aa_servfail_with_answers_fails",
         withRcode(answer({aRr(1, "odd.sub.example.com", "203.0.113.66")}), 2), false, 3},
        {"aa_rcode_15_with_answers_fails",
         withRcode(answer({aRr(1, "odd.sub.example.com", "203.0.113.66")}), 15), false, 3},
        {"referral_without_addresses_fails", referral("sub.example.com", {"ns.sub.example.com"}),
         false, 5},
    }),
    test_support::CaseName());

// Nesting is counted on the stack of open questions, whatever asked them.
TEST_F(Engine, NestingAboveTwentyFailsWithoutSending) {
  recursor::Resolution resolution(*recursor, upstream);
  for (int i = 0; i < 21; ++i) {
    resolution.in_progress.push_back({dn("q" + std::to_string(i) + ".example.org"), QType::a});
  }
  auto deep =
      resolution.resolveFromNetworkWithPolicy(dn("www.example.com"), QType::a, ResolutionPolicy{});
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error(), Error::MaxDepthExceeded);
  EXPECT_EQ(net.exchanges(), 0u);

  resolution.in_progress.pop_back();
  auto deepest =
      resolution.resolveFromNetworkWithPolicy(dn("www.example.com"), QType::a, ResolutionPolicy{});
  EXPECT_TRUE(deepest.ok());
}

struct StepCase {
  const char* name;
  int levels;  // delegations below "test" before the answer
  bool resolves;
};

class StepLimit : public Engine, public testing::WithParamInterface<StepCase> {};

// Each zone refers one label further down: a resolution needs levels + 2
// steps (root, test, then one per level), and takes at most 20.
TEST_P(StepLimit, TwentyStepsAtMost) {
  const int levels = GetParam().levels;
  net.server(kRoot).delegate("test", {"ns.test"}, {{"ns.test", "198.18.0.1"}});
  std::string zone = "test";
  for (int i = 1; i <= levels; ++i) {
    const std::string child = "l" + std::to_string(i) + "." + zone;
    const std::string ip = "198.18.0." + std::to_string(i + 1);
    net.server("198.18.0." + std::to_string(i))
        .delegate(child, {"ns." + child}, {{"ns." + child, ip}});
    zone = child;
  }
  const std::string qname = "www." + zone;
  net.server("198.18.0." + std::to_string(levels + 1))
      .on(qname, QType::a, answer({aRr(1, qname, "203.0.113.20")}));
  auto r = resolve(qname);
  if (GetParam().resolves) {
    ASSERT_TRUE(r.ok()) << errorName(r.error());
    EXPECT_EQ(net.exchanges(), static_cast<size_t>(levels + 2));
  } else {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), Error::ServFail);
    EXPECT_EQ(net.exchanges(), 20u);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, StepLimit,
                         testing::ValuesIn(std::vector<StepCase>{
                             {"twenty_steps", 18, true},
                             {"twenty_one_steps", 19, false},
                         }),
                         test_support::CaseName());

TEST_F(Engine, ZonesReferringToEachOtherEndAtTheFirstSidewaysReferral) {
  net.server(kExampleCom)
      .on("loop.example.com", QType::a,
          referral("example.org", {"ns1.example.org"}, {{"ns1.example.org", kExampleOrg}}));
  net.server(kExampleOrg)
      .on("loop.example.com", QType::a,
          referral("example.com", {"ns1.example.com"}, {{"ns1.example.com", kExampleCom}}));
  auto r = resolve("loop.example.com");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), Error::ServFail);
  EXPECT_EQ(net.exchanges(), 3u);
  EXPECT_TRUE(cachedServers("example.org").empty());
}

struct SilenceCase {
  const char* name;
  std::vector<std::string> servers;
  size_t exchanges;
};

class Silence : public Engine, public testing::WithParamInterface<SilenceCase> {};

// A set is asked again at every step, but silent servers are backed off
// after several time-outs: one try more, then the later steps fail without
// sending.
TEST_P(Silence, ALoneServerGetsOneTryASetIsPassedOverOnceSilent) {
  seedDelegation(*recursor, "quiet.example.com", GetParam().servers);
  auto r = resolve("www.quiet.example.com");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), Error::ServFail);
  EXPECT_EQ(net.exchanges(), GetParam().exchanges);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Silence,
    testing::ValuesIn(std::vector<SilenceCase>{
        {"one_server", {"192.0.2.200"}, 1},
        {"two_servers", {"192.0.2.200", "192.0.2.201"}, recursor::timeouts_before_backoff + 1},
    }),
    test_support::CaseName());

// The reply a result was built from is handed on once, and only when there
// is one: asking before a result, or twice, is a failure, never a move out
// of nothing.
TEST_F(Engine, AMachineHandsItsReplyOnOnceAndNoneBeforeItHasOne) {
  Resolution resolution(*recursor, upstream);
  ResolutionMachine machine(resolution, dn("www.example.com"), QType::a, ResolutionPolicy{});
  auto none = machine.takeReply();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), Error::ServFail);
  ASSERT_TRUE(machine.run().ok());
  auto reply = machine.takeReply();
  ASSERT_TRUE(reply.ok());
  EXPECT_TRUE(reply->response.question_name.eql(dn("www.example.com")));
  EXPECT_FALSE(machine.takeReply().ok());
}

TEST_F(Engine, TheSecondQuestionIsAnsweredFromTheCacheWithoutSending) {
  auto first = resolve("www.example.com");
  ASSERT_TRUE(first.ok());
  const size_t sent = net.exchanges();
  auto second = recursor->resolveWithTransport(upstream, dn("WWW.Example.COM"), QType::a);
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(second->from_cache);
  EXPECT_EQ(second->packet, first->packet);
  EXPECT_EQ(second->answer_count, first->answer_count);
  EXPECT_EQ(second->rcode, first->rcode);
  EXPECT_EQ(net.exchanges(), sent);

  // Resolving from the network never reads the answer cache.
  ASSERT_TRUE(recursor->resolveFromNetwork(upstream, dn("www.example.com"), QType::a).ok());
  EXPECT_EQ(net.exchanges(), sent + 1);
}

TEST_F(Engine, HelperPolicyStoresNothingButStartsFromCachedDelegations) {
  recursor::Resolution resolution(*recursor, upstream);
  auto r = resolution.resolveFromNetworkWithPolicy(dn("www.example.com"), QType::a,
                                                   ResolutionPolicy::helper());
  ASSERT_TRUE(r.ok()) << errorName(r.error());
  EXPECT_EQ(recursor->cache().answerEntries(), 0u);
  EXPECT_TRUE(cachedServers("com").empty());
  EXPECT_TRUE(cachedServers("example.com").empty());

  seedDelegation(*recursor, "example.com", {kExampleCom});
  const size_t sent = net.exchanges();
  ASSERT_TRUE(
      resolution
          .resolveFromNetworkWithPolicy(dn("www.example.com"), QType::a, ResolutionPolicy::helper())
          .ok());
  EXPECT_EQ(net.exchanges(), sent + 1);
  EXPECT_EQ(recursor->cache().answerEntries(), 0u);
}

// A server may only hand out zones below its own that hold the name asked.
struct HijackCase {
  const char* name;
  const char* server;  // the server that answers with the referral
  const char* zone;    // the zone it claims to delegate
};

class ReferralHijack : public Engine, public testing::WithParamInterface<HijackCase> {};

TEST_P(ReferralHijack, IsNeitherFollowedNorCached) {
  const HijackCase& c = GetParam();
  // The referral's glue points back at the answering server itself.
  net.server(c.server).on("www.victim.example.com", QType::a,
                          referral(c.zone, {"ns.example.com"}, {{"ns.example.com", c.server}}));
  ASSERT_TRUE(resolve("www.example.com").ok());  // every level cached
  const auto before = cachedServers(c.zone);
  const size_t sent = net.exchanges();

  auto r = resolve("www.victim.example.com");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), Error::ServFail);
  EXPECT_EQ(net.exchanges(), sent + 1);
  EXPECT_EQ(cachedServers(c.zone), before);

  // Later questions still go where they went before.
  ASSERT_TRUE(resolve("www.example.org").ok());
  EXPECT_EQ(net.sent()[sent + 1].servers, addresses({kRoot}));
}

INSTANTIATE_TEST_SUITE_P(Table, ReferralHijack,
                         testing::ValuesIn(std::vector<HijackCase>{
                             {"leaf_claims_root", kExampleCom, "."},
                             {"leaf_claims_tld", kExampleCom, "com"},
                             {"leaf_claims_other_tld", kExampleCom, "org"},
                             {"leaf_claims_itself", kExampleCom, "example.com"},
                             {"leaf_claims_zone_beside_the_name", kExampleCom, "other.example.com"},
                         }),
                         test_support::CaseName());

TEST_F(Engine, TldReferralToAZoneNotHoldingTheNameIsNotFollowed) {
  net.server(kCom).on("www.fresh.com", QType::a,
                      referral("evil.com", {"ns.evil.com"}, {{"ns.evil.com", "192.0.2.66"}}));
  net.server("192.0.2.66").otherwise(answer({aRr(1, "www.fresh.com", "192.0.2.66")}));
  auto r = resolve("www.fresh.com");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), Error::ServFail);
  EXPECT_EQ(net.askedAt("192.0.2.66"), 0u);
  EXPECT_TRUE(cachedServers("evil.com").empty());
}

TEST_F(Engine, GluelessNameserversInsideTheirOwnZoneEndQuickly) {
  // in.example.com is served by ns1 and ns2 of in.example.com, without glue:
  // their addresses can only be learnt from the servers they are.
  net.server(kExampleCom).delegate("in.example.com", {"ns1.in.example.com", "ns2.in.example.com"});
  auto r = resolve("www.in.example.com");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), Error::ServFail);
  // Each lookup still asks the names not open above it; far below the budget.
  EXPECT_LT(net.exchanges(), 100u);
  EXPECT_TRUE(cachedServers("in.example.com").empty());
}

struct BudgetCase {
  const char* name;
  uint32_t datagrams_left;
  bool resolves;
};

class Budget : public Engine, public testing::WithParamInterface<BudgetCase> {};

// Resolving www.example.net needs 3 exchanges of its own and, for the
// glueless example.net, 3 for ns.example.org A and 1 for its AAAA: 7 in all,
// each with one server, from one budget.
TEST_P(Budget, EveryExchangeOfTheQueryAndItsNestedLookupsIsPaidFromOneBudget) {
  net.server(kNet).delegate("example.net", {"ns.example.org"});
  net.server(kExampleOrg)
      .on("ns.example.org", QType::a, answer({aRr(1, "ns.example.org", "192.0.2.60")}));
  net.server("192.0.2.60")
      .on("www.example.net", QType::a, answer({aRr(1, "www.example.net", "203.0.113.60")}));
  recursor::Resolution resolution(*recursor, upstream);
  resolution.budget.datagrams_left = GetParam().datagrams_left;
  auto r =
      resolution.resolveFromNetworkWithPolicy(dn("www.example.net"), QType::a, ResolutionPolicy{});
  if (GetParam().resolves) {
    ASSERT_TRUE(r.ok()) << errorName(r.error());
    EXPECT_EQ(net.exchanges(), 7u);
  } else {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), Error::ServFail);
    EXPECT_EQ(net.exchanges(), GetParam().datagrams_left);
  }
  EXPECT_EQ(resolution.budget.datagrams_left, GetParam().datagrams_left - net.exchanges());
  EXPECT_TRUE(resolution.in_progress.empty());
}

INSTANTIATE_TEST_SUITE_P(Table, Budget,
                         testing::ValuesIn(std::vector<BudgetCase>{
                             {"enough", 7, true},
                             {"one_short", 6, false},
                             {"spent_in_the_nested_lookup", 4, false},
                         }),
                         test_support::CaseName());

TEST_F(Engine, AClientQuerySendsAtMostThreeHundredDatagrams) {
  // Thirteen glueless NS names, each in a zone of its own whose thirteen
  // servers refuse: every lookup fans out to thirteen addresses, each asked
  // too few times to reach its own limit, so only the budget ends it.
  std::vector<std::string> names;
  for (int i = 0; i < 13; ++i) names.push_back("ns.p" + std::to_string(i) + ".example.org");
  net.server(kNet).delegate("example.net", names);
  for (int i = 0; i < 13; ++i) {
    const std::string zone = "p" + std::to_string(i) + ".example.org";
    std::vector<std::string> servers;
    std::vector<std::pair<std::string, std::string>> glue;
    for (int j = 0; j < 13; ++j) {
      servers.push_back("ns" + std::to_string(j) + "." + zone);
      glue.emplace_back(servers.back(), "198.18." + std::to_string(i) + "." + std::to_string(j));
      net.server(glue.back().second).otherwise(Reply{false, 5, {}, {}});
    }
    net.server(kExampleOrg).delegate(zone, servers, glue);
  }
  auto r = resolve("www.example.net");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), Error::ServFail);
  EXPECT_EQ(net.datagrams(), recursor::max_upstream_datagrams);
}

struct PaymentCase {
  const char* name;
  uint32_t datagrams_left;
  std::vector<std::string> servers;
  uint32_t paid_before;  // datagrams the query already sent to the first server
  std::vector<std::string> asked;
  uint32_t left_after;
  std::optional<Error> error;
};

class Payment : public Engine, public testing::WithParamInterface<PaymentCase> {};

// Each server of a fan-out is a datagram paid from the query's budget, and
// an address the query has sent its share to is passed over.
TEST_P(Payment, EachServerOfAnExchangeIsOneDatagram) {
  const PaymentCase& c = GetParam();
  std::vector<SocketAddress> servers;
  for (const auto& ip : c.servers) {
    servers.push_back(at(ip));
    net.server(ip).otherwise(answer({aRr(1, "www.example.com", "203.0.113.5")}));
  }
  recursor::Resolution resolution(*recursor, upstream);
  if (c.paid_before > 0) {
    ASSERT_TRUE(resolution.budget.take(servers.front(), c.paid_before));
  }
  resolution.budget.datagrams_left = c.datagrams_left;

  auto r = resolution.exchange(servers, DnsName::root(), dn("www.example.com"), QType::a);
  EXPECT_EQ(r.ok(), !c.error);
  if (!r.ok()) {
    EXPECT_EQ(r.error(), *c.error);
  }
  std::vector<SocketAddress> asked;
  for (const auto& ip : c.asked) asked.push_back(at(ip));
  if (asked.empty()) {
    EXPECT_EQ(net.exchanges(), 0u);
  } else {
    ASSERT_EQ(net.exchanges(), 1u);
    EXPECT_EQ(net.sent()[0].servers, asked);
  }
  EXPECT_EQ(resolution.budget.datagrams_left, c.left_after);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Payment,
    testing::ValuesIn(std::vector<PaymentCase>{
        {"one_server", 300, {"192.0.2.70"}, 0, {"192.0.2.70"}, 299, {}},
        {"fan_out_pays_per_server",
         300,
         {"192.0.2.70", "192.0.2.71", "192.0.2.72"},
         0,
         {"192.0.2.70", "192.0.2.71", "192.0.2.72"},
         297,
         {}},
        {"fan_out_cut_to_what_is_left",
         2,
         {"192.0.2.70", "192.0.2.71", "192.0.2.72"},
         0,
         {"192.0.2.70", "192.0.2.71"},
         0,
         {}},
        {"nothing_left_ends_the_query", 0, {"192.0.2.70"}, 0, {}, 0, Error::QueryExhausted},
        {"address_at_its_limit_passed_over",
         300,
         {"192.0.2.70", "198.51.100.71"},
         recursor::max_datagrams_per_address,
         {"198.51.100.71"},
         299,
         {}},
        {"address_below_its_limit_asked",
         300,
         {"192.0.2.70", "198.51.100.71"},
         recursor::max_datagrams_per_address - 1,
         {"192.0.2.70", "198.51.100.71"},
         298,
         {}},
        {"only_address_at_its_limit",
         300,
         {"192.0.2.70"},
         recursor::max_datagrams_per_address,
         {},
         300,
         Error::NetworkError},
    }),
    test_support::CaseName());

struct TcpPaymentCase {
  const char* name;
  uint32_t paid_before;  // datagrams the query already sent to the server
  bool retried;
  uint32_t left_after;
};

class TcpPayment : public Engine, public testing::WithParamInterface<TcpPaymentCase> {};

// The TCP retry after a truncated reply is one more datagram to the server
// that truncated, paid like the datagram itself.
TEST_P(TcpPayment, TheRetryAfterTruncationIsPaidFromTheBudget) {
  const TcpPaymentCase& c = GetParam();
  const SocketAddress server = at("192.0.2.70");
  net.server("192.0.2.70")
      .otherwise(test_support::truncatedThen(answer({aRr(1, "www.example.com", "203.0.113.5")})));
  recursor::Resolution resolution(*recursor, upstream);
  if (c.paid_before > 0) {
    ASSERT_TRUE(resolution.budget.take(server, c.paid_before));
  }
  auto r =
      resolution.exchange(std::vector{server}, DnsName::root(), dn("www.example.com"), QType::a);
  EXPECT_EQ(r.ok(), c.retried);
  if (!r.ok()) {
    EXPECT_EQ(r.error(), Error::Truncated);
  }
  ASSERT_EQ(net.exchanges(), 1u);
  EXPECT_EQ(net.sent()[0].retried_over_tcp, c.retried);
  EXPECT_EQ(resolution.budget.datagrams_left, c.left_after);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TcpPayment,
    testing::ValuesIn(std::vector<TcpPaymentCase>{
        {"paid", 0, true, recursor::max_upstream_datagrams - 2},
        {"address_spent_by_the_datagram", recursor::max_datagrams_per_address - 1, false,
         recursor::max_upstream_datagrams - recursor::max_datagrams_per_address},
    }),
    test_support::CaseName());

struct NxnsCase {
  const char* name;
  std::vector<std::string> victims;  // the glue of the victim zone's NS names, in turn
  uint32_t reaching_victims;         // datagrams the query may send them
};

class Nxns : public Engine, public testing::WithParamInterface<NxnsCase> {};

// NXNS: a referral lists many NS names without glue, all in a zone whose
// glue points thirteen times at one third party: at one of its addresses,
// that address mapped into IPv6, or many addresses of its network. Looking
// the names up would send it a flood for one client query.
TEST_P(Nxns, ReferralSendsTheVictimAFewDozenDatagramsAtMost) {
  constexpr const char* kAttacker = "192.0.2.80";
  const auto& victims = GetParam().victims;
  std::vector<std::string> victim_names;
  std::vector<std::pair<std::string, std::string>> victim_glue;
  for (size_t i = 0; i < 13; ++i) {
    victim_names.push_back("ns" + std::to_string(i) + ".victim.test");
    victim_glue.emplace_back(victim_names.back(), victims[i % victims.size()]);
  }
  net.server(kRoot)
      .delegate("attacker.test", {"ns.attacker.test"}, {{"ns.attacker.test", kAttacker}})
      .delegate("victim.test", victim_names, victim_glue);
  std::vector<std::string> glueless;
  for (int i = 0; i < 150; ++i) glueless.push_back("x" + std::to_string(i) + ".victim.test");
  net.server(kAttacker).delegate("sub.attacker.test", glueless);
  for (const auto& victim : victims) net.server(victim).otherwise(Reply{false, 5, {}, {}});

  auto r = resolve("www.sub.attacker.test");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), Error::ServFail);
  size_t to_victims = 0;
  for (const auto& victim : victims) to_victims += net.datagramsTo(victim);
  EXPECT_EQ(to_victims, GetParam().reaching_victims);
  // The root for attacker.test and victim.test, the attacker once, then
  // nothing but the victim.
  EXPECT_EQ(net.datagrams(), 3 + GetParam().reaching_victims);
}

std::vector<std::string> numbered(const std::string& prefix, int count) {
  std::vector<std::string> out;
  for (int i = 1; i <= count; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Nxns,
    testing::ValuesIn(std::vector<NxnsCase>{
        {"one_address", {"198.18.5.99"}, recursor::max_datagrams_per_address},
        {"ipv4_and_the_same_address_mapped",
         {"198.18.5.99", "::ffff:198.18.5.99"},
         recursor::max_datagrams_per_address},
        {"addresses_of_one_ipv4_network", numbered("198.18.5.", 13),
         recursor::max_datagrams_per_network},
        {"mapped_addresses_of_one_ipv4_network", numbered("::ffff:198.18.5.", 13),
         recursor::max_datagrams_per_network},
        {"ipv4_and_mapped_addresses_of_one_network",
         {"198.18.5.1", "::ffff:198.18.5.2", "198.18.5.3", "::ffff:198.18.5.4", "198.18.5.5"},
         recursor::max_datagrams_per_network},
        {"addresses_of_one_ipv6_network", numbered("2001:db8:5::", 13),
         recursor::max_datagrams_per_network},
    }),
    test_support::CaseName());

struct AddressCase {
  const char* name;
  const char* paid;   // the query sent its whole share here
  const char* asked;  // then asks here
  bool allowed;
};

class AddressCap : public testing::TestWithParam<AddressCase> {};

TEST_P(AddressCap, IsCountedPerAddressWithMappedAddressesAsIpv4) {
  DatagramBudget budget;
  ASSERT_TRUE(budget.take(at(GetParam().paid), recursor::max_datagrams_per_address));
  EXPECT_EQ(budget.allows(at(GetParam().asked), 1), GetParam().allowed);
  EXPECT_EQ(budget.take(at(GetParam().asked), 1), GetParam().allowed);
}

INSTANTIATE_TEST_SUITE_P(Table, AddressCap,
                         testing::ValuesIn(std::vector<AddressCase>{
                             {"same_address", "192.0.2.1", "192.0.2.1", false},
                             {"another_ipv4_address", "192.0.2.1", "192.0.2.254", true},
                             {"ipv4_then_mapped", "192.0.2.1", "::ffff:192.0.2.1", false},
                             {"mapped_then_ipv4", "::ffff:192.0.2.1", "192.0.2.1", false},
                             {"same_ipv6_address", "2001:db8::1", "2001:db8::1", false},
                             {"another_ipv6_address", "2001:db8::1", "2001:db8::ffff:1", true},
                             {"ipv6_beside_ipv4", "192.0.2.1", "2001:db8::1", true},
                         }),
                         test_support::CaseName());

struct NetworkCase {
  const char* name;
  std::vector<std::string> paid;  // the query sent the network's whole share here, in turn
  const char* asked;              // then asks here
  bool allowed;
};

class NetworkCap : public testing::TestWithParam<NetworkCase> {};

TEST_P(NetworkCap, IsCountedPerIpv4Slash24AndIpv6Slash64) {
  DatagramBudget budget;
  uint32_t paid = 0;
  for (size_t i = 0; paid < recursor::max_datagrams_per_network; ++i) {
    const uint32_t share =
        std::min(recursor::max_datagrams_per_address, recursor::max_datagrams_per_network - paid);
    ASSERT_TRUE(budget.take(at(GetParam().paid[i % GetParam().paid.size()]), share)) << i;
    paid += share;
  }
  EXPECT_EQ(budget.allows(at(GetParam().asked), 1), GetParam().allowed);
  EXPECT_EQ(budget.take(at(GetParam().asked), 1), GetParam().allowed);
}

INSTANTIATE_TEST_SUITE_P(
    Table, NetworkCap,
    testing::ValuesIn(std::vector<NetworkCase>{
        {"same_ipv4_slash24", numbered("192.0.2.", 13), "192.0.2.254", false},
        {"next_ipv4_slash24", numbered("192.0.2.", 13), "192.0.3.1", true},
        {"ipv4_then_mapped", numbered("192.0.2.", 13), "::ffff:192.0.2.77", false},
        {"mapped_then_ipv4", numbered("::ffff:192.0.2.", 13), "192.0.2.99", false},
        {"same_ipv6_slash64", numbered("2001:db8::", 13), "2001:db8::ffff:1", false},
        {"next_ipv6_slash64", numbered("2001:db8::", 13), "2001:db8:0:1::1", true},
        {"ipv6_beside_ipv4", numbered("192.0.2.", 13), "2001:db8::1", true},
    }),
    test_support::CaseName());

// ---- the deadline of one client query ----

// www.example.net is served by thirteen glueless NS names, each in a zone
// of its own whose two glued servers never answer; every silent exchange
// takes its whole wait on the fake clock. The nested lookups share the
// query's deadline: the waits add up to it exactly, the last one cut to
// what was left, and nothing is sent once it has passed.
TEST_F(Engine, AGluelessChainIntoSilentServersEndsAtTheDeadline) {
  std::vector<std::string> names;
  for (int i = 0; i < 13; ++i) {
    const std::string zone = "p" + std::to_string(i) + ".example.org";
    names.push_back("ns." + zone);
    net.server(kExampleOrg)
        .delegate(zone, {"a." + zone, "b." + zone},
                  {{"a." + zone, "198.51.100." + std::to_string(2 * i + 1)},
                   {"b." + zone, "198.51.100." + std::to_string(2 * i + 2)}});
  }
  net.server(kNet).delegate("example.net", names);
  net.silence_takes_wait = true;
  const int64_t start = net.monotonic_ms;

  auto r = resolve("www.example.net");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), Error::ServFail);
  EXPECT_EQ(net.monotonic_ms, start + recursor::resolution_deadline_ms);
  ASSERT_FALSE(net.sent().empty());
  EXPECT_EQ(net.sent().back().timeout_ms, recursor::resolution_deadline_ms % upstream.timeout_ms);

  // The next client query has a deadline of its own.
  ASSERT_TRUE(resolve("www.example.com").ok());
}

// ---- the back-off of silent servers ----

// quiet.example.com has two servers that never answer (each silent exchange
// takes its whole wait on the fake clock), lone.example.com one, and
// mixed.example.com one of the quiet ones beside one that answers.
constexpr const char* kSilent1 = "198.51.100.201";
constexpr const char* kSilent2 = "198.51.100.202";
constexpr const char* kSilent3 = "198.51.100.203";
constexpr const char* kLive = "198.51.100.204";

class Backoff : public Engine {
 protected:
  void SetUp() override {
    Engine::SetUp();
    seedDelegation(*recursor, "quiet.example.com", {kSilent1, kSilent2});
    seedDelegation(*recursor, "lone.example.com", {kSilent3});
    seedDelegation(*recursor, "mixed.example.com", {kSilent1, kLive});
    net.server(kLive).on("www.mixed.example.com", QType::a,
                         answer({aRr(1, "www.mixed.example.com", "203.0.113.4")}));
    net.silence_takes_wait = true;
  }

  // Exchanges a resolution of `name` sent.
  size_t sentFor(std::string_view name) {
    const size_t before = net.exchanges();
    (void)resolve(name);
    return net.exchanges() - before;
  }

  // Backs lone.example.com's server off: one query per time-out.
  void silenceLone() {
    for (uint32_t i = 0; i < timeouts_before_backoff; ++i) {
      ASSERT_EQ(sentFor("www.lone.example.com"), 1u);
    }
    ASSERT_TRUE(recursor->backoff().backedOff(at(kSilent3)));
  }
};

// The set is asked at every step until it has timed out several times in
// a row; then the query has one try left, cut by its deadline here, and the
// next query has one try of its own, without a wait.
TEST_F(Backoff, ASetIsPassedOverAfterSeveralTimeOutsButEachQueryHasOneTry) {
  EXPECT_EQ(sentFor("a.quiet.example.com"), timeouts_before_backoff + 1);
  EXPECT_EQ(net.sent().back().servers, addresses({kSilent1}));
  EXPECT_TRUE(recursor->backoff().backedOff(at(kSilent1)));
  EXPECT_TRUE(recursor->backoff().backedOff(at(kSilent2)));

  EXPECT_EQ(sentFor("b.quiet.example.com"), 1u);
  EXPECT_EQ(net.sent().back().servers, addresses({kSilent1}));
  EXPECT_EQ(resolve("c.quiet.example.com").error(), Error::ServFail);

  // Beside a server that answers, a backed-off one is passed over.
  auto r = resolve("www.mixed.example.com");
  ASSERT_TRUE(r.ok()) << errorName(r.error());
  EXPECT_EQ(net.sent().back().servers, addresses({kLive}));
}

// A zone whose servers were backed off by a passing outage answers again
// at the first query after it: the query's try reaches the server.
TEST_F(Backoff, AWhollyBackedOffZoneAnswersTheFirstQueryAfterAnOutage) {
  silenceLone();
  net.server(kSilent3).otherwise(answer({aRr(1, "www.lone.example.com", "203.0.113.7")}));
  auto r = resolve("www.lone.example.com");
  ASSERT_TRUE(r.ok()) << errorName(r.error());
  EXPECT_FALSE(recursor->backoff().backedOff(at(kSilent3)));
}

TEST_F(Backoff, AReplyClearsOnlyTheServerThatSentIt) {
  ASSERT_EQ(sentFor("a.quiet.example.com"), timeouts_before_backoff + 1);
  net.server(kSilent1).otherwise(negative(3, "quiet.example.com", 3600, 300));
  net.monotonic_ms += recursor::first_backoff_ms;
  auto probe = resolve("b.quiet.example.com");
  ASSERT_TRUE(probe.ok()) << errorName(probe.error());
  EXPECT_EQ(net.sent().back().servers, addresses({kSilent1}));

  // At once, without waiting for a period: the server that answered is
  // asked again, its silent partner is not.
  auto next = resolve("c.quiet.example.com");
  ASSERT_TRUE(next.ok()) << errorName(next.error());
  EXPECT_EQ(net.sent().back().servers, addresses({kSilent1}));
  EXPECT_TRUE(recursor->backoff().backedOff(at(kSilent2)));
}

struct RcodeCase {
  const char* name;
  uint8_t rcode;
  bool clears;
};

class BackoffRcode : public Backoff, public testing::WithParamInterface<RcodeCase> {};

// Only a reply that can be used shows the server is back: one that answers
// SERVFAIL or REFUSED (another resolver behind it that loops, or a server
// that has lost the zone) is no better than silence.
TEST_P(BackoffRcode, OnlyAUsableReplyClearsABackoff) {
  silenceLone();
  net.server(kSilent3).otherwise(Reply{true, GetParam().rcode, {}, {}});
  (void)resolve("www.lone.example.com");
  EXPECT_EQ(net.sent().back().servers, addresses({kSilent3}));
  EXPECT_EQ(recursor->backoff().backedOff(at(kSilent3)), !GetParam().clears);
}

INSTANTIATE_TEST_SUITE_P(Table, BackoffRcode,
                         testing::ValuesIn(std::vector<RcodeCase>{
                             {"no_error", 0, true},
                             {"name_error", 3, true},
                             {"server_failure", 2, false},
                             {"refused", 5, false},
                             {"format_error", 1, false},
                         }),
                         test_support::CaseName());

struct NotOwnCase {
  const char* name;
  // Runs one query that ends with a time-out not of kSilent3's own making.
  void (*query)(FakeUpstream& net, Recursor& recursor, const UpstreamEngine& upstream);
};

class TimeOutNotOwn : public Backoff, public testing::WithParamInterface<NotOwnCase> {};

// A wait counts against an address only when the address had a full wait
// of its own: repeated as often as would back it off, none of these does.
TEST_P(TimeOutNotOwn, DoesNotBackTheServerOff) {
  for (uint32_t i = 0; i < timeouts_before_backoff + 1; ++i) {
    GetParam().query(net, *recursor, upstream);
  }
  EXPECT_FALSE(recursor->backoff().backedOff(at(kSilent3)));
}

INSTANTIATE_TEST_SUITE_P(
    Table, TimeOutNotOwn,
    testing::ValuesIn(std::vector<NotOwnCase>{
        // The query has spent its time elsewhere: the wait on the server is
        // cut to the little that is left.
        {"wait_cut_by_the_deadline",
         [](FakeUpstream& net, Recursor& recursor, const UpstreamEngine& upstream) {
           Resolution resolution(recursor, upstream);
           net.monotonic_ms = resolution.deadline_ms - 5;
           (void)resolution.exchange(addresses({kSilent3}), DnsName::root(),
                                     dn("www.lone.example.com"), QType::a);
           ASSERT_EQ(net.sent().back().timeout_ms, 5u);
         }},
        // A hostile server beside it answers first with TC and never over
        // TCP: that failure is the hostile server's.
        {"another_servers_tcp_failure",
         [](FakeUpstream& net, Recursor& recursor, const UpstreamEngine& upstream) {
           net.server("198.51.100.66")
               .otherwise(test_support::truncatedThen(test_support::failure(Error::Timeout)));
           Resolution resolution(recursor, upstream);
           auto r = resolution.exchange(addresses({"198.51.100.66", kSilent3}), DnsName::root(),
                                        dn("www.lone.example.com"), QType::a);
           ASSERT_FALSE(r.ok());
           ASSERT_TRUE(net.sent().back().retried_over_tcp);
         }},
        // One lost reply among replies.
        {"one_lost_reply_among_replies",
         [](FakeUpstream& net, Recursor& recursor, const UpstreamEngine& upstream) {
           // Names never asked before: a cached answer would send nothing.
           const std::string serial = std::to_string(net.exchanges());
           net.server(kSilent3).otherwise(test_support::failure(Error::Timeout));
           (void)recursor.resolveWithTransport(upstream, dn("a" + serial + ".lone.example.com"),
                                               QType::a);
           net.server(kSilent3).otherwise(negative(3, "lone.example.com", 3600, 300));
           ASSERT_TRUE(
               recursor
                   .resolveWithTransport(upstream, dn("b" + serial + ".lone.example.com"), QType::a)
                   .ok());
         }},
    }),
    test_support::CaseName());

// ---- the share of the workers one address may hold ----

// Holds the exchanges that reach it until the test lets go, the first
// `hold_at_most` of them; each one beyond is counted and not held.
class HoldGate {
 public:
  explicit HoldGate(size_t hold_at_most) : hold_at_most_(hold_at_most) {}

  // Waits until the test lets go (at most a minute); false at once beyond
  // the exchanges meant to be held.
  bool hold() {
    std::unique_lock lock(mutex_);
    if (held_ == hold_at_most_) {
      ++beyond_;
      return false;
    }
    ++held_;
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::seconds(60), [&] { return released_; });
    return true;
  }
  // True once `n` exchanges are held (waits at most a minute).
  bool holding(size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return held_ == n; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  size_t beyond() {
    std::lock_guard lock(mutex_);
    return beyond_;
  }

 private:
  const size_t hold_at_most_;
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t held_ = 0;
  size_t beyond_ = 0;
  bool released_ = false;
};

// A server that holds every exchange sent to it until the test lets go: the
// slow server of a zone, with as many workers waiting on it as the test
// starts. Every other server answers at once.
class HeldExchange final : public UpstreamExchange, public HoldGate {
 public:
  HeldExchange(SocketAddress slow, size_t hold_at_most) : HoldGate(hold_at_most), slow_(slow) {}

  Result<QueryResult> exchange(const UpstreamEngine&, std::span<const SocketAddress> servers,
                               const DnsName& qname, QType qtype) override {
    auto reply = test_support::replyMessage(qname, qtype, negative(3, "example", 3600, 300));
    reply.server = servers.front();
    if (!(servers.front() == slow_)) return reply;
    if (!hold()) return Error::Timeout;
    return reply;
  }

 private:
  const SocketAddress slow_;
};

// The slow server holds its share of the workers: a query more for its zone
// fails at once without sending, and other zones are answered meanwhile.
TEST(WorkerShare, AnAddressHoldingItsShareFailsFurtherQueriesAtOnce) {
  constexpr size_t kWorkers = 32;
  const size_t share = recursor::workerShare(kWorkers);
  ASSERT_GE(share, 1u);
  ASSERT_LT(share, kWorkers);
  const SocketAddress slow = at("192.0.2.50");
  auto held = std::make_unique<HeldExchange>(slow, share);
  HeldExchange& server = *held;
  int64_t now = 1'700'000'000;
  RecursorOptions options;
  options.validation_enabled = false;
  options.clock = [&now] { return now; };
  options.exchange = std::move(held);
  options.workers = kWorkers;
  Recursor recursor(std::move(options));
  seedDelegation(recursor, "slow.example", {"192.0.2.50"});
  seedDelegation(recursor, "fast.example", {"198.51.100.9"});
  const UpstreamEngine upstream;

  std::vector<std::thread> workers;
  std::vector<Result<ResolveResult>> results(share, Error::Canceled);
  for (size_t i = 0; i < share; ++i) {
    workers.emplace_back([&, i] {
      results[i] = recursor.resolveWithTransport(
          upstream, dn("n" + std::to_string(i) + ".slow.example"), QType::a);
    });
  }
  const bool holding = server.holding(share);
  auto beyond = recursor.resolveWithTransport(upstream, dn("more.slow.example"), QType::a);
  auto other = recursor.resolveWithTransport(upstream, dn("www.fast.example"), QType::a);
  server.release();
  for (auto& t : workers) t.join();

  ASSERT_TRUE(holding);
  ASSERT_FALSE(beyond.ok());
  EXPECT_EQ(beyond.error(), Error::ServFail);
  EXPECT_EQ(server.beyond(), 0u);
  EXPECT_TRUE(other.ok());
  for (const auto& r : results) EXPECT_TRUE(r.ok());
  EXPECT_EQ(recursor.waitingWorkers().waiting(slow), 0u);
}

// The share counts an IPv4-mapped address as the IPv4 address it maps.
TEST(WorkerShare, IsCountedPerAddressWithMappedAddressesAsIpv4) {
  recursor::WaitingWorkers waiting(1);
  EXPECT_TRUE(waiting.enter(at("192.0.2.1")));
  EXPECT_FALSE(waiting.enter(at("::ffff:192.0.2.1")));
  EXPECT_TRUE(waiting.enter(at("192.0.2.2")));
  waiting.leave(at("192.0.2.1"));
  EXPECT_TRUE(waiting.enter(at("::ffff:192.0.2.1")));
}

// ---- the share of the workers that slow waits under one referring zone hold ----

// The hierarchy of `net`, but an exchange with servers of 10.0.0.0/8 (the
// fresh glue of an attacker's zones) is held until the test lets go, the
// first `hold_at_most` of them; each one beyond is counted and times out.
class HeldFreshGlue final : public UpstreamExchange, public HoldGate {
 public:
  HeldFreshGlue(FakeUpstream& net, size_t hold_at_most) : HoldGate(hold_at_most), net_(net) {}

  Result<QueryResult> exchange(const UpstreamEngine& wait, std::span<const SocketAddress> servers,
                               const DnsName& qname, QType qtype) override {
    const auto& first = reinterpret_cast<const sockaddr_in&>(servers.front().storage);
    if (servers.front().family() != AF_INET ||
        reinterpret_cast<const uint8_t*>(&first.sin_addr)[0] != 10) {
      std::lock_guard lock(net_mutex_);
      return net_.exchangeWith(servers, qname, qtype, wait);
    }
    (void)hold();
    return Error::Timeout;
  }

 private:
  FakeUpstream& net_;
  std::mutex net_mutex_;
};

struct SlowWaitCase {
  const char* name;
  // How long the held waits under each.example have lasted when `next` is asked.
  int64_t held_for_ms;
  const char* next;
  bool next_resolves;
  // Fresh glue asked by `next`.
  bool glue_asked;
};

class SlowWaitShare : public testing::TestWithParam<SlowWaitCase> {};

// each.example delegates every name under it to a zone of its own with
// fresh glue that never answers: the waits on them are counted under
// each.example, the zone that handed out the delegations, and once as many
// as the share have lasted too long, its further zones fail at once.
TEST_P(SlowWaitShare, SlowWaitsUnderOneReferrerHoldAtMostTheShare) {
  const SlowWaitCase& c = GetParam();
  constexpr size_t kWorkers = 32;
  const size_t share = recursor::workerShare(kWorkers);
  FakeUpstream net;
  auto& attacker = net.server("192.0.2.60");
  for (size_t i = 0; i < share; ++i) {
    const std::string zone = "n" + std::to_string(i) + ".each.example";
    attacker.delegate(zone, {"ns." + zone}, {{"ns." + zone, "10.0.0." + std::to_string(i + 1)}});
  }
  attacker.delegate("more.each.example", {"ns1.more.each.example", "ns2.more.each.example"},
                    {{"ns1.more.each.example", "10.0.1.1"}, {"ns2.more.each.example", "10.0.1.2"}});
  attacker.delegate("legit.each.example", {"ns.legit.each.example"},
                    {{"ns.legit.each.example", "198.51.100.20"}});
  net.server("198.51.100.20").otherwise(negative(3, "legit.each.example", 3600, 300));
  net.server("192.0.2.70")
      .delegate("sub.other.test", {"ns.sub.other.test"}, {{"ns.sub.other.test", "198.51.100.30"}});
  net.server("198.51.100.30").otherwise(negative(3, "sub.other.test", 3600, 300));

  auto held = std::make_unique<HeldFreshGlue>(net, share);
  HeldFreshGlue& glue = *held;
  std::atomic<int64_t> monotonic{1'000'000};
  int64_t now = 1'700'000'000;
  RecursorOptions options;
  options.validation_enabled = false;
  options.clock = [&now] { return now; };
  options.monotonic_ms = [&monotonic] { return monotonic.load(); };
  options.exchange = std::move(held);
  options.workers = kWorkers;
  Recursor recursor(std::move(options));
  seedDelegation(recursor, "each.example", {"192.0.2.60"});
  seedDelegation(recursor, "other.test", {"192.0.2.70"});
  const UpstreamEngine upstream;

  std::vector<std::thread> workers;
  for (size_t i = 0; i < share; ++i) {
    workers.emplace_back([&, i] {
      (void)recursor.resolveWithTransport(
          upstream, dn("www.n" + std::to_string(i) + ".each.example"), QType::a);
    });
  }
  const bool holding = glue.holding(share);
  monotonic += c.held_for_ms;
  auto next = recursor.resolveWithTransport(upstream, dn(c.next), QType::a);
  glue.release();
  for (auto& t : workers) t.join();

  ASSERT_TRUE(holding);
  EXPECT_EQ(next.ok(), c.next_resolves) << (next.ok() ? "resolved" : errorName(next.error()));
  if (!next.ok()) {
    EXPECT_EQ(next.error(), Error::ServFail);
  }
  EXPECT_EQ(glue.beyond() != 0, c.glue_asked);
}

INSTANTIATE_TEST_SUITE_P(Table, SlowWaitShare,
                         testing::ValuesIn(std::vector<SlowWaitCase>{
                             {"new_zone_beyond_the_share_fails_unasked", recursor::slow_wait_ms + 1,
                              "www.more.each.example", false, false},
                             {"every_zone_of_the_slow_referrer_fails", recursor::slow_wait_ms + 1,
                              "www.legit.each.example", false, false},
                             {"zone_of_another_referrer_still_resolves", recursor::slow_wait_ms + 1,
                              "www.sub.other.test", true, false},
                             {"waits_not_yet_slow_never_count", recursor::slow_wait_ms,
                              "www.legit.each.example", true, false},
                             {"new_zone_is_asked_while_the_waits_are_fast", recursor::slow_wait_ms,
                              "www.more.each.example", false, true},
                         }),
                         test_support::CaseName());

TEST_F(Engine, DsIsAskedAtTheParentEvenWithTheChildDelegationCached) {
  const auto ds = rawRr(1, "example.com", 43, 3600,
                        hex("3039 08 02 000102030405060708090a0b0c0d0e0f"
                            "101112131415161718191a1b1c1d1e1f"));
  net.server(kCom).on("example.com", QType::ds, answer({ds}));
  net.server(kExampleCom).on("example.com", QType::ds, negative(0, "example.com", 60, 60));
  seedDelegation(*recursor, "com", {kCom});
  seedDelegation(*recursor, "example.com", {kExampleCom});

  auto r = resolve("example.com", QType::ds);
  ASSERT_TRUE(r.ok()) << errorName(r.error());
  EXPECT_EQ(r->answer_count, 1);
  ASSERT_EQ(net.exchanges(), 1u);
  EXPECT_EQ(net.sent()[0].servers, addresses({kCom}));
}

TEST_F(Engine, DsIsNotFollowedIntoTheChildZone) {
  // From the root: com is followed, but com's referral to example.com
  // itself is not: the child does not hold its own DS.
  net.server(kExampleCom)
      .on("example.com", QType::ds, answer({rawRr(1, "example.com", 43, 3600, hex("30390802"))}));
  auto r = resolve("example.com", QType::ds);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), Error::ServFail);
  EXPECT_EQ(net.exchanges(), 2u);
  EXPECT_EQ(net.askedAt(kExampleCom), 0u);

  // Other types of the same name still go to the child.
  ASSERT_TRUE(resolve("www.example.com").ok());
  EXPECT_EQ(net.askedAt(kExampleCom), 1u);
}

// ---- the recursor's own addresses ----

struct OwnAddressCase {
  const char* name;
  const char* listen;  // where the recursor listens
  uint16_t listen_port;
  std::vector<std::string> interfaces;  // the host's, for a wildcard listen address
  std::vector<std::string> glue;        // of self.test, all on port 53
  bool resolves;                        // through a glue address that is not its own
  std::vector<std::string> never_asked;
};

class OwnAddress : public Engine, public testing::WithParamInterface<OwnAddressCase> {};

// Glue that points at the recursor itself would make it ask itself without
// end: such a server is passed over like one the query cannot reach, and a
// delegation with nothing else ends at once.
TEST_P(OwnAddress, IsNeverAskedUpstream) {
  const OwnAddressCase& c = GetParam();
  std::vector<SocketAddress> interfaces;
  for (const auto& ip : c.interfaces) interfaces.push_back(at(ip, 0));
  recursor->ownAddresses().listenOn(at(c.listen, c.listen_port), interfaces);
  std::vector<std::string> ns_names;
  std::vector<std::pair<std::string, std::string>> glue;
  for (size_t i = 0; i < c.glue.size(); ++i) {
    ns_names.push_back("ns" + std::to_string(i) + ".self.test");
    glue.emplace_back(ns_names.back(), c.glue[i]);
    net.server(c.glue[i]).on("www.self.test", QType::a,
                             answer({aRr(1, "www.self.test", "203.0.113.77")}));
  }
  net.server(kRoot).delegate("self.test", ns_names, glue);

  auto r = resolve("www.self.test");
  EXPECT_EQ(r.ok(), c.resolves) << (r.ok() ? "" : errorName(r.error()));
  for (const auto& ip : c.never_asked) EXPECT_EQ(net.askedAt(ip), 0u) << ip;
  if (!c.resolves) {
    // Only the root's referral was asked for.
    EXPECT_EQ(net.exchanges(), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, OwnAddress,
    testing::ValuesIn(std::vector<OwnAddressCase>{
        {"only_glue_is_the_listen_address",
         "192.0.2.50",
         53,
         {},
         {"192.0.2.50"},
         false,
         {"192.0.2.50"}},
        {"listen_address_among_others",
         "192.0.2.50",
         53,
         {},
         {"192.0.2.50", "192.0.2.51"},
         true,
         {"192.0.2.50"}},
        {"same_address_other_port", "192.0.2.50", 5353, {}, {"192.0.2.50"}, true, {}},
        {"mapped_ipv4_is_the_ipv4_address",
         "127.0.0.1",
         53,
         {},
         {"::ffff:127.0.0.1"},
         false,
         {"::ffff:127.0.0.1"}},
        {"any_ipv4_takes_every_loopback",
         "0.0.0.0",
         53,
         {},
         {"127.0.0.1", "127.8.9.10"},
         false,
         {"127.0.0.1", "127.8.9.10"}},
        {"any_ipv4_takes_the_interfaces",
         "0.0.0.0",
         53,
         {"198.51.100.7", "2001:db8::7"},
         {"198.51.100.7", "198.51.100.8"},
         true,
         {"198.51.100.7"}},
        {"any_ipv4_leaves_ipv6", "0.0.0.0", 53, {"2001:db8::7"}, {"::1", "2001:db8::7"}, true, {}},
        {"any_ipv6_takes_both_families",
         "::",
         53,
         {"2001:db8::7"},
         {"::1", "127.0.0.1", "2001:db8::7"},
         false,
         {"::1", "127.0.0.1", "2001:db8::7"}},
        {"any_other_port", "0.0.0.0", 5353, {}, {"127.0.0.1"}, true, {}},
    }),
    test_support::CaseName());

// ---- records for other names ----

// A server for one zone answering with records for a name elsewhere: they
// reach neither the client, nor the cache, nor a nameserver's addresses.
TEST_F(Engine, AnswerRecordsForOtherNamesAreScrubbed) {
  net.server(kExampleCom)
      .on("p1.example.com", QType::a,
          answer({aRr(1, "p1.example.com", "203.0.113.1"),
                  aRr(1, "www.example.org", "127.6.6.6", 86400)}))
      .on("ns.example.com", QType::a,
          answer({aRr(1, "victim.example.net", "192.0.2.99"),
                  aRr(1, "NS.example.com", "192.0.2.40")}));
  net.server(kExampleOrg).delegate("glueless.example.org", {"ns.example.com"});
  net.server("192.0.2.40")
      .on("www.glueless.example.org", QType::a,
          answer({aRr(1, "www.glueless.example.org", "203.0.113.41")}));

  for (bool cached : {false, true}) {
    auto r = resolve("p1.example.com");
    ASSERT_TRUE(r.ok()) << errorName(r.error());
    EXPECT_EQ(r->from_cache, cached);
    EXPECT_EQ(r->answer_count, 1);
    EXPECT_EQ(summarize(r->packet).answers,
              std::vector<std::string>{"p1.example.com. 1 203.0.113.1"});
  }
  EXPECT_FALSE(recursor->cache().getAnswerCopy(dn("www.example.org"), QType::a).value());

  auto glueless = resolve("www.glueless.example.org");
  ASSERT_TRUE(glueless.ok()) << errorName(glueless.error());
  EXPECT_EQ(net.askedAt("192.0.2.99"), 0u);
  EXPECT_EQ(cachedServers("glueless.example.org"), addresses({"192.0.2.40"}));
}

// ---- labels text cannot carry ----

struct OddLabelCase {
  const char* name;
  std::vector<uint8_t> label;
};

class OddLabel : public Engine, public testing::WithParamInterface<OddLabelCase> {};

// A label holding '.' or a zero octet names a node of its own, however its
// text reads: the question goes out and comes back as those octets, and the
// name a.b.example.com, whose text looks alike, lends it no answer.
TEST_P(OddLabel, IsResolvedAsItsOwnOctets) {
  net.server(kExampleCom)
      .on("a.b.example.com", QType::a, answer({aRr(1, "a.b.example.com", "203.0.113.77")}));
  test_support::Bytes wire{static_cast<uint8_t>(GetParam().label.size())};
  wire.insert(wire.end(), GetParam().label.begin(), GetParam().label.end());
  const test_support::Bytes suffix = test_support::wireName("example.com");
  wire.insert(wire.end(), suffix.begin(), suffix.end());
  auto name = DnsName::fromPacket(wire, 0, 0);
  ASSERT_TRUE(name.ok()) << errorName(name.error());
  const DnsName& qname = name->name;

  for (bool cached : {false, true}) {
    auto r = recursor->resolveWithTransport(upstream, qname, QType::a);
    ASSERT_TRUE(r.ok()) << errorName(r.error());
    EXPECT_EQ(r->from_cache, cached);
    auto m = DnsMessage::parse(r->packet);
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m->header.rcode(), RCode::nx_domain);
    EXPECT_EQ(m->header.anCount(), 0);
    const auto asked = m->question_name.wireBytes();
    EXPECT_EQ(test_support::Bytes(asked.begin(), asked.end()), wire);
  }
  ASSERT_FALSE(net.sent().empty());
  EXPECT_TRUE(net.sent().back().qname.eql(qname));
}

INSTANTIATE_TEST_SUITE_P(Table, OddLabel,
                         testing::ValuesIn(std::vector<OddLabelCase>{
                             {"dot_between_letters", {'a', '.', 'b'}},
                             {"dot_alone", {'.'}},
                             {"dot_and_zero_octets", {'.', 0, 0, 0, 'p'}},
                         }),
                         test_support::CaseName());

}  // namespace
