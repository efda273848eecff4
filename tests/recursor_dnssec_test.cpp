// Validation of answers along the chain of trust, through the engine's
// exchange seam: a hierarchy signed by ldns-signzone
// (tests/fixtures/dnssec/hierarchy) served from memory, its root key put in
// place of the built-in anchor, at a fixed time.

#include "recursor_dnssec.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cases.h"
#include "dnssec_records.h"
#include "fake_upstream.h"
#include "packet.h"
#include "recursor.h"

namespace {

using namespace recursor;

using test_support::answer;
using test_support::Bytes;
using test_support::dn;
using test_support::FakeUpstream;
using test_support::hex;
using test_support::negative;
using test_support::RecordSet;
using test_support::Reply;
using test_support::Rr;

constexpr const char* kRoot = "192.0.2.1";
constexpr const char* kTest = "192.0.2.10";
constexpr const char* kExample = "192.0.2.20";
constexpr const char* kInsecure = "192.0.2.21";
constexpr const char* kUnknown = "192.0.2.22";
constexpr int64_t kNow = 1735689600;  // 2025-01-01, inside every signature's validity

// A fixture zone's records as canned-reply records (answer section).
std::vector<Rr> loadZone(const char* file) {
  const std::string path = std::string(DNS_SOURCE_DIR) + "/tests/fixtures/dnssec/hierarchy/" + file;
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << path;
  std::vector<Rr> out;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string owner, rclass, type, generic, data;
    uint32_t ttl = 0;
    size_t len = 0;
    f >> owner >> ttl >> rclass >> type >> generic >> len >> data;
    out.push_back(Rr{1, owner, static_cast<uint16_t>(std::stoul(type.substr(4))), ttl, hex(data)});
  }
  return out;
}

uint16_t covered(const Rr& sig) {
  return static_cast<uint16_t>((sig.rdata[0] << 8) | sig.rdata[1]);
}

// The RRset of owner and type, and with `signed_` the RRSIGs over it.
std::vector<Rr> rrs(const std::vector<Rr>& zone, const char* owner, QType type,
                    bool signed_ = true) {
  std::vector<Rr> out;
  const DnsName name = dn(owner);
  const auto t = static_cast<uint16_t>(type);
  for (const Rr& r : zone) {
    if (!dn(r.owner).eql(name)) continue;
    if (r.type == t || (signed_ && r.type == 46 && covered(r) == t)) out.push_back(r);
  }
  EXPECT_FALSE(out.empty()) << owner;
  return out;
}

std::vector<Rr> reowned(std::vector<Rr> records, const char* owner) {
  for (Rr& r : records) r.owner = owner;
  return records;
}

