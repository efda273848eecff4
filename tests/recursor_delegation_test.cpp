// Reading referrals (zone, glue, TTL), where a resolution starts, which
// referrals a server may give, and the addresses read back from a finished
// NS-address lookup.

#include "recursor_delegation.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cases.h"
#include "fake_upstream.h"
#include "packet.h"
#include "recursor.h"
#include "recursor_referral.h"

namespace {

using namespace recursor;

using test_support::aaaaRr;
using test_support::aRr;
using test_support::at;
using test_support::dn;
using test_support::nsRr;
using test_support::Reply;
using test_support::Rr;

QueryResult message(std::vector<Rr> records) {
  return test_support::replyMessage(dn("www.example.com"), QType::a,
                                    Reply{false, 0, std::move(records), {}});
}

std::vector<SocketAddress> held(const NameserverSet& set) {
  return {set.slice().begin(), set.slice().end()};
}

// The delegation is the owner of the first NS record. Address records before it, whether in the
// answer or the additional section, do not count. "other.com" loses to "example.com" only because
// it comes later in the message.
TEST(Referral, DelegationNameIsTheOwnerOfTheFirstAuthorityNs) {
  auto m = message({aRr(1, "answer.example.com", "192.0.2.1"), aRr(3, "ns.other", "192.0.2.2"),
                    nsRr("example.com", "ns1.example.com"), nsRr("other.com", "ns1.other.com")});
  auto zone = recursor_referral::extractDelegationName(m.response.records);
  ASSERT_TRUE(zone.has_value());
  EXPECT_EQ(*zone, dn("example.com"));

  // A reply with no NS has no delegation, even when its SOA names example.com.
  auto none =
      message({aRr(1, "example.com", "192.0.2.1"), test_support::soaRr("example.com", 60, 60)});
  EXPECT_FALSE(recursor_referral::extractDelegationName(none.response.records).has_value());
}

TEST(Referral, GlueIsAnAddressOfAnNsTargetAtOrBelowTheZone) {
  auto m = message({nsRr("example.com", "ns1.example.com"), nsRr("example.com", "ns2.other.net"),
                    nsRr("example.com", "NS3.Example.COM"), aRr(3, "ns1.example.com", "192.0.2.1"),
                    aRr(3, "ns2.other.net", "192.0.2.2"),         // outside the zone
                    aRr(3, "host.example.com", "192.0.2.3"),      // no NS names it
                    aaaaRr(3, "ns3.example.com", "2001:db8::3"),  // case ignored
                    aRr(1, "ns1.example.com", "192.0.2.4"),       // not additional
                    nsRr("ns1.example.com", "x.example.com")});
  // The port given here is attached to every glue address returned.
  const auto glue =
      recursor_referral::extractGlueNameservers(m.response.records, dn("example.com"), 5353);
  // The expected order is the order of the additional records in the message, not the order of the
  // NS records.
  std::vector<SocketAddress> expected{at("192.0.2.1", 5353), at("2001:db8::3", 5353)};
  EXPECT_EQ(held(glue), expected);

  // A default-constructed zone name matches no NS owner, so no glue is taken.
  EXPECT_TRUE(recursor_referral::extractGlueNameservers(m.response.records, DnsName{}, 53).empty());
}

TEST(Referral, GlueStopsAtThirteenAddressesInMessageOrder) {
  std::vector<Rr> records{nsRr("example.com", "ns.example.com")};
  std::vector<SocketAddress> expected;
  // Fifteen additional addresses are built for one NS target, but only the first thirteen are
  // expected back.
  for (int i = 1; i <= 15; ++i) {
    const std::string ip = "192.0.2." + std::to_string(i);
    records.push_back(aRr(3, "ns.example.com", ip));
    if (i <= 13) expected.push_back(at(ip));
  }
  auto m = message(records);
  // at() without a port must equal the port 53 passed here.
  EXPECT_EQ(
      held(recursor_referral::extractGlueNameservers(m.response.records, dn("example.com"), 53)),
      expected);
}

// The unspecified address reaches this host itself (Linux delivers a
// datagram sent to it locally): neither glue nor a looked-up address may
// make the recursor query its own port.
TEST(Referral, UnspecifiedAddressesAreNoServers) {
  // These are the IPv4, IPv6 and IPv4-mapped IPv6 spellings of the unspecified address.
  const char* unspecified[] = {"0.0.0.0", "::", "::ffff:0.0.0.0"};
  for (const char* ip : unspecified) {
    SCOPED_TRACE(ip);
    const bool v6 = std::string_view(ip).find(':') != std::string_view::npos;
    auto address = [&](int section) {
      return v6 ? aaaaRr(section, "ns.example.com", ip) : aRr(section, "ns.example.com", ip);
    };
    // The unspecified glue is dropped, while the ordinary A record after it in the same section is
    // kept.
    auto m = message(
        {nsRr("example.com", "ns.example.com"), address(3), aRr(3, "ns.example.com", "192.0.2.1")});
    EXPECT_EQ(
        held(recursor_referral::extractGlueNameservers(m.response.records, dn("example.com"), 53)),
        std::vector<SocketAddress>{at("192.0.2.1")});

    auto lookup = message({address(1), aRr(1, "ns.example.com", "192.0.2.2")});
    NameserverSet set;
    recursor_delegation::appendAnswerAddresses(lookup.response.records, v6 ? QType::aaaa : QType::a,
                                               53, set);
    EXPECT_EQ(held(set),
              v6 ? std::vector<SocketAddress>{} : std::vector<SocketAddress>{at("192.0.2.2")});
  }
}

// Each entry of ns_ttls becomes one NS record for example.com. expected is the TTL the reader must
// return.
struct TtlCase {
  const char* name;
  std::vector<uint32_t> ns_ttls;
  uint32_t expected;
};

class DelegationTtl : public testing::TestWithParam<TtlCase> {};

TEST_P(DelegationTtl, SmallestNonZeroNsTtlElseFiveMinutes) {
  // This additional A record has TTL 5, the smallest in the message. It would win if non-NS TTLs
  // counted.
  std::vector<Rr> records{aRr(3, "ns.example.com", "192.0.2.1", 5)};
  for (uint32_t ttl : GetParam().ns_ttls)
    records.push_back(nsRr("example.com", "ns.example.com", ttl));
  auto m = message(records);
  EXPECT_EQ(recursor_referral::extractDelegationTtl(m.response.records), GetParam().expected);
}

// With TTLs {0, 3600, 600}, the zero is skipped and 600 is the minimum. When every NS TTL is zero,
// or there are no NS records, the result falls back to 300.
INSTANTIATE_TEST_SUITE_P(Table, DelegationTtl,
                         testing::ValuesIn(std::vector<TtlCase>{
                             {"zero_skipped", {0, 3600, 600}, 600},
                             {"all_zero", {0, 0}, 300},
                             {"no_ns", {}, 300},
                         }),
                         test_support::CaseName());

class Start : public testing::Test {
 protected:
  // Addresses are stored at at()'s default port. A failing ASSERT here ends only this helper, not
  // the calling test.
  void put(const char* zone, std::vector<const char*> ips, uint32_t ttl) {
    std::vector<SocketAddress> a;
    for (const char* ip : ips) a.push_back(at(ip));
    ASSERT_TRUE(cache.putDelegation(dn(zone), a, ttl).ok());
  }
  int64_t now = 1000;
  // The cache reads now through the lambda on every call, so advancing now ages the stored
  // delegations. now is declared first, so it is initialised before the cache.
  Cache cache{[this] { return now; }};
};

// With an empty cache, the start is the root hints and the zone is the root.
TEST_F(Start, ClosestFreshDelegationElseTheRootHints) {
  auto empty = recursor_delegation::initialNameservers(cache, dn("a.b.example"), 53);
  NameserverSet roots;
  roots.loadRoots(53);
  EXPECT_EQ(held(empty.nameservers), held(roots));
  EXPECT_TRUE(empty.zone.isRoot());

  // Both delegations are stored at now = 1000. The closer b.example, at TTL 60, is chosen over
  // example at TTL 600.
  put("example", {"192.0.2.1"}, 600);
  put("b.example", {"192.0.2.2"}, 60);
  auto closest = recursor_delegation::initialNameservers(cache, dn("a.b.example"), 53);
  EXPECT_EQ(held(closest.nameservers), std::vector<SocketAddress>{at("192.0.2.2")});
  EXPECT_EQ(closest.zone, dn("b.example"));

  // At now = 1061, the 60-second b.example entry has expired, while the 600-second example entry
  // is still fresh.
  now += 61;
  auto parent = recursor_delegation::initialNameservers(cache, dn("a.b.example"), 53);
  EXPECT_EQ(held(parent.nameservers), std::vector<SocketAddress>{at("192.0.2.1")});
  EXPECT_EQ(parent.zone, dn("example"));
}

// A DS query for b.example starts at its parent, example, even though a fresh b.example delegation
// exists. An A query for the same name starts at b.example. A DS query for the root has no parent
// to climb to and stays at the root.
TEST_F(Start, DsStartsAtTheParentOfTheName) {
  put("example", {"192.0.2.1"}, 600);
  put("b.example", {"192.0.2.2"}, 600);
  auto ds = recursor_delegation::initialNameserversFor(cache, dn("b.example"), QType::ds, 53);
  EXPECT_EQ(ds.zone, dn("example"));
  auto a = recursor_delegation::initialNameserversFor(cache, dn("b.example"), QType::a, 53);
  EXPECT_EQ(a.zone, dn("b.example"));
  auto root_ds = recursor_delegation::initialNameserversFor(cache, DnsName::root(), QType::ds, 53);
  EXPECT_TRUE(root_ds.zone.isRoot());
}

// A FollowCase gives a referral to referral_zone, received from servers that serve servers_zone,
// while resolving qname/qtype. followed says whether the referral must be taken.
struct FollowCase {
  const char* name;
  const char* referral_zone;
  const char* servers_zone;
  const char* qname;
  QType qtype;
  bool followed;
};

class Followable : public testing::TestWithParam<FollowCase> {};

// Per the table, a referral is followed when its zone is strictly below servers_zone and at or
// above qname. For DS, the zone must also lie strictly above qname.
TEST_P(Followable, OnlyZonesBelowTheServersThatHoldTheName) {
  const FollowCase& c = GetParam();
  auto m = message({nsRr(c.referral_zone, "ns.example.net")});
  auto zone = recursor_delegation::followableZone(m.response.records, dn(c.servers_zone),
                                                  dn(c.qname), c.qtype);
  EXPECT_EQ(zone.has_value(), c.followed);
  if (zone) {
    EXPECT_EQ(*zone, dn(c.referral_zone));
  }
}

// For example, "skips_levels" jumps from com straight to a.b.example.com. "same_zone" would make
// no progress. "ds_not_into_its_own_zone" refuses example.com for a DS query of example.com,
// because that DS is served by com.
INSTANTIATE_TEST_SUITE_P(
    Table, Followable,
    testing::ValuesIn(std::vector<FollowCase>{
        {"root_to_tld", "com", ".", "www.example.com", QType::a, true},
        {"tld_to_leaf", "example.com", "com", "www.example.com", QType::a, true},
        {"skips_levels", "a.b.example.com", "com", "x.a.b.example.com", QType::a, true},
        {"zone_is_the_name", "www.example.com", "example.com", "www.example.com", QType::a, true},
        {"case_ignored", "EXAMPLE.com", "COM", "www.example.COM", QType::a, true},
        {"back_to_root", ".", "example.com", "www.example.com", QType::a, false},
        {"up_to_tld", "com", "example.com", "www.example.com", QType::a, false},
        {"same_zone", "example.com", "example.com", "www.example.com", QType::a, false},
        {"sideways", "example.org", "example.com", "www.example.com", QType::a, false},
        {"below_but_not_holding_the_name", "other.com", "com", "www.example.com", QType::a, false},
        {"ds_at_parent", "com", ".", "example.com", QType::ds, true},
        {"ds_not_into_its_own_zone", "example.com", "com", "example.com", QType::ds, false},
        {"ds_below_is_fine", "example.com", "com", "sub.example.com", QType::ds, true},
    }),
    test_support::CaseName());

// An additional address without any NS record names no zone to follow.
TEST(Followable, ReferralWithoutNsIsNotFollowed) {
  auto m = message({aRr(3, "ns.example.com", "192.0.2.1")});
  EXPECT_FALSE(recursor_delegation::followableZone(m.response.records, DnsName::root(),
                                                   dn("www.example.com"), QType::a)
                   .has_value());
}

TEST(ResolvedAddresses, AreTheAnswersOfTheLookedUpType) {
  auto m =
      message({aRr(1, "ns.example.com", "192.0.2.1"), aaaaRr(1, "ns.example.com", "2001:db8::1"),
               aRr(1, "ns.example.com", "192.0.2.2"), aRr(3, "ns.example.com", "192.0.2.3")});
  NameserverSet set;
  recursor_delegation::appendAnswerAddresses(m.response.records, QType::a, 53, set);
  recursor_delegation::appendAnswerAddresses(m.response.records, QType::aaaa, 53, set);
  EXPECT_EQ(held(set),
            (std::vector<SocketAddress>{at("192.0.2.1"), at("192.0.2.2"), at("2001:db8::1")}));
}

}  // namespace
