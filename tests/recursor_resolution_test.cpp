// One client query over a small in-memory hierarchy: its budget of
// datagrams, the caps per address and per network, its deadline, the
// shares of the workers its waits may hold and the recursor's own
// addresses, never asked.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cases.h"
#include "engine_hierarchy.h"
#include "fake_upstream.h"
#include "packet.h"
#include "recursor.h"
#include "recursor_delegation.h"
#include "recursor_machine.h"
#include "wait.h"

namespace {

using namespace recursor;

using test_support::addresses;
using test_support::answer;
using test_support::aRr;
using test_support::at;
using test_support::dn;
using test_support::Engine;
using test_support::FakeUpstream;
using test_support::kExampleOrg;
using test_support::kNet;
using test_support::kRoot;
using test_support::negative;
using test_support::Reply;
using test_support::seedDelegation;

struct BudgetCase {
  const char* name;
  uint32_t datagrams_left;
  bool resolves;
};

class Budget : public Engine, public testing::WithParamInterface<BudgetCase> {};

// Resolving www.example.net needs 3 exchanges of its own and, for the
// glueless example.net, 3 for ns.example.org A and 1 for its AAAA: 7 in all,
// each with one server, from one budget.
TEST_P(Budget, EveryExchangeOfTheQueryAndItsNestedLookupsIsPaidFromOneBudget) {
  net.server(kNet).delegate("example.net", {"ns.example.org"});
  net.server(kExampleOrg)
      .on("ns.example.org", QType::a, answer({aRr(1, "ns.example.org", "192.0.2.60")}));
  net.server("192.0.2.60")
      .on("www.example.net", QType::a, answer({aRr(1, "www.example.net", "203.0.113.60")}));
  recursor::Resolution resolution(*recursor, upstream);
  resolution.budget().datagrams_left = GetParam().datagrams_left;
  auto r =
      resolution.resolveFromNetworkWithPolicy(dn("www.example.net"), QType::a, ResolutionPolicy{});
  if (GetParam().resolves) {
    ASSERT_TRUE(r.ok()) << errorName(r.error());
    EXPECT_EQ(net.exchanges(), 7u);
  } else {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), Error::ServFail);
    EXPECT_EQ(net.exchanges(), GetParam().datagrams_left);
  }
  EXPECT_EQ(resolution.budget().datagrams_left, GetParam().datagrams_left - net.exchanges());
  EXPECT_TRUE(resolution.openQuestions().empty());
}

INSTANTIATE_TEST_SUITE_P(Table, Budget,
                         testing::ValuesIn(std::vector<BudgetCase>{
                             {"enough", 7, true},
                             {"one_short", 6, false},
                             {"spent_in_the_nested_lookup", 4, false},
                         }),
                         test_support::CaseName());

TEST_F(Engine, AClientQuerySendsAtMostThreeHundredDatagrams) {
  // Thirteen glueless NS names, each in a zone of its own whose thirteen
  // servers refuse: every lookup fans out to thirteen addresses, each asked
  // too few times to reach its own limit, so only the budget ends it.
  std::vector<std::string> names;
  for (int i = 0; i < 13; ++i) names.push_back("ns.p" + std::to_string(i) + ".example.org");
  net.server(kNet).delegate("example.net", names);
  for (int i = 0; i < 13; ++i) {
    const std::string zone = "p" + std::to_string(i) + ".example.org";
    std::vector<std::string> servers;
    std::vector<std::pair<std::string, std::string>> glue;
    for (int j = 0; j < 13; ++j) {
      servers.push_back("ns" + std::to_string(j) + "." + zone);
      glue.emplace_back(servers.back(), "198.18." + std::to_string(i) + "." + std::to_string(j));
      net.server(glue.back().second).otherwise(Reply{false, 5, {}, {}});
    }
    net.server(kExampleOrg).delegate(zone, servers, glue);
  }
  auto r = resolve("www.example.net");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), Error::ServFail);
  EXPECT_EQ(net.datagrams(), recursor::max_upstream_datagrams);
}

struct PaymentCase {
  const char* name;
  uint32_t datagrams_left;
  std::vector<std::string> servers;
  uint32_t paid_before;  // datagrams the query already sent to the first server
  std::vector<std::string> asked;
  uint32_t left_after;
  std::optional<Error> error;
};

class Payment : public Engine, public testing::WithParamInterface<PaymentCase> {};

