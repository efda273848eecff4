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

namespace {

using namespace recursor;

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
  resolution.budget.datagrams_left = GetParam().datagrams_left;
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
  EXPECT_EQ(resolution.budget.datagrams_left, GetParam().datagrams_left - net.exchanges());
  EXPECT_TRUE(resolution.in_progress.empty());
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
    ASSERT_TRUE(resolution.budget.take(servers.front(), c.paid_before));
  }
  resolution.budget.datagrams_left = c.datagrams_left;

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
  EXPECT_EQ(resolution.budget.datagrams_left, c.left_after);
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
    ASSERT_TRUE(resolution.budget.take(server, c.paid_before));
  }
  auto r =
      resolution.exchange(std::vector{server}, DnsName::root(), dn("www.example.com"), QType::a);
  EXPECT_EQ(r.ok(), c.retried);
  if (!r.ok()) {
    EXPECT_EQ(r.error(), Error::Truncated);
  }
  ASSERT_EQ(net.exchanges(), 1u);
  EXPECT_EQ(net.sent()[0].retried_over_tcp, c.retried);
  EXPECT_EQ(resolution.budget.datagrams_left, c.left_after);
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
  EXPECT_EQ(net.sent().back().timeout_ms, recursor::resolution_deadline_ms % upstream.timeout_ms);

  // The next client query has a deadline of its own.
  ASSERT_TRUE(resolve("www.example.com").ok());
}

// ---- the share of the workers one address may hold ----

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

// The slow server holds its share of the workers: a query more for its zone
// fails at once without sending, and other zones are answered meanwhile.
TEST(WorkerShare, AnAddressHoldingItsShareFailsFurtherQueriesAtOnce) {
  constexpr size_t kWorkers = 32;
  const size_t share = recursor::workerShare(kWorkers);
  ASSERT_GE(share, 1u);
  ASSERT_LT(share, kWorkers);
  const SocketAddress slow = at("192.0.2.50");
  auto held = std::make_unique<HeldExchange>(slow, share);
  HeldExchange& server = *held;
  int64_t now = 1'700'000'000;
  RecursorOptions options;
  options.validation_enabled = false;
  options.clock = [&now] { return now; };
  options.exchange = std::move(held);
  options.workers = kWorkers;
  Recursor recursor(std::move(options));
  seedDelegation(recursor, "slow.example", {"192.0.2.50"});
  seedDelegation(recursor, "fast.example", {"198.51.100.9"});
  const UpstreamEngine upstream;

  std::vector<std::thread> workers;
  std::vector<Result<ResolveResult>> results(share, Error::Canceled);
  for (size_t i = 0; i < share; ++i) {
    workers.emplace_back([&, i] {
      results[i] = recursor.resolveWithTransport(
          upstream, dn("n" + std::to_string(i) + ".slow.example"), QType::a);
    });
  }
  const bool holding = server.holding(share);
  auto beyond = recursor.resolveWithTransport(upstream, dn("more.slow.example"), QType::a);
  auto other = recursor.resolveWithTransport(upstream, dn("www.fast.example"), QType::a);
  server.release();
  for (auto& t : workers) t.join();

  ASSERT_TRUE(holding);
  ASSERT_FALSE(beyond.ok());
  EXPECT_EQ(beyond.error(), Error::ServFail);
  EXPECT_EQ(server.beyond(), 0u);
  EXPECT_TRUE(other.ok());
  for (const auto& r : results) EXPECT_TRUE(r.ok());
  EXPECT_EQ(recursor.waitingWorkers().waiting(slow), 0u);
}

// The share counts an IPv4-mapped address as the IPv4 address it maps.
TEST(WorkerShare, IsCountedPerAddressWithMappedAddressesAsIpv4) {
  recursor::WaitingWorkers waiting(1);
  EXPECT_TRUE(waiting.enter(at("192.0.2.1")));
  EXPECT_FALSE(waiting.enter(at("::ffff:192.0.2.1")));
  EXPECT_TRUE(waiting.enter(at("192.0.2.2")));
  waiting.leave(at("192.0.2.1"));
  EXPECT_TRUE(waiting.enter(at("::ffff:192.0.2.1")));
}

// ---- the share of the workers that slow waits under one referring zone hold ----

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

