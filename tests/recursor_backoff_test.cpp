// The memory of upstream addresses: each one's time-out follows its
// measured round trips, starts short for an address never heard from and
// doubles with each time-out; an address is passed over only after several
// time-outs in a row, the memory is bounded, forgetting the one touched
// longest ago, and it is not doubled by time-outs of exchanges that were
// already under way when the address was backed off; then the same through
// the engine: what queries to silent zones send.

#include "recursor_backoff.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "cases.h"
#include "engine_hierarchy.h"
#include "fake_upstream.h"
#include "recursor.h"
#include "recursor_machine.h"
#include "wait.h"

namespace {

using recursor::NameserverSet;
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

// What an address did, in order: a round trip in milliseconds, or a
// time-out (kTimeOut).
constexpr int64_t kTimeOut = -1;

struct TimeoutCase {
  const char* name;
  std::vector<int64_t> history;
  uint32_t timeout_ms;
};

class AddressTimeout : public testing::TestWithParam<TimeoutCase> {};

TEST_P(AddressTimeout, FollowsTheRoundTripsAndDoublesWithEachTimeOut) {
  ServerBackoff backoff;
  const auto server = std::vector{at("192.0.2.1")};
  int64_t now = 0;
  for (int64_t event : GetParam().history) {
    now += 100;
    if (event == kTimeOut) {
      backoff.timedOut(server, now);
    } else {
      backoff.replied(server[0], event);
    }
  }
  EXPECT_EQ(backoff.timeoutOf(server[0]), GetParam().timeout_ms);
  // An address not backed off is asked with its own time-out.
  if (!backoff.backedOff(server[0])) {
    uint32_t wait = 0;
    EXPECT_EQ(backoff.toAsk(server, now, nullptr, &wait).count, 1);
    EXPECT_EQ(wait, GetParam().timeout_ms);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, AddressTimeout,
    testing::ValuesIn(std::vector<TimeoutCase>{
        {"never_heard_from", {}, recursor::unknown_timeout_ms},
        {"one_time_out", {kTimeOut}, 2 * recursor::unknown_timeout_ms},
        {"time_outs_double_up_to_the_cap",
         {kTimeOut, kTimeOut, kTimeOut, kTimeOut},
         recursor::max_timeout_ms},
        // 5 ms and half as much again of variation: far below the floor.
        {"a_close_server_gets_the_floor", {5}, recursor::min_timeout_ms},
        // 200 + 4 * 100.
        {"one_round_trip", {200}, 600},
        // srtt 200 + (250 - 200) / 8 = 206; rttvar (3 * 100 + 50) / 4 = 87.
        {"two_round_trips_are_smoothed", {200, 250}, 206 + 4 * 87},
        {"a_slow_server_gets_the_cap", {2'450}, recursor::max_timeout_ms},
        // The estimate stands; only the time-out doubled.
        {"a_lost_reply_doubles_the_estimate", {5, kTimeOut}, 2 * recursor::min_timeout_ms},
        {"a_reply_after_a_loss_goes_back_to_the_estimate",
         {5, kTimeOut, 5},
         recursor::min_timeout_ms},
        {"a_usable_reply_unmeasured_after_silence",
         {kTimeOut, kTimeOut, kTimeOut, -2},
         recursor::unknown_timeout_ms},
    }),
    test_support::CaseName());

// A fan-out waits for the slowest of its servers; a backed-off one left out
// does not count.
TEST(AddressTimeout, AFanOutWaitsTheLongestTimeOutOfThoseAsked) {
  ServerBackoff backoff;
  backoff.replied(at("192.0.2.1"), 5);
  backoff.replied(at("192.0.2.2"), 200);
  silence(backoff, "192.0.2.3", 0);
  uint32_t wait = 0;
  const auto set = std::vector{at("192.0.2.1"), at("192.0.2.2"), at("192.0.2.3")};
  EXPECT_EQ(backoff.toAsk(set, 100, nullptr, &wait).count, 2);
  EXPECT_EQ(wait, 600u);
  EXPECT_EQ(backoff.toAsk(std::vector{at("192.0.2.1"), at("192.0.2.4")}, 100, nullptr, &wait).count,
            2);
  EXPECT_EQ(wait, recursor::unknown_timeout_ms);
}

// The state is the server's: another port is another server, an
// IPv4-mapped address the IPv4 one.
TEST(AddressTimeout, IsKeptPerServerWithMappedAddressesAsIpv4) {
  ServerBackoff backoff;
  backoff.replied(at("192.0.2.1"), 5);
  EXPECT_EQ(backoff.timeoutOf(at("::ffff:192.0.2.1")), recursor::min_timeout_ms);
  EXPECT_EQ(backoff.timeoutOf(at("192.0.2.1", 5353)), recursor::unknown_timeout_ms);
}

// A forgotten address is one never heard from again.
TEST(AddressTimeout, AForgottenAddressStartsShortAgain) {
  ServerBackoff backoff(2);
  backoff.replied(at("192.0.2.1"), 2'000);
  backoff.replied(at("192.0.2.2"), 2'000);
  backoff.replied(at("192.0.2.3"), 2'000);
  EXPECT_EQ(backoff.size(), 2u);
  EXPECT_EQ(backoff.timeoutOf(at("192.0.2.1")), recursor::unknown_timeout_ms);
  EXPECT_EQ(backoff.timeoutOf(at("192.0.2.3")), recursor::max_timeout_ms);
}

// ---- the waits on upstream servers and their shares ----

// One wait on servers of a zone, started at `at_ms`, slow after `slow_after_ms`.
struct WaitStep {
  const char* zone;
  std::vector<const char*> servers;
  int64_t at_ms;
  int64_t slow_after_ms = 100;
};

struct WaitsCase {
  const char* name;
  std::vector<WaitStep> open;  // entered in order, each admitted
  WaitStep next;
  // The servers admitted for `next`; none: refused.
  std::vector<const char*> admitted;
};

class WaitShares : public testing::TestWithParam<WaitsCase> {};

// With a share of two: slow waits on one address, or on the servers of one
// zone, hold it; waits not slow yet, and sibling zones under one parent,
// never do.
TEST_P(WaitShares, SlowWaitsHoldTheShareOfTheirAddressAndOfTheirOwnZone) {
  recursor::UpstreamWaits waits(2);
  auto enter = [&](const WaitStep& step, NameserverSet* admitted) {
    std::vector<SocketAddress> servers;
    for (const char* ip : step.servers) servers.push_back(at(ip));
    size_t slot = 0;
    return waits.enter(test_support::dn(step.zone), servers, step.at_ms, step.slow_after_ms,
                       admitted, &slot);
  };
  for (const WaitStep& step : GetParam().open) {
    NameserverSet admitted;
    ASSERT_TRUE(enter(step, &admitted));
  }
  NameserverSet admitted;
  const bool entered = enter(GetParam().next, &admitted);
  std::vector<SocketAddress> expected;
  for (const char* ip : GetParam().admitted) expected.push_back(at(ip));
  EXPECT_EQ(entered, !expected.empty());
  if (entered) {
    EXPECT_EQ(std::vector<SocketAddress>(admitted.slice().begin(), admitted.slice().end()),
              expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, WaitShares,
    testing::ValuesIn(std::vector<WaitsCase>{
        {"waits_not_slow_yet_never_count",
         {{"a.example", {"192.0.2.1"}, 0}, {"a.example", {"192.0.2.1"}, 0}},
         {"a.example", {"192.0.2.1"}, 100},
         {"192.0.2.1"}},
        {"slow_waits_on_an_address_hold_its_share",
         {{"a.example", {"192.0.2.1"}, 0}, {"b.example", {"192.0.2.1"}, 0}},
         {"c.example", {"192.0.2.1"}, 101},
         {}},
        {"the_zone_s_other_servers_are_admitted",
         {{"a.example", {"192.0.2.1"}, 0}, {"b.example", {"192.0.2.1", "192.0.2.2"}, 0}},
         {"c.example", {"192.0.2.1", "192.0.2.3"}, 101},
         {"192.0.2.3"}},
        {"an_ipv4_mapped_address_is_the_ipv4_one",
         {{"a.example", {"192.0.2.1"}, 0}, {"b.example", {"192.0.2.1"}, 0}},
         {"c.example", {"::ffff:192.0.2.1"}, 101},
         {}},
        {"slow_waits_on_fresh_addresses_of_one_zone_hold_its_share",
         {{"a.example", {"192.0.2.1"}, 0}, {"a.example", {"192.0.2.2"}, 0}},
         {"a.example", {"192.0.2.3"}, 101},
         {}},
        {"a_sibling_zone_is_a_share_of_its_own",
         {{"a.example", {"192.0.2.1"}, 0}, {"a.example", {"192.0.2.2"}, 0}},
         {"b.example", {"192.0.2.3"}, 101},
         {"192.0.2.3"}},
        {"each_wait_is_slow_after_its_own_time",
         {{"a.example", {"192.0.2.1"}, 0, 1'000}, {"a.example", {"192.0.2.2"}, 0}},
         {"a.example", {"192.0.2.3"}, 101},
         {"192.0.2.3"}},
    }),
    test_support::CaseName());

// A query in line for its turn is woken when a wait ends.
TEST(WaitShares, AnEndedWaitGivesTheNextItsTurn) {
  recursor::UpstreamWaits waits(1);
  NameserverSet admitted;
  size_t slot = 0;
  ASSERT_TRUE(waits.enter(test_support::dn("a.example"), std::vector{at("192.0.2.1")}, 0, 100,
                          &admitted, &slot));
  std::thread ender([&] {
    (void)test_support::eventually([&] { return waits.inLine() == 1; }, 60'000);
    waits.leave(slot);
  });
  EXPECT_TRUE(waits.awaitTurn(60'000));
  ender.join();
  EXPECT_EQ(waits.open(), 0u);
  EXPECT_FALSE(waits.awaitTurn(1));
}

// ---- the back-off as queries through the engine meet it ----

using namespace recursor;

using test_support::addresses;
using test_support::answer;
using test_support::aRr;
using test_support::dn;
using test_support::Engine;
using test_support::FakeUpstream;
using test_support::negative;
using test_support::Reply;
using test_support::seedDelegation;

// quiet.example.com has two servers that never answer (each silent exchange
// takes its whole wait on the fake clock), lone.example.com one, and
// mixed.example.com one of the quiet ones beside one that answers.
constexpr const char* kSilent1 = "198.51.100.201";
constexpr const char* kSilent2 = "198.51.100.202";
constexpr const char* kSilent3 = "198.51.100.203";
constexpr const char* kLive = "198.51.100.204";

class Backoff : public Engine {
 protected:
  void SetUp() override {
    Engine::SetUp();
    seedDelegation(*recursor, "quiet.example.com", {kSilent1, kSilent2});
    seedDelegation(*recursor, "lone.example.com", {kSilent3});
    seedDelegation(*recursor, "mixed.example.com", {kSilent1, kLive});
    net.server(kLive).on("www.mixed.example.com", QType::a,
                         answer({aRr(1, "www.mixed.example.com", "203.0.113.4")}));
    net.silence_takes_wait = true;
  }

  // Exchanges a resolution of `name` sent.
  size_t sentFor(std::string_view name) {
    const size_t before = net.exchanges();
    (void)resolve(name);
    return net.exchanges() - before;
  }

  // Backs lone.example.com's server off: each query sends it a datagram
  // and, after the time-out, one more.
  void silenceLone() {
    for (uint32_t i = 0; i < timeouts_before_backoff; ++i) {
      if (recursor->backoff().backedOff(at(kSilent3))) break;
      ASSERT_EQ(sentFor("www.lone.example.com"), 2u);
    }
    ASSERT_TRUE(recursor->backoff().backedOff(at(kSilent3)));
  }
};

// The set is asked at every step until it has timed out several times in
// a row; then the query has one try left, cut by its deadline here, and the
// next query has one try of its own, without a wait.
TEST_F(Backoff, ASetIsPassedOverAfterSeveralTimeOutsButEachQueryHasOneTry) {
  EXPECT_EQ(sentFor("a.quiet.example.com"), timeouts_before_backoff + 1);
  EXPECT_EQ(net.sent().back().servers, addresses({kSilent1}));
  EXPECT_TRUE(recursor->backoff().backedOff(at(kSilent1)));
  EXPECT_TRUE(recursor->backoff().backedOff(at(kSilent2)));

  EXPECT_EQ(sentFor("b.quiet.example.com"), 1u);
  EXPECT_EQ(net.sent().back().servers, addresses({kSilent1}));
  EXPECT_EQ(resolve("c.quiet.example.com").error(), Error::ServFail);

  // Beside a server that answers, a backed-off one is passed over.
  auto r = resolve("www.mixed.example.com");
  ASSERT_TRUE(r.ok()) << errorName(r.error());
  EXPECT_EQ(net.sent().back().servers, addresses({kLive}));
}

// A zone whose servers were backed off by a passing outage answers again
// at the first query after it: the query's try reaches the server.
TEST_F(Backoff, AWhollyBackedOffZoneAnswersTheFirstQueryAfterAnOutage) {
  silenceLone();
  net.server(kSilent3).otherwise(answer({aRr(1, "www.lone.example.com", "203.0.113.7")}));
  auto r = resolve("www.lone.example.com");
  ASSERT_TRUE(r.ok()) << errorName(r.error());
  EXPECT_FALSE(recursor->backoff().backedOff(at(kSilent3)));
}

TEST_F(Backoff, AReplyClearsOnlyTheServerThatSentIt) {
  ASSERT_EQ(sentFor("a.quiet.example.com"), timeouts_before_backoff + 1);
  net.server(kSilent1).otherwise(negative(3, "quiet.example.com", 3600, 300));
  net.monotonic_ms += recursor::first_backoff_ms;
  auto probe = resolve("b.quiet.example.com");
  ASSERT_TRUE(probe.ok()) << errorName(probe.error());
  EXPECT_EQ(net.sent().back().servers, addresses({kSilent1}));

  // At once, without waiting for a period: the server that answered is
  // asked again, its silent partner is not.
  auto next = resolve("c.quiet.example.com");
  ASSERT_TRUE(next.ok()) << errorName(next.error());
  EXPECT_EQ(net.sent().back().servers, addresses({kSilent1}));
  EXPECT_TRUE(recursor->backoff().backedOff(at(kSilent2)));
}

struct RcodeCase {
  const char* name;
  uint8_t rcode;
  bool clears;
};

class BackoffRcode : public Backoff, public testing::WithParamInterface<RcodeCase> {};

// Only a reply that can be used shows the server is back: one that answers
// SERVFAIL or REFUSED (another resolver behind it that loops, or a server
// that has lost the zone) is no better than silence.
TEST_P(BackoffRcode, OnlyAUsableReplyClearsABackoff) {
  silenceLone();
  net.server(kSilent3).otherwise(Reply{true, GetParam().rcode, {}, {}});
  (void)resolve("www.lone.example.com");
  EXPECT_EQ(net.sent().back().servers, addresses({kSilent3}));
  EXPECT_EQ(recursor->backoff().backedOff(at(kSilent3)), !GetParam().clears);
}

INSTANTIATE_TEST_SUITE_P(Table, BackoffRcode,
                         testing::ValuesIn(std::vector<RcodeCase>{
                             {"no_error", 0, true},
                             {"name_error", 3, true},
                             {"server_failure", 2, false},
                             {"refused", 5, false},
                             {"format_error", 1, false},
                         }),
                         test_support::CaseName());

struct NotOwnCase {
  const char* name;
  // Runs one query that ends with a time-out not of kSilent3's own making.
  void (*query)(FakeUpstream& net, Recursor& recursor, const UpstreamEngine& upstream);
};

class TimeOutNotOwn : public Backoff, public testing::WithParamInterface<NotOwnCase> {};

// A wait counts against an address only when the address had a full wait
// of its own: repeated as often as would back it off, none of these does.
TEST_P(TimeOutNotOwn, DoesNotBackTheServerOff) {
  for (uint32_t i = 0; i < timeouts_before_backoff + 1; ++i) {
    GetParam().query(net, *recursor, upstream);
  }
  EXPECT_FALSE(recursor->backoff().backedOff(at(kSilent3)));
}

INSTANTIATE_TEST_SUITE_P(
    Table, TimeOutNotOwn,
    testing::ValuesIn(std::vector<NotOwnCase>{
        // The query has spent its time elsewhere: the wait on the server is
        // cut to the little that is left.
        {"wait_cut_by_the_deadline",
         [](FakeUpstream& net, Recursor& recursor, const UpstreamEngine& upstream) {
           Resolution resolution(recursor, upstream);
           net.monotonic_ms = resolution.deadlineMs() - 5;
           (void)resolution.exchange(addresses({kSilent3}), DnsName::root(),
                                     dn("www.lone.example.com"), QType::a);
           ASSERT_EQ(net.sent().back().timeout_ms, 5u);
         }},
        // A hostile server beside it answers first with TC and never over
        // TCP: that failure is the hostile server's.
        {"another_servers_tcp_failure",
         [](FakeUpstream& net, Recursor& recursor, const UpstreamEngine& upstream) {
           net.server("198.51.100.66")
               .otherwise(test_support::truncatedThen(test_support::failure(Error::Timeout)));
           Resolution resolution(recursor, upstream);
           auto r = resolution.exchange(addresses({"198.51.100.66", kSilent3}), DnsName::root(),
                                        dn("www.lone.example.com"), QType::a);
           ASSERT_FALSE(r.ok());
           ASSERT_TRUE(net.sent().back().retried_over_tcp);
         }},
        // One lost reply among replies.
        {"one_lost_reply_among_replies",
         [](FakeUpstream& net, Recursor& recursor, const UpstreamEngine& upstream) {
           // Names never asked before: a cached answer would send nothing.
           const std::string serial = std::to_string(net.exchanges());
           net.server(kSilent3).otherwise(test_support::failure(Error::Timeout));
           (void)recursor.resolveWithTransport(upstream, dn("a" + serial + ".lone.example.com"),
                                               QType::a);
           net.server(kSilent3).otherwise(negative(3, "lone.example.com", 3600, 300));
           ASSERT_TRUE(
               recursor
                   .resolveWithTransport(upstream, dn("b" + serial + ".lone.example.com"), QType::a)
                   .ok());
         }},
    }),
    test_support::CaseName());

}  // namespace
