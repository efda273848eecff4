// The validator's bounds and the answers it vouches for, through the
// engine's exchange seam: a hierarchy signed inside the test with Ed25519
// keys, served from memory at a fixed time.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "cases.h"
#include "dnssec/validator.h"
#include "dnssec_records.h"
#include "fake_upstream.h"
#include "packet.h"
#include "recursor.h"
#include "recursor_dnssec.h"
#include "test_files.h"
#include "zone_signer.h"

namespace {

using namespace recursor;

using test_support::answer;
using test_support::aRr;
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
constexpr const char* kInsecure = "192.0.2.21";
constexpr int64_t kNow = 1735689600;  // 2025-01-01

// root -> test. -> one child zone, each with its own key.
class SignedHierarchy : public testing::Test {
 public:
  void SetUp() override {
    RecursorOptions options;
    options.clock = [this] { return now; };
    options.exchange = net.exchange();
    options.signature_check = [this](dnssec::canonical::CanonicalRRset& rrset, const RRSIG& sig,
                                     std::span<const uint8_t> key, int64_t at) {
      ++checks;
      return dnssec::validator::verifyRRSIG(rrset, sig, key, at);
    };
    recursor = std::make_unique<Recursor>(std::move(options));
    test_support::seedDelegation(*recursor, ".", {kRoot});
    anchor = std::make_unique<test_support::RecordSet>(
        std::vector<test_support::RawRecord>{{".", 48, 1, 3600, root_key.rdata}});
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
    test_support::delegateSigned(net, parent_ip, parent, parent_key, child, ip, key,
                                 std::move(keys));
  }

  Result<ResolveResult> resolve(const char* name, QType type = QType::a) {
    return recursor->resolveWithTransport(upstream, dn(name), type);
  }

  // Questions of `type` sent to `ip`.
  size_t asked(const char* ip, QType type) const {
    size_t n = 0;
    for (const auto& s : net.sent()) {
      if (s.qtype == type)
        n += std::count(s.servers.begin(), s.servers.end(), test_support::at(ip));
    }
    return n;
  }

