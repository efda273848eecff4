/*
 * Tests a DNS recursor cache of answers and delegations, driven by a clock the test controls. It
 * covers answer keys and shard choice, expiry to the second, lifetime caps, the ancestor walk for
 * delegations and removal of stale entries. It also covers a memory bound with eviction, leaving
 * the cache unchanged when an allocation fails, and whole copies under concurrent writers and
 * readers. Each fixture holds an atomic seconds counter that the cache's clock lambda reads, so
 * adding to it makes entries stale without waiting. Packets follow from a tag that is also stored
 * as the answer count, so any copy can be checked against its own meta.
 */
#include "recursor_cache.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cases.h"
#include "crc_collisions.h"
#include "failing_allocation.h"
#include "recursor_nameserver.h"

using failing_allocation::fail_countdown;

namespace {

using namespace recursor;

// Fixed starting clock value, so expected expiry times can be written as kT0 plus a TTL.
constexpr int64_t kT0 = 1'700'000'000;

// A name that fails to parse is recorded as a test failure and yields a default DnsName, so the
// calling test keeps running.
DnsName nameOf(std::string_view text) {
  auto n = DnsName::fromStr(text);
  EXPECT_TRUE(n.ok()) << text;
  return n.ok() ? *n : DnsName{};
}

// Formats into a 256-octet stack buffer; a failed conversion yields "?" so assertions still get a
// printable string.
std::string textOf(const DnsName& n) {
  char buf[256];
  auto t = n.toStr(buf);
  return t.ok() ? std::string(*t) : std::string("?");
}

// A packet whose length and octets both follow from `tag`, so a reader can
// tell whether what it got is whole and belongs to the meta beside it.
std::vector<uint8_t> packetFor(uint16_t tag) {
  // Length is 12 plus tag mod 300 and every octet is the tag's low byte: tag 7 gives 19 octets of
  // 7, tag 307 gives 19 octets of 51, so both length and content must match.
  return std::vector<uint8_t>(12 + tag % 300, static_cast<uint8_t>(tag));
}

bool packetMatches(const std::vector<uint8_t>& p, uint16_t tag) { return p == packetFor(tag); }

// Addresses differ only in the last octet and the port, so tests can tell nameserver sets apart.
SocketAddress v4(uint8_t last, uint16_t port = 53) {
  return SocketAddress::v4(192, 0, 2, last, port);
}

class CacheTest : public ::testing::Test {
 protected:
  // Declared before cache so it is initialized first; the cache's clock lambda reads it from the
  // start.
  std::atomic<int64_t> seconds{kT0};
  Cache cache{[this] { return seconds.load(); }};