std::vector<Rr> join(std::vector<Rr> a, const std::vector<Rr>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class ChainOfTrust : public testing::Test {
 public:
  void SetUp() override {
    RecursorOptions options;
    options.clock = [] { return kNow; };
    options.exchange = net.exchange();
    recursor = std::make_unique<Recursor>(std::move(options));
    test_support::seedDelegation(*recursor, ".", {kRoot});
    // The test hierarchy's root key stands in for the built-in one.
    root_records = std::make_unique<RecordSet>(std::vector<test_support::RawRecord>{
        {".", 48, 1, 3600, rrs(root, ".", QType::dnskey, false)[0].rdata}});
    recursor->trustStore().root_keys = {root_records->dnskey(".")};

    net.server(kRoot)
        .on(".", QType::dnskey, answer(rrs(root, ".", QType::dnskey)))
        .on("test", QType::ds, answer(rrs(root, "test.", QType::ds)))
        .delegate("test", {"ns.test"}, {{"ns.test", kTest}});
    net.server(kTest)
        .on("test", QType::dnskey, answer(rrs(test, "test.", QType::dnskey)))
        .on("example.test", QType::ds, answer(rrs(test, "example.test.", QType::ds)))
        .on("unknown.test", QType::ds, answer(rrs(test, "unknown.test.", QType::ds)))
        .on("insecure.test", QType::ds, negative(0, "test", 3600, 300))
        .delegate("example.test", {"ns.example.test"}, {{"ns.example.test", kExample}})
        .delegate("insecure.test", {"ns.insecure.test"}, {{"ns.insecure.test", kInsecure}})
        .delegate("unknown.test", {"ns.unknown.test"}, {{"ns.unknown.test", kUnknown}});
    const auto www = rrs(example, "www.example.test.", QType::a);
    // A DS served by the child itself would be wrong: DS records belong to
    // the parent, so this one must never be asked for.
    auto child_ds = rrs(test, "example.test.", QType::ds);
    child_ds[0].rdata.back() ^= 0xFF;
    net.server(kExample)
        .on("example.test", QType::dnskey, answer(rrs(example, "example.test.", QType::dnskey)))
        .on("example.test", QType::ds, answer(child_ds))
        .on("www.example.test", QType::a, answer(www))
        .on("host.wild.example.test", QType::a,
            answer(
                reowned(rrs(example, "*.wild.example.test.", QType::a), "host.wild.example.test.")))
        .on("www.example.test", QType::txt,
            answer(join(www, rrs(example, "www.example.test.", QType::txt, false))))
        .on("moved.example.test", QType::a, answer(reowned(www, "moved.example.test.")))
        .otherwise(negative(3, "example.test", 3600, 300));
    net.server(kUnknown)
        .on("unknown.test", QType::dnskey, answer(rrs(unknown, "unknown.test.", QType::dnskey)))
        .on("www.unknown.test", QType::a, answer(rrs(unknown, "www.unknown.test.", QType::a)));
    net.server(kInsecure).on("www.insecure.test", QType::a,
                             answer({test_support::aRr(1, "www.insecure.test", "203.0.113.9")}));
  }

  Result<ResolveResult> resolve(const char* name, QType type = QType::a) {
    return recursor->resolveWithTransport(upstream, dn(name), type);
  }

  size_t asked(const char* ip, QType type) const {
    size_t n = 0;
    for (const auto& s : net.sent()) {
      if (s.qtype != type) continue;
      for (const auto& server : s.servers) {
        if (server == test_support::at(ip)) ++n;
      }
    }
    return n;
  }

  const std::vector<Rr> root = loadZone("root.zone");
  const std::vector<Rr> test = loadZone("test.zone");
  const std::vector<Rr> example = loadZone("example.zone");
  const std::vector<Rr> unknown = loadZone("unknown.zone");
  FakeUpstream net;
  UpstreamEngine upstream;
  std::unique_ptr<RecordSet> root_records;
  std::unique_ptr<Recursor> recursor;
};

std::string outcome(const Result<ResolveResult>& r) {
  if (!r) return std::string(errorName(r.error()));
  if (r->verdict == Verdict::bogus) return "bogus";
  const bool secure = r->verdict == Verdict::secure;
  EXPECT_EQ(DnsMessage::parse(r->packet)->header.ad(), secure);
  return secure ? "validated" : "unvalidated";
}

TEST_F(ChainOfTrust, SignedAnswerOnTheWholeChainIsAuthenticated) {
  EXPECT_EQ(outcome(resolve("www.example.test")), "validated");
  // The chain was fetched: the root's and each zone's keys, each DS from
  // the parent's servers and never from the child's.
  EXPECT_GE(asked(kRoot, QType::dnskey), 1u);
  EXPECT_GE(asked(kRoot, QType::ds), 1u);
  EXPECT_GE(asked(kTest, QType::ds), 1u);
  EXPECT_GE(asked(kExample, QType::dnskey), 1u);
  EXPECT_EQ(asked(kExample, QType::ds), 0u);
  EXPECT_EQ(asked(kTest, QType::ds) + asked(kRoot, QType::ds), 2u);
}

TEST_F(ChainOfTrust, KeysFetchedOnceServeTheNextName) {
  EXPECT_EQ(outcome(resolve("www.example.test")), "validated");
  const size_t before = net.exchanges();
  // Verified with the kept keys of example.test (and expanded from a
  // wildcard, so without AD): the answer's own question alone is sent.
  EXPECT_EQ(outcome(resolve("host.wild.example.test")), "unvalidated");
  EXPECT_EQ(net.exchanges() - before, 1u);
  EXPECT_EQ(outcome(resolve("moved.example.test")), "bogus");
  EXPECT_EQ(
      asked(kRoot, QType::dnskey) + asked(kTest, QType::dnskey) + asked(kExample, QType::dnskey),
      3u);
}

struct AnswerCase {
  const char* name;
  const char* qname;
  QType qtype;
  const char* expect;
};

class Answers : public ChainOfTrust, public testing::WithParamInterface<AnswerCase> {};

const AnswerCase kAnswers[] = {
    // No DS for the zone at its parent: an unsigned zone, not a broken one.
    {"InsecureDelegation", "www.insecure.test", QType::a, "unvalidated"},
    // The parent's DS RRset verifies but names only an algorithm and a
    // digest type this validator lacks: insecure, not bogus.
    {"OnlyUnsupportedDs", "www.unknown.test", QType::a, "unvalidated"},
    // Verified, but expanded from a wildcard whose denial is not checked.
    {"WildcardExpansion", "host.wild.example.test", QType::a, "unvalidated"},
    // One RRset verified, another unsigned in the same answer.
    {"SignedAndUnsignedRRsets", "www.example.test", QType::txt, "unvalidated"},
    // Signatures that do not fit the owner the records arrived with.
    {"SignatureOverAnotherOwner", "moved.example.test", QType::a, "bogus"},
    // A zone's own keys, asked by a client: validating them fetches the
    // very question being answered.
    {"ZoneKeysAskedByAClient", "example.test", QType::dnskey, "validated"},
    {"TldKeysAskedByAClient", "test", QType::dnskey, "validated"},
};

TEST_P(Answers, Outcome) {
  EXPECT_EQ(outcome(resolve(GetParam().qname, GetParam().qtype)), GetParam().expect);
}

INSTANTIATE_TEST_SUITE_P(Table, Answers, testing::ValuesIn(kAnswers), test_support::CaseName());

TEST_F(ChainOfTrust, AnswerWithoutSignaturesCostsNoFetch) {
  EXPECT_EQ(outcome(resolve("www.insecure.test")), "unvalidated");
  EXPECT_EQ(asked(kRoot, QType::dnskey) + asked(kTest, QType::ds) + asked(kRoot, QType::ds), 0u);
}

struct BrokenCase {
  const char* name;
  void (*breakIt)(ChainOfTrust& t);
};

class Broken : public ChainOfTrust, public testing::WithParamInterface<BrokenCase> {};

const BrokenCase kBroken[] = {
    {"DsNotSignedByTheParent",
     [](ChainOfTrust& t) {
       auto ds = rrs(t.test, "example.test.", QType::ds);
       ds[0].rdata[4] ^= 0x01;  // the digest changes; the RRSIG stays
       t.net.server(kTest).on("example.test", QType::ds, answer(ds));
     }},
    {"NoDnskeyBehindADs",
     [](ChainOfTrust& t) {
       t.net.server(kExample).on("example.test", QType::dnskey,
                                 negative(0, "example.test", 3600, 300));
     }},
    {"DnskeyRRsetUnsigned",
     [](ChainOfTrust& t) {
       t.net.server(kExample).on("example.test", QType::dnskey,
                                 answer(rrs(t.example, "example.test.", QType::dnskey, false)));
     }},
    {"AnswerTampered",
     [](ChainOfTrust& t) {
       auto www = rrs(t.example, "www.example.test.", QType::a);
       www[0].rdata[3] ^= 0x01;
       t.net.server(kExample).on("www.example.test", QType::a, answer(www));
     }},
};

TEST_P(Broken, ChainIsBogus) {
  GetParam().breakIt(*this);
  EXPECT_EQ(outcome(resolve("www.example.test")), "bogus");
}

INSTANTIATE_TEST_SUITE_P(Table, Broken, testing::ValuesIn(kBroken), test_support::CaseName());

TEST_F(ChainOfTrust, RootKeysFetchedOnlyWhenTheAnchorSignsThem) {
  // Without the root's DNSKEY RRset the anchor alone is trusted, which is
  // the key that signs everything in this root.
  net.server(kRoot).on(".", QType::dnskey, test_support::failure(Error::ParseError));
  EXPECT_EQ(outcome(resolve("www.example.test")), "validated");
}

TEST_F(ChainOfTrust, SignerNameDeeperThanTheEngineAllowsIsServFail) {
  // 22 labels under the root: the DS fetches near the top of the chain run
  // deeper than a resolution may go.
  std::string signer;
  for (int i = 0; i < 21; ++i) signer += "l" + std::to_string(i) + ".";
  signer += "test.";
  const std::string owner = "www." + signer;
  auto sig = rrs(example, "www.example.test.", QType::a);
  for (Rr& r : sig) {
    r.owner = owner;
    if (r.type == 46) {
      // Keep the fixed fields, replace signer and signature.
      Bytes rdata(r.rdata.begin(), r.rdata.begin() + 18);
      const Bytes name = test_support::wireName(signer);
      rdata.insert(rdata.end(), name.begin(), name.end());
      rdata.insert(rdata.end(), 64, 0x5A);
      r.rdata = rdata;
    }
  }
  net.server(kExample).on("www.example.test", QType::a, answer(sig));
  EXPECT_EQ(outcome(resolve("www.example.test")), "ServFail");
}

// A nameserver's address whose answer is bogus from one server of its zone,
// and whose retry at the zone's other server gets nothing: the nested lookup
// ends without a reply to hand on, and the client's query fails cleanly.
TEST_F(ChainOfTrust, BogusNameserverAddressWhoseRetryFailsIsServFail) {
  constexpr const char* kSilentExample = "192.0.2.23";
  net.server(kTest)
      .delegate("example.test", {"ns.example.test", "ns2.example.test"},
                {{"ns.example.test", kExample}, {"ns2.example.test", kSilentExample}})
      .delegate("glueless.test", {"ns.example.test"});
  auto address = rrs(example, "ns.example.test.", QType::a);
  address[0].rdata[3] ^= 0x01;  // signed over another address
  net.server(kExample).on("ns.example.test", QType::a, answer(address));
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(outcome(resolve("www.glueless.test")), "ServFail") << round;
  }
  // The retry went to the other server, which never answered.
  EXPECT_GE(asked(kSilentExample, QType::a), 1u);
}

