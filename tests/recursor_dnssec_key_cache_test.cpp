// The zone keys kept across queries: found until they expire, pushed out
// least recently used first, never beyond the cache's bounds.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cases.h"
#include "packet.h"
#include "recursor_key_cache.h"

namespace {

using namespace recursor;
using recursor_dnssec::KeyCache;
using recursor_dnssec::ZoneKeys;
using test_support::dn;

constexpr int64_t kNow = 1735689600;

// A secure zone with `keys` keys of `octets` octets each, kept until `until`.
ZoneKeys secure(const std::string& zone, size_t keys, size_t octets, int64_t until) {
  ZoneKeys out{Verdict::secure, {dn(zone), {}}, until};
  for (size_t i = 0; i < keys; ++i) {
    DNSKEY key;
    key.flags = 257;
    key.protocol = 3;
    key.algorithm = 15;
    std::vector<uint8_t> octet_string(octets, static_cast<uint8_t>(i));
    key.public_key = OctetView(octet_string.data(), octet_string.size());
    auto owned = key.copyOwned();
    EXPECT_TRUE(owned.ok());
    out.keys.keys.push_back(*owned);
  }
  return out;
}

std::string zoneName(size_t i) { return "z" + std::to_string(i) + ".test."; }

TEST(KeyCache, FoundUntilItsSecondCaseIgnored) {
  KeyCache cache;
  cache.put(dn("Example.Test."), secure("example.test.", 2, 32, kNow + 10), kNow);
  auto kept = cache.find(dn("EXAMPLE.test."), kNow + 9);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->verdict, Verdict::secure);
  ASSERT_EQ(kept->keys.keys.size(), 2u);
  EXPECT_EQ(kept->keys.keys[1].public_key.size(), 32u);
  EXPECT_EQ(cache.find(dn("example.test."), kNow + 10), nullptr);
  EXPECT_EQ(cache.entries(), 0u);
  // Nothing is kept for what may not outlive its query.
  cache.put(dn("example.test."), secure("example.test.", 1, 32, kNow), kNow);
  EXPECT_EQ(cache.entries(), 0u);
}

TEST(KeyCache, FailureDoesNotPushOutALiveVerdict) {
  KeyCache cache;
  cache.put(dn("example.test."), secure("example.test.", 1, 32, kNow + 3600), kNow);
  cache.put(dn("example.test."), ZoneKeys{Verdict::bogus, {}, kNow + 60}, kNow + 1);
  ASSERT_NE(cache.find(dn("example.test."), kNow + 2), nullptr);
  EXPECT_EQ(cache.find(dn("example.test."), kNow + 2)->verdict, Verdict::secure);
  // A verdict found later replaces a failure.
  cache.put(dn("other.test."), ZoneKeys{Verdict::bogus, {}, kNow + 60}, kNow);
  cache.put(dn("other.test."), secure("other.test.", 1, 32, kNow + 3600), kNow + 1);
  EXPECT_EQ(cache.find(dn("other.test."), kNow + 2)->verdict, Verdict::secure);
}

struct BoundCase {
  const char* name;
  size_t max_entries;
  size_t max_bytes;
  size_t keys;
  size_t octets;
};

const BoundCase kBounds[] = {
    {"Entries", 256, 16u << 20, 2, 32},
    // 32 keys of 4096-bit RSA per zone: the octets are the bound.
    {"Bytes", 100000, 1u << 20, 32, 516},
};

class KeyCacheBound : public testing::TestWithParam<BoundCase> {};

TEST_P(KeyCacheBound, HoldsUnderManyZones) {
  const BoundCase& c = GetParam();
  KeyCache cache(c.max_entries, c.max_bytes);
  const ZoneKeys keys = secure("z.test.", c.keys, c.octets, kNow + 3600);
  cache.put(dn("used.test."), keys, kNow);
  for (size_t i = 0; i < 5000; ++i) {
    cache.put(dn(zoneName(i)), keys, kNow);
    // One zone asked for all along stays.
    EXPECT_NE(cache.find(dn("used.test."), kNow), nullptr) << i;
    EXPECT_LE(cache.entries(), c.max_entries);
    EXPECT_LE(cache.bytes(), c.max_bytes);
  }
  EXPECT_GT(cache.entries(), 0u);
  EXPECT_EQ(cache.find(dn(zoneName(0)), kNow), nullptr);
  EXPECT_NE(cache.find(dn(zoneName(4999)), kNow), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Table, KeyCacheBound, testing::ValuesIn(kBounds),
                         test_support::CaseName());

}  // namespace