  // Stores an answer whose answer count equals the tag, so a later hit can be checked with
  // packetMatches.
  void put(std::string_view name, QType type, uint32_t ttl, uint16_t tag) {
    ASSERT_TRUE(cache
                    .putAnswer(nameOf(name), type, RCode::no_error, tag, Verdict::indeterminate,
                               ttl, packetFor(tag))
                    .ok());
  }
  // Returns nullopt both on a miss and on an error; an error is also recorded as a failure.
  std::optional<CacheHit> get(std::string_view name, QType type) {
    auto r = cache.getAnswerCopy(nameOf(name), type);
    EXPECT_TRUE(r.ok());
    return r.ok() ? std::move(*r) : std::nullopt;
  }
  // Stores a delegation for the zone with a single nameserver, v4(last) on port 53.
  void putZone(std::string_view zone, uint32_t ttl, uint8_t last = 1) {
    const SocketAddress a[] = {v4(last)};
    ASSERT_TRUE(cache.putDelegation(nameOf(zone), a, ttl).ok());
  }
};

// ---- answer keys ----

struct KeyCase {
  const char* name;
  const char* stored;
  QType stored_type;
  const char* asked;
  QType asked_type;
  bool hit;
};

// Each row stores one name and type, then asks with another; hit says whether the stored packet
// must come back.
const KeyCase kKeyCases[] = {
    {"same_name_and_type", "host.zone.", QType::a, "host.zone.", QType::a, true},
    {"letter_case_ignored", "Host.ZONE.", QType::a, "host.zone.", QType::a, true},
    {"type_distinguishes", "host.zone.", QType::a, "host.zone.", QType::aaaa, false},
    {"parent_is_not_child", "host.zone.", QType::a, "zone.", QType::a, false},
    {"child_is_not_parent", "zone.", QType::a, "host.zone.", QType::a, false},
    {"root_name", ".", QType::ns, ".", QType::ns, true},
    {"same_length_other_name", "host.zone.", QType::a, "hast.zone.", QType::a, false},
};

class AnswerKeys : public CacheTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(AnswerKeys, HitOnlyForTheSameNameAndType) {
  const KeyCase& c = GetParam();
  // Tag 7 is arbitrary; it only lets the hit's packet be checked against packetFor(7).
  put(c.stored, c.stored_type, 60, 7);
  auto hit = get(c.asked, c.asked_type);
  ASSERT_EQ(hit.has_value(), c.hit);
  if (c.hit) {
    EXPECT_TRUE(packetMatches(hit->packet, 7));
  }
}

INSTANTIATE_TEST_SUITE_P(Table, AnswerKeys, ::testing::ValuesIn(kKeyCases),
                         test_support::CaseName());

TEST(AnswerShardIndex, NameHashXorTypeLowFourBits) {
  for (const char* text : {".", "zone.", "Host.ZONE.", "a.very.long.name.below.example.org."}) {
    for (uint16_t type : {1, 2, 28, 255, 0xffff}) {
      CacheKey key{type, nameOf(text)};
      // The index is the name hash XORed with the type, keeping the low four bits. Lowering the
      // name must not change it, so the hash ignores letter case.
      EXPECT_EQ(Cache::answerShardIndex(key), (key.name.hash() ^ type) & 15) << text << type;
      DnsName lower = key.name;
      lower.makeLowerCase();
      EXPECT_EQ(Cache::answerShardIndex(CacheKey{type, lower}), Cache::answerShardIndex(key));
    }
  }
}

// Names made to share a CRC-32 are spread over the shards like any others.
TEST(AnswerShardIndex, EqualCrcNamesSpreadOverShards) {
  // One flag per shard, set by each name that lands there.
  std::vector<bool> used(recursor_cache::answer_shard_count);
  // All 256 names share one CRC-32 and are asked with the same type, so every shard can only be
  // used if the name hash differs among them.
  for (const DnsName& n : test_support::equalCrcNames(256, nameOf("example."))) {
    used[Cache::answerShardIndex(CacheKey{1, n})] = true;
  }
  EXPECT_EQ(std::count(used.begin(), used.end(), true), recursor_cache::answer_shard_count);
}

// ---- answer expiry ----

struct ExpiryCase {
  const char* name;
  uint32_t ttl;
  int64_t later;  // seconds after storing
  bool hit;
};

// An entry is fresh while now is at most store time plus TTL: TTL 30 is still a hit 30 seconds
// later and a miss at 31, and TTL 0 is a hit only in the same second.
const ExpiryCase kExpiryCases[] = {
    {"ttl0_same_second", 0, 0, true},
    {"ttl0_next_second", 0, 1, false},
    {"last_fresh_second", 30, 30, true},
    {"first_stale_second", 30, 31, false},
};

class AnswerExpiry : public CacheTest, public ::testing::WithParamInterface<ExpiryCase> {};

TEST_P(AnswerExpiry, FreshUntilTheSecondAfterExpiryThenMissedAndRemoved) {
  const ExpiryCase& c = GetParam();
  put("host.zone.", QType::a, c.ttl, 3);
  seconds += c.later;
  auto hit = get("host.zone.", QType::a);
  ASSERT_EQ(hit.has_value(), c.hit);
  if (c.hit) {
    EXPECT_EQ(hit->meta.expires_at, kT0 + static_cast<int64_t>(c.ttl));
  }
  // A miss on a stale entry also removes it, so the count drops to zero.
  EXPECT_EQ(cache.answerEntries(), c.hit ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, AnswerExpiry, ::testing::ValuesIn(kExpiryCases),
                         test_support::CaseName());

TEST_F(CacheTest, AnswerMetaAndPacketComeBackAsStored) {
  const std::vector<uint8_t> packet = packetFor(200);
  ASSERT_TRUE(cache
                  .putAnswer(nameOf("host.zone."), QType::mx, RCode::nx_domain, 4, Verdict::secure,
                             90, packet)
                  .ok());
  // Asked in upper case to show lookups ignore letter case.
  auto hit = get("HOST.zone.", QType::mx);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->packet, packet);
  EXPECT_EQ(hit->meta.expires_at, kT0 + 90);
  EXPECT_EQ(hit->meta.answer_count, 4);
  EXPECT_EQ(hit->meta.rcode, RCode::nx_domain);
  EXPECT_EQ(hit->meta.verdict, Verdict::secure);

  // The copies are the caller's: changing one changes nothing stored.
  hit->packet.assign(3, 0);
  auto again = get("host.zone.", QType::mx);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->packet, packet);
}