struct SlowWaitCase {
  const char* name;
  // How long the held waits under each.example have lasted when `next` is asked.
  int64_t held_for_ms;
  const char* next;
  bool next_resolves;
  // Fresh glue asked by `next`.
  bool glue_asked;
};

class SlowWaitShare : public testing::TestWithParam<SlowWaitCase> {};

// each.example delegates every name under it to a zone of its own with
// fresh glue that never answers: the waits on them are counted under
// each.example, the zone that handed out the delegations, and once as many
// as the share have lasted too long, its further zones fail at once.
TEST_P(SlowWaitShare, SlowWaitsUnderOneReferrerHoldAtMostTheShare) {
  const SlowWaitCase& c = GetParam();
  constexpr size_t kWorkers = 32;
  const size_t share = recursor::workerShare(kWorkers);
  FakeUpstream net;
  auto& attacker = net.server("192.0.2.60");
  for (size_t i = 0; i < share; ++i) {
    const std::string zone = "n" + std::to_string(i) + ".each.example";
    attacker.delegate(zone, {"ns." + zone}, {{"ns." + zone, "10.0.0." + std::to_string(i + 1)}});
  }
  attacker.delegate("more.each.example", {"ns1.more.each.example", "ns2.more.each.example"},
                    {{"ns1.more.each.example", "10.0.1.1"}, {"ns2.more.each.example", "10.0.1.2"}});
  attacker.delegate("legit.each.example", {"ns.legit.each.example"},
                    {{"ns.legit.each.example", "198.51.100.20"}});
  net.server("198.51.100.20").otherwise(negative(3, "legit.each.example", 3600, 300));
  net.server("192.0.2.70")
      .delegate("sub.other.test", {"ns.sub.other.test"}, {{"ns.sub.other.test", "198.51.100.30"}});
  net.server("198.51.100.30").otherwise(negative(3, "sub.other.test", 3600, 300));

  auto held = std::make_unique<HeldFreshGlue>(net, share);
  HeldFreshGlue& glue = *held;
  std::atomic<int64_t> monotonic{1'000'000};
  int64_t now = 1'700'000'000;
  RecursorOptions options;
  options.validation_enabled = false;
  options.clock = [&now] { return now; };
  options.monotonic_ms = [&monotonic] { return monotonic.load(); };
  options.exchange = std::move(held);
  options.workers = kWorkers;
  Recursor recursor(std::move(options));
  seedDelegation(recursor, "each.example", {"192.0.2.60"});
  seedDelegation(recursor, "other.test", {"192.0.2.70"});
  const UpstreamEngine upstream;

  std::vector<std::thread> workers;
  for (size_t i = 0; i < share; ++i) {
    workers.emplace_back([&, i] {
      (void)recursor.resolveWithTransport(
          upstream, dn("www.n" + std::to_string(i) + ".each.example"), QType::a);
    });
  }
  const bool holding = glue.holding(share);
  monotonic += c.held_for_ms;
  auto next = recursor.resolveWithTransport(upstream, dn(c.next), QType::a);
  glue.release();
  for (auto& t : workers) t.join();

  ASSERT_TRUE(holding);
  EXPECT_EQ(next.ok(), c.next_resolves) << (next.ok() ? "resolved" : errorName(next.error()));
  if (!next.ok()) {
    EXPECT_EQ(next.error(), Error::ServFail);
  }
  EXPECT_EQ(glue.beyond() != 0, c.glue_asked);
}

INSTANTIATE_TEST_SUITE_P(Table, SlowWaitShare,
                         testing::ValuesIn(std::vector<SlowWaitCase>{
                             {"new_zone_beyond_the_share_fails_unasked", recursor::slow_wait_ms + 1,
                              "www.more.each.example", false, false},
                             {"every_zone_of_the_slow_referrer_fails", recursor::slow_wait_ms + 1,
                              "www.legit.each.example", false, false},
                             {"zone_of_another_referrer_still_resolves", recursor::slow_wait_ms + 1,
                              "www.sub.other.test", true, false},
                             {"waits_not_yet_slow_never_count", recursor::slow_wait_ms,
                              "www.legit.each.example", true, false},
                             {"new_zone_is_asked_while_the_waits_are_fast", recursor::slow_wait_ms,
                              "www.more.each.example", false, true},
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
