// The validator's bounds and the answers it vouches for, through the
// engine's exchange seam: a hierarchy signed inside the test with Ed25519
// keys, served from memory at a fixed time.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cases.h"
#include "dnssec_records.h"
#include "fake_upstream.h"
#include "packet.h"
#include "recursor.h"
#include "recursor_dnssec.h"
#include "zone_signer.h"

namespace {

using test_support::aRr;
using test_support::answer;
using test_support::Bytes;
using test_support::dn;
using test_support::dnskeyRr;
using test_support::dsRr;
using test_support::FakeUpstream;
using test_support::Rr;
using test_support::signedRrset;
using test_support::ZoneKey;

constexpr const char* kRoot = "192.0.2.1";
constexpr const char* kTest = "192.0.2.10";
constexpr const char* kChild = "192.0.2.20";
constexpr int64_t kNow = 1735689600;  // 2025-01-01

// root -> test. -> one child zone, each with its own key.
class SignedHierarchy : public testing::Test {
 public:
  void SetUp() override {
    RecursorOptions options;
    options.clock = [this] { return now; };
    options.exchange = net.exchange();
    recursor = std::make_unique<Recursor>(std::move(options));
    test_support::seedDelegation(*recursor, ".", {kRoot});
    anchor = std::make_unique<test_support::RecordSet>(std::vector<test_support::RawRecord>{
        {".", 48, 1, 3600, root_key.rdata}});
    recursor->trustStore().root_keys = {anchor->dnskey(".")};
    net.server(kRoot).on(".", QType::dnskey,
                         answer(signedRrset({dnskeyRr(".", root_key.rdata)}, ".", root_key)));
    delegate(kRoot, ".", root_key, "test.", kTest, test_key);
  }

  // `child` served at `ip`, signed by `key`, with a DS at its parent.
  // `keys` is its DNSKEY RRset (its own key alone when empty).
  void delegate(const char* parent_ip, const char* parent, const ZoneKey& parent_key,
                const std::string& child, const char* ip, const ZoneKey& key,
                std::vector<Bytes> keys = {}) {
    if (keys.empty()) keys.push_back(key.rdata);
    std::vector<Rr> dnskeys;
    for (const Bytes& k : keys) dnskeys.push_back(dnskeyRr(child, k));
    net.server(parent_ip)
        .on(child, QType::ds, answer(signedRrset({dsRr(child, key.rdata)}, parent, parent_key)))
        .delegate(child, {"ns." + child}, {{"ns." + child, ip}});
    net.server(ip).on(child, QType::dnskey, answer(signedRrset(dnskeys, child, key)));
  }

  Result<ResolveResult> resolve(const char* name, QType type = QType::a) {
    return recursor->resolveWithTransport(upstream, dn(name), type);
  }

  int64_t now = kNow;
  const ZoneKey root_key = test_support::ed25519ZoneKey(1);
  const ZoneKey test_key = test_support::ed25519ZoneKey(2);
  const ZoneKey child_key = test_support::ed25519ZoneKey(3);
  FakeUpstream net;
  UpstreamEngine upstream;
  std::unique_ptr<test_support::RecordSet> anchor;
  std::unique_ptr<Recursor> recursor;
};

std::string outcome(const Result<ResolveResult>& r) {
  if (!r) return std::string(errorName(r.error()));
  const bool ad = DnsMessage::parse(r->packet)->header.ad();
  EXPECT_EQ(ad, r->validated);
  return r->validated ? "validated" : "unvalidated";
}

// A zone's DNSKEY RRset padded with keys of its signing key's tag (tried
// on every signature under that tag) or of other tags.
struct KeySetCase {
  const char* name;
  size_t same_tag_before;  // keys sharing the signing key's tag, ahead of it
  size_t others;           // keys of other tags
  const char* expect;
};

const KeySetCase kKeySets[] = {
    {"SigningKeyFourthOfItsTag", 3, 0, "validated"},
    // Keys past the first few of one tag are not tried.
    {"SigningKeyFifthOfItsTag", 4, 0, "DnssecBogus"},
    {"ThirtyTwoKeys", 0, 31, "validated"},
    // More keys than any zone uses: the set is not used at all.
    {"ThirtyThreeKeys", 0, 32, "DnssecBogus"},
};

class KeySets : public SignedHierarchy, public testing::WithParamInterface<KeySetCase> {};

TEST_P(KeySets, Outcome) {
  const KeySetCase& c = GetParam();
  std::vector<Bytes> keys;
  for (size_t i = 0; i < c.same_tag_before; ++i) {
    keys.push_back(test_support::collidingDnskey(child_key.keytag, static_cast<uint16_t>(i)));
  }
  keys.push_back(child_key.rdata);
  for (size_t i = 0; i < c.others; ++i) {
    keys.push_back(test_support::collidingDnskey(static_cast<uint16_t>(child_key.keytag + 1 + i),
                                                 static_cast<uint16_t>(i)));
  }
  delegate(kTest, "test.", test_key, "keys.test.", kChild, child_key, keys);
  net.server(kChild).on("www.keys.test", QType::a,
                        answer(signedRrset({aRr(1, "www.keys.test.", "192.0.2.80")},
                                           "keys.test.", child_key)));
  EXPECT_EQ(outcome(resolve("www.keys.test")), c.expect);
}

INSTANTIATE_TEST_SUITE_P(Table, KeySets, testing::ValuesIn(kKeySets), test_support::CaseName());

TEST_F(SignedHierarchy, RootKeysNotMatchingTheAnchorAreReportedOnceAMinute) {
  // An anchor that is not the test root's key, as with the real root key
  // in front of a test root.
  const ZoneKey other = test_support::ed25519ZoneKey(9);
  anchor = std::make_unique<test_support::RecordSet>(std::vector<test_support::RawRecord>{
      {".", 48, 1, 3600, other.rdata}});
  recursor->trustStore().root_keys = {anchor->dnskey(".")};
  for (const char* name : {"a.test.", "b.test.", "c.test.", "d.test."}) {
    net.server(kTest).on(name, QType::a,
                         answer(signedRrset({aRr(1, name, "192.0.2.80")}, "test.", test_key)));
  }
  const std::string warning = "warning: the DNSKEY RRset of . does not verify with the trust "
                              "anchor (key tag " + std::to_string(other.keytag) + ")";
  auto count = [&](const std::string& text) {
    size_t n = 0;
    for (size_t at = text.find(warning); at != std::string::npos; at = text.find(warning, at + 1)) {
      ++n;
    }
    return n;
  };
  testing::internal::CaptureStderr();
  EXPECT_EQ(outcome(resolve("a.test")), "DnssecBogus");
  EXPECT_EQ(outcome(resolve("b.test")), "DnssecBogus");
  now += 59;
  EXPECT_EQ(outcome(resolve("c.test")), "DnssecBogus");
  EXPECT_EQ(count(testing::internal::GetCapturedStderr()), 1u);
  testing::internal::CaptureStderr();
  now += 1;
  EXPECT_EQ(outcome(resolve("d.test")), "DnssecBogus");
  EXPECT_EQ(count(testing::internal::GetCapturedStderr()), 1u);
}

}  // namespace