TEST_F(CacheTest, ReplacingUpdatesPacketMetaAndExpiry) {
  struct Step {
    uint32_t ttl;
    uint16_t tag;  // also the answer count
    Verdict verdict;
  };
  // Longer, then shorter packets and lifetimes, then longer again.
  for (const Step& s : {Step{300, 250, Verdict::secure}, Step{5, 20, Verdict::indeterminate},
                        Step{600, 299, Verdict::secure}}) {
    ASSERT_TRUE(cache
                    .putAnswer(nameOf("Host.Zone."), QType::a, RCode::no_error, s.tag, s.verdict,
                               s.ttl, packetFor(s.tag))
                    .ok());
    auto hit = get("host.zone.", QType::a);
    ASSERT_TRUE(hit);
    EXPECT_TRUE(packetMatches(hit->packet, s.tag));
    EXPECT_EQ(hit->meta.answer_count, s.tag);
    EXPECT_EQ(hit->meta.verdict, s.verdict);
    // The clock does not move inside the loop, so each replacement's expiry is the current time
    // plus its own TTL.
    EXPECT_EQ(hit->meta.expires_at, seconds.load() + s.ttl);
    EXPECT_EQ(cache.answerEntries(), 1u);
  }
  // The last replacement's lifetime counts, not the first one's.
  put("host.zone.", QType::a, 5, 9);
  // Six seconds past a TTL of 5 is one second past expiry.
  seconds += 6;
  EXPECT_FALSE(get("host.zone.", QType::a));
}

TEST_F(CacheTest, RemovalLeavesAnEntryReplacedAfterItWentStale) {
  // TTL 0 makes this entry stale once the clock moves one second.
  put("host.zone.", QType::a, 0, 1);
  seconds += 1;
  // Seen stale by one thread; another stores a fresh answer before the removal.
  put("host.zone.", QType::a, 60, 2);
  // The key is built from an upper-case name and must still match, and removal rechecks freshness,
  // so the replaced entry with TTL 60 stays.
  cache.removeExpiredAnswer(CacheKey{static_cast<uint16_t>(QType::a), nameOf("HOST.ZONE.")});
  auto hit = get("host.zone.", QType::a);
  ASSERT_TRUE(hit);
  EXPECT_TRUE(packetMatches(hit->packet, 2));

  // Still stale: removed.
  seconds += 61;
  cache.removeExpiredAnswer(CacheKey{static_cast<uint16_t>(QType::a), nameOf("host.zone.")});
  EXPECT_EQ(cache.answerEntries(), 0u);
}

TEST_F(CacheTest, ThousandsOfFreshAnswersAreAllKept) {
  constexpr int kNames = 5000;
  // The tag is i, so each packet differs and all 5000 fit in a uint16_t tag.
  for (int i = 0; i < kNames; ++i) put("n" + std::to_string(i) + ".zone.", QType::a, 3600, i);
  EXPECT_EQ(cache.answerEntries(), size_t{kNames});
  for (int i = 0; i < kNames; ++i) {
    auto hit = get("n" + std::to_string(i) + ".zone.", QType::a);
    ASSERT_TRUE(hit) << i;
    EXPECT_TRUE(packetMatches(hit->packet, i));
  }
}

// ---- lifetimes are capped ----

struct CapCase {
  const char* name;
  // For answers, a count of 0 marks a denial, which gets the shorter cap.
  uint16_t answers;  // 0: a denial; for delegations: unused
  bool delegation;
  uint32_t ttl;
  int64_t kept;  // seconds fresh
};

