#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cases.h"
#include "crc_collisions.h"
#include "response_cache.h"
#include "server.h"
#include "wyhash.h"

namespace {

DnsName nameOf(std::string_view text) {
  auto n = DnsName::fromStr(text);
  EXPECT_TRUE(n.ok()) << text;
  return *n;
}

ResponseCacheKey keyOf(std::string_view qname, std::string_view zone = "example.") {
  ResponseCacheKey k;
  k.qtype = QType::a;
  k.qclass = QClass::in;
  k.zone = nameOf(zone);
  k.qname = nameOf(qname);
  return k;
}

// A reply-shaped packet: ID 0xAAAA, QR+AA, the question, and a marker octet
// after it so that tests can tell stored replies apart.
std::vector<uint8_t> replyFor(const DnsName& qname, uint8_t marker = 0) {
  std::vector<uint8_t> p;
  p.reserve(header::header_size + qname.len + 5);
  for (uint8_t b : {0xAA, 0xAA, 0x84, 0x00, 0, 1, 0, 0, 0, 0, 0, 0}) p.push_back(b);
  for (uint8_t b : qname.wireBytes()) p.push_back(b);
  for (uint8_t b : {0, 1, 0, 1}) p.push_back(b);
  p.push_back(marker);
  return p;
}

constexpr int64_t kSecond = 1'000'000;
constexpr int64_t kT0 = 1'700'000'000 * kSecond;

std::optional<ResponseCacheHit> mustGet(const ResponseCache& c, const ResponseCacheKey& k,
                                        uint16_t id, int64_t now) {
  auto r = c.get(k, id, now);
  EXPECT_TRUE(r.ok());
  return r.ok() ? std::move(*r) : std::nullopt;
}

TEST(Wyhash, PublishedVectors) {
  struct Case {
    uint64_t seed;
    const char* input;
    uint64_t expected;
  };
  const Case cases[] = {
      {0, "", 0x0409638ee2bde459},
      {1, "a", 0xa8412d091b5fe0a9},
      {2, "abc", 0x32dd92e4b2915153},
      {3, "message digest", 0x8619124089a3a16b},
      {4, "abcdefghijklmnopqrstuvwxyz", 0x7a43afb61d7f5f40},
      {5, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", 0xff42329b90e50d58},
      {6, "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       0xc39cab13b115aad3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    std::span<const uint8_t> in(reinterpret_cast<const uint8_t*>(c.input), std::strlen(c.input));
    EXPECT_EQ(wyhash(in, c.seed), c.expected);
  }
}

TEST(ResponseCacheKey, EqualityIgnoresNameCaseOnly) {
  auto base = keyOf("www.example.");
  auto upper = keyOf("WWW.Example.", "EXAMPLE.");
  EXPECT_TRUE(ResponseCacheContext::eql(base, upper));
  EXPECT_EQ(ResponseCacheContext::hash(base), ResponseCacheContext::hash(upper));

  struct Variant {
    const char* name;
    void (*change)(ResponseCacheKey&);
  };
  const Variant variants[] = {
      {"qtype", [](ResponseCacheKey& k) { k.qtype = QType::aaaa; }},
      {"qclass", [](ResponseCacheKey& k) { k.qclass = QClass::chaos; }},
      {"payload", [](ResponseCacheKey& k) { k.edns_payload_size = 1232; }},
      {"dnssec_ok", [](ResponseCacheKey& k) { k.edns_dnssec_ok = true; }},
      {"has_edns", [](ResponseCacheKey& k) { k.has_edns = true; }},
      {"zone", [](ResponseCacheKey& k) { k.zone = DnsName::fromStr("other.").value(); }},
      {"qname", [](ResponseCacheKey& k) { k.qname = DnsName::fromStr("ww.example.").value(); }},
  };
  for (const auto& v : variants) {
    SCOPED_TRACE(v.name);
    auto k = base;
    v.change(k);
    EXPECT_FALSE(ResponseCacheContext::eql(base, k));
  }
}

TEST(ResponseCache, HitPatchesIdAndEchoesQuestionCase) {
  ResponseCache cache(16);
  auto first = keyOf("www.Example.");
  auto stored = replyFor(first.qname, 7);
  ASSERT_TRUE(cache.put(first, stored, 60, RCode::no_error, kT0).ok());

  auto second = keyOf("WWW.eXAMPLE.");
  auto hit = mustGet(cache, second, 0x1234, kT0 + 1);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->rcode, RCode::no_error);
  auto want = replyFor(second.qname, 7);
  want[0] = 0x12;
  want[1] = 0x34;
  EXPECT_EQ(hit->packet, want);
  EXPECT_EQ(cache.size(), 1u);

  // The stored copy is untouched by the patch.
  auto again = mustGet(cache, first, 0xAAAA, kT0 + 2);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->packet, stored);
}

TEST(ResponseCache, EdnsShapeSeparatesEntries) {
  ResponseCache cache(16);
  struct Shape {
    const char* name;
    bool has_edns;
    uint16_t payload;
    bool dnssec_ok;
  };
  // A query without OPT must never get a reply stored for one that had an OPT,
  // even one advertising payload size 0.
  const Shape shapes[] = {
      {"no_opt", false, 0, false},       {"opt_payload_0", true, 0, false},
      {"opt_1232", true, 1232, false},   {"opt_4096", true, 4096, false},
      {"opt_4096_do", true, 4096, true},
  };
  uint8_t marker = 0;
  for (const auto& s : shapes) {
    auto k = keyOf("www.example.");
    k.has_edns = s.has_edns;
    k.edns_payload_size = s.payload;
    k.edns_dnssec_ok = s.dnssec_ok;
    ASSERT_TRUE(cache.put(k, replyFor(k.qname, marker++), 60, RCode::no_error, kT0).ok());
  }
  EXPECT_EQ(cache.size(), std::size(shapes));
  marker = 0;
  for (const auto& s : shapes) {
    SCOPED_TRACE(s.name);
    auto k = keyOf("www.example.");
    k.has_edns = s.has_edns;
    k.edns_payload_size = s.payload;
    k.edns_dnssec_ok = s.dnssec_ok;
    auto hit = mustGet(cache, k, 1, kT0);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->packet.back(), marker++);
  }
}