  int64_t now = kNow;
  uint32_t checks = 0;  // signature checks made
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
  if (r->verdict == Verdict::bogus) return "bogus";
  const bool secure = r->verdict == Verdict::secure;
  EXPECT_EQ(DnsMessage::parse(r->packet)->header.ad(), secure);
  return secure ? "validated" : "unvalidated";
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
    {"SigningKeyFifthOfItsTag", 4, 0, "bogus"},
    {"ThirtyTwoKeys", 0, 31, "validated"},
    // More keys than any zone uses: the set is not used at all.
    {"ThirtyThreeKeys", 0, 32, "bogus"},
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
  net.server(kChild).on(
      "www.keys.test", QType::a,
      answer(signedRrset({aRr(1, "www.keys.test.", "192.0.2.80")}, "keys.test.", child_key)));
  EXPECT_EQ(outcome(resolve("www.keys.test")), c.expect);
}

INSTANTIATE_TEST_SUITE_P(Table, KeySets, testing::ValuesIn(kKeySets), test_support::CaseName());

// A signed zone of `labels` labels below test., with a signed zone cut at
// every fourth label on the way and empty names between the cuts: its
// chain of trust climbs label by label to the anchor, however far below
// the root the signer is.
struct LongChainCase {
  const char* name;
  int labels;
};

const LongChainCase kLongChains[] = {
    {"FiveLabels", 5},
    {"TwentyLabels", 20},
    {"TwentyOneLabels", 21},
    // As deep as an IPv6 reverse zone delegated at /112.
    {"ThirtyLabels", 30},
};

class LongChains : public SignedHierarchy, public testing::WithParamInterface<LongChainCase> {};

TEST_P(LongChains, Validate) {
  std::string zone = "test.";
  std::string zone_ip = kTest;
  ZoneKey zone_key = test_key;
  std::string name = zone;
  for (int labels = 2; labels <= GetParam().labels; ++labels) {
    name = "l" + std::to_string(labels) + "." + name;
    if (labels % 4 != 1 && labels != GetParam().labels) continue;
    // Names between the cuts are no zones of their own.
    net.server(zone_ip).otherwise(test_support::negative(0, zone, 3600, 300));
    const std::string ip = "198.51.100." + std::to_string(labels);
    const ZoneKey key = test_support::ed25519ZoneKey(static_cast<uint8_t>(10 + labels));
    delegate(zone_ip.c_str(), zone.c_str(), zone_key, name, ip.c_str(), key);
    zone = name;
    zone_ip = ip;
    zone_key = key;
  }
  const std::string www = "www." + zone;
  net.server(zone_ip).on(www, QType::a,
                         answer(signedRrset({aRr(1, www, "192.0.2.80")}, zone, zone_key)));
  EXPECT_EQ(outcome(resolve(www.c_str())), "validated");
}

INSTANTIATE_TEST_SUITE_P(Table, LongChains, testing::ValuesIn(kLongChains),
                         test_support::CaseName());

TEST_F(SignedHierarchy, RootKeysNotMatchingTheAnchorAreReportedOnceAMinute) {
  // An anchor that is not the test root's key, as with the real root key
  // in front of a test root.
  const ZoneKey other = test_support::ed25519ZoneKey(9);
  anchor = std::make_unique<test_support::RecordSet>(
      std::vector<test_support::RawRecord>{{".", 48, 1, 3600, other.rdata}});
  recursor->trustStore().root_keys = {anchor->dnskey(".")};
  for (const char* name : {"a.test.", "b.test.", "c.test.", "d.test."}) {
    net.server(kTest).on(name, QType::a,
                         answer(signedRrset({aRr(1, name, "192.0.2.80")}, "test.", test_key)));
  }
  const std::string warning =
      "warning: the DNSKEY RRset of . does not verify with the trust "
      "anchor (key tag " +
      std::to_string(other.keytag) + ")";
  auto count = [&](const std::string& text) {
    size_t n = 0;
    for (size_t at = text.find(warning); at != std::string::npos; at = text.find(warning, at + 1)) {
      ++n;
    }
    return n;
  };
  testing::internal::CaptureStderr();
  EXPECT_EQ(outcome(resolve("a.test")), "bogus");
  EXPECT_EQ(outcome(resolve("b.test")), "bogus");
  now += 59;
  EXPECT_EQ(outcome(resolve("c.test")), "bogus");
  EXPECT_EQ(count(testing::internal::GetCapturedStderr()), 1u);
  testing::internal::CaptureStderr();
  now += 1;
  EXPECT_EQ(outcome(resolve("d.test")), "bogus");
  EXPECT_EQ(count(testing::internal::GetCapturedStderr()), 1u);
}

// Every way the anchor zone's key set can fail to be authenticated has
// its warning, once a minute for each, saying what follows.
struct AnchorZoneCase {
  const char* name;
  const char* warning;  // after "warning: the DNSKEY RRset of . "
};

const AnchorZoneCase kAnchorZone[] = {
    {"FetchFailed", "could not be fetched: only the trust anchor (key tag "},
    {"Empty", "came back empty: only the trust anchor (key tag "},
    {"TooManyKeys", "holds 33 keys, more than the 32 a zone may have: only the trust anchor"},
};

class AnchorZone : public SignedHierarchy, public testing::WithParamInterface<AnchorZoneCase> {};

TEST_P(AnchorZone, WarnsOncePerPeriod) {
  const std::string path = GetParam().name;
  if (path == "FetchFailed") {
    net.server(kRoot).on(".", QType::dnskey, test_support::failure(Error::NetworkError));
  } else if (path == "Empty") {
    net.server(kRoot).on(".", QType::dnskey,
                         answer({test_support::rawRr(1, ".", 16, 3600, {1, 'x'})}));
  } else {
    std::vector<Rr> keys{dnskeyRr(".", root_key.rdata)};
    for (uint16_t i = 0; i < 32; ++i) {
      keys.push_back(dnskeyRr(".", test_support::collidingDnskey(100, i)));
    }
    net.server(kRoot).on(".", QType::dnskey, answer(signedRrset(keys, ".", root_key)));
  }
  for (const char* name : {"a.test.", "b.test.", "c.test."}) {
    net.server(kTest).on(name, QType::a,
                         answer(signedRrset({aRr(1, name, "192.0.2.80")}, "test.", test_key)));
  }
  const std::string warning = std::string("warning: the DNSKEY RRset of . ") + GetParam().warning;
  {
    test_support::StderrCapture err;
    // The anchor signs the chain here, so answers still validate.
    EXPECT_EQ(outcome(resolve("a.test")), "validated");
    now += recursor_dnssec::anchor_warning_interval - 1;
    EXPECT_EQ(outcome(resolve("b.test")), "validated");
    EXPECT_EQ(err.count(warning), 1u) << err.text();
  }
  test_support::StderrCapture err;
  now += 1;
  EXPECT_EQ(outcome(resolve("c.test")), "validated");
  EXPECT_EQ(err.count(warning), 1u) << err.text();
}

INSTANTIATE_TEST_SUITE_P(Table, AnchorZone, testing::ValuesIn(kAnchorZone),
                         test_support::CaseName());

// An RSA key of algorithm 8 with the given exponent and modulus lengths.
Bytes rsaKey(size_t exponent, size_t modulus) {
  Bytes rdata = {0x01, 0x00, 3, 8, static_cast<uint8_t>(exponent)};
  for (size_t i = 0; i < exponent; ++i) rdata.push_back(i == 0 ? 0x01 : 0x00);
  for (size_t i = 0; i < modulus; ++i) rdata.push_back(static_cast<uint8_t>(0xC1 + i));
  return rdata;
}

// A key refused by a bound says which.
struct RefusedKeyCase {
  const char* name;
  size_t exponent;
  size_t modulus;
  const char* warning;
};

const RefusedKeyCase kRefusedKeys[] = {
    {"LongExponent", 5, 256, "its RSA key has an exponent longer than 4 octets"},
    {"LongModulus", 3, 513, "its RSA key has a modulus longer than 4096 bits"},
};

class RefusedKeys : public SignedHierarchy, public testing::WithParamInterface<RefusedKeyCase> {};

TEST_P(RefusedKeys, SayWhichBound) {
  const RefusedKeyCase& c = GetParam();
  const Bytes rsa = rsaKey(c.exponent, c.modulus);
  const uint16_t tag = test_support::keytagOf(rsa);
  delegate(kTest, "test.", test_key, "keys.test.", kChild, child_key, {child_key.rdata, rsa});
  const std::vector<Rr> www{aRr(1, "www.keys.test.", "192.0.2.80")};
  Rr junk = test_support::junkRrsigOver(www, "keys.test.", tag, 1);
  junk.rdata[2] = 8;
  std::vector<Rr> records = signedRrset(www, "keys.test.", child_key);
  records.insert(records.begin() + 1, junk);
  net.server(kChild).on("www.keys.test", QType::a, answer(records));
  test_support::StderrCapture err;
  EXPECT_EQ(outcome(resolve("www.keys.test")), "validated");
  EXPECT_EQ(err.count("warning: the DNSKEY of keys.test. with key tag " + std::to_string(tag) +
                      " is not used: " + c.warning),
            1u)
      << err.text();
}

INSTANTIATE_TEST_SUITE_P(Table, RefusedKeys, testing::ValuesIn(kRefusedKeys),
                         test_support::CaseName());

TEST_F(SignedHierarchy, ZoneWithTooManyKeysSaysSo) {
  std::vector<Bytes> keys{child_key.rdata};
  for (uint16_t i = 0; i < 32; ++i) keys.push_back(test_support::collidingDnskey(100, i));
  delegate(kTest, "test.", test_key, "keys.test.", kChild, child_key, keys);
  net.server(kChild).on(
      "www.keys.test", QType::a,
      answer(signedRrset({aRr(1, "www.keys.test.", "192.0.2.80")}, "keys.test.", child_key)));
  test_support::StderrCapture err;
  EXPECT_EQ(outcome(resolve("www.keys.test")), "bogus");
  EXPECT_EQ(err.count("warning: the DNSKEY RRset of keys.test. holds 33 keys, more than the 32 a "
                      "zone may have: the zone is bogus"),
            1u)
      << err.text();
}

// Signatures under one key tag, checked against a DNSKEY set whose keys
// share that tag: the query's checks are counted through the seam.
struct CollisionCase {
  const char* name;
  size_t colliding_keys;  // after the signing key, all of its tag
  size_t junk_rrsigs;     // signatures under the tag that verify nothing
  bool valid_last;        // then the real signature
  const char* expect;
};

const CollisionCase kCollisions[] = {
    {"SixtyFourBadSignatures", 31, 64, false, "bogus"},
    {"ValidSignatureAfterSixtyFourBad", 31, 64, true, "bogus"},
    {"ValidSignatureAfterThreeBad", 31, 3, true, "validated"},
    {"OneSignatureManyKeys", 31, 0, true, "validated"},
};

class Collisions : public SignedHierarchy, public testing::WithParamInterface<CollisionCase> {};

TEST_P(Collisions, StayWithinTheQueryBudget) {
  const CollisionCase& c = GetParam();
  std::vector<Bytes> keys{child_key.rdata};
  for (size_t i = 0; i < c.colliding_keys; ++i) {
    keys.push_back(test_support::collidingDnskey(child_key.keytag, static_cast<uint16_t>(i)));
  }
  delegate(kTest, "test.", test_key, "keys.test.", kChild, child_key, keys);
  for (const char* name : {"www.keys.test.", "ftp.keys.test."}) {
    const std::vector<Rr> rrset{aRr(1, name, "192.0.2.80")};
    std::vector<Rr> records = rrset;
    for (size_t i = 0; i < c.junk_rrsigs; ++i) {
      records.push_back(test_support::junkRrsigOver(rrset, "keys.test.", child_key.keytag,
                                                    static_cast<uint8_t>(i + 1)));
    }
    if (c.valid_last) records.push_back(test_support::rrsigOver(rrset, "keys.test.", child_key));
    net.server(kChild).on(name, QType::a, answer(records));
  }
  EXPECT_EQ(outcome(resolve("www.keys.test")), c.expect);
  EXPECT_LE(checks, recursor_dnssec::max_signature_checks);
  // The next query takes the zone's keys from the cache and is held to
  // the same bound.
  checks = 0;
  EXPECT_EQ(outcome(resolve("ftp.keys.test")), c.expect);
  EXPECT_LE(checks, recursor_dnssec::max_signature_checks);
  EXPECT_EQ(asked(kChild, QType::dnskey), 1u);
}

INSTANTIATE_TEST_SUITE_P(Table, Collisions, testing::ValuesIn(kCollisions),
                         test_support::CaseName());

TEST_F(SignedHierarchy, EachZoneKeysAreAuthenticatedOncePerQuery) {
  delegate(kTest, "test.", test_key, "keys.test.", kChild, child_key);
  // Two RRsets of one signer in one answer, and an RRset signed twice.
  const std::vector<Rr> a{aRr(1, "www.keys.test.", "192.0.2.80")};
  const std::vector<Rr> txt{test_support::rawRr(1, "www.keys.test.", 16, 3600, {3, 'a', 'b', 'c'})};
  test_support::Validity later;
  later.inception += 86400;
  std::vector<Rr> records = signedRrset(a, "keys.test.", child_key);
  records.push_back(test_support::rrsigOver(a, "keys.test.", child_key, later));
  for (const Rr& r : signedRrset(txt, "keys.test.", child_key)) records.push_back(r);
  net.server(kChild).on("www.keys.test", QType::a, answer(records));
  EXPECT_EQ(outcome(resolve("www.keys.test")), "validated");
  // The root's keys, the DS and keys of test. and of keys.test., once
  // each; then one check for each RRset.
  EXPECT_EQ(checks, 7u);
}

TEST_F(SignedHierarchy, BogusQuestionIsAnsweredFromTheBadCacheForAMinute) {
  delegate(kTest, "test.", test_key, "keys.test.", kChild, child_key);
  auto www = signedRrset({aRr(1, "www.keys.test.", "192.0.2.80")}, "keys.test.", child_key);
  www[0].rdata[3] ^= 0x01;
  net.server(kChild)
      .on("www.keys.test", QType::a, answer(www))
      .on("www.keys.test", QType::aaaa, test_support::negative(0, "keys.test", 3600, 300));
  EXPECT_EQ(outcome(resolve("www.keys.test")), "bogus");
  const size_t asked = net.exchanges();
  ASSERT_GT(asked, 0u);
  now += recursor_dnssec::bad_cache_seconds - 1;
  EXPECT_EQ(outcome(resolve("www.keys.test")), "bogus");
  EXPECT_EQ(outcome(resolve("WWW.Keys.Test")), "bogus");
  EXPECT_EQ(net.exchanges(), asked);
  // Another type of the same name is another question.
  EXPECT_NE(outcome(resolve("www.keys.test", QType::aaaa)), "validated");
  const size_t after_aaaa = net.exchanges();
  EXPECT_GT(after_aaaa, asked);
  now += 1;
  EXPECT_EQ(outcome(resolve("www.keys.test")), "bogus");
  EXPECT_GT(net.exchanges(), after_aaaa);
}

// keys.test. served by two servers, one of which corrupts what it signs:
// its answers, or its DNSKEY RRset. Whichever answers first, every name
// validates: a bogus verdict has the step asked again without that server.
struct CorruptingCase {
  const char* name;
  bool bad_first;     // the corrupting server is the first one asked
  bool corrupt_keys;  // it corrupts its DNSKEY RRset, else its answers
};

const CorruptingCase kCorrupting[] = {
    {"BadServerFirstAnswers", true, false},
    {"BadServerSecondAnswers", false, false},
    {"BadServerFirstKeys", true, true},
    {"BadServerSecondKeys", false, true},
};

class OneCorruptingServer : public SignedHierarchy,
                            public testing::WithParamInterface<CorruptingCase> {};

TEST_P(OneCorruptingServer, EveryNameValidates) {
  const CorruptingCase& c = GetParam();
  constexpr const char* kBad = "192.0.2.22";
  const char* first = c.bad_first ? kBad : kChild;
  const char* second = c.bad_first ? kChild : kBad;
  net.server(kTest)
      .on("keys.test", QType::ds,
          answer(signedRrset({dsRr("keys.test.", child_key.rdata)}, "test.", test_key)))
      .delegate("keys.test.", {"a.ns.keys.test.", "b.ns.keys.test."},
                {{"a.ns.keys.test.", first}, {"b.ns.keys.test.", second}});
  auto keys = signedRrset({dnskeyRr("keys.test.", child_key.rdata)}, "keys.test.", child_key);
  net.server(kChild).on("keys.test", QType::dnskey, answer(keys));
  if (c.corrupt_keys) keys.back().rdata.back() ^= 0x01;
  net.server(kBad).on("keys.test", QType::dnskey, answer(keys));
  const std::vector<std::string> names{"a.keys.test.", "b.keys.test.", "c.keys.test."};
  for (const std::string& name : names) {
    auto rrset = signedRrset({aRr(1, name, "192.0.2.80")}, "keys.test.", child_key);
    net.server(kChild).on(name, QType::a, answer(rrset));
    if (!c.corrupt_keys) rrset[0].rdata[3] ^= 0x01;
    net.server(kBad).on(name, QType::a, answer(rrset));
  }
  for (const std::string& name : names) {
    EXPECT_EQ(outcome(resolve(name.c_str())), "validated") << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, OneCorruptingServer, testing::ValuesIn(kCorrupting),
                         test_support::CaseName());

// AD vouches for every RRset the client gets, the CNAMEs of earlier replies
// in the chain included.
struct ChainCase {
  const char* name;
  const char* qname;
  const char* expect;
};

const ChainCase kChains[] = {
    {"SignedAliasToSignedTarget", "signed.keys.test", "validated"},
    {"UnsignedAliasInSignedZone", "unsigned.keys.test", "unvalidated"},
    {"AliasInInsecureZone", "alias.insecure.test", "unvalidated"},
};

class CnameChains : public SignedHierarchy, public testing::WithParamInterface<ChainCase> {};

TEST_P(CnameChains, AdOnlyWhenEveryLinkVerified) {
  delegate(kTest, "test.", test_key, "keys.test.", kChild, child_key);
  net.server(kTest)
      .on("insecure.test", QType::ds, test_support::negative(0, "test", 3600, 300))
      .delegate("insecure.test", {"ns.insecure.test"}, {{"ns.insecure.test", kInsecure}});
  net.server(kInsecure).on(
      "alias.insecure.test", QType::a,
      answer({test_support::cnameRr("alias.insecure.test.", "www.keys.test.")}));
  net.server(kChild)
      .on("www.keys.test", QType::a,
          answer(signedRrset({aRr(1, "www.keys.test.", "192.0.2.80")}, "keys.test.", child_key)))
      .on("signed.keys.test", QType::a,
          answer(signedRrset({test_support::cnameRr("signed.keys.test.", "www.keys.test.")},
                             "keys.test.", child_key)))
      .on("unsigned.keys.test", QType::a,
          answer({test_support::cnameRr("unsigned.keys.test.", "www.keys.test.")}));
  EXPECT_EQ(outcome(resolve(GetParam().qname)), GetParam().expect);
}

INSTANTIATE_TEST_SUITE_P(Table, CnameChains, testing::ValuesIn(kChains), test_support::CaseName());

Rr answerNs(const char* zone, const char* target) {
  Rr ns = test_support::nsRr(zone, target);
  ns.section = 1;
  return ns;
}

// A signed zone delegated below a name that is no zone cut of its own:
// deep.sub2.test's DS lives in test., and sub2.test has neither DS nor NS.
TEST_F(SignedHierarchy, ZoneCutBelowAnEmptyNameIsValidated) {
  net.server(kTest)
      .on("sub2.test", QType::ds, test_support::negative(0, "test", 3600, 300))
      .on("sub2.test", QType::ns, test_support::negative(0, "test", 3600, 300))
      .on("deep.sub2.test", QType::ds,
          answer(signedRrset({dsRr("deep.sub2.test.", child_key.rdata)}, "test.", test_key)))
      .delegate("deep.sub2.test", {"ns.deep.sub2.test"}, {{"ns.deep.sub2.test", kChild}});
  net.server(kChild)
      .on("deep.sub2.test", QType::dnskey,
          answer(signedRrset({dnskeyRr("deep.sub2.test.", child_key.rdata)}, "deep.sub2.test.",
                             child_key)))
      .on("www.deep.sub2.test", QType::a,
          answer(signedRrset({aRr(1, "www.deep.sub2.test.", "192.0.2.80")}, "deep.sub2.test.",
                             child_key)));
  EXPECT_EQ(outcome(resolve("www.deep.sub2.test")), "validated");
  // A real cut without a DS stays insecure, and a broken DS below the empty
  // name is still bogus.
  net.server(kTest)
      .on("insecure.test", QType::ds, test_support::negative(0, "test", 3600, 300))
      .delegate("insecure.test", {"ns.insecure.test"}, {{"ns.insecure.test", kInsecure}});
  net.server(kInsecure)
      .on("insecure.test", QType::ns, answer({answerNs("insecure.test", "ns.insecure.test")}))
      .on("www.insecure.test", QType::a,
          answer(signedRrset({aRr(1, "www.insecure.test.", "192.0.2.81")}, "insecure.test.",
                             child_key)));
  EXPECT_EQ(outcome(resolve("www.insecure.test")), "unvalidated");
  auto ds = signedRrset({dsRr("deep.sub2.test.", child_key.rdata)}, "test.", test_key);
  ds[0].rdata.back() ^= 0x01;
  net.server(kTest).on("deep.sub2.test", QType::ds, answer(ds));
  // Once the keys found above are no longer kept.
  now += 3600;
  net.server(kChild).on("ftp.deep.sub2.test", QType::a,
                        answer(signedRrset({aRr(1, "ftp.deep.sub2.test.", "192.0.2.82")},
                                           "deep.sub2.test.", child_key)));
  EXPECT_EQ(outcome(resolve("ftp.deep.sub2.test")), "bogus");
}

// A validated RRset lives no longer than its signature allows: the RRSIG's
// original TTL and the time left until it expires bound its TTL.
struct TtlCase {
  const char* name;
  uint32_t record_ttl;
  uint32_t original_ttl;
  uint32_t expires_in;
  uint32_t expect;
};

const TtlCase kTtls[] = {
    {"WeekUnderFiveMinuteSignature", 604800, 300, 86400, 300},
    {"HourUnderSignatureExpiringSoon", 3600, 3600, 100, 100},
    {"ShorterRecordTtlStays", 60, 300, 86400, 60},
};

class SignatureTtls : public SignedHierarchy, public testing::WithParamInterface<TtlCase> {};

TEST_P(SignatureTtls, BoundTheAnswerAndItsCaching) {
  const TtlCase& c = GetParam();
  delegate(kTest, "test.", test_key, "keys.test.", kChild, child_key);
  test_support::Validity validity;
  validity.original_ttl = c.original_ttl;
  validity.expiration = static_cast<uint32_t>(kNow) + c.expires_in;
  net.server(kChild).on("www.keys.test", QType::a,
                        answer(signedRrset({aRr(1, "www.keys.test.", "192.0.2.80", c.record_ttl)},
                                           "keys.test.", child_key, validity)));
  auto r = resolve("www.keys.test");
  ASSERT_EQ(outcome(r), "validated");
  auto msg = DnsMessage::parse(r->packet);
  ASSERT_TRUE(msg.ok());
  for (const DnsRecord& rec : msg->records) {
    if (rec.section == Section::answer) {
      EXPECT_EQ(rec.ttl, c.expect) << static_cast<int>(rec.rtype);
    }
  }
  // Cached no longer than that.
  now += c.expect - 1;
  EXPECT_TRUE(resolve("www.keys.test")->from_cache);
  now += 2;
  // Asked upstream again (where an expired signature no longer validates).
  auto again = resolve("www.keys.test");
  EXPECT_FALSE(again.ok() && again->from_cache);
}

INSTANTIATE_TEST_SUITE_P(Table, SignatureTtls, testing::ValuesIn(kTtls), test_support::CaseName());

// Signatures over one large RRset, in runs of one labels field and
// original TTL: the RRset's signed data is written once for each run, not
// once per signature (counted in records the validator examines).
struct SignedDataCase {
  const char* name;
  std::vector<std::pair<uint8_t, uint32_t>> runs;  // labels field, original TTL
};

const SignedDataCase kSignedData[] = {
    {"OneLabelsAndTtl", {{3, 3600}}},
    {"TwoTtls", {{3, 3600}, {3, 7200}}},
    {"TwoLabels", {{3, 3600}, {2, 3600}}},
};

class SignedDataWrites : public SignedHierarchy,
                         public testing::WithParamInterface<SignedDataCase> {};

TEST_P(SignedDataWrites, OncePerLabelsAndOriginalTtl) {
  constexpr size_t kRecords = 3000;
  constexpr size_t kPerRun = 20;
  delegate(kTest, "test.", test_key, "keys.test.", kChild, child_key);
  std::vector<Rr> www;
  for (size_t i = 0; i < kRecords; ++i) {
    www.push_back(aRr(1, "www.keys.test.",
                      "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256)));
  }
  std::vector<Rr> reply = www;
  uint8_t variant = 0;
  for (const auto& [labels, ttl] : GetParam().runs) {
    for (size_t i = 0; i < kPerRun; ++i) {
      Rr sig = test_support::junkRrsigOver(www, "keys.test.", child_key.keytag, ++variant,
                                           {.original_ttl = ttl});
      sig.rdata[3] = labels;
      reply.push_back(std::move(sig));
    }
  }
  net.server(kChild).on("www.keys.test", QType::a, answer(reply));
  EXPECT_EQ(outcome(resolve("www.keys.test")), "bogus");
  const size_t runs = GetParam().runs.size();
  EXPECT_GE(checks, runs * kPerRun) << "every signature checked";
  const uint64_t visits = recursor->validatorRecordVisits();
  EXPECT_GE(visits, runs * kRecords);
  EXPECT_LT(visits, (runs + 3) * kRecords);
}

INSTANTIATE_TEST_SUITE_P(Table, SignedDataWrites, testing::ValuesIn(kSignedData),
                         test_support::CaseName());

// The bound on the RRsets of one reply is on the signed ones, whose
// signatures would be checked: www.keys.test has a signed address beside
// other RRsets, unsigned or with signatures that do not verify.
struct SignedBoundCase {
  const char* name;
  size_t unsigned_rrsets;
  size_t junk_signed_rrsets;  // beside the signed address
  const char* expect;
  bool answer_checked;  // the validator looked at the answer's signatures
};

const SignedBoundCase kSignedBounds[] = {
    {"unsigned_beyond_the_bound", 300, 0, "unvalidated", true},
    {"signed_at_the_bound", 0, recursor_dnssec::max_rrsets_per_reply - 1, "bogus", true},
    {"signed_beyond_the_bound", 0, recursor_dnssec::max_rrsets_per_reply, "bogus", false},
};

class SignedBound : public SignedHierarchy, public testing::WithParamInterface<SignedBoundCase> {};

TEST_P(SignedBound, CountsOnlyTheSignedRrsets) {
  const SignedBoundCase& c = GetParam();
  delegate(kTest, "test.", test_key, "keys.test.", kChild, child_key);
  std::vector<Rr> reply =
      signedRrset({aRr(1, "www.keys.test.", "192.0.2.80")}, "keys.test.", child_key);
  for (size_t i = 0; i < c.unsigned_rrsets + c.junk_signed_rrsets; ++i) {
    const Rr rr = test_support::rawRr(1, "www.keys.test.", static_cast<uint16_t>(1000 + i), 3600,
                                      {0x01, static_cast<uint8_t>(i)});
    reply.push_back(rr);
    if (i >= c.unsigned_rrsets) {
      reply.push_back(test_support::junkRrsigOver({rr}, "keys.test.", child_key.keytag,
                                                  static_cast<uint8_t>(i)));
    }
  }
  net.server(kChild).on("www.keys.test", QType::a, answer(reply));
  auto r = resolve("www.keys.test");
  EXPECT_EQ(outcome(r), c.expect);
  EXPECT_EQ(checks > 0, c.answer_checked) << checks;
  if (r && r->verdict != Verdict::bogus) {
    EXPECT_EQ(DnsMessage::parse(r->packet)->header.rcode(), RCode::no_error);
    EXPECT_EQ(r->answer_count, 2 + c.unsigned_rrsets);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, SignedBound, testing::ValuesIn(kSignedBounds),
                         test_support::CaseName());

}  // namespace

// A zone's authenticated keys serve the names after the first until the
// shortest of the TTLs and signature expiries of its DS and DNSKEY RRsets,
// and a day at most; its parents' keys are kept for a week here.
struct KeptKeysCase {
  const char* name;
  uint32_t ds_ttl;
  uint32_t ds_expires_in;
  uint32_t key_ttl;
  uint32_t key_expires_in;
  int64_t kept;       // seconds the zone's keys serve
  bool parents_kept;  // the parents' keys serve longer
};

constexpr uint32_t kWeek = 7 * 86400;
constexpr uint32_t kYear = 365 * 86400;

const KeptKeysCase kKeptKeys[] = {
    {"DnskeyTtl", 3600, kYear, 300, kYear, 300, true},
    {"DnskeySignatureExpiry", 3600, kYear, 3600, 100, 100, true},
    {"DsTtl", 200, kYear, 3600, kYear, 200, true},
    {"DsSignatureExpiry", 3600, 150, 3600, kYear, 150, true},
    // The parents' keys too.
    {"ADayAtMost", kWeek, kYear, kWeek, kYear, 86400, false},
};

class KeptKeys : public SignedHierarchy, public testing::WithParamInterface<KeptKeysCase> {
 public:
  // `child` at `ip` under `parent`, its DS and DNSKEY RRsets of the given
  // TTLs and signature expiries (seconds after kNow).
  void delegateFor(const char* parent_ip, const char* parent, const ZoneKey& parent_key,
                   const char* child, const char* ip, const ZoneKey& key, uint32_t ds_ttl,
                   uint32_t ds_expires_in, uint32_t key_ttl, uint32_t key_expires_in) {
    net.server(parent_ip)
        .on(child, QType::ds,
            answer(signedRrset({dsRr(child, key.rdata, ds_ttl)}, parent, parent_key,
                               validity(ds_ttl, ds_expires_in))))
        .delegate(child, {std::string("ns.") + child}, {{std::string("ns.") + child, ip}});
    net.server(ip).on(child, QType::dnskey,
                      answer(signedRrset({dnskeyRr(child, key.rdata, key_ttl)}, child, key,
                                         validity(key_ttl, key_expires_in))));
  }

  static test_support::Validity validity(uint32_t ttl, uint32_t expires_in) {
    test_support::Validity v;
    v.original_ttl = ttl;
    v.expiration = static_cast<uint32_t>(kNow) + expires_in;
    return v;
  }
};

TEST_P(KeptKeys, ServeUntilTheFirstLimit) {
  const KeptKeysCase& c = GetParam();
  net.server(kRoot).on(".", QType::dnskey,
                       answer(signedRrset({dnskeyRr(".", root_key.rdata, kWeek)}, ".", root_key,
                                          validity(kWeek, kYear))));
  delegateFor(kRoot, ".", root_key, "test.", kTest, test_key, kWeek, kYear, kWeek, kYear);
  delegateFor(kTest, "test.", test_key, "keys.test.", kChild, child_key, c.ds_ttl, c.ds_expires_in,
              c.key_ttl, c.key_expires_in);
  for (const char* name : {"a.keys.test.", "b.keys.test.", "c.keys.test."}) {
    net.server(kChild).on(
        name, QType::a, answer(signedRrset({aRr(1, name, "192.0.2.80")}, "keys.test.", child_key)));
  }
  EXPECT_EQ(outcome(resolve("a.keys.test")), "validated");
  EXPECT_EQ(asked(kChild, QType::dnskey), 1u);
  EXPECT_EQ(asked(kTest, QType::ds), 1u);
  const size_t root_keys = asked(kRoot, QType::dnskey);
  now = kNow + c.kept - 1;
  EXPECT_EQ(outcome(resolve("b.keys.test")), "validated");
  EXPECT_EQ(asked(kChild, QType::dnskey), 1u);
  EXPECT_EQ(asked(kTest, QType::ds), 1u);
  EXPECT_EQ(asked(kRoot, QType::dnskey), root_keys);
  now = kNow + c.kept;
  EXPECT_EQ(outcome(resolve("c.keys.test")), "validated");
  EXPECT_EQ(asked(kChild, QType::dnskey), 2u);
  EXPECT_EQ(asked(kTest, QType::ds), 2u);
  EXPECT_EQ(asked(kRoot, QType::dnskey) == root_keys, c.parents_kept);
}

INSTANTIATE_TEST_SUITE_P(Table, KeptKeys, testing::ValuesIn(kKeptKeys), test_support::CaseName());

// A zone whose key set failed is bogus without asking for it again while a
// failure is kept; then it is asked for again.
struct FailedKeysCase {
  const char* name;
  void (*breakIt)(SignedHierarchy& t);
};

const FailedKeysCase kFailedKeys[] = {
    {"DnskeyUnsigned",
     [](SignedHierarchy& t) {
       t.net.server(kChild).on("keys.test", QType::dnskey,
                               answer({dnskeyRr("keys.test.", t.child_key.rdata)}));
     }},
    {"DsOverAnotherKey",
     [](SignedHierarchy& t) {
       t.net.server(kTest).on(
           "keys.test", QType::ds,
           answer(signedRrset({dsRr("keys.test.", t.test_key.rdata)}, "test.", t.test_key)));
     }},
    {"DsSignatureBroken",
     [](SignedHierarchy& t) {
       auto ds = signedRrset({dsRr("keys.test.", t.child_key.rdata)}, "test.", t.test_key);
       ds.back().rdata.back() ^= 0x01;
       t.net.server(kTest).on("keys.test", QType::ds, answer(ds));
     }},
};

class FailedKeys : public SignedHierarchy, public testing::WithParamInterface<FailedKeysCase> {};

TEST_P(FailedKeys, AreNotFetchedAgainWhileKept) {
  delegate(kTest, "test.", test_key, "keys.test.", kChild, child_key);
  GetParam().breakIt(*this);
  for (const char* name : {"a.keys.test.", "b.keys.test.", "c.keys.test."}) {
    net.server(kChild).on(
        name, QType::a, answer(signedRrset({aRr(1, name, "192.0.2.80")}, "keys.test.", child_key)));
  }
  EXPECT_EQ(outcome(resolve("a.keys.test")), "bogus");
  const size_t keys = asked(kChild, QType::dnskey);
  const size_t ds = asked(kTest, QType::ds);
  EXPECT_GE(keys + ds, 1u);
  now += recursor_dnssec::bad_cache_seconds - 1;
  checks = 0;
  EXPECT_EQ(outcome(resolve("b.keys.test")), "bogus");
  EXPECT_EQ(asked(kChild, QType::dnskey), keys);
  EXPECT_EQ(asked(kTest, QType::ds), ds);
  EXPECT_EQ(checks, 0u);
  now += 1;
  EXPECT_EQ(outcome(resolve("c.keys.test")), "bogus");
  EXPECT_GT(asked(kChild, QType::dnskey) + asked(kTest, QType::ds), keys + ds);
}

INSTANTIATE_TEST_SUITE_P(Table, FailedKeys, testing::ValuesIn(kFailedKeys),
                         test_support::CaseName());

// A query whose checks ran out on a zone's keys says nothing about the
// zone: the next query authenticates them with checks of its own.
TEST_F(SignedHierarchy, KeysLeftUncheckedByASpentQueryAreNotKeptAsFailed) {
  delegate(kTest, "test.", test_key, "keys.test.", kChild, child_key);
  delegate(kTest, "test.", test_key, "other.test.", kInsecure, test_support::ed25519ZoneKey(4));
  // An alias into keys.test whose signatures leave the query one check
  // for keys.test's two: five for the keys of ., test. and other.test.,
  // then the alias's signatures.
  const std::vector<Rr> alias{test_support::cnameRr("www.other.test.", "www.keys.test.")};
  std::vector<Rr> records = alias;
  const ZoneKey other_key = test_support::ed25519ZoneKey(4);
  for (uint8_t i = 0; i < recursor_dnssec::max_signature_checks - 7; ++i) {
    records.push_back(test_support::junkRrsigOver(alias, "other.test.", other_key.keytag,
                                                  static_cast<uint8_t>(i + 1)));
  }
  records.push_back(test_support::rrsigOver(alias, "other.test.", other_key));
  net.server(kInsecure).on("www.other.test", QType::a, answer(records));
  net.server(kChild).on(
      "www.keys.test", QType::a,
      answer(signedRrset({aRr(1, "www.keys.test.", "192.0.2.80")}, "keys.test.", child_key)));
  EXPECT_EQ(outcome(resolve("www.other.test")), "bogus");
  EXPECT_EQ(checks, recursor_dnssec::max_signature_checks);
  EXPECT_EQ(outcome(resolve("www.keys.test")), "validated");
}