// As common resolvers do by default: answers and delegations a day at most,
// denials an hour.
const CapCase kCapCases[] = {
    {"answer_below_the_cap", 1, false, 5000, 5000},
    {"answer_a_day", 1, false, 86400, 86400},
    {"answer_longest_ttl", 2, false, 0x7fffffff, 86400},
    {"answer_largest_number", 2, false, 0xffffffff, 86400},
    {"denial_below_the_cap", 0, false, 900, 900},
    {"denial_an_hour", 0, false, 604800, 3600},
    {"delegation_below_the_cap", 0, true, 172, 172},
    {"delegation_a_day", 0, true, 0x7fffffff, 86400},
};

class TtlCap : public CacheTest, public ::testing::WithParamInterface<CapCase> {};

TEST_P(TtlCap, EntriesAreKeptNoLongerThanTheirCap) {
  const CapCase& c = GetParam();
  // Delegations are checked through a child name, so the walk up to zone. is what finds them.
  const auto fresh = [&] {
    if (c.delegation) return cache.findDelegation(nameOf("www.zone.")).has_value();
    return get("host.zone.", QType::a).has_value();
  };
  if (c.delegation) {
    putZone("zone.", c.ttl);
  } else {
    ASSERT_TRUE(cache
                    .putAnswer(nameOf("host.zone."), QType::a, RCode::no_error, c.answers,
                               Verdict::indeterminate, c.ttl, packetFor(1))
                    .ok());
  }
  // Exactly the capped lifetime later the entry is still fresh; one more second makes it stale.
  seconds += c.kept;
  EXPECT_TRUE(fresh());
  seconds += 1;
  EXPECT_FALSE(fresh());
}

INSTANTIATE_TEST_SUITE_P(Table, TtlCap, ::testing::ValuesIn(kCapCases), test_support::CaseName());

// ---- delegations ----

struct ZoneState {
  const char* zone;
  bool stale;
};

struct WalkCase {
  const char* name;
  std::vector<ZoneState> cached;
  const char* asked;
  const char* found;  // nullptr: none
  size_t left;        // entries held afterwards
};

// Each row lists zones stored as fresh (TTL 100) or stale (TTL 0), the name asked, the zone
// expected and how many delegation entries remain afterwards.
const WalkCase kWalkCases[] = {
    {"closest_ancestor", {{"b.zone.", false}, {"zone.", false}}, "a.b.zone.", "b.zone.", 2},
    {"stale_closest_removed_parent_returned",
     {{"b.zone.", true}, {"zone.", false}},
     "a.b.zone.",
     "zone.",
     1},
    {"nothing_cached", {}, "a.b.zone.", nullptr, 0},
    {"root_entry_found", {{".", false}}, "a.b.zone.", ".", 1},
    {"stale_root_removed", {{".", true}}, "a.b.zone.", nullptr, 0},
    {"all_stale_all_removed",
     {{"b.zone.", true}, {"zone.", true}, {".", true}},
     "a.b.zone.",
     nullptr,
     0},
    {"exact_zone", {{"zone.", false}, {".", false}}, "zone.", "zone.", 2},
    {"letter_case_ignored", {{"B.Zone.", false}}, "a.b.ZONE.", "B.Zone.", 1},
    {"sibling_not_an_ancestor", {{"c.zone.", false}}, "a.b.zone.", nullptr, 1},
    {"deeper_zone_not_used", {{"x.a.b.zone.", false}, {".", false}}, "a.b.zone.", ".", 2},
    {"stale_entries_above_the_fresh_one_stay",
     {{"b.zone.", false}, {"zone.", true}},
     "a.b.zone.",
     "b.zone.",
     2},
};

class DelegationWalk : public CacheTest, public ::testing::WithParamInterface<WalkCase> {};

