// The memory of silent servers: an address is passed over only after
// several time-outs in a row, the memory is bounded, forgetting the one
// that went silent longest ago, and it is not doubled by time-outs of
// exchanges that were already under way when the address was backed off.

#include "recursor_backoff.h"

#include <gtest/gtest.h>

#include <string>

#include "cases.h"
#include "fake_upstream.h"

namespace {

using recursor::ServerBackoff;
using recursor::timeouts_before_backoff;
using test_support::at;

// Backs `ip` off: time-outs in a row at `now_ms`.
void silence(ServerBackoff& backoff, const char* ip, int64_t now_ms) {
  for (uint32_t i = 0; i < timeouts_before_backoff; ++i) {
    backoff.timedOut(std::vector{at(ip)}, now_ms);
  }
}

TEST(ServerBackoff, HoldsAtMostItsCapacityAndForgetsTheOldestFirst) {
  ServerBackoff backoff(3);
  silence(backoff, "192.0.2.1", 0);
  silence(backoff, "192.0.2.2", 0);
  silence(backoff, "192.0.2.3", 10);
  // A later time-out of the oldest one keeps it.
  backoff.timedOut(std::vector{at("192.0.2.1")}, recursor::first_backoff_ms);
  silence(backoff, "192.0.2.4", recursor::first_backoff_ms + 1);
  EXPECT_EQ(backoff.size(), 3u);
  EXPECT_TRUE(backoff.backedOff(at("192.0.2.1")));
  EXPECT_FALSE(backoff.backedOff(at("192.0.2.2")));
  EXPECT_TRUE(backoff.backedOff(at("192.0.2.3")));
  EXPECT_TRUE(backoff.backedOff(at("192.0.2.4")));
}

TEST(ServerBackoff, TimeOutsOfExchangesSentBeforeTheBackoffDoNotDoubleIt) {
  ServerBackoff backoff;
  const auto server = std::vector{at("192.0.2.1")};
  // Several workers had asked it at once; their time-outs end together.
  for (int i = 0; i < 8; ++i) backoff.timedOut(server, 3'000);
  EXPECT_TRUE(backoff.toAsk(server, 3'000 + recursor::first_backoff_ms - 1).empty());
  EXPECT_EQ(backoff.toAsk(server, 3'000 + recursor::first_backoff_ms).count, 1);
}

// What happened to one address, in order: 't' a time-out of its own, 'r' a
// usable reply.
struct HistoryCase {
  const char* name;
  std::string history;
  bool backed_off;
};

class BackoffHistory : public testing::TestWithParam<HistoryCase> {};

TEST_P(BackoffHistory, OnlySeveralTimeOutsInARowBackAnAddressOff) {
  ServerBackoff backoff;
  const auto server = std::vector{at("192.0.2.1")};
  int64_t now = 0;
  for (char event : GetParam().history) {
    now += 100;
    if (event == 't') backoff.timedOut(server, now);
    if (event == 'r') backoff.replied(server[0]);
  }
  EXPECT_EQ(backoff.backedOff(server[0]), GetParam().backed_off);
  EXPECT_EQ(backoff.toAsk(server, now).empty(), GetParam().backed_off);
}

INSTANTIATE_TEST_SUITE_P(Table, BackoffHistory,
                         testing::ValuesIn(std::vector<HistoryCase>{
                             {"one_time_out", "t", false},
                             {"one_short_of_the_count", "tt", false},
                             {"the_count_in_a_row", "ttt", true},
                             {"a_reply_starts_the_count_again", "ttrtt", false},
                             {"a_reply_clears_a_backoff", "tttr", false},
                             {"lost_datagrams_among_replies", "trtrtrtrt", false},
                         }),
                         test_support::CaseName());

// A query with time left is not failed without any try: asked to, a wholly
// backed-off set gives the address whose period ends first, and that try
// neither moves the period nor counts as the period's probe.
TEST(ServerBackoff, AWhollyBackedOffSetGivesOneAddressWhenAskedAnyway) {
  ServerBackoff backoff;
  silence(backoff, "192.0.2.1", 1'000);
  silence(backoff, "192.0.2.2", 500);
  const auto set = std::vector{at("192.0.2.1"), at("192.0.2.2")};
  EXPECT_TRUE(backoff.toAsk(set, 2'000).empty());
  bool one_try = true;
  const auto anyway = backoff.toAsk(set, 2'000, &one_try);
  ASSERT_EQ(anyway.count, 1);
  EXPECT_EQ(anyway.slice()[0], at("192.0.2.2"));
  EXPECT_FALSE(one_try);
  EXPECT_TRUE(backoff.toAsk(set, 2'000, &one_try).empty());
  // Its time-out says nothing new.
  backoff.timedOut(anyway.slice(), 2'000 + 3'000);
  const auto probe = backoff.toAsk(set, 500 + recursor::first_backoff_ms);
  ASSERT_EQ(probe.count, 1);
  EXPECT_EQ(probe.slice()[0], at("192.0.2.2"));
}

}  // namespace
