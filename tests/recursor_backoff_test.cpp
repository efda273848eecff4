// The memory of silent servers: bounded, forgetting the one that went
// silent longest ago, and not doubled by time-outs of exchanges that were
// already under way when the address was backed off.

#include <gtest/gtest.h>

#include "fake_upstream.h"
#include "recursor_backoff.h"

namespace {

using recursor::ServerBackoff;
using test_support::at;

TEST(ServerBackoff, HoldsAtMostItsCapacityAndForgetsTheOldestFirst) {
  ServerBackoff backoff(3);
  backoff.timedOut(std::vector{at("192.0.2.1"), at("192.0.2.2")}, 0);
  backoff.timedOut(std::vector{at("192.0.2.3")}, 10);
  // A later time-out of the oldest one keeps it.
  backoff.timedOut(std::vector{at("192.0.2.1")}, recursor::first_backoff_ms);
  backoff.timedOut(std::vector{at("192.0.2.4")}, recursor::first_backoff_ms + 1);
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
  for (int i = 0; i < 8; ++i) backoff.timedOut(server, 3'000 + i);
  EXPECT_TRUE(backoff.toAsk(server, 3'000 + recursor::first_backoff_ms - 1).empty());
  EXPECT_EQ(backoff.toAsk(server, 3'000 + recursor::first_backoff_ms).count, 1);
}

}  // namespace