TEST_P(DelegationWalk, ClosestFreshEntryOfTheNameOrAnAncestor) {
  const WalkCase& c = GetParam();
  for (const ZoneState& z : c.cached) putZone(z.zone, z.stale ? 0 : 100);
  // One second on, every zone stored with TTL 0 is stale while TTL 100 zones stay fresh.
  seconds += 1;
  auto found = cache.findDelegation(nameOf(c.asked));
  if (c.found == nullptr) {
    // The message is only built when the expectation fails, that is when found holds a zone, so
    // found->zone is only read then.
    EXPECT_FALSE(found) << textOf(found->zone);
  } else {
    ASSERT_TRUE(found);
    EXPECT_EQ(textOf(found->zone), c.found);
    EXPECT_EQ(found->expires_at, kT0 + 100);
    ASSERT_EQ(found->nameservers.count, 1);
    EXPECT_EQ(found->nameservers.addrs[0], v4(1));
  }
  EXPECT_EQ(cache.delegationEntries(), c.left);
}

INSTANTIATE_TEST_SUITE_P(Table, DelegationWalk, ::testing::ValuesIn(kWalkCases),
                         test_support::CaseName());

TEST_F(CacheTest, DelegationKeepsUpToThirteenAddressesInOrder) {
  std::vector<SocketAddress> given;
  // Fourteen addresses alternate between IPv6 on port 53 for even i and IPv4 on port 5300 + i for
  // odd i; only the first 13 are expected back.
  for (uint8_t i = 0; i < 14; ++i) {
    given.push_back(i % 2 ? v4(i, 5300 + i)
                          : *SocketAddress::fromIp("2001:db8::" + std::to_string(i), 53));
  }
  ASSERT_TRUE(cache.putDelegation(nameOf("zone."), given, 60).ok());
  auto found = cache.findDelegation(nameOf("www.zone."));
  ASSERT_TRUE(found);
  ASSERT_EQ(found->nameservers.count, 13);
  for (size_t i = 0; i < 13; ++i) EXPECT_EQ(found->nameservers.addrs[i], given[i]) << i;

  // Replacing gives the new set and lifetime.
  putZone("ZONE.", 5, 99);
  found = cache.findDelegation(nameOf("www.zone."));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->nameservers.count, 1);
  EXPECT_EQ(found->nameservers.addrs[0], v4(99));
  EXPECT_EQ(found->expires_at, kT0 + 5);
  EXPECT_EQ(cache.delegationEntries(), 1u);
}

// As with answers, removal rechecks freshness: the replacement with TTL 60 must survive
// removeExpiredDelegation.
TEST_F(CacheTest, DelegationRemovalLeavesAnEntryReplacedAfterItWentStale) {
  putZone("zone.", 0);
  seconds += 1;
  putZone("zone.", 60, 2);
  cache.removeExpiredDelegation(nameOf("zone."));
  auto found = cache.findDelegation(nameOf("a.zone."));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->nameservers.addrs[0], v4(2));
}

// ---- memory held by names asked once ----

// Rounds of new names, each round stale before the next: the entries held
// must not add up over the rounds, and entries still fresh must all stay.
TEST_F(CacheTest, StaleEntriesDoNotAccumulateAndFreshOnesSurvive) {
  constexpr int kLongLived = 500;
  constexpr int kPerRound = 1000;
  constexpr int kRounds = 40;
  for (int i = 0; i < kLongLived; ++i) {
    // TTL 1,000,000 keeps these entries fresh through all 40 rounds of 11 seconds each.
    put("keep" + std::to_string(i) + ".zone.", QType::a, 1'000'000, i);
    putZone("keep" + std::to_string(i) + ".zone.", 1'000'000);
  }
  // Twice the fresh entries plus the starting room of every map, with slack.
  const size_t answer_bound =
      4 * (kLongLived + kPerRound) +
      recursor_cache::answer_shard_count * (recursor_cache::answer_shard_capacity + 1);
  const size_t delegation_bound =
      4 * (kLongLived + kPerRound) + recursor_cache::delegation_capacity;
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kPerRound; ++i) {
      const std::string name = "r" + std::to_string(round) + "-" + std::to_string(i) + ".zone.";
      // TTL 10 and the clock moving 11 seconds per round make each round's entries stale before
      // the next round stores its own.
      put(name, QType::a, 10, i);
      putZone(name, 10);
    }
    ASSERT_LE(cache.answerEntries(), answer_bound) << "round " << round;
    ASSERT_LE(cache.delegationEntries(), delegation_bound) << "round " << round;
    seconds += 11;
  }
  for (int i = 0; i < kLongLived; ++i) {
    const std::string name = "keep" + std::to_string(i) + ".zone.";
    auto hit = get(name, QType::a);
    ASSERT_TRUE(hit) << name;
    EXPECT_TRUE(packetMatches(hit->packet, i));
    // Looked up through a child name, so the walk must stop at the kept zone itself.
    auto zone = cache.findDelegation(nameOf("www." + name));
    ASSERT_TRUE(zone) << name;
    EXPECT_EQ(textOf(zone->zone), name);
  }
}