// Each server of a fan-out is a datagram paid from the query's budget, and
// an address the query has sent its share to is passed over.
TEST_P(Payment, EachServerOfAnExchangeIsOneDatagram) {
  const PaymentCase& c = GetParam();
  std::vector<SocketAddress> servers;
  for (const auto& ip : c.servers) {
    servers.push_back(at(ip));
    net.server(ip).otherwise(answer({aRr(1, "www.example.com", "203.0.113.5")}));
  }
  recursor::Resolution resolution(*recursor, upstream);
  if (c.paid_before > 0) {
    ASSERT_TRUE(resolution.budget().take(servers.front(), c.paid_before));
  }
  resolution.budget().datagrams_left = c.datagrams_left;

  auto r = resolution.exchange(servers, DnsName::root(), dn("www.example.com"), QType::a);
  EXPECT_EQ(r.ok(), !c.error);
  if (!r.ok()) {
    EXPECT_EQ(r.error(), *c.error);
  }
  std::vector<SocketAddress> asked;
  for (const auto& ip : c.asked) asked.push_back(at(ip));
  if (asked.empty()) {
    EXPECT_EQ(net.exchanges(), 0u);
  } else {
    ASSERT_EQ(net.exchanges(), 1u);
    EXPECT_EQ(net.sent()[0].servers, asked);
  }
  EXPECT_EQ(resolution.budget().datagrams_left, c.left_after);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Payment,
    testing::ValuesIn(std::vector<PaymentCase>{
        {"one_server", 300, {"192.0.2.70"}, 0, {"192.0.2.70"}, 299, {}},
        {"fan_out_pays_per_server",
         300,
         {"192.0.2.70", "192.0.2.71", "192.0.2.72"},
         0,
         {"192.0.2.70", "192.0.2.71", "192.0.2.72"},
         297,
         {}},
        {"fan_out_cut_to_what_is_left",
         2,
         {"192.0.2.70", "192.0.2.71", "192.0.2.72"},
         0,
         {"192.0.2.70", "192.0.2.71"},
         0,
         {}},
        {"nothing_left_ends_the_query", 0, {"192.0.2.70"}, 0, {}, 0, Error::QueryExhausted},
        {"address_at_its_limit_passed_over",
         300,
         {"192.0.2.70", "198.51.100.71"},
         recursor::max_datagrams_per_address,
         {"198.51.100.71"},
         299,
         {}},
        {"address_below_its_limit_asked",
         300,
         {"192.0.2.70", "198.51.100.71"},
         recursor::max_datagrams_per_address - 1,
         {"192.0.2.70", "198.51.100.71"},
         298,
         {}},
        {"only_address_at_its_limit",
         300,
         {"192.0.2.70"},
         recursor::max_datagrams_per_address,
         {},
         300,
         Error::NetworkError},
    }),
    test_support::CaseName());

struct TcpPaymentCase {
  const char* name;
  uint32_t paid_before;  // datagrams the query already sent to the server
  bool retried;
  uint32_t left_after;
};

class TcpPayment : public Engine, public testing::WithParamInterface<TcpPaymentCase> {};

// The TCP retry after a truncated reply is one more datagram to the server
// that truncated, paid like the datagram itself.
TEST_P(TcpPayment, TheRetryAfterTruncationIsPaidFromTheBudget) {
  const TcpPaymentCase& c = GetParam();
  const SocketAddress server = at("192.0.2.70");
  net.server("192.0.2.70")
      .otherwise(test_support::truncatedThen(answer({aRr(1, "www.example.com", "203.0.113.5")})));
  recursor::Resolution resolution(*recursor, upstream);
  if (c.paid_before > 0) {
    ASSERT_TRUE(resolution.budget().take(server, c.paid_before));
  }
  auto r =
      resolution.exchange(std::vector{server}, DnsName::root(), dn("www.example.com"), QType::a);
  EXPECT_EQ(r.ok(), c.retried);
  if (!r.ok()) {
    EXPECT_EQ(r.error(), Error::Truncated);
  }
  ASSERT_EQ(net.exchanges(), 1u);
  EXPECT_EQ(net.sent()[0].retried_over_tcp, c.retried);
  EXPECT_EQ(resolution.budget().datagrams_left, c.left_after);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TcpPayment,
    testing::ValuesIn(std::vector<TcpPaymentCase>{
        {"paid", 0, true, recursor::max_upstream_datagrams - 2},
        {"address_spent_by_the_datagram", recursor::max_datagrams_per_address - 1, false,
         recursor::max_upstream_datagrams - recursor::max_datagrams_per_address},
    }),
    test_support::CaseName());

struct NxnsCase {
  const char* name;
  std::vector<std::string> victims;  // the glue of the victim zone's NS names, in turn
  uint32_t reaching_victims;         // datagrams the query may send them
};

class Nxns : public Engine, public testing::WithParamInterface<NxnsCase> {};