TEST(ResponseCache, ExpiryAndReplacement) {
  ResponseCache cache(16);
  auto k = keyOf("www.example.");
  ASSERT_TRUE(cache.put(k, replyFor(k.qname, 1), 60, RCode::nx_domain, kT0).ok());

  auto hit = mustGet(cache, k, 1, kT0 + 60 * kSecond - 1);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->rcode, RCode::nx_domain);
  EXPECT_FALSE(mustGet(cache, k, 1, kT0 + 60 * kSecond));
  EXPECT_EQ(cache.size(), 1u);  // expired entries stay until replaced

  // A fresh store of the same key (other case) replaces packet, lifetime and RCODE.
  auto k2 = keyOf("WWW.example.");
  ASSERT_TRUE(cache.put(k2, replyFor(k2.qname, 2), 30, RCode::no_error, kT0 + 61 * kSecond).ok());
  EXPECT_EQ(cache.size(), 1u);
  hit = mustGet(cache, k, 9, kT0 + 90 * kSecond - 1);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->packet.back(), 2);
  EXPECT_EQ(hit->rcode, RCode::no_error);
  EXPECT_FALSE(mustGet(cache, k, 9, kT0 + 91 * kSecond));
}

TEST(ResponseCache, CapacityIsNeverExceeded) {
  ResponseCache cache(4);
  for (int i = 0; i < 10; ++i) {
    auto k = keyOf("h" + std::to_string(i) + ".example.");
    ASSERT_TRUE(cache.put(k, replyFor(k.qname), 60, RCode::no_error, kT0).ok());
    EXPECT_LE(cache.size(), 4u);
  }
  EXPECT_EQ(cache.size(), 4u);
  // The most recent store is always present.
  auto last = keyOf("h9.example.");
  EXPECT_TRUE(mustGet(cache, last, 1, kT0));

  ResponseCache none(0);
  auto k = keyOf("www.example.");
  ASSERT_TRUE(none.put(k, replyFor(k.qname), 60, RCode::no_error, kT0).ok());
  EXPECT_EQ(none.size(), 0u);
}

ResponseCacheKey hostKey(int i) { return keyOf("h" + std::to_string(i) + ".example."); }

void mustPut(ResponseCache& c, const ResponseCacheKey& k, uint32_t ttl, int64_t now) {
  ASSERT_TRUE(c.put(k, replyFor(k.qname), ttl, RCode::no_error, now).ok());
}

ResponseCacheKey keyOf(const DnsName& qname) {
  ResponseCacheKey k = keyOf(".", "example.");
  k.qname = qname;
  return k;
}