// ---- a bound on memory ----

// Heap octets in use, as the allocator counts them.
size_t heapInUse() { return mallinfo2().uordblks; }

// Spreads names over many numbers without repeating here; i = 0 gives r0.zone., the first name
// stored.
std::string randomName(int i) { return "r" + std::to_string(i * 7919 % 1000003) + ".zone."; }

class BoundedCache : public ::testing::Test {
 protected:
  // 4 << 20 is 4,194,304 octets, passed to the cache as its memory bound.
  static constexpr size_t kBound = 4 << 20;
  std::atomic<int64_t> seconds{kT0};
  std::unique_ptr<Cache> cache;

  void SetUp() override {
    // Read before the cache is made, so the cache's own allocations count toward the growth later
    // compared with kBound.
    heap_before = heapInUse();
    cache = std::make_unique<Cache>([this] { return seconds.load(); }, kBound);
  }

  void put(const std::string& name, uint32_t ttl, uint8_t fill) {
    ASSERT_TRUE(cache
                    ->putAnswer(nameOf(name), QType::a, RCode::no_error, 1, Verdict::indeterminate,
                                ttl, std::vector<uint8_t>(kPacket, fill))
                    .ok());
  }
  bool has(const std::string& name) {
    auto hit = cache->getAnswerCopy(nameOf(name), QType::a);
    return hit.ok() && hit->has_value();
  }

  // Every answer here carries a 600-octet packet, so entry sizes are alike and the number that
  // fits is predictable.
  static constexpr size_t kPacket = 600;
  size_t heap_before = 0;
};

// Names asked once each, many times more than fit: what is held stays under
// the bound, in the cache's own count and on the heap, while the names in
// use survive and the newest names are there.
TEST_F(BoundedCache, ManyNamesStayUnderTheBoundAndNamesInUseSurvive) {
  constexpr int kHot = 200;
  constexpr int kNames = 40000;  // about six times the bound
  // These hot names never expire; they are read every 500 insertions, which keeps them in use.
  for (int i = 0; i < kHot; ++i) put("hot" + std::to_string(i) + ".zone.", 1'000'000, 1);
  for (int i = 0; i < kNames; ++i) {
    put(randomName(i), 3600, 2);
    // The cache's own count is checked after every insertion, not just at the end.
    ASSERT_LE(cache->memoryBytes(), kBound) << "after " << i << " names";
    if (i % 500 == 0) {
      // Hot names must survive every wave of one-off names between their reads.
      for (int h = 0; h < kHot; ++h) ASSERT_TRUE(has("hot" + std::to_string(h) + ".zone.")) << h;
    }
  }
  const size_t heap_growth = heapInUse() - heap_before;
  EXPECT_LE(heap_growth, kBound);
  for (int h = 0; h < kHot; ++h) EXPECT_TRUE(has("hot" + std::to_string(h) + ".zone.")) << h;
  for (int i = kNames - 100; i < kNames; ++i) EXPECT_TRUE(has(randomName(i))) << i;
  // The first one-off name is the oldest and was never read again, so it must have been evicted.
  EXPECT_FALSE(has(randomName(0)));
  // More than the hot names must remain, so eviction does not clear the cache beyond what the
  // bound needs.
  EXPECT_GT(cache->answerEntries(), size_t{kHot});
}