// NXNS: a referral lists many NS names without glue, all in a zone whose
// glue points thirteen times at one third party: at one of its addresses,
// that address mapped into IPv6, or many addresses of its network. Looking
// the names up would send it a flood for one client query.
TEST_P(Nxns, ReferralSendsTheVictimAFewDozenDatagramsAtMost) {
  constexpr const char* kAttacker = "192.0.2.80";
  const auto& victims = GetParam().victims;
  std::vector<std::string> victim_names;
  std::vector<std::pair<std::string, std::string>> victim_glue;
  for (size_t i = 0; i < 13; ++i) {
    victim_names.push_back("ns" + std::to_string(i) + ".victim.test");
    victim_glue.emplace_back(victim_names.back(), victims[i % victims.size()]);
  }
  net.server(kRoot)
      .delegate("attacker.test", {"ns.attacker.test"}, {{"ns.attacker.test", kAttacker}})
      .delegate("victim.test", victim_names, victim_glue);
  std::vector<std::string> glueless;
  for (int i = 0; i < 150; ++i) glueless.push_back("x" + std::to_string(i) + ".victim.test");
  net.server(kAttacker).delegate("sub.attacker.test", glueless);
  for (const auto& victim : victims) net.server(victim).otherwise(Reply{false, 5, {}, {}});

  auto r = resolve("www.sub.attacker.test");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), Error::ServFail);
  size_t to_victims = 0;
  for (const auto& victim : victims) to_victims += net.datagramsTo(victim);
  EXPECT_EQ(to_victims, GetParam().reaching_victims);
  // The root for attacker.test and victim.test, the attacker once, then
  // nothing but the victim.
  EXPECT_EQ(net.datagrams(), 3 + GetParam().reaching_victims);
}

std::vector<std::string> numbered(const std::string& prefix, int count) {
  std::vector<std::string> out;
  for (int i = 1; i <= count; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Nxns,
    testing::ValuesIn(std::vector<NxnsCase>{
        {"one_address", {"198.18.5.99"}, recursor::max_datagrams_per_address},
        {"ipv4_and_the_same_address_mapped",
         {"198.18.5.99", "::ffff:198.18.5.99"},
         recursor::max_datagrams_per_address},
        {"addresses_of_one_ipv4_network", numbered("198.18.5.", 13),
         recursor::max_datagrams_per_network},
        {"mapped_addresses_of_one_ipv4_network", numbered("::ffff:198.18.5.", 13),
         recursor::max_datagrams_per_network},
        {"ipv4_and_mapped_addresses_of_one_network",
         {"198.18.5.1", "::ffff:198.18.5.2", "198.18.5.3", "::ffff:198.18.5.4", "198.18.5.5"},
         recursor::max_datagrams_per_network},
        {"addresses_of_one_ipv6_network", numbered("2001:db8:5::", 13),
         recursor::max_datagrams_per_network},
    }),
    test_support::CaseName());

struct AddressCase {
  const char* name;
  const char* paid;   // the query sent its whole share here
  const char* asked;  // then asks here
  bool allowed;
};

class AddressCap : public testing::TestWithParam<AddressCase> {};

TEST_P(AddressCap, IsCountedPerAddressWithMappedAddressesAsIpv4) {
  DatagramBudget budget;
  ASSERT_TRUE(budget.take(at(GetParam().paid), recursor::max_datagrams_per_address));
  EXPECT_EQ(budget.allows(at(GetParam().asked), 1), GetParam().allowed);
  EXPECT_EQ(budget.take(at(GetParam().asked), 1), GetParam().allowed);
}

INSTANTIATE_TEST_SUITE_P(Table, AddressCap,
                         testing::ValuesIn(std::vector<AddressCase>{
                             {"same_address", "192.0.2.1", "192.0.2.1", false},
                             {"another_ipv4_address", "192.0.2.1", "192.0.2.254", true},
                             {"ipv4_then_mapped", "192.0.2.1", "::ffff:192.0.2.1", false},
                             {"mapped_then_ipv4", "::ffff:192.0.2.1", "192.0.2.1", false},
                             {"same_ipv6_address", "2001:db8::1", "2001:db8::1", false},
                             {"another_ipv6_address", "2001:db8::1", "2001:db8::ffff:1", true},
                             {"ipv6_beside_ipv4", "192.0.2.1", "2001:db8::1", true},
                         }),
                         test_support::CaseName());

struct NetworkCase {
  const char* name;
  std::vector<std::string> paid;  // the query sent the network's whole share here, in turn
  const char* asked;              // then asks here
  bool allowed;
};

class NetworkCap : public testing::TestWithParam<NetworkCase> {};

TEST_P(NetworkCap, IsCountedPerIpv4Slash24AndIpv6Slash64) {
  DatagramBudget budget;
  uint32_t paid = 0;
  for (size_t i = 0; paid < recursor::max_datagrams_per_network; ++i) {
    const uint32_t share =
        std::min(recursor::max_datagrams_per_address, recursor::max_datagrams_per_network - paid);
    ASSERT_TRUE(budget.take(at(GetParam().paid[i % GetParam().paid.size()]), share)) << i;
    paid += share;
  }
  EXPECT_EQ(budget.allows(at(GetParam().asked), 1), GetParam().allowed);
  EXPECT_EQ(budget.take(at(GetParam().asked), 1), GetParam().allowed);
}

INSTANTIATE_TEST_SUITE_P(
    Table, NetworkCap,
    testing::ValuesIn(std::vector<NetworkCase>{
        {"same_ipv4_slash24", numbered("192.0.2.", 13), "192.0.2.254", false},
        {"next_ipv4_slash24", numbered("192.0.2.", 13), "192.0.3.1", true},
        {"ipv4_then_mapped", numbered("192.0.2.", 13), "::ffff:192.0.2.77", false},
        {"mapped_then_ipv4", numbered("::ffff:192.0.2.", 13), "192.0.2.99", false},
        {"same_ipv6_slash64", numbered("2001:db8::", 13), "2001:db8::ffff:1", false},
        {"next_ipv6_slash64", numbered("2001:db8::", 13), "2001:db8:0:1::1", true},
        {"ipv6_beside_ipv4", numbered("192.0.2.", 13), "2001:db8::1", true},
    }),
    test_support::CaseName());

// ---- the deadline of one client query ----

// www.example.net is served by thirteen glueless NS names, each in a zone
// of its own whose two glued servers never answer; every silent exchange
// takes its whole wait on the fake clock. The nested lookups share the
// query's deadline: the waits add up to it exactly, the last one cut to
// what was left, and nothing is sent once it has passed.
TEST_F(Engine, AGluelessChainIntoSilentServersEndsAtTheDeadline) {
  std::vector<std::string> names;
  for (int i = 0; i < 13; ++i) {
    const std::string zone = "p" + std::to_string(i) + ".example.org";
    names.push_back("ns." + zone);
    net.server(kExampleOrg)
        .delegate(zone, {"a." + zone, "b." + zone},
                  {{"a." + zone, "198.51.100." + std::to_string(2 * i + 1)},
                   {"b." + zone, "198.51.100." + std::to_string(2 * i + 2)}});
  }
  net.server(kNet).delegate("example.net", names);
  net.silence_takes_wait = true;
  const int64_t start = net.monotonic_ms;

  auto r = resolve("www.example.net");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), Error::ServFail);
  EXPECT_EQ(net.monotonic_ms, start + recursor::resolution_deadline_ms);
  ASSERT_FALSE(net.sent().empty());
  EXPECT_LT(net.sent().back().timeout_ms,
            recursor->backoff().timeoutOf(net.sent().back().servers.front()));

  // The next client query has a deadline of its own.
  ASSERT_TRUE(resolve("www.example.com").ok());
}