// Keys authenticated for one zone are tried only on that zone's signatures.
TEST(ValidateRrsetWithKeys, KeysCountOnlyForTheirOwnZone) {
  const auto zone = loadZone("example.zone");
  std::vector<test_support::RawRecord> raw;
  for (const Rr& r : zone) {
    const DnsName owner = dn(r.owner);
    if (owner.eql(dn("www.example.test.")) || owner.eql(dn("example.test."))) {
      raw.push_back({r.owner, r.type, 1, r.ttl, r.rdata});
    }
  }
  RecordSet set(raw);
  const auto www =
      recursor_dnssec::answerIndices(set.all(), dn("www.example.test."), QClass::in, QType::a);
  const auto sigs =
      recursor_dnssec::answerIndices(set.all(), dn("www.example.test."), QClass::in, QType::rrsig);
  std::vector<DnsRecord> dnskeys = set.rrset("example.test.", QType::dnskey);
  auto keys = recursor_dnssec::copyOwnedDnskeys(dnskeys);
  ASSERT_TRUE(keys.ok());
  ASSERT_EQ(keys->size(), 2u);

  recursor_dnssec::Validation validation;
  recursor_dnssec::AuthenticatedKeys own{dn("example.test."), *keys};
  auto ok = recursor_dnssec::validateRrsetWithKeys(validation, set.all(), www, sigs, own, kNow);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, Verdict::secure);

  // The same key octets, authenticated as another zone's: the RRSIG names
  // example.test as its signer, so they do not vouch for it.
  recursor_dnssec::AuthenticatedKeys parent{dn("test."), *keys};
  ok = recursor_dnssec::validateRrsetWithKeys(validation, set.all(), www, sigs, parent, kNow);
  ASSERT_TRUE(ok.ok());
  EXPECT_NE(*ok, Verdict::secure);
}

}  // namespace