// Replies stored for names made to share a CRC-32, then looked up, and more
// such names missed: each lookup costs what it costs for any names, not a
// comparison with every stored one. One shard (below 128 entries).
TEST(ResponseCacheFlood, EqualCrcNamesCostNoMoreThanOthers) {
  constexpr size_t kStored = 120;
  constexpr size_t kMissing = 200;
  ResponseCache cache(127);
  const auto names = test_support::equalCrcNames(kStored + kMissing, nameOf("example."));
  for (size_t i = 0; i < kStored; ++i) mustPut(cache, keyOf(names[i]), 60, kT0);
  ASSERT_EQ(cache.size(), kStored);

  hash_slots_cost = {};
  for (size_t i = 0; i < kStored; ++i) ASSERT_TRUE(mustGet(cache, keyOf(names[i]), 1, kT0));
  EXPECT_EQ(hash_slots_cost.compared, kStored);
  EXPECT_LE(hash_slots_cost.slots_read, 6 * kStored);

  hash_slots_cost = {};
  for (size_t i = kStored; i < names.size(); ++i) {
    ASSERT_FALSE(mustGet(cache, keyOf(names[i]), 1, kT0));
  }
  EXPECT_EQ(hash_slots_cost.compared, 0u);
  EXPECT_LE(hash_slots_cost.slots_read, 6 * kMissing);
}

// Whatever the hash, a store that meets a few entries of its hash already
// declines, so no lookup compares more than that many.
TEST(ResponseCacheFlood, FewEntriesOfOneHash) {
  ResponseCache cache(127);
  std::vector<ResponseCacheKey> keys;
  for (int i = 0; i < 50; ++i) {
    keys.push_back(hostKey(i));
    keys.back().hash_hint = 0x5eed;
    mustPut(cache, keys.back(), 60, kT0);
  }
  EXPECT_EQ(cache.size(), ResponseCache::max_equal_hashes);
  hash_slots_cost = {};
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(mustGet(cache, keys[i], 1, kT0).has_value(), i < ResponseCache::max_equal_hashes);
  }
  EXPECT_LE(hash_slots_cost.compared, keys.size() * ResponseCache::max_equal_hashes);
  // A stored one is still replaced in place, and other hashes are stored.
  mustPut(cache, keys[0], 90, kT0);
  EXPECT_TRUE(mustGet(cache, keys[0], 1, kT0 + 80 * kSecond));
  mustPut(cache, hostKey(99), 60, kT0);
  EXPECT_EQ(cache.size(), ResponseCache::max_equal_hashes + 1);
}

// One shard (below 128 entries): a full cache gives up its oldest entry, so
// after any run of stores it holds exactly the newest ones.
TEST(ResponseCacheEviction, FullCacheDropsItsOldestEntry) {
  constexpr int kCapacity = 64;
  ResponseCache cache(kCapacity);
  ASSERT_EQ(cache.shardCount(), 1u);
  for (int i = 0; i < 3 * kCapacity; ++i) {
    mustPut(cache, hostKey(i), 3600, kT0);
    const int first_kept = std::max(0, i - kCapacity + 1);
    ASSERT_TRUE(mustGet(cache, hostKey(i), 1, kT0)) << "just stored " << i;
    ASSERT_TRUE(mustGet(cache, hostKey(first_kept), 1, kT0)) << "oldest kept " << first_kept;
    if (first_kept > 0) {
      ASSERT_FALSE(mustGet(cache, hostKey(first_kept - 1), 1, kT0)) << "evicted " << first_kept - 1;
    }
  }
  EXPECT_EQ(cache.size(), static_cast<size_t>(kCapacity));
}