// ---- the shares of the workers that slow waits may hold ----

// Holds the exchanges that reach it until the test lets go, the first
// `hold_at_most` of them; each one beyond is counted and not held.
class HoldGate {
 public:
  explicit HoldGate(size_t hold_at_most) : hold_at_most_(hold_at_most) {}

  // Waits until the test lets go (at most a minute); false at once beyond
  // the exchanges meant to be held.
  bool hold() {
    std::unique_lock lock(mutex_);
    if (held_ == hold_at_most_) {
      ++beyond_;
      return false;
    }
    ++held_;
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::seconds(60), [&] { return released_; });
    return true;
  }
  // True once `n` exchanges are held (waits at most a minute).
  bool holding(size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return held_ == n; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  size_t beyond() {
    std::lock_guard lock(mutex_);
    return beyond_;
  }

 private:
  const size_t hold_at_most_;
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t held_ = 0;
  size_t beyond_ = 0;
  bool released_ = false;
};

// A server that holds every exchange sent to it until the test lets go: the
// slow server of a zone, with as many workers waiting on it as the test
// starts. Every other server answers at once.
class HeldExchange final : public UpstreamExchange, public HoldGate {
 public:
  HeldExchange(SocketAddress slow, size_t hold_at_most) : HoldGate(hold_at_most), slow_(slow) {}

  Result<QueryResult> exchange(const UpstreamEngine&, std::span<const SocketAddress> servers,
                               const DnsName& qname, QType qtype) override {
    auto reply = test_support::replyMessage(qname, qtype, negative(3, "example", 3600, 300));
    reply.server = servers.front();
    if (!(servers.front() == slow_)) return reply;
    if (!hold()) return Error::Timeout;
    return reply;
  }

 private:
  const SocketAddress slow_;
};

// A recursor of kWorkers workers over `exchange`, its monotonic clock read
// from `monotonic`, validation off.
constexpr size_t kWorkers = 32;

