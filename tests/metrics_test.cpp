/*
 * Checks that Metrics counts each query in a total and in at most one outcome counter chosen by
 * its response code, counts DNSSEC validations by result, loses no additions made by several
 * threads at once, and clamps uptime at zero. It then checks the texts that authoritative_format
 * renders from a Snapshot: stats as JSON, the same JSON after "OK\n", and zone lists as lines or a
 * JSON array. Most tests copy the atomic counters into a Snapshot and compare its fields through
 * pointers to members, so one table drives every rcode case.
 */
#include "metrics.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "authoritative_format.h"
#include "cases.h"

namespace {

using metrics::DnssecValidationResult;
using metrics::Metrics;
using metrics::Snapshot;

struct RcodeCase {
  const char* name;
  unsigned rcode;
  // Pointer to the Snapshot counter this rcode must raise by one; notimp (4) and badvers (16) have
  // none and move only queries_total.
  uint64_t Snapshot::*raised;  // nullptr: only the total
};

// Gives gtest the case name to print in failure messages instead of raw struct bytes.
void PrintTo(const RcodeCase& c, std::ostream* os) { *os << c.name; }

class RecordQuery : public testing::TestWithParam<RcodeCase> {};

TEST_P(RecordQuery, RaisesTotalAndTheOutcomeCounter) {
  const RcodeCase& c = GetParam();
  Metrics m;
  m.recordQuery(c.rcode);
  Snapshot s = m.snapshot();
  Snapshot expected;
  expected.queries_total = 1;
  // Every other field of expected keeps its default, which the loop below compares as the value
  // nothing raised.
  if (c.raised != nullptr) expected.*c.raised = 1;
  EXPECT_EQ(s.queries_total, 1u);
  // Comparing all counters catches an rcode that raises a wrong counter as well as the right one;
  // the DNSSEC total is included to show queries leave validations alone.
  for (auto field :
       {&Snapshot::queries_success, &Snapshot::queries_nxdomain, &Snapshot::queries_formerr,
        &Snapshot::queries_servfail, &Snapshot::queries_refused, &Snapshot::queries_timeout,
        &Snapshot::cache_hits, &Snapshot::cache_misses, &Snapshot::dnssec_validations_total}) {
    EXPECT_EQ(s.*field, expected.*field);
  }
}

const RcodeCase kRcodes[] = {
    {"noerror", 0, &Snapshot::queries_success},
    {"formerr", 1, &Snapshot::queries_formerr},
    {"servfail", 2, &Snapshot::queries_servfail},
    {"nxdomain", 3, &Snapshot::queries_nxdomain},
    {"notimp", 4, nullptr},
    {"refused", 5, &Snapshot::queries_refused},
    {"badvers", 16, nullptr},
};

INSTANTIATE_TEST_SUITE_P(Table, RecordQuery, testing::ValuesIn(kRcodes), test_support::CaseName());

enum class FakeRcode : uint8_t { no_error = 0, nx_domain = 3 };

TEST(Metrics, AcceptsAnEnumRcode) {
  Metrics m;
  // An enum class with uint8_t underlying type is accepted; values 3 and 0 land in the same
  // counters as the unsigned codes 3 and 0.
  m.recordQuery(FakeRcode::nx_domain);
  m.recordQuery(FakeRcode::no_error);
  EXPECT_EQ(m.queries_total.load(), 2u);
  EXPECT_EQ(m.queries_nxdomain.load(), 1u);
  EXPECT_EQ(m.queries_success.load(), 1u);
}

TEST(Metrics, DnssecValidationsCountTotalAndOutcome) {
  Metrics m;
  m.recordDnssecValidation(DnssecValidationResult::secure);
  m.recordDnssecValidation(DnssecValidationResult::bogus);
  m.recordDnssecValidation(DnssecValidationResult::bogus);
  m.recordDnssecValidation(DnssecValidationResult::insecure);
  Snapshot s = m.snapshot();
  // The total, 4, is the sum of one secure, two bogus and one insecure result.
  EXPECT_EQ(s.dnssec_validations_total, 4u);
  EXPECT_EQ(s.dnssec_validations_success, 1u);
  EXPECT_EQ(s.dnssec_validations_bogus, 2u);
  EXPECT_EQ(s.dnssec_validations_insecure, 1u);
  EXPECT_EQ(s.queries_total, 0u);
}

TEST(Metrics, UptimeIsZeroWhenTheClockWentBack) {
  Metrics m;
  m.start_time = 1000;
  // snapshotAt takes the current time as an argument, so no clock is read: 1042 - 1000 = 42.
  EXPECT_EQ(m.snapshotAt(1042).uptime_seconds, 42u);
  EXPECT_EQ(m.snapshotAt(999).uptime_seconds, 0u);
  EXPECT_EQ(m.snapshotAt(INT64_MIN).uptime_seconds, 0u);
  m.start_time = INT64_MIN;
  // INT64_MAX - INT64_MIN is 2^64 - 1, which fits uint64_t exactly, so the widest span gives
  // UINT64_MAX without wrapping.
  EXPECT_EQ(m.uptimeAt(INT64_MAX), UINT64_MAX);
}

TEST(Metrics, ConcurrentAdditionsAreNotLost) {
  Metrics m;
  constexpr int kThreads = 4, kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) m.recordQuery(3u);
    });
  for (auto& t : threads) t.join();
  // 4 threads times 20000 rcode-3 queries give 80000 in both counters only if no increment is
  // lost.
  EXPECT_EQ(m.queries_total.load(), uint64_t{kThreads} * kEach);
  EXPECT_EQ(m.queries_nxdomain.load(), uint64_t{kThreads} * kEach);
}