// When room is needed, entries past their lifetime go first, even ones used
// after the fresh entries.
TEST_F(BoundedCache, ExpiredEntriesGoBeforeFreshOnes) {
  constexpr int kFresh = 1000;  // about a fifth of the bound
  for (int i = 0; i < kFresh; ++i) put("fresh" + std::to_string(i) + ".zone.", 1'000'000, 1);
  int expiring = 0;
  // Short-lived entries are added until the cache holds half its bound.
  while (cache->memoryBytes() < kBound / 2) {
    put("short" + std::to_string(expiring++) + ".zone.", 10, 2);
  }
  // Reading every short entry makes them more recently used than the fresh ones.
  for (int i = 0; i < expiring; ++i) ASSERT_TRUE(has("short" + std::to_string(i) + ".zone."));
  // Eleven seconds past a TTL of 10 makes every short entry stale.
  seconds += 11;
  for (int i = 0; i < expiring; ++i) {
    // As many new entries as there were short ones: room must come from the stale entries, not
    // from the fresh ones read earlier.
    put("new" + std::to_string(i) + ".zone.", 3600, 3);
    ASSERT_LE(cache->memoryBytes(), kBound);
  }
  for (int i = 0; i < kFresh; ++i) EXPECT_TRUE(has("fresh" + std::to_string(i) + ".zone.")) << i;
}

TEST_F(BoundedCache, DelegationsStayUnderTheBoundAndTheNewestSurvive) {
  constexpr int kZones = 40000;
  // Thirteen addresses per zone make each delegation as large as it can be.
  const SocketAddress addresses[13] = {v4(1), v4(2), v4(3),  v4(4),  v4(5),  v4(6), v4(7),
                                       v4(8), v4(9), v4(10), v4(11), v4(12), v4(13)};
  for (int i = 0; i < kZones; ++i) {
    ASSERT_TRUE(cache->putDelegation(nameOf(randomName(i)), addresses, 3600).ok());
    ASSERT_LE(cache->memoryBytes(), kBound) << "after " << i << " zones";
  }
  // Fewer entries than zones stored shows that delegations were evicted to stay under the bound.
  EXPECT_LT(cache->delegationEntries(), size_t{kZones});
  for (int i = kZones - 100; i < kZones; ++i) {
    // The newest 100 zones must still be found, through a child name.
    auto found = cache->findDelegation(nameOf("www." + randomName(i)));
    ASSERT_TRUE(found) << i;
    EXPECT_EQ(textOf(found->zone), randomName(i));
  }
}

// ---- running out of memory ----

// Fails the 1st, 2nd, ... allocation of `op` until it gets through; every
// failed attempt must report OutOfMemory and leave `unchanged` true.
template <typename Op, typename Check>
void failEachAllocation(Op op, Check unchanged) {
  for (int n = 1;; ++n) {
    SCOPED_TRACE("failing allocation " + std::to_string(n));
    // The allocation hook fails the n-th allocation counted from here.
    fail_countdown = n;
    const Error e = op();
    // A countdown still above zero means op made fewer than n allocations, so it ran with none
    // failing and must have succeeded.
    const bool armed = fail_countdown > 0;
    fail_countdown = 0;
    if (armed) {
      // Success shows up as Error::Unexpected because errorOf maps an ok Status to it.
      EXPECT_EQ(e, Error::Unexpected) << "succeeded with allocation " << n << " not reached";
      return;
    }
    // Any failed attempt must report OutOfMemory and nothing else before the state is checked.
    ASSERT_EQ(e, Error::OutOfMemory);
    unchanged();
  }
}

// Turns a Status into an Error, with Error::Unexpected standing for success so failEachAllocation
// can tell the cases apart.
Error errorOf(const Status& s) { return s.ok() ? Error::Unexpected : s.error(); }

