/*
 * Tests how ServerPool picks a backend under each policy, and the statistics and weighted helpers
 * behind those picks. Fixture adds backends in configuration order, forces each one's state, and
 * turns the returned pointer back into a position, so expectations read as indices with -1 for no
 * pick. A parameter table lists successive picks per case. Separate tests cover the round-robin
 * counter shared with hashless hashed queries, its 64-bit wrap, weighted draws, least-loaded
 * accounting, latency smoothing and address matching in markServerUp.
 */
#include "loadbalancer/server_pool.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cases.h"

namespace {

using loadbalancer::BackendServer;

using loadbalancer::LoadBalancePolicy;
using loadbalancer::ServerPool;
using loadbalancer::ServerState;

// Position i gets 10.0.0.(i+1) on port 53, so every backend in a fixture has its own address.
SocketAddress addr(uint8_t last) { return SocketAddress::v4(10, 0, 0, last, 53); }

// A pool of backends 10.0.0.1.. with the given weights and states; index in
// the result = position in the configuration.
struct Fixture {
  explicit Fixture(LoadBalancePolicy policy, std::vector<uint32_t> weights,
                   std::vector<ServerState> states)
      : pool(policy) {
    for (size_t i = 0; i < weights.size(); ++i) {
      // states must have at least as many entries as weights; servers()[i] below relies on
      // addServer appending in call order.
      EXPECT_TRUE(pool.addServer(addr(static_cast<uint8_t>(i + 1)), weights[i]).ok());
      // Overrides the checking state that new backends start in, so each case sets availability
      // directly.
      pool.servers()[i]->state.store(states[i]);
    }
  }
  // Position of the selected backend, -1 for none.
  int pick(std::optional<uint64_t> hash = std::nullopt) {
    BackendServer* s = pool.selectServerWithQuery(hash);
    if (s == nullptr) return -1;
    for (size_t i = 0; i < pool.servers().size(); ++i) {
      if (pool.servers()[i].get() == s) return static_cast<int>(i);
    }
    // Reached only for a pointer outside the pool; kept apart from -1 so such a result cannot pass
    // as no selection.
    return -2;
  }
  std::vector<int> picks(int n, std::optional<uint64_t> hash = std::nullopt) {
    std::vector<int> out;
    for (int i = 0; i < n; ++i) out.push_back(pick(hash));
    return out;
  }
  ServerPool pool;
};

constexpr auto up = ServerState::up;
constexpr auto down = ServerState::down;
constexpr auto checking = ServerState::checking;

struct PatternCase {
  const char* name;
  LoadBalancePolicy policy;
  std::vector<uint32_t> weights;
  std::vector<ServerState> states;
  std::optional<uint64_t> hash;
  std::vector<int> expected;  // positions picked by successive selections
};

class SelectionPattern : public testing::TestWithParam<PatternCase> {};

TEST_P(SelectionPattern, PicksInOrder) {
  const PatternCase& c = GetParam();
  Fixture f(c.policy, c.weights, c.states);
  EXPECT_EQ(f.picks(static_cast<int>(c.expected.size()), c.hash), c.expected);
}

// Worked cases: hashed_seven_of_three takes 7 mod 3 = 1. hashed_over_available_only counts only
// the two up backends, and 7 mod 2 = 1 picks the second of them, position 2. Round robin and
// hashless hashed selection skip any backend that is down or checking. weighted_only_up_counts
// ignores the weight 9 of the down backend.
INSTANTIATE_TEST_SUITE_P(
    Table, SelectionPattern,
    testing::Values(
        PatternCase{"round_robin_cycles",
                    LoadBalancePolicy::round_robin,
                    {1, 1, 1},
                    {up, up, up},
                    {},
                    {0, 1, 2, 0, 1, 2, 0}},
        PatternCase{"round_robin_skips_down",
                    LoadBalancePolicy::round_robin,
                    {1, 1, 1},
                    {up, down, up},
                    {},
                    {0, 2, 0, 2}},
        PatternCase{"round_robin_skips_checking",
                    LoadBalancePolicy::round_robin,
                    {1, 1, 1},
                    {checking, up, up},
                    {},
                    {1, 2, 1}},
        PatternCase{"round_robin_none_up",
                    LoadBalancePolicy::round_robin,
                    {1, 1},
                    {down, checking},
                    {},
                    {-1, -1}},
        PatternCase{"weighted_zero_never_chosen",
                    LoadBalancePolicy::weighted,
                    {0, 5},
                    {up, up},
                    {},
                    std::vector<int>(50, 1)},
        PatternCase{
            "weighted_all_zero", LoadBalancePolicy::weighted, {0, 0}, {up, up}, {}, {-1, -1}},
        PatternCase{"weighted_only_up_counts",
                    LoadBalancePolicy::weighted,
                    {9, 1},
                    {down, up},
                    {},
                    std::vector<int>(20, 1)},
        PatternCase{
            "weighted_none_up", LoadBalancePolicy::weighted, {3, 3}, {down, down}, {}, {-1}},
        PatternCase{"hashed_seven_of_three",
                    LoadBalancePolicy::hashed,
                    {1, 1, 1},
                    {up, up, up},
                    7,
                    {1, 1, 1}},
        PatternCase{"hashed_over_available_only",
                    LoadBalancePolicy::hashed,
                    {1, 1, 1},
                    {down, up, up},
                    7,
                    {2, 2}},
        PatternCase{"hashed_without_hash_cycles",
                    LoadBalancePolicy::hashed,
                    {1, 1, 1},
                    {up, up, up},
                    {},
                    {0, 1, 2, 0}},
        PatternCase{"hashed_none_up", LoadBalancePolicy::hashed, {1}, {down}, 7, {-1}},
        PatternCase{"least_loaded_ties_go_first",
                    LoadBalancePolicy::least_loaded,
                    {1, 1, 1},
                    {up, up, up},
                    {},
                    {0, 0, 0}},
        PatternCase{"least_loaded_skips_down",
                    LoadBalancePolicy::least_loaded,
                    {1, 1},
                    {down, up},
                    {},
                    {1, 1}},
        PatternCase{
            "least_loaded_none_up", LoadBalancePolicy::least_loaded, {1}, {checking}, {}, {-1}}),
    test_support::CaseName());

// The counter advances only when a backend is picked, so the first picks after both come up start
// from position 0.
TEST(RoundRobin, CounterDoesNotMoveWhenNothingIsUp) {
  Fixture f(LoadBalancePolicy::round_robin, {1, 1}, {down, down});
  EXPECT_EQ(f.pick(), -1);
  EXPECT_EQ(f.pool.rrCounter().load(), 0u);
  f.pool.servers()[0]->state.store(up);
  f.pool.servers()[1]->state.store(up);
  EXPECT_EQ(f.picks(2), (std::vector<int>{0, 1}));
}

// A hashed query picks by its hash and leaves the counter alone; only the two hashless picks
// advance it, giving 2.
TEST(Hashed, QueriesWithoutHashShareTheRoundRobinCounter) {
  Fixture f(LoadBalancePolicy::hashed, {1, 1, 1}, {up, up, up});
  EXPECT_EQ(f.pick(), 0);
  EXPECT_EQ(f.pick(99), 0);  // 99 mod 3; the counter stays
  EXPECT_EQ(f.pick(), 1);
  EXPECT_EQ(f.pool.rrCounter().load(), 2u);
}

TEST(Hashed, CounterWrapsModulo64Bits) {
  Fixture f(LoadBalancePolicy::round_robin, {1, 1, 1}, {up, up, up});
  // 2^64 - 1 is divisible by 3, so the first pick is 0. The counter then wraps to 0 rather than
  // reaching 2^64, whose remainder would be 1, so the second pick is 0 too.
  f.pool.rrCounter().store(UINT64_MAX);
  EXPECT_EQ(f.pick(), static_cast<int>(UINT64_MAX % 3));
  EXPECT_EQ(f.pick(), 0);
}

TEST(Weighted, DrawsFollowTheWeights) {
  Fixture f(LoadBalancePolicy::weighted, {1, 3}, {up, up});
  int first = 0;
  // Weights 1 and 3 give the first backend a quarter of draws: 2000 of 8000 expected, with a
  // standard deviation near 39.
  const int n = 8000;
  for (int i = 0; i < n; ++i) first += f.pick() == 0 ? 1 : 0;
  // A quarter expected; the bounds are over 8 standard deviations wide.
  EXPECT_GT(first, 1700);
  EXPECT_LT(first, 2300);
}

TEST(Weighted, DrawMapsOntoRunningSums) {
  Fixture f(LoadBalancePolicy::weighted, {2, 0, 3}, {up, up, up});
  // Running sums of 2, 0 and 3 are 2, 2 and 5. Draws 0 and 1 land on the first backend and 2 to 4
  // on the third. The zero-weight backend covers no draw, and draw 5, equal to the total, selects
  // nothing.
  const int expected[] = {0, 0, 2, 2, 2, -1};
  for (uint64_t draw = 0; draw < 6; ++draw) {
    BackendServer* s = loadbalancer::weightedFromDraw(f.pool.servers(), draw);
    int got = s == nullptr                     ? -1
              : s == f.pool.servers()[0].get() ? 0
              : s == f.pool.servers()[2].get() ? 2
                                               : 1;
    EXPECT_EQ(got, expected[draw]) << "draw " << draw;
  }
  // 2 + 0 + 3 over the up backends; the zero weight adds nothing.
  EXPECT_EQ(loadbalancer::availableWeight(f.pool.servers()), 5u);
}

TEST(LeastLoaded, CountsEveryExchangeSent) {
  Fixture f(LoadBalancePolicy::least_loaded, {1, 1, 1}, {up, up, up});
  auto s = f.pool.servers();
  s[0]->stats.recordSuccess(10);
  s[0]->stats.recordSuccess(10);
  s[1]->stats.recordSuccess(10);
  s[2]->stats.recordFailure();
  EXPECT_EQ(f.pick(), 1);  // 2, 1, 1: the earlier of the two ties
  s[1]->stats.recordFailure();
  EXPECT_EQ(f.pick(), 2);  // 2, 2, 1: a failure weighs like a success
}

TEST(LeastLoaded, FailingBackendDoesNotDrawEveryQuery) {
  Fixture g(LoadBalancePolicy::least_loaded, {1, 1}, {up, up});
  // Each pick is charged to the picked backend as the forwarder would; the
  // first backend fails every exchange, the second answers.
  std::vector<int> got;
  // Picks alternate because a failure raises queries_sent just as a success does. After the first
  // pick the loads are 1 and 0, so the second backend follows; at 1 and 1 the tie returns to the
  // first. If failures were not counted, the failing backend would stay least loaded and take
  // every query.
  for (int i = 0; i < 6; ++i) {
    int k = g.pick();
    got.push_back(k);
    auto& stats = g.pool.servers()[static_cast<size_t>(k)]->stats;
    if (k == 0) {
      stats.recordFailure();
    } else {
      stats.recordSuccess(5);
    }
  }
  EXPECT_EQ(got, (std::vector<int>{0, 1, 0, 1, 0, 1}));
}

TEST(ServerStats, AverageLatencyIsSmoothed) {
  loadbalancer::ServerStats stats;
  EXPECT_EQ(stats.avg_latency_us.load(), 0u);
  // The first sample sets the average outright instead of being blended with the starting 0.
  stats.recordSuccess(1500);
  EXPECT_EQ(stats.avg_latency_us.load(), 1500u);
  stats.recordSuccess(700);
  EXPECT_EQ(stats.avg_latency_us.load(), 1400u);  // (7 * 1500 + 700) / 8
  // A failure counts as both sent and failed but leaves the latency average unchanged.
  stats.recordFailure();
  EXPECT_EQ(stats.queries_sent.load(), 3u);
  EXPECT_EQ(stats.queries_failed.load(), 1u);
  EXPECT_EQ(stats.avg_latency_us.load(), 1400u);
}

TEST(ServerPool, MarkUpMatchesEveryBackendWithTheAddress) {
  ServerPool pool(LoadBalancePolicy::round_robin);
  ASSERT_TRUE(pool.addServer(addr(1), 1).ok());
  ASSERT_TRUE(pool.addServer(addr(1), 2).ok());
  ASSERT_TRUE(pool.addServer(addr(2), 1).ok());
  // Backends start in the checking state until marked up.
  for (const auto& s : pool.servers()) EXPECT_EQ(s->state.load(), checking);
  pool.markServerUp(addr(1));
  pool.markServerUp(SocketAddress::v4(10, 0, 0, 1, 54));  // other port: no match
  EXPECT_EQ(pool.servers()[0]->state.load(), up);
  EXPECT_EQ(pool.servers()[1]->state.load(), up);
  EXPECT_EQ(pool.servers()[2]->state.load(), checking);
}

}  // namespace