TEST(StatsJson, FreshCountersGiveZeros) {
  Metrics m;
  // A snapshot taken at start_time itself has uptime 0, so the whole text is fixed.
  auto json = authoritative_format::renderStatsJson(m.snapshotAt(m.start_time));
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(
      *json,
      "{\"queries_total\":0,\"queries_success\":0,\"queries_nxdomain\":0,\"queries_servfail\":0,"
      "\"queries_refused\":0,\"queries_timeout\":0,\"cache_hits\":0,\"cache_misses\":0,"
      "\"uptime_seconds\":0}");
}

TEST(StatsJson, ShowsNineMembersInOrderAndHidesTheRest) {
  // queries_formerr (77) and the DNSSEC counters (88) are set only to show that the JSON leaves
  // them out.
  Snapshot s{.queries_total = 10,
             .queries_success = 1,
             .queries_nxdomain = 2,
             .queries_formerr = 77,
             .queries_servfail = 3,
             .queries_refused = 4,
             .queries_timeout = 5,
             .cache_hits = 6,
             .cache_misses = 7,
             .dnssec_validations_total = 88,
             .dnssec_validations_success = 88,
             .dnssec_validations_bogus = 88,
             .dnssec_validations_insecure = 88,
             .uptime_seconds = UINT64_MAX};
  const std::string expected =
      "{\"queries_total\":10,\"queries_success\":1,\"queries_nxdomain\":2,\"queries_servfail\":3,"
      "\"queries_refused\":4,\"queries_timeout\":5,\"cache_hits\":6,\"cache_misses\":7,"
      "\"uptime_seconds\":18446744073709551615}";
  EXPECT_EQ(*authoritative_format::renderStatsJson(s), expected);
  EXPECT_EQ(*authoritative_format::renderStatsOk(s), "OK\n" + expected);
}

TEST(ZoneTexts, LinesAndJson) {
  const std::vector<std::string> none;
  const std::vector<std::string> two = {"alpha.", "beta.example."};
  EXPECT_EQ(*authoritative_format::renderZonesLines(none), "OK\n");
  EXPECT_EQ(*authoritative_format::renderZonesLines(two), "OK\nalpha.\nbeta.example.\n");
  EXPECT_EQ(*authoritative_format::renderZonesJson(none), "[]");
  EXPECT_EQ(*authoritative_format::renderZonesJson(two), "[\"alpha.\",\"beta.example.\"]");
}

TEST(ZoneTexts, JsonEscapesEveryUnsafeOctet) {
  // The length of 10 is given explicitly; it is the count of the literal's octets, from q to the
  // final dot.
  const std::vector<std::string> names = {std::string("q\"o\\t\x01\n\x7f\xc3.", 10)};
  EXPECT_EQ(*authoritative_format::renderZonesJson(names),
            "[\"q\\\"o\\\\t\\u0001\\u000a\\u007f\\u00c3.\"]");
}

}  // namespace
