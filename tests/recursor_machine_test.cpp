// The resolution machine over a small in-memory hierarchy: referrals, glue
// and glueless delegations, CNAMEs, negative answers, TTLs, the limits of
// one resolution, odd replies and referrals that would hijack a name.

#include "recursor_machine.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cases.h"
#include "engine_hierarchy.h"
#include "fake_upstream.h"
#include "packet.h"
#include "recursor.h"
#include "recursor_delegation.h"
#include "test_files.h"

namespace {

using namespace recursor;

using test_support::aaaaRr;
using test_support::addresses;
using test_support::answer;
using test_support::aRr;
using test_support::at;
using test_support::cnameRr;
using test_support::dn;
using test_support::Engine;
using test_support::held;
using test_support::hex;
using test_support::kCom;
using test_support::kExampleCom;
using test_support::kExampleOrg;
using test_support::kNet;
using test_support::kOrg;
using test_support::kRoot;
using test_support::negative;
using test_support::notAuthoritative;
using test_support::rawRr;
using test_support::referral;
using test_support::Reply;
using test_support::seedDelegation;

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
    resolution.openQuestions().push_back({dn("q" + std::to_string(i) + ".example.org"), QType::a});
  }
  auto deep =
      resolution.resolveFromNetworkWithPolicy(dn("www.example.com"), QType::a, ResolutionPolicy{});
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error(), Error::MaxDepthExceeded);
  EXPECT_EQ(net.exchanges(), 0u);

  resolution.openQuestions().pop_back();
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