std::unique_ptr<Recursor> sharedRecursor(std::unique_ptr<UpstreamExchange> exchange,
                                         std::atomic<int64_t>& monotonic,
                                         int64_t share_turn_ms = 1) {
  RecursorOptions options;
  options.validation_enabled = false;
  options.clock = [] { return int64_t{1'700'000'000}; };
  options.monotonic_ms = [&monotonic] { return monotonic.load(); };
  options.exchange = std::move(exchange);
  options.workers = kWorkers;
  options.share_turn_ms = share_turn_ms;
  return std::make_unique<Recursor>(std::move(options));
}

struct AddressShareCase {
  const char* name;
  // The slow server's round trip measured before (negative: none).
  int64_t round_trip_ms;
  // How long the held waits have lasted when `next` is asked.
  int64_t held_for_ms;
  const char* next;
  bool next_resolves;
  // `next` was sent to the slow server.
  bool slow_asked;
};

class AddressShare : public testing::TestWithParam<AddressShareCase> {};

// As many workers as the share wait on one server, held by the test; then
// one more query. Only waits that have lasted longer than the server's
// round trip allows count: a burst of new names to a server that answers
// in time is never refused, while a slow server holds no more than its
// share and the query beyond it goes to another server of its zone or,
// after its turn, fails without sending.
TEST_P(AddressShare, OnlySlowWaitsOnAnAddressHoldItsShare) {
  const AddressShareCase& c = GetParam();
  const size_t share = recursor::workerShare(kWorkers);
  ASSERT_LT(share, kWorkers);
  const SocketAddress slow = at("192.0.2.50");
  auto held = std::make_unique<HeldExchange>(slow, share);
  HeldExchange& server = *held;
  std::atomic<int64_t> monotonic{1'000'000};
  auto recursor = sharedRecursor(std::move(held), monotonic);
  seedDelegation(*recursor, "slow.example", {"192.0.2.50"});
  seedDelegation(*recursor, "both.example", {"192.0.2.50", "198.51.100.9"});
  seedDelegation(*recursor, "fast.example", {"198.51.100.9"});
  if (c.round_trip_ms >= 0) recursor->backoff().replied(slow, c.round_trip_ms);
  const UpstreamEngine upstream;

  std::vector<std::thread> workers;
  std::vector<Result<ResolveResult>> results(share, Error::Canceled);
  for (size_t i = 0; i < share; ++i) {
    workers.emplace_back([&, i] {
      results[i] = recursor->resolveWithTransport(
          upstream, dn("n" + std::to_string(i) + ".slow.example"), QType::a);
    });
  }
  const bool holding = server.holding(share);
  monotonic += c.held_for_ms;
  auto next = recursor->resolveWithTransport(upstream, dn(c.next), QType::a);
  const size_t beyond = server.beyond();
  server.release();
  for (auto& t : workers) t.join();

  ASSERT_TRUE(holding);
  EXPECT_EQ(next.ok(), c.next_resolves) << (next.ok() ? "resolved" : errorName(next.error()));
  if (!next.ok()) {
    EXPECT_EQ(next.error(), Error::ServFail);
  }
  EXPECT_EQ(beyond != 0, c.slow_asked);
  for (const auto& r : results) EXPECT_TRUE(r.ok());
  EXPECT_EQ(recursor->upstreamWaits().open(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, AddressShare,
    testing::ValuesIn(std::vector<AddressShareCase>{
        // Many waits at once on a server never heard from, none slow yet.
        {"a_burst_of_new_names_is_never_refused", -1, 0, "more.slow.example", false, true},
        // A server 5 ms away, the waits 5 ms in.
        {"waits_as_long_as_the_round_trip_are_no_share", 5, 5, "more.slow.example", false, true},
        {"waits_past_their_time_out_hold_the_share", -1, recursor::unknown_timeout_ms + 1,
         "more.slow.example", false, false},
        {"waits_past_a_slow_wait_hold_the_share", 2'450, recursor::slow_wait_ms + 1,
         "more.slow.example", false, false},
        {"a_slow_server_under_its_round_trip_holds_none", 2'450, recursor::slow_wait_ms,
         "more.slow.example", false, true},
        {"the_zone_s_other_server_is_asked_instead", 2'450, recursor::slow_wait_ms + 1,
         "more.both.example", true, false},
        {"another_zone_resolves", 2'450, recursor::slow_wait_ms + 1, "www.fast.example", true,
         false},
    }),
    test_support::CaseName());

// A query that finds the share held waits for its turn, and is answered
// when a slow wait ends before its turn is over.
TEST(AddressShare, AQueryBeyondTheShareWaitsItsTurn) {
  const size_t share = recursor::workerShare(kWorkers);
  const SocketAddress slow = at("192.0.2.50");
  auto held = std::make_unique<HeldExchange>(slow, share + 1);
  HeldExchange& server = *held;
  std::atomic<int64_t> monotonic{1'000'000};
  auto recursor = sharedRecursor(std::move(held), monotonic, 60'000);
  seedDelegation(*recursor, "slow.example", {"192.0.2.50"});
  const UpstreamEngine upstream;

  std::vector<std::thread> workers;
  std::vector<Result<ResolveResult>> results(share + 1, Error::Canceled);
  for (size_t i = 0; i < share; ++i) {
    workers.emplace_back([&, i] {
      results[i] = recursor->resolveWithTransport(
          upstream, dn("n" + std::to_string(i) + ".slow.example"), QType::a);
    });
  }
  const bool holding = server.holding(share);
  monotonic += recursor::slow_wait_ms + 1;
  workers.emplace_back([&] {
    results[share] = recursor->resolveWithTransport(upstream, dn("more.slow.example"), QType::a);
  });
  const bool in_line =
      test_support::eventually([&] { return recursor->upstreamWaits().inLine() == 1; }, 60'000);
  server.release();
  for (auto& t : workers) t.join();

  ASSERT_TRUE(holding);
  ASSERT_TRUE(in_line);
  for (const auto& r : results) EXPECT_TRUE(r.ok()) << errorName(r.error());
}

// The hierarchy of `net`, but an exchange with servers of 10.0.0.0/8 (the
// fresh glue of an attacker's zones) is held until the test lets go, the
// first `hold_at_most` of them; each one beyond is counted and times out.
class HeldFreshGlue final : public UpstreamExchange, public HoldGate {
 public:
  HeldFreshGlue(FakeUpstream& net, size_t hold_at_most) : HoldGate(hold_at_most), net_(net) {}

  Result<QueryResult> exchange(const UpstreamEngine& wait, std::span<const SocketAddress> servers,
                               const DnsName& qname, QType qtype) override {
    const auto& first = reinterpret_cast<const sockaddr_in&>(servers.front().storage);
    if (servers.front().family() != AF_INET ||
        reinterpret_cast<const uint8_t*>(&first.sin_addr)[0] != 10) {
      std::lock_guard lock(net_mutex_);
      return net_.exchangeWith(servers, qname, qtype, wait);
    }
    (void)hold();
    return Error::Timeout;
  }

 private:
  FakeUpstream& net_;
  std::mutex net_mutex_;
};

struct ZoneShareCase {
  const char* name;
  // The zones under example whose servers the held waits are on, in turn.
  std::vector<const char*> slow_zones;
  const char* next;
  bool next_resolves;
  // Fresh glue asked by `next`.
  bool glue_asked;
};

class ZoneShare : public testing::TestWithParam<ZoneShareCase> {};

// As many workers as the share wait on servers that never answer, in zones
// under example (each zone with a server of its own), and have waited
// long; then one more query. The share is the slow zone's own: a healthy
// sibling under the same parent resolves, and a slow zone below its share
// is still asked.
TEST_P(ZoneShare, SlowWaitsHoldTheShareOfTheirOwnZoneNotTheirParents) {
  const ZoneShareCase& c = GetParam();
  const size_t share = recursor::workerShare(kWorkers);
  FakeUpstream net;
  net.server("198.51.100.30").otherwise(negative(3, "healthy.example", 3600, 300));
  auto held = std::make_unique<HeldFreshGlue>(net, share);
  HeldFreshGlue& glue = *held;
  std::atomic<int64_t> monotonic{1'000'000};
  auto recursor = sharedRecursor(std::move(held), monotonic);
  for (int i = 1; i <= 3; ++i) {
    seedDelegation(*recursor, "s" + std::to_string(i) + ".example",
                   {"10.0.0." + std::to_string(i)});
  }
  seedDelegation(*recursor, "healthy.example", {"198.51.100.30"});
  const UpstreamEngine upstream;

  std::vector<std::thread> workers;
  for (size_t i = 0; i < share; ++i) {
    workers.emplace_back([&, i] {
      (void)recursor->resolveWithTransport(
          upstream, dn("n" + std::to_string(i) + "." + c.slow_zones[i % c.slow_zones.size()]),
          QType::a);
    });
  }
  const bool holding = glue.holding(share);
  monotonic += recursor::slow_wait_ms + 1;
  auto next = recursor->resolveWithTransport(upstream, dn(c.next), QType::a);
  const size_t beyond = glue.beyond();
  glue.release();
  for (auto& t : workers) t.join();

  ASSERT_TRUE(holding);
  EXPECT_EQ(next.ok(), c.next_resolves) << (next.ok() ? "resolved" : errorName(next.error()));
  if (!next.ok()) {
    EXPECT_EQ(next.error(), Error::ServFail);
  }
  EXPECT_EQ(beyond != 0, c.glue_asked);
}

INSTANTIATE_TEST_SUITE_P(Table, ZoneShare,
                         testing::ValuesIn(std::vector<ZoneShareCase>{
                             {"a_sibling_of_three_slow_zones_resolves",
                              {"s1.example", "s2.example", "s3.example"},
                              "www.healthy.example",
                              true,
                              false},
                             {"a_slow_zone_below_its_share_is_asked",
                              {"s1.example", "s2.example", "s3.example"},
                              "www.s1.example",
                              false,
                              true},
                             {"a_slow_zone_holding_its_share_fails_unasked",
                              {"s1.example"},
                              "www.s1.example",
                              false,
                              false},
                             {"a_sibling_of_a_zone_holding_its_share_resolves",
                              {"s1.example"},
                              "www.healthy.example",
                              true,
                              false},
                         }),
                         test_support::CaseName());

// ---- queries that give way while workers are scarce ----

struct JostleCase {
  const char* name;
  size_t queued_misses;
  // The query's first exchange goes to a server that never answers (its
  // whole wait passes on the fake clock), else to one that answers at once.
  bool first_silent;
  bool second_sent;
};

class Jostle : public Engine, public testing::WithParamInterface<JostleCase> {};

// While client queries wait for a worker, a query that has already waited
// longer than jostle_after_ms on servers sends nothing more; one that has
// not, or any query while workers are free, goes on.
TEST_P(Jostle, AQueryThatWaitedLongGivesWayWhileWorkersAreScarce) {
  const JostleCase& c = GetParam();
  ASSERT_GT(recursor::unknown_timeout_ms, recursor::jostle_after_ms);
  net.silence_takes_wait = true;
  recursor->queuedMisses() = c.queued_misses;
  Resolution resolution(*recursor, upstream);
  (void)resolution.exchange(addresses({c.first_silent ? "198.51.100.77" : kExampleOrg}),
                            dn("example.org"), dn("www.example.org"), QType::a);
  const size_t before = net.exchanges();
  auto second = resolution.exchange(addresses({kExampleOrg}), dn("example.org"),
                                    dn("www.example.org"), QType::a);
  EXPECT_EQ(net.exchanges() - before, c.second_sent ? 1u : 0u);
  if (c.second_sent) {
    EXPECT_TRUE(second.ok());
  } else {
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error(), Error::QueryExhausted);
  }
  recursor->queuedMisses() = 0;
}

INSTANTIATE_TEST_SUITE_P(Table, Jostle,
                         testing::ValuesIn(std::vector<JostleCase>{
                             {"waited_long_while_queries_are_queued", 1, true, false},
                             {"waited_long_while_workers_are_free", 0, true, true},
                             {"waited_little_while_queries_are_queued", 1, false, true},
                         }),
                         test_support::CaseName());

// ---- a lone server's lost reply ----

// The hierarchy of `net`, but the first exchange with `lossy` loses its
// reply: sent (and logged) all the same, it times out.
class LosesFirstReply final : public UpstreamExchange {
 public:
  LosesFirstReply(FakeUpstream& net, SocketAddress lossy) : net_(net), lossy_(lossy) {}

  Result<QueryResult> exchange(const UpstreamEngine& wait, std::span<const SocketAddress> servers,
                               const DnsName& qname, QType qtype) override {
    auto reply = net_.exchangeWith(servers, qname, qtype, wait);
    if (!lost_ && servers.size() == 1 && servers.front() == lossy_) {
      lost_ = true;
      return Error::Timeout;
    }
    return reply;
  }

 private:
  FakeUpstream& net_;
  const SocketAddress lossy_;
  bool lost_ = false;
};

struct LostReplyCase {
  const char* name;
  // The lone server's round trip measured before (negative: none).
  int64_t round_trip_ms;
  uint32_t first_wait_ms;
  uint32_t resend_wait_ms;
};

class LostReply : public testing::TestWithParam<LostReplyCase> {};

// A zone with one server whose reply is lost once still answers: the query
// is sent again to the same server, waiting twice the time-out its round
// trip gave.
TEST_P(LostReply, ALoneServerIsAskedOnceMore) {
  const LostReplyCase& c = GetParam();
  FakeUpstream net;
  net.server("198.51.100.40").otherwise(negative(3, "lone.example", 3600, 300));
  RecursorOptions options;
  options.validation_enabled = false;
  options.clock = [] { return int64_t{1'700'000'000}; };
  options.monotonic_ms = [&net] { return net.monotonic_ms; };
  options.exchange = std::make_unique<LosesFirstReply>(net, at("198.51.100.40"));
  Recursor recursor(std::move(options));
  seedDelegation(recursor, "lone.example", {"198.51.100.40"});
  if (c.round_trip_ms >= 0) recursor.backoff().replied(at("198.51.100.40"), c.round_trip_ms);

  auto r = recursor.resolveWithTransport(UpstreamEngine{}, dn("www.lone.example"), QType::a);
  ASSERT_TRUE(r.ok()) << errorName(r.error());
  EXPECT_EQ(r->rcode, RCode::nx_domain);
  ASSERT_EQ(net.exchanges(), 2u);
  EXPECT_EQ(net.sent()[0].servers, addresses({"198.51.100.40"}));
  EXPECT_EQ(net.sent()[1].servers, addresses({"198.51.100.40"}));
  EXPECT_EQ(net.sent()[0].timeout_ms, c.first_wait_ms);
  EXPECT_EQ(net.sent()[1].timeout_ms, c.resend_wait_ms);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LostReply,
    testing::ValuesIn(std::vector<LostReplyCase>{
        {"never_heard_from", -1, recursor::unknown_timeout_ms, 2 * recursor::unknown_timeout_ms},
        {"close_by", 5, recursor::min_timeout_ms, 2 * recursor::min_timeout_ms},
    }),
    test_support::CaseName());

// ---- the recursor's own addresses ----

struct OwnAddressCase {
  const char* name;
  const char* listen;  // where the recursor listens
  uint16_t listen_port;
  std::vector<std::string> interfaces;  // the host's, for a wildcard listen address
  std::vector<std::string> glue;        // of self.test, all on port 53
  bool resolves;                        // through a glue address that is not its own
  std::vector<std::string> never_asked;
};

class OwnAddress : public Engine, public testing::WithParamInterface<OwnAddressCase> {};

// Glue that points at the recursor itself would make it ask itself without
// end: such a server is passed over like one the query cannot reach, and a
// delegation with nothing else ends at once.
TEST_P(OwnAddress, IsNeverAskedUpstream) {
  const OwnAddressCase& c = GetParam();
  std::vector<SocketAddress> interfaces;
  for (const auto& ip : c.interfaces) interfaces.push_back(at(ip, 0));
  recursor->ownAddresses().listenOn(at(c.listen, c.listen_port), interfaces);
  std::vector<std::string> ns_names;
  std::vector<std::pair<std::string, std::string>> glue;
  for (size_t i = 0; i < c.glue.size(); ++i) {
    ns_names.push_back("ns" + std::to_string(i) + ".self.test");
    glue.emplace_back(ns_names.back(), c.glue[i]);
    net.server(c.glue[i]).on("www.self.test", QType::a,
                             answer({aRr(1, "www.self.test", "203.0.113.77")}));
  }
  net.server(kRoot).delegate("self.test", ns_names, glue);

  auto r = resolve("www.self.test");
  EXPECT_EQ(r.ok(), c.resolves) << (r.ok() ? "" : errorName(r.error()));
  for (const auto& ip : c.never_asked) EXPECT_EQ(net.askedAt(ip), 0u) << ip;
  if (!c.resolves) {
    // Only the root's referral was asked for.
    EXPECT_EQ(net.exchanges(), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, OwnAddress,
    testing::ValuesIn(std::vector<OwnAddressCase>{
        {"only_glue_is_the_listen_address",
         "192.0.2.50",
         53,
         {},
         {"192.0.2.50"},
         false,
         {"192.0.2.50"}},
        {"listen_address_among_others",
         "192.0.2.50",
         53,
         {},
         {"192.0.2.50", "192.0.2.51"},
         true,
         {"192.0.2.50"}},
        {"same_address_other_port", "192.0.2.50", 5353, {}, {"192.0.2.50"}, true, {}},
        {"mapped_ipv4_is_the_ipv4_address",
         "127.0.0.1",
         53,
         {},
         {"::ffff:127.0.0.1"},
         false,
         {"::ffff:127.0.0.1"}},
        {"any_ipv4_takes_every_loopback",
         "0.0.0.0",
         53,
         {},
         {"127.0.0.1", "127.8.9.10"},
         false,
         {"127.0.0.1", "127.8.9.10"}},
        {"any_ipv4_takes_the_interfaces",
         "0.0.0.0",
         53,
         {"198.51.100.7", "2001:db8::7"},
         {"198.51.100.7", "198.51.100.8"},
         true,
         {"198.51.100.7"}},
        {"any_ipv4_leaves_ipv6", "0.0.0.0", 53, {"2001:db8::7"}, {"::1", "2001:db8::7"}, true, {}},
        {"any_ipv6_takes_both_families",
         "::",
         53,
         {"2001:db8::7"},
         {"::1", "127.0.0.1", "2001:db8::7"},
         false,
         {"::1", "127.0.0.1", "2001:db8::7"}},
        {"any_other_port", "0.0.0.0", 5353, {}, {"127.0.0.1"}, true, {}},
    }),
    test_support::CaseName());

}  // namespace