TEST_F(CacheTest, OutOfMemoryLeavesTheCacheAsItWas) {
  put("old.zone.", QType::a, 60, 1);
  putZone("old.zone.", 60, 1);
  // Checks the entry and delegation stored above are unchanged after a failed call.
  const auto oldIntact = [&] {
    auto hit = get("old.zone.", QType::a);
    ASSERT_TRUE(hit);
    EXPECT_TRUE(packetMatches(hit->packet, 1));
    auto zone = cache.findDelegation(nameOf("old.zone."));
    ASSERT_TRUE(zone);
    EXPECT_EQ(zone->nameservers.addrs[0], v4(1));
  };

  // Everything the calls take is made before allocations start failing.
  const DnsName old_name = nameOf("old.zone.");
  const DnsName new_name = nameOf("new.zone.");
  const std::vector<uint8_t> packet2 = packetFor(2);
  const std::vector<uint8_t> packet3 = packetFor(3);
  const SocketAddress addresses[] = {v4(3)};

  // A new answer.
  failEachAllocation(
      [&] {
        return errorOf(cache.putAnswer(new_name, QType::a, RCode::no_error, 3,
                                       Verdict::indeterminate, 60, packet3));
      },
      [&] {
        // A failed insert must not leave a partial entry, so the answer count stays at the one old
        // entry.
        EXPECT_FALSE(get("new.zone.", QType::a));
        EXPECT_EQ(cache.answerEntries(), 1u);
      });
  // A new delegation.
  failEachAllocation([&] { return errorOf(cache.putDelegation(new_name, addresses, 60)); },
                     [&] { EXPECT_EQ(cache.delegationEntries(), 1u); });
  // A lookup's copy.
  failEachAllocation(
      [&] {
        // A lookup that fails to allocate its copy must also leave the stored entry intact.
        auto r = cache.getAnswerCopy(old_name, QType::a);
        return r.ok() ? Error::Unexpected : r.error();
      },
      oldIntact);
  // Replacing an answer (last: it gets through in the end).
  failEachAllocation(
      [&] {
        return errorOf(cache.putAnswer(old_name, QType::a, RCode::no_error, 2,
                                       Verdict::indeterminate, 60, packet2));
      },
      oldIntact);
  // After the replacement gets through, the stored packet is tag 2's.
  auto hit = get("old.zone.", QType::a);
  ASSERT_TRUE(hit);
  EXPECT_TRUE(packetMatches(hit->packet, 2));
}

// ---- many threads ----

// Writers replace answers and delegations while readers copy them out and the
// clock moves on so that entries go stale and are removed meanwhile. Every
// copy must be whole and match the meta it came with.
TEST(CacheThreads, ReadersSeeWholeEntriesWhileWritersReplaceAndRemove) {
  std::atomic<int64_t> seconds{kT0};
  // Relaxed loads are enough here since the clock only needs to move, not order other memory.
  Cache cache([&] { return seconds.load(std::memory_order_relaxed); });
  constexpr int kNames = 64;
  constexpr int kIterations = 20000;
  std::vector<DnsName> names;
  for (int i = 0; i < kNames; ++i) names.push_back(nameOf("n" + std::to_string(i) + ".zone."));

  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 3; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kIterations; ++i) {
        // The tag picks the packet, the answer count, the TTL (tag mod 3, so 0 to 2 seconds) and
        // the nameserver set.
        const uint16_t tag = static_cast<uint16_t>((i * 7 + w * 131) % 600);
        const DnsName& name = names[(i + w) % kNames];
        if (!cache
                 .putAnswer(name, QType::a, RCode::no_error, tag, Verdict::indeterminate, tag % 3,
                            packetFor(tag))
                 .ok()) {
          ++failures;
        }
        SocketAddress set[13];
        // Every address in a set is built from the same tag, as v4(tag's low byte, port tag), so a
        // reader can rebuild the whole set from one address.
        for (auto& a : set) a = v4(static_cast<uint8_t>(tag), tag);
        // The set holds 1 + tag mod 13 addresses: tag 131 gives 1 + 1 = 2.
        if (!cache.putDelegation(name, std::span(set, 1 + tag % 13), tag % 3).ok()) ++failures;
        // Each writer moves the clock a second every 1000 iterations, so entries with TTL 0 or 1
        // go stale and are removed while reads go on.
        if (i % 1000 == 0) seconds.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&, r] {
      for (int i = 0; i < kIterations; ++i) {
        const DnsName& name = names[(i * 3 + r) % kNames];
        auto hit = cache.getAnswerCopy(name, QType::a);
        if (!hit.ok()) {
          ++failures;
        } else if (*hit && !packetMatches((*hit)->packet, (*hit)->meta.answer_count)) {
          ++failures;
        }
        if (auto d = cache.findDelegation(name)) {
          // The first address's port is the tag, from which the expected count and every address
          // follow.
          const uint16_t port = d->nameservers.addrs[0].port();
          bool whole = d->nameservers.count == 1 + port % 13;
          for (size_t k = 0; k < d->nameservers.count; ++k) {
            whole = whole && d->nameservers.addrs[k] == v4(static_cast<uint8_t>(port), port);
          }
          if (!whole) ++failures;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // Writes, lookups and every consistency check across all six threads must have passed.
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