// A lone server is asked twice (one lost datagram must not fail a zone); a
// set is asked again at every step, but silent servers are backed off after
// several time-outs: one try more, then the later steps fail without
// sending.
TEST_P(Silence, ALoneServerGetsTwoTriesASetIsPassedOverOnceSilent) {
  seedDelegation(*recursor, "quiet.example.com", GetParam().servers);
  auto r = resolve("www.quiet.example.com");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), Error::ServFail);
  EXPECT_EQ(net.exchanges(), GetParam().exchanges);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Silence,
    testing::ValuesIn(std::vector<SilenceCase>{
        {"one_server", {"192.0.2.200"}, 2},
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

// ---- glue outside the referred zone ----

struct OutOfZoneGlueCase {
  const char* name;
  const char* referrer;  // the server that refers example.net
  std::string ns_name;   // example.net's only NS name
  std::string glue;      // the referral's address for it
  std::string address;   // the address the NS name resolves to
};

class OutOfZoneGlue : public Engine, public testing::WithParamInterface<OutOfZoneGlueCase> {};

// A referral whose only NS name lies outside the referred zone, with glue
// for it: the glue is not trusted (any zone's server could hand out an
// address for any name), so the NS name is resolved and its address asked.
TEST_P(OutOfZoneGlue, TheNameserverNameIsResolvedAndItsAddressAsked) {
  const OutOfZoneGlueCase& c = GetParam();
  net.server(kNet).delegate("provider.net", {"ns.provider.net"},
                            {{"ns.provider.net", "192.0.2.40"}});
  net.server("192.0.2.40")
      .on("ns.provider.net", QType::a, answer({aRr(1, "ns.provider.net", "192.0.2.40")}))
      .otherwise(negative(0, "provider.net", 60, 60));
  net.server(kExampleCom)
      .on("ns1.example.com", QType::a, answer({aRr(1, "ns1.example.com", kExampleCom)}));
  net.server(kExampleOrg)
      .on("ns1.example.org", QType::a, answer({aRr(1, "ns1.example.org", kExampleOrg)}));
  net.server(c.referrer).delegate("example.net", {c.ns_name}, {{c.ns_name, c.glue}});
  net.server(c.address).on("www.example.net", QType::a,
                           answer({aRr(1, "www.example.net", "203.0.113.7")}));

  auto r = resolve("www.example.net");
  ASSERT_TRUE(r.ok()) << errorName(r.error());
  EXPECT_EQ(summarize(r->packet).answers,
            std::vector<std::string>{"www.example.net. 1 203.0.113.7"});
  EXPECT_EQ(net.sent().back().servers, addresses({c.address.c_str()}));
  EXPECT_EQ(cachedServers("example.net"), addresses({c.address.c_str()}));
  if (c.glue != c.address) {
    EXPECT_EQ(net.askedAt(c.glue), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, OutOfZoneGlue,
    testing::ValuesIn(std::vector<OutOfZoneGlueCase>{
        {"name_in_another_tld", kNet, "ns1.example.com", kExampleCom, kExampleCom},
        {"name_in_another_tld_with_false_glue", kNet, "ns1.example.com", "192.0.2.66", kExampleCom},
        {"name_in_a_sibling_zone", kNet, "ns.provider.net", "192.0.2.40", "192.0.2.40"},
        {"name_in_a_sibling_zone_with_false_glue", kNet, "ns.provider.net", "192.0.2.66",
         "192.0.2.40"},
        {"name_under_another_tld_referred_from_the_root", kRoot, "ns1.example.org", kExampleOrg,
         kExampleOrg},
    }),
    test_support::CaseName());

// ---- root servers that never answer ----

struct RootSilenceCase {
  const char* name;
  std::vector<std::string> roots;
  const char* line;
};

class RootSilence : public Engine, public testing::WithParamInterface<RootSilenceCase> {};

// With no route out every query fails at the root at once: the log says so,
// naming what was asked, once a minute on the recursor's clock however
// many queries fail meanwhile.
TEST_P(RootSilence, IsWarnedOfOnceAMinute) {
  seedDelegation(*recursor, ".", GetParam().roots);
  const std::string line = std::string("warning: no root server answered: ") + GetParam().line;
  const int64_t start = now;
  test_support::StderrCapture err;
  std::vector<size_t> lines;
  for (int64_t after : {0, 0, 1, 30, 59, 60, 61, 119, 120}) {
    now = start + after;
    auto r = resolve("n" + std::to_string(lines.size()) + ".example.com");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), Error::ServFail);
    lines.push_back(err.count(line));
  }
  EXPECT_EQ(lines, (std::vector<size_t>{1, 1, 1, 1, 1, 2, 2, 2, 3})) << err.text();
  EXPECT_EQ(err.count("warning: "), 3u) << err.text();
}

INSTANTIATE_TEST_SUITE_P(
    Table, RootSilence,
    testing::ValuesIn(std::vector<RootSilenceCase>{
        {"one_address", {"198.51.100.1"}, "tried 1 address (198.51.100.1:53)"},
        {"three_addresses",
         {"198.51.100.1", "198.51.100.2", "2001:db8::1"},
         "tried 3 addresses (198.51.100.1:53, 198.51.100.2:53, [2001:db8::1]:53)"},
        {"more_are_counted",
         {"198.51.100.1", "198.51.100.2", "198.51.100.3", "198.51.100.4", "198.51.100.5"},
         "tried 5 addresses (198.51.100.1:53, 198.51.100.2:53, 198.51.100.3:53, ...)"},
    }),
    test_support::CaseName());

// Silence below the root is a zone's own trouble: nothing is said.
TEST_F(Engine, SilentServersBelowTheRootAreNotWarnedOf) {
  seedDelegation(*recursor, "quiet.example.com", {"198.51.100.9"});
  net.server(kCom).delegate("silent.com", {"ns.silent.com"}, {{"ns.silent.com", "198.51.100.10"}});
  test_support::StderrCapture err;
  EXPECT_FALSE(resolve("www.quiet.example.com").ok());
  EXPECT_FALSE(resolve("www.silent.com").ok());
  EXPECT_EQ(err.count("warning: "), 0u) << err.text();
}

}  // namespace