TEST(ResponseCacheEviction, ExpiredEntriesGoBeforeTheOldest) {
  constexpr int kCapacity = 64;
  ResponseCache cache(kCapacity);
  // Three short-lived entries among long-lived ones, none of them the oldest.
  for (int i = 0; i < kCapacity; ++i) {
    mustPut(cache, hostKey(i), i == 10 || i == 20 || i == 40 ? 1 : 3600, kT0);
  }
  const int64_t later = kT0 + 10 * kSecond;
  // Each new key takes the place of an expired entry while there is one.
  for (int n = 0; n < 3; ++n) {
    mustPut(cache, hostKey(1000 + n), 3600, later);
    EXPECT_TRUE(mustGet(cache, hostKey(0), 1, later)) << "after new key " << n;
    EXPECT_TRUE(mustGet(cache, hostKey(1000 + n), 1, later));
  }
  EXPECT_EQ(cache.size(), static_cast<size_t>(kCapacity));
  // None left: the oldest goes now, then the next oldest.
  mustPut(cache, hostKey(2000), 3600, later);
  EXPECT_FALSE(mustGet(cache, hostKey(0), 1, later));
  EXPECT_TRUE(mustGet(cache, hostKey(1), 1, later));
  mustPut(cache, hostKey(2001), 3600, later);
  EXPECT_FALSE(mustGet(cache, hostKey(1), 1, later));
  EXPECT_TRUE(mustGet(cache, hostKey(2), 1, later));
}

// Clients move on: each query asks for one of twice as many names as the
// cache holds, drawn from a window that slides along the names. A query that
// misses stores its reply. Keeping the newest entries serves over 40% of the
// queries; a cache that evicts what it has just stored keeps serving the
// names it filled up with first, which the clients soon stop asking for.
TEST(ResponseCacheEviction, ChurnKeepsRecentEntries) {
  constexpr int kCapacity = 4096;
  constexpr int kWindow = 2 * kCapacity;
  constexpr int kQueries = 100'000;
  ResponseCache cache(kCapacity);
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> pick(0, kWindow - 1);
  int hits = 0;
  for (int q = 0; q < kQueries; ++q) {
    const auto k = hostKey(q / 4 + pick(rng));
    if (mustGet(cache, k, 1, kT0)) {
      ++hits;
    } else {
      mustPut(cache, k, 3600, kT0);
    }
  }
  // Some 43% with this trace; evicting the newest entry gives 18%.
  EXPECT_GT(hits, kQueries * 7 / 20) << "hits " << hits << " of " << kQueries;
}

// A full cache of short-lived entries, then many later stores of other keys
// that live long: every expired entry is removed. Every live entry stored is
// a hit, so what the cache holds beyond the hits is expired entries.
TEST(ResponseCacheEviction, LaterStoresRemoveEveryExpiredEntry) {
  constexpr int kCapacity = 4096;
  constexpr int kLaterStores = 100'000;
  ResponseCache cache(kCapacity);
  for (int i = 0; i < kCapacity; ++i) mustPut(cache, hostKey(i), 1, kT0);
  const int64_t later = kT0 + 2 * kSecond;
  for (int i = 0; i < kLaterStores; ++i) mustPut(cache, hostKey(kCapacity + i), 3600, later);
  size_t live = 0;
  for (int i = 0; i < kLaterStores; ++i) {
    if (mustGet(cache, hostKey(kCapacity + i), 1, later)) ++live;
  }
  EXPECT_EQ(cache.size(), static_cast<size_t>(kCapacity));
  EXPECT_EQ(cache.size() - live, 0u) << "expired entries still stored";
}

TEST(ResponseCache, InvalidateZoneRemovesOnlyThatZone) {
  ResponseCache cache(16);
  const char* names[] = {"a.alpha.", "b.alpha.", "alpha."};
  for (const char* n : names) {
    auto k = keyOf(n, "Alpha.");
    ASSERT_TRUE(cache.put(k, replyFor(k.qname), 60, RCode::no_error, kT0).ok());
  }
  auto beta = keyOf("a.beta.", "beta.");
  ASSERT_TRUE(cache.put(beta, replyFor(beta.qname), 60, RCode::no_error, kT0).ok());

  cache.invalidateZone(DnsName::fromStr("ALPHA").value());
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_TRUE(mustGet(cache, beta, 1, kT0));
  EXPECT_FALSE(mustGet(cache, keyOf("a.alpha.", "alpha."), 1, kT0));
}

struct ShardCase {
  const char* name;
  size_t max_entries;
  size_t shards;
};
void PrintTo(const ShardCase& c, std::ostream* os) { *os << c.name; }

// Small caches stay one table; larger ones split into at most 32 shards of
// at least 64 entries each.
const ShardCase kShardCases[] = {
    {"one", 1, 1},
    {"below_two_shares", 127, 1},
    {"two_shares", 128, 2},
    {"uneven", 1000, 8},
    {"serve_default", 4096, 32},
    {"large", 20000, 32},
    // Shards larger than the room made up front grow while they fill.
    {"grows_while_filling", 100000, 32},
};

