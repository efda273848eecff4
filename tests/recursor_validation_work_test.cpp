// The validator's work on replies built to make it expensive, from an
// unsigned zone: counted in the records it examines (through the
// recursor's counter), never in time. Each case would cost work growing
// with the square of the records if the validator sorted a reply by scans.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cases.h"
#include "fake_upstream.h"
#include "packet.h"
#include "recursor.h"
#include "recursor_dnssec.h"

namespace {

using namespace recursor;

using test_support::answer;
using test_support::aRr;
using test_support::cnameRr;
using test_support::dn;
using test_support::FakeUpstream;
using test_support::Rr;

constexpr const char* kRoot = "192.0.2.1";
constexpr const char* kTest = "192.0.2.10";
constexpr const char* kOther = "192.0.2.30";
constexpr const char* kOtherToo = "192.0.2.31";
constexpr size_t kUnrelated = 3000;  // records at other owners in one reply
constexpr size_t kChain = 10;        // CNAMEs one resolution follows at most

// `count` A records at owners no step asks for.
std::vector<Rr> unrelated(const std::string& zone, size_t count) {
  std::vector<Rr> out;
  for (size_t i = 0; i < count; ++i) {
    out.push_back(aRr(1, "x" + std::to_string(i) + "." + zone, "192.0.2.99"));
  }
  return out;
}

// Answers `name` with a CNAME to `target` among `others` records of other
// owners.
void cnameAmongUnrelated(FakeUpstream::Server& server, const std::string& name,
                         const std::string& target, const std::string& zone, size_t others) {
  std::vector<Rr> records = unrelated(zone, others);
  records.insert(records.begin() + others / 2, cnameRr(name, target));
  server.on(name, QType::a, answer(records));
}

// `first` and the kChain - 1 names after it each a CNAME to the next,
// among unrelated records; the last one's target has an address, or with
// `no_address` none.
void chainFrom(FakeUpstream::Server& server, const std::string& first, const std::string& zone,
               size_t others = kUnrelated, bool no_address = false) {
  std::string name = first;
  for (size_t i = 0; i < kChain; ++i) {
    const std::string target = "c" + std::to_string(i) + "." + first;
    cnameAmongUnrelated(server, name, target, zone, others);
    name = target;
  }
  server.on(name, QType::a,
            no_address ? test_support::negative(0, zone, 3600, 300)
                       : answer({aRr(1, name, "192.0.2.80")}));
}

class ValidatorWork : public testing::Test {
 public:
  void SetUp() override {
    RecursorOptions options;
    options.clock = [] { return int64_t{1735689600}; };
    options.exchange = net.exchange();
    recursor = std::make_unique<Recursor>(std::move(options));
    test_support::seedDelegation(*recursor, ".", {kRoot});
    net.server(kRoot).delegate("test.", {"ns.test."}, {{"ns.test.", kTest}});
  }

  Result<ResolveResult> resolve(const char* name) {
    return recursor->resolveWithTransport(upstream, dn(name), QType::a);
  }

  uint64_t visits() const { return recursor->validatorRecordVisits(); }

  FakeUpstream net;
  UpstreamEngine upstream;
  std::unique_ptr<Recursor> recursor;
};

// An unsigned reply whose answer holds more RRsets at the name than any
// zone serves has no signature to check: it is answered, in one pass.
TEST_F(ValidatorWork, ManyUnsignedRrsetsAtTheNameAreAnsweredInOnePass) {
  std::vector<Rr> records{aRr(1, "www.test.", "192.0.2.80")};
  for (uint16_t i = 0; i < kUnrelated; ++i) {
    records.push_back(test_support::rawRr(1, "www.test.", static_cast<uint16_t>(1000 + i), 3600,
                                          {0x01, static_cast<uint8_t>(i)}));
  }
  net.server(kTest).on("www.test", QType::a, answer(records));
  auto r = resolve("www.test");
  ASSERT_TRUE(r);
  EXPECT_NE(r->verdict, Verdict::bogus);
  EXPECT_EQ(r->answer_count, records.size());
  EXPECT_LE(visits(), 4 * records.size());
}

// The reply bound counts signed RRsets alone: an unsigned name with as
// many RRsets as it allows, or more, is answered (the signed side of the
// bound is in tests/recursor_dnssec_bounds_test.cpp).
struct BoundCase {
  const char* name;
  size_t rrsets;
  bool answered;
};

const BoundCase kBounds[] = {
    {"AtTheBound", recursor_dnssec::max_rrsets_per_reply, true},
    {"OneOver", recursor_dnssec::max_rrsets_per_reply + 1, true},
    {"FarOver", 301, true},
};

class ReplyBound : public ValidatorWork, public testing::WithParamInterface<BoundCase> {};

TEST_P(ReplyBound, DecidesWhetherTheReplyIsUsed) {
  std::vector<Rr> records{aRr(1, "www.test.", "192.0.2.80")};
  for (uint16_t i = 1; i < GetParam().rrsets; ++i) {
    records.push_back(test_support::rawRr(1, "www.test.", static_cast<uint16_t>(1000 + i), 3600,
                                          {0x01, static_cast<uint8_t>(i)}));
  }
  // Records of other owners in the same answer count for nothing.
  for (const Rr& r : unrelated("test.", 2 * recursor_dnssec::max_rrsets_per_reply)) {
    records.push_back(r);
  }
  net.server(kTest).on("www.test", QType::a, answer(records));
  auto r = resolve("www.test");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->verdict != Verdict::bogus, GetParam().answered);
  if (GetParam().answered) {
    EXPECT_EQ(r->rcode, RCode::no_error);
    EXPECT_EQ(r->answer_count, GetParam().rrsets);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ReplyBound, testing::ValuesIn(kBounds), test_support::CaseName());

// On a CNAME step only the name asked is looked at: ten such replies cost
// the validator no more than the records at the chain's names.
TEST_F(ValidatorWork, CnameStepsIgnoreRecordsOfOtherOwners) {
  chainFrom(net.server(kTest), "alias.test.", "test.");
  auto r = resolve("alias.test");
  ASSERT_TRUE(r);
  EXPECT_NE(r->verdict, Verdict::bogus);
  EXPECT_EQ(r->answer_count, kChain + 1);
  EXPECT_LT(visits(), kUnrelated);
}

// A referral to many NS names without glue, each of whose address lookups
// is such a chain ending without an address, from a zone on two addresses:
// the work stays within a few visits per record received.
TEST_F(ValidatorWork, GluelessReferralOfChainsStaysLinear) {
  constexpr size_t kNames = 40;
  constexpr size_t kOthers = kUnrelated / 3;
  std::vector<std::string> ns_names;
  for (size_t i = 0; i < kNames; ++i) ns_names.push_back("ns" + std::to_string(i) + ".other.");
  net.server(kRoot)
      .delegate("deep.", ns_names)
      .delegate("other.", {"a.ns.other.", "b.ns.other."},
                {{"a.ns.other.", kOther}, {"b.ns.other.", kOtherToo}});
  for (const char* ip : {kOther, kOtherToo}) {
    for (const std::string& ns : ns_names) chainFrom(net.server(ip), ns, "other.", kOthers, true);
    net.server(ip).otherwise(test_support::negative(0, "other.", 3600, 300));
  }
  (void)resolve("www.deep");
  const size_t received = net.exchanges() * (kOthers + 1);
  EXPECT_GT(net.exchanges(), 3 * kChain) << "several NS names looked up";
  EXPECT_LE(visits(), 4 * received);
}

}  // namespace