class ResponseCacheShards : public testing::TestWithParam<ShardCase> {};

TEST_P(ResponseCacheShards, ShareTheCapacity) {
  const ShardCase& c = GetParam();
  ResponseCache cache(c.max_entries);
  EXPECT_EQ(cache.shardCount(), c.shards);
  // Three times as many keys as fit: every shard fills up, none overflows,
  // and the latest store is always there.
  for (size_t i = 0; i < 3 * c.max_entries; ++i) {
    auto k = keyOf("h" + std::to_string(i) + ".example.");
    ASSERT_TRUE(cache.put(k, replyFor(k.qname), 60, RCode::no_error, kT0).ok());
    ASSERT_TRUE(mustGet(cache, k, 1, kT0));
    if (i % 97 == 0) {
      ASSERT_LE(cache.size(), c.max_entries);
    }
    if (i + 1 == std::max<size_t>(c.max_entries / 2, 1)) {
      // Half full, every shard still below its share (nothing evicted): every
      // key stored so far is there.
      for (size_t j = 0; j <= i; ++j) {
        ASSERT_TRUE(mustGet(cache, keyOf("h" + std::to_string(j) + ".example."), 1, kT0)) << j;
      }
    }
  }
  EXPECT_EQ(cache.size(), c.max_entries);
}

INSTANTIATE_TEST_SUITE_P(Table, ResponseCacheShards, testing::ValuesIn(kShardCases),
                         test_support::CaseName());

TEST(ResponseCache, InvalidateZoneReachesEveryShard) {
  ResponseCache cache(4096);
  ASSERT_GT(cache.shardCount(), 1u);
  for (int i = 0; i < 300; ++i) {
    for (const char* zone : {"alpha.", "beta."}) {
      auto k = keyOf("h" + std::to_string(i) + "." + zone, zone);
      ASSERT_TRUE(cache.put(k, replyFor(k.qname), 60, RCode::no_error, kT0).ok());
    }
  }
  ASSERT_EQ(cache.size(), 600u);
  cache.invalidateZone(DnsName::fromStr("ALPHA.").value());
  EXPECT_EQ(cache.size(), 300u);
  for (int i = 0; i < 300; ++i) {
    EXPECT_FALSE(mustGet(cache, keyOf("h" + std::to_string(i) + ".alpha.", "alpha."), 1, kT0));
    EXPECT_TRUE(mustGet(cache, keyOf("h" + std::to_string(i) + ".beta.", "beta."), 1, kT0));
  }
}

// Serving threads storing, reading and a reload invalidating at once: every
// hit is the reply stored for its own key, and the bound holds throughout.
TEST(ResponseCache, ConcurrentUseKeepsEntriesApart) {
  constexpr size_t kMax = 256;
  constexpr int kNames = 1000;
  constexpr int kThreads = 4;
  constexpr int kRounds = 4000;
  ResponseCache cache(kMax);
  std::vector<ResponseCacheKey> keys;
  for (int i = 0; i < kNames; ++i) keys.push_back(keyOf("h" + std::to_string(i) + ".example."));

  std::atomic<int> wrong{0};
  std::atomic<int> failed{0};
  std::atomic<bool> done{false};
  auto serve = [&](int t) {
    for (int r = 0; r < kRounds; ++r) {
      const int n = (r * 7 + t * 131) % kNames;
      const auto& k = keys[n];
      auto hit = cache.get(k, static_cast<uint16_t>(n), kT0);
      if (!hit.ok()) {
        ++failed;
      } else if (*hit) {
        // The marker is the name's number modulo 256; the ID is the query's.
        const auto& p = (*hit)->packet;
        if (p.back() != static_cast<uint8_t>(n) || p[0] != (n >> 8) || p[1] != (n & 0xFF)) {
          ++wrong;
        }
      } else if (!cache.put(k, replyFor(k.qname, static_cast<uint8_t>(n)), 60, RCode::no_error, kT0)
                      .ok()) {
        ++failed;
      }
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(serve, t);
  std::thread reloader([&] {
    const auto zone = DnsName::fromStr("example.").value();
    while (!done.load()) {
      cache.invalidateZone(zone);
      if (cache.size() > kMax) ++wrong;
      std::this_thread::yield();
    }
  });
  for (auto& t : threads) t.join();
  done = true;
  reloader.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_LE(cache.size(), kMax);
}

}  // namespace
