#include "loadbalancer/forwarder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <numeric>
#include <optional>
#include <thread>

#include "cases.h"
#include "syn_drop_listener.h"
#include "vantor_fakes.h"

namespace {

using loadbalancer::LoadBalancePolicy;
using loadbalancer::QueryForwarder;
using loadbalancer::ServerPool;
using loadbalancer::ServerState;
using test_support::Behaviour;
using test_support::FakeTcpBackend;

// One fake backend behind a round-robin pool, marked up.
struct Fixture {
  explicit Fixture(uint32_t timeout_ms = 300, uint32_t max_connections = 4)
      : pool(LoadBalancePolicy::round_robin), forwarder(pool, timeout_ms, max_connections, 60000) {
    EXPECT_TRUE(pool.addServer(backend.address(), 1).ok());
    pool.markServerUp(backend.address());
  }
  loadbalancer::ServerStats& stats() { return pool.servers()[0]->stats; }
  size_t pooled() { return pool.servers()[0]->connectionPool()->size(); }

  FakeTcpBackend backend;
  ServerPool pool;
  QueryForwarder forwarder;
};

test_support::Bytes withClass(test_support::Bytes reply, uint16_t qclass) {
  reply[reply.size() - 2] = static_cast<uint8_t>(qclass >> 8);
  reply[reply.size() - 1] = static_cast<uint8_t>(qclass);
  return reply;
}
test_support::Bytes upperCased(test_support::Bytes reply) {
  for (size_t i = 12; i < reply.size(); ++i) {
    if (reply[i] >= 'a' && reply[i] <= 'z') reply[i] = static_cast<uint8_t>(reply[i] - 0x20);
  }
  return reply;
}
// The header alone, QR set, no question, the given RCODE.
test_support::Bytes headerOnly(std::span<const uint8_t> query, uint8_t rcode) {
  test_support::Bytes reply(query.begin(), query.begin() + 12);
  reply[2] |= 0x80;
  reply[3] = static_cast<uint8_t>((reply[3] & 0xf0) | rcode);
  std::fill(reply.begin() + 4, reply.end(), 0);
  return reply;
}

TEST(Forwarder, RelaysReplyUnchangedAndReusesTheConnection) {
  Fixture f;
  for (uint16_t id : {0x1234, 0x4321}) {
    auto query = test_support::makeQuery(id, "example.com");
    auto reply = f.forwarder.forward(query, std::nullopt);
    ASSERT_TRUE(reply.ok()) << errorName(reply.error());
    EXPECT_EQ(*reply, test_support::makeReply(query, Behaviour::answer, 0));
  }
  EXPECT_EQ(f.backend.accepted(), 1);
  EXPECT_EQ(f.stats().queries_sent.load(), 2u);
  EXPECT_EQ(f.stats().queries_failed.load(), 0u);
  EXPECT_GT(f.stats().avg_latency_us.load(), 0u);
}

// A header alone: the SERVFAIL of a backend that does not repeat the question.
TEST(Forwarder, ReplyOfTwelveOctetsIsReturned) {
  Fixture f;
  f.backend.setReplies([](std::span<const uint8_t> query) {
    return std::vector<test_support::Bytes>{headerOnly(query, 2)};
  });
  auto query = test_support::makeQuery(7, "a");
  auto reply = f.forwarder.forward(query, std::nullopt);
  ASSERT_TRUE(reply.ok()) << errorName(reply.error());
  EXPECT_EQ(*reply, headerOnly(query, 2));
}

TEST(Forwarder, LargeReplyInManyPiecesIsReturnedWhole) {
  Fixture f(2000);
  f.backend.setReplySize(65535);
  f.backend.setChunkSize(1000);
  auto query = test_support::makeQuery(9, "big.example");
  auto reply = f.forwarder.forward(query, std::nullopt);
  ASSERT_TRUE(reply.ok()) << errorName(reply.error());
  EXPECT_EQ(*reply, test_support::makeReply(query, Behaviour::answer, 65535));
}

struct FailureCase {
  const char* name;
  Behaviour behaviour;
  Error error;
};

class ForwardFailure : public testing::TestWithParam<FailureCase> {};

// Every failed exchange counts against the backend and discards the connection.
TEST_P(ForwardFailure, MapsTheErrorAndDiscards) {
  Fixture f;
  f.backend.setBehaviour(GetParam().behaviour);
  auto reply = f.forwarder.forward(test_support::makeQuery(0x0101, "example.com"), std::nullopt);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(errorName(reply.error()), errorName(GetParam().error));
  EXPECT_EQ(f.stats().queries_sent.load(), 1u);
  EXPECT_EQ(f.stats().queries_failed.load(), 1u);
  EXPECT_EQ(f.stats().queries_resent.load(), 0u);  // the connection was opened for this query
  EXPECT_EQ(f.pooled(), 0u);

  // The next query opens a new connection and succeeds.
  f.backend.setBehaviour(Behaviour::answer);
  EXPECT_TRUE(
      f.forwarder.forward(test_support::makeQuery(0x0202, "example.com"), std::nullopt).ok());
  EXPECT_EQ(f.backend.accepted(), 2);
  EXPECT_EQ(f.stats().queries_sent.load(), 2u);
  EXPECT_EQ(f.stats().queries_failed.load(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ForwardFailure,
    testing::Values(FailureCase{"silent_backend_times_out", Behaviour::silent, Error::Timeout},
                    FailureCase{"closed_after_query", Behaviour::close, Error::QueryFailed},
                    FailureCase{"reset_after_query", Behaviour::reset, Error::ConnectionFailed},
                    FailureCase{"reply_of_eleven_octets", Behaviour::short_reply,
                                Error::QueryFailed},
                    // Skipped, as a late reply to another query would be;
                    // the right one never comes.
                    FailureCase{"only_a_reply_with_other_id", Behaviour::other_id, Error::Timeout}),
    test_support::CaseName());

TEST(Forwarder, TimeoutCoversTheWholeReply) {
  Fixture f(150);
  f.backend.setBehaviour(Behaviour::silent);
  const int64_t start = socket_util::monotonicUs();
  auto reply = f.forwarder.forward(test_support::makeQuery(1, "a"), std::nullopt);
  const int64_t elapsed_ms = (socket_util::monotonicUs() - start) / 1000;
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), Error::Timeout);
  EXPECT_GE(elapsed_ms, 149);
}

// A backend whose port drops SYNs, beside a healthy one; the hashed policy
// sends hash 0 to the first and hash 1 to the second. The connect is given
// the forwarder's time-out, not the kernel's two minutes of SYN retries, and
// holds no lock that other queries wait on meanwhile.
TEST(Forwarder, ConnectToABackendThatDropsSynsEndsAtTheForwardersTimeOut) {
  test_support::SynDropListener dropping(SocketAddress::v4(127, 0, 0, 1, 0));
  if (!dropping.started()) GTEST_SKIP() << "no loopback listener that drops SYNs";
  FakeTcpBackend healthy;
  ServerPool pool(LoadBalancePolicy::hashed);
  ASSERT_TRUE(pool.addServer(dropping.address(), 1).ok());
  ASSERT_TRUE(pool.addServer(healthy.address(), 1).ok());
  pool.markServerUp(dropping.address());
  pool.markServerUp(healthy.address());
  // Above a connection pool's own default connect time-out, so a connect
  // given that instead of the forwarder's ends before this.
  constexpr uint32_t timeout_ms = 2500;
  QueryForwarder forwarder(pool, timeout_ms, 1, 60000);

  std::atomic<bool> done{false};
  std::optional<Result<std::vector<uint8_t>>> stuck;
  int64_t elapsed_ms = 0;
  std::thread connecting([&] {
    const int64_t start = socket_util::monotonicMs();
    stuck = forwarder.forward(test_support::makeQuery(1, "a"), 0);
    elapsed_ms = socket_util::monotonicMs() - start;
    done = true;
  });
  const bool reached_connect = test_support::eventually(
      [&] { return dropping.connectsWaiting() == 1 || done.load(); }, 5000);
  // The other backend answers as usual meanwhile.
  auto other = forwarder.forward(test_support::makeQuery(3, "c"), 1);
  const bool other_while_connecting = !done.load();
  // The connect holds the backend's only place: a second query to it waits
  // for that place within its own deadline, and gets nowhere either.
  auto same = forwarder.forward(test_support::makeQuery(2, "b"), 0);
  // Only bounds the wait: a connect left to the kernel would take minutes.
  const bool finished = test_support::eventually([&] { return done.load(); }, 60000, 10);
  connecting.join();

  ASSERT_TRUE(reached_connect && finished);
  ASSERT_FALSE(stuck->ok());
  EXPECT_EQ(errorName(stuck->error()), errorName(Error::ConnectionFailed));
  EXPECT_GE(elapsed_ms, int64_t{timeout_ms});
  EXPECT_EQ(pool.servers()[0]->connectionPool()->size(), 0u);
  EXPECT_EQ(pool.servers()[0]->stats.queries_failed.load(), 2u);

  ASSERT_FALSE(same.ok());
  EXPECT_TRUE(same.error() == Error::PoolFull || same.error() == Error::ConnectionFailed)
      << errorName(same.error());
  ASSERT_TRUE(other.ok()) << errorName(other.error());
  EXPECT_TRUE(other_while_connecting);
}

TEST(Forwarder, OversizedQueryFailsAgainstTheChosenBackend) {
  Fixture f;
  std::vector<uint8_t> query(65536, 0);
  auto reply = f.forwarder.forward(query, std::nullopt);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), Error::QueryFailed);
  EXPECT_EQ(f.stats().queries_failed.load(), 1u);
}

TEST(Forwarder, NoBackendUpLeavesStatisticsAlone) {
  Fixture f;
  f.pool.servers()[0]->state.store(ServerState::down);
  auto reply = f.forwarder.forward(test_support::makeQuery(1, "a"), std::nullopt);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), Error::NoHealthyServers);
  EXPECT_EQ(f.stats().queries_sent.load(), 0u);
  EXPECT_EQ(f.pool.servers()[0]->connectionPool(), nullptr);
}

// A query that finds every connection busy waits for one until its
// deadline, then fails and counts against the backend.
TEST(Forwarder, FullPoolFailsAQueryAtItsDeadline) {
  Fixture f(300, 1);
  ASSERT_TRUE(f.forwarder.forward(test_support::makeQuery(1, "a"), std::nullopt).ok());
  auto held = f.pool.servers()[0]->connectionPool()->acquire();
  ASSERT_TRUE(held.ok());
  const int64_t start = socket_util::monotonicMs();
  auto reply = f.forwarder.forward(test_support::makeQuery(2, "b"), std::nullopt);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), Error::PoolFull);
  EXPECT_GE(socket_util::monotonicMs() - start, 300);
  EXPECT_EQ(f.stats().queries_sent.load(), 2u);
  EXPECT_EQ(f.stats().queries_failed.load(), 1u);
  f.pool.servers()[0]->connectionPool()->release(*held);
}

// More clients at once than pooled connections: each query waits for a
// connection to come back instead of failing with PoolFull.
TEST(Forwarder, BusyPoolMakesQueriesWaitInsteadOfFailing) {
  Fixture f(30000, 2);        // the time-out only bounds a wait for the backend's threads
  f.backend.setChunkSize(8);  // each reply in pieces: connections stay busy a while
  constexpr int threads = 10;
  constexpr int per_thread = 20;
  std::atomic<int> failed{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < threads; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i) {
        const auto query =
            test_support::makeQuery(static_cast<uint16_t>(t * per_thread + i), "busy.example");
        auto reply = f.forwarder.forward(query, std::nullopt);
        if (!reply) {
          ADD_FAILURE() << errorName(reply.error());
          ++failed;
        } else {
          EXPECT_EQ(*reply, test_support::makeReply(query, Behaviour::answer, 0));
        }
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(f.stats().queries_failed.load(), 0u);
  EXPECT_LE(f.backend.accepted(), 2);
}

// A pooled connection can go stale while it waits: backends such as NSD
// close idle connections (in order or by reset), and a late second answer
// may sit on it. That is seen before the next query is written, which then
// goes over a new connection, once; the stale one counts as no failure.
struct StaleCase {
  const char* name;
  Behaviour first;  // how the backend answers the first query
  int close;        // then closes every connection: 0 no, 1 in order, 2 by reset
};

class StaleConnection : public testing::TestWithParam<StaleCase> {};

TEST_P(StaleConnection, NextQueryGoesOverANewOne) {
  Fixture f;
  f.backend.setBehaviour(GetParam().first);
  ASSERT_TRUE(
      f.forwarder.forward(test_support::makeQuery(0x1111, "one.example"), std::nullopt).ok());
  if (GetParam().close != 0) {
    ASSERT_TRUE(f.backend.closeConnections(GetParam().close == 2));
  }
  f.backend.setBehaviour(Behaviour::answer);
  auto second = test_support::makeQuery(0x2222, "two.example");
  auto reply = f.forwarder.forward(second, std::nullopt);
  ASSERT_TRUE(reply.ok()) << errorName(reply.error());
  EXPECT_EQ(*reply, test_support::makeReply(second, Behaviour::answer, 0));
  EXPECT_EQ(f.stats().queries_failed.load(), 0u);
  EXPECT_EQ(f.backend.accepted(), 2);
  EXPECT_EQ(f.backend.queryIds(), (std::vector<uint16_t>{0x1111, 0x2222}));
  EXPECT_EQ(f.pooled(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Table, StaleConnection,
                         testing::Values(StaleCase{"late_second_answer", Behaviour::answer_twice,
                                                   0},
                                         StaleCase{"closed_in_order", Behaviour::answer, 1},
                                         StaleCase{"reset", Behaviour::answer, 2}),
                         test_support::CaseName());

// A backend that reads a query on a reused connection and closes it without
// a word cannot be told from one that closed the connection before the
// query came: the query is written once more, on a new connection, and
// when that one ends too the query fails; it is not written a third time.
TEST(Forwarder, BackendClosingAfterTheQueryFailsItAfterOneResend) {
  Fixture f;
  ASSERT_TRUE(f.forwarder.forward(test_support::makeQuery(1, "a"), std::nullopt).ok());
  f.backend.setBehaviour(Behaviour::close);
  auto reply = f.forwarder.forward(test_support::makeQuery(2, "a"), std::nullopt);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), Error::QueryFailed);
  EXPECT_EQ(f.stats().queries_failed.load(), 1u);
  EXPECT_EQ(f.stats().queries_resent.load(), 1u);
  EXPECT_EQ(f.backend.accepted(), 2);
  EXPECT_EQ(f.backend.queryIds(), (std::vector<uint16_t>{1, 2, 2}));
}

// The query's clock, moved on by the test.
std::atomic<int64_t> skew_ms{0};
int64_t skewedClock() { return socket_util::monotonicMs() + skew_ms.load(); }

// A backend that reads a query on a reused connection and closes it without
// a word may have taken most of the query's time doing so: the resend on a
// new connection has only what is left of the query's one deadline, and
// there is none once it has passed. The backend answers the resend late.
struct DeadlineCase {
  const char* name;
  int64_t taken_ms;  // of the 60 s time-out, before the reused connection ends
  Error error;
  int accepted;
};
class ResendDeadline : public testing::TestWithParam<DeadlineCase> {};

TEST_P(ResendDeadline, ComesOutOfTheQuerysOneDeadline) {
  const DeadlineCase& c = GetParam();
  Fixture f(60000);
  skew_ms = 0;
  f.forwarder.setClock(skewedClock);
  f.backend.setBehaviour(Behaviour::answer_first_then_close);
  ASSERT_TRUE(f.forwarder.forward(test_support::makeQuery(1, "a"), std::nullopt).ok());
  f.backend.setQueryHook([&](std::span<const uint8_t> query, int on_connection) {
    if (query[1] != 2) return;
    if (on_connection > 0) {
      skew_ms += c.taken_ms;
    } else {
      std::this_thread::sleep_for(std::chrono::seconds(2));
    }
  });
  auto reply = f.forwarder.forward(test_support::makeQuery(2, "a"), std::nullopt);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), c.error);
  EXPECT_EQ(f.backend.accepted(), c.accepted);
  EXPECT_EQ(f.stats().queries_failed.load(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Table, ResendDeadline,
                         testing::Values(DeadlineCase{"a_second_left", 59000, Error::Timeout, 2},
                                         DeadlineCase{"none_left", 60000, Error::QueryFailed, 1}),
                         test_support::CaseName());

// A backend that closes a connection after its reply may do so just after
// the forwarder found the pooled connection open and before the next query
// reaches it: that connection then ends (in order or by reset) before any
// octet of a reply. The backend never read the query; it is written once
// more on a new connection and answered; every query is read once.
struct EndedCase {
  const char* name;
  Behaviour behaviour;
};

class ReusedConnectionEnded : public testing::TestWithParam<EndedCase> {};

TEST_P(ReusedConnectionEnded, BeforeAnyReplyOctetTheQueryGoesOnceMoreOverANewOne) {
  Fixture f(10000);  // only bounds a wait for the backend's threads
  f.backend.setBehaviour(GetParam().behaviour);
  std::vector<uint16_t> ids;
  for (uint16_t id = 1; id <= 4; ++id) {
    auto query = test_support::makeQuery(id, "example.com");
    auto reply = f.forwarder.forward(query, std::nullopt);
    ASSERT_TRUE(reply.ok()) << id << ": " << errorName(reply.error());
    EXPECT_EQ(*reply, test_support::makeReply(query, Behaviour::answer, 0));
    ids.push_back(id);
  }
  EXPECT_EQ(f.backend.queryIds(), ids);
  EXPECT_EQ(f.backend.accepted(), 4);
  EXPECT_EQ(f.stats().queries_resent.load(), 3u);
  EXPECT_EQ(f.stats().queries_sent.load(), 4u);
  EXPECT_EQ(f.stats().queries_failed.load(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, ReusedConnectionEnded,
                         testing::Values(EndedCase{"reset", Behaviour::close_unread_next},
                                         EndedCase{"end_of_stream", Behaviour::fin_unread_next}),
                         test_support::CaseName());

// The same race left to chance, from several threads at once, as behind a
// server that closes every connection after one reply.
TEST(Forwarder, BackendClosingAfterEachReplyHasEveryQueryAnsweredAndReadOnce) {
  Fixture f(10000, 16);
  f.backend.setBehaviour(Behaviour::answer_then_close);
  constexpr uint16_t threads = 4;
  constexpr uint16_t per_thread = 50;
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (uint16_t t = 0; t < threads; ++t) {
    clients.emplace_back([&, t] {
      for (uint16_t i = 0; i < per_thread; ++i) {
        auto query =
            test_support::makeQuery(static_cast<uint16_t>(t * per_thread + i + 1), "example.com");
        auto reply = f.forwarder.forward(query, std::nullopt);
        if (reply.ok() && *reply == test_support::makeReply(query, Behaviour::answer, 0))
          ++answered;
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(answered.load(), threads * per_thread);
  std::vector<uint16_t> read = f.backend.queryIds();
  std::sort(read.begin(), read.end());
  std::vector<uint16_t> each_once(threads * per_thread);
  std::iota(each_once.begin(), each_once.end(), uint16_t{1});
  EXPECT_EQ(read, each_once);
  EXPECT_EQ(f.stats().queries_failed.load(), 0u);
}

// Once an octet of a reply has come, or the time is up, the backend may
// have read the query: a reused connection that fails then is not resent.
struct NoResendCase {
  const char* name;
  Behaviour behaviour;  // for the second query, on the pooled connection
  bool other_id_reply;  // the backend's reply is one with another ID
  Error error;
};

class NoResend : public testing::TestWithParam<NoResendCase> {};

TEST_P(NoResend, AfterAReplyBeganOrTheTimeOut) {
  Fixture f(1000);
  ASSERT_TRUE(f.forwarder.forward(test_support::makeQuery(1, "a"), std::nullopt).ok());
  f.backend.setBehaviour(GetParam().behaviour);
  if (GetParam().other_id_reply) {
    f.backend.setReplies([](std::span<const uint8_t> query) {
      return std::vector<test_support::Bytes>{
          test_support::makeReply(query, Behaviour::other_id, 0)};
    });
  }
  auto reply = f.forwarder.forward(test_support::makeQuery(2, "a"), std::nullopt);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(errorName(reply.error()), errorName(GetParam().error));
  EXPECT_EQ(f.backend.queryIds(), (std::vector<uint16_t>{1, 2}));
  EXPECT_EQ(f.backend.accepted(), 1);
  EXPECT_EQ(f.stats().queries_resent.load(), 0u);
  EXPECT_EQ(f.stats().queries_failed.load(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, NoResend,
    testing::Values(NoResendCase{"part_of_the_reply_then_closed",
                                 Behaviour::answer_first_then_partial, false, Error::QueryFailed},
                    NoResendCase{"reply_with_other_id_then_closed", Behaviour::answer_then_close,
                                 true, Error::QueryFailed},
                    NoResendCase{"silent_until_the_time_out", Behaviour::silent, false,
                                 Error::Timeout}),
    test_support::CaseName());

// A reply with another message ID (a late duplicate of an earlier answer)
// is skipped, and the query's own reply that follows it is relayed.
TEST(Forwarder, ReplyWithAnotherIdIsSkipped) {
  Fixture f;
  f.backend.setBehaviour(Behaviour::other_id_first);
  for (uint16_t id : {0x0c01, 0x0c02}) {
    auto query = test_support::makeQuery(id, "example.com");
    auto reply = f.forwarder.forward(query, std::nullopt);
    ASSERT_TRUE(reply.ok()) << errorName(reply.error());
    EXPECT_EQ(*reply, test_support::makeReply(query, Behaviour::answer, 0));
  }
  EXPECT_EQ(f.stats().queries_failed.load(), 0u);
  EXPECT_EQ(f.backend.accepted(), 1);
  EXPECT_EQ(f.backend.queryIds(), (std::vector<uint16_t>{0x0c01, 0x0c02}));
}

// A clock that runs a second ahead each time it is read.
std::atomic<int64_t> clock_reads{0};
int64_t racingClock() { return socket_util::monotonicMs() + 1000 * clock_reads.fetch_add(1); }

// A backend that sends replies with another ID without end holds the query
// no longer than its time-out: the deadline is kept between the skipped
// replies too, not only while the socket has nothing to read.
TEST(Forwarder, EndlessRepliesWithAnotherIdEndAtTheTimeOut) {
  Fixture f(10000);
  clock_reads = 0;
  f.forwarder.setClock(racingClock);
  f.backend.setBehaviour(Behaviour::other_id_flood);
  auto reply = f.forwarder.forward(test_support::makeQuery(0x0d01, "flood.example"), std::nullopt);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), Error::Timeout);
  // About ten readings of the clock, a frame each: far fewer frames than the
  // backend has sent before its answer.
  EXPECT_LT(clock_reads.load(), 100);
  EXPECT_EQ(f.stats().queries_failed.load(), 1u);
  EXPECT_EQ(f.pooled(), 0u);
}

// The query is makeQuery(0x4242, "example.com"): the backend writes the
// replies of a case in order, and the forwarder relays the one whose ID and
// question (name in any letter case, type, class) are the query's.
struct MatchCase {
  const char* name;
  std::function<std::vector<test_support::Bytes>(std::span<const uint8_t> query)> replies;
  int relayed;  // index of the reply relayed; -1: none, the query times out
};

class ReplyMatching : public testing::TestWithParam<MatchCase> {};

TEST_P(ReplyMatching, ByIdAndQuestion) {
  Fixture f(GetParam().relayed < 0 ? 150 : 10000);
  f.backend.setReplies(GetParam().replies);
  auto query = test_support::makeQuery(0x4242, "example.com");
  auto reply = f.forwarder.forward(query, std::nullopt);
  if (GetParam().relayed < 0) {
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(errorName(reply.error()), errorName(Error::Timeout));
    return;
  }
  ASSERT_TRUE(reply.ok()) << errorName(reply.error());
  EXPECT_EQ(*reply, GetParam().replies(query)[static_cast<size_t>(GetParam().relayed)]);
}

using test_support::makeQuery;
using test_support::makeReply;
using Replies = std::vector<test_support::Bytes>;
const auto answer = [](std::span<const uint8_t> q) { return makeReply(q, Behaviour::answer, 0); };

INSTANTIATE_TEST_SUITE_P(
    Table, ReplyMatching,
    testing::Values(
        MatchCase{"name_in_other_letter_case",
                  [](auto q) { return Replies{upperCased(answer(q))}; }, 0},
        MatchCase{"other_name_first",
                  [](auto q) {
                    return Replies{answer(makeQuery(0x4242, "example.net")), answer(q)};
                  },
                  1},
        MatchCase{"other_type_first",
                  [](auto q) {
                    return Replies{answer(makeQuery(0x4242, "example.com", 28)), answer(q)};
                  },
                  1},
        MatchCase{"other_class_first",
                  [](auto q) {
                    return Replies{withClass(answer(q), 3), answer(q)};
                  },
                  1},
        MatchCase{"answer_without_question_first",
                  [](auto q) {
                    return Replies{headerOnly(q, 0), answer(q)};
                  },
                  1},
        // A server that could not read the question says so without one.
        MatchCase{"error_without_question", [](auto q) { return Replies{headerOnly(q, 1)}; }, 0},
        MatchCase{"only_another_name",
                  [](auto) { return Replies{answer(makeQuery(0x4242, "example.net"))}; }, -1}),
    test_support::CaseName());

// Two clients whose queries carry the same ID, one after the other over one
// connection; before the second's answer the backend sends the first's
// again (a late duplicate). The second client gets its own answer.
TEST(Forwarder, LateDuplicateWithTheSameIdNeverReachesAnotherClient) {
  Fixture f;
  auto previous = std::make_shared<test_support::Bytes>();
  f.backend.setReplies([previous](std::span<const uint8_t> query) {
    Replies replies;
    if (!previous->empty()) replies.push_back(*previous);
    replies.push_back(answer(query));
    *previous = replies.back();
    return replies;
  });
  for (const char* name : {"first.example", "second.example", "third.example"}) {
    auto query = makeQuery(0x0707, name);
    auto reply = f.forwarder.forward(query, std::nullopt);
    ASSERT_TRUE(reply.ok()) << name << ": " << errorName(reply.error());
    EXPECT_EQ(*reply, answer(query)) << name;
  }
  EXPECT_EQ(f.backend.accepted(), 1);
  EXPECT_EQ(f.stats().queries_failed.load(), 0u);
}

// The UDP thread polls for a fast backend's reply before it sleeps; the
// replies, a stale connection and a time-out come out as they do asleep.
TEST(Forwarder, SpinningWaitRelaysRecoversAndTimesOutAsASleepingOne) {
  Fixture f(150);
  const auto spin = QueryForwarder::ReplyWait::spin;
  // A backend known to answer fast, so the wait really polls first.
  auto forward = [&](uint16_t id) {
    f.stats().avg_latency_us.store(1);
    return f.forwarder.forward(test_support::makeQuery(id, "spin.example"), std::nullopt, spin);
  };
  auto first = forward(0x0a01);
  ASSERT_TRUE(first.ok()) << errorName(first.error());
  EXPECT_EQ(*first, test_support::makeReply(test_support::makeQuery(0x0a01, "spin.example"),
                                            Behaviour::answer, 0));

  ASSERT_TRUE(f.backend.closeConnections(true));
  auto second = forward(0x0a02);
  ASSERT_TRUE(second.ok()) << errorName(second.error());
  EXPECT_EQ(f.backend.accepted(), 2);
  EXPECT_EQ(f.stats().queries_failed.load(), 0u);

  f.backend.setBehaviour(Behaviour::silent);
  auto third = forward(0x0a03);
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(third.error(), Error::Timeout);
  EXPECT_EQ(f.stats().queries_failed.load(), 1u);
}

TEST(Forwarder, DeinitClosesEveryPooledConnection) {
  Fixture f;
  ASSERT_TRUE(f.forwarder.forward(test_support::makeQuery(1, "a"), std::nullopt).ok());
  ASSERT_TRUE(test_support::eventually([&] { return f.backend.openConnections() == 1; }));
  f.forwarder.deinit();
  EXPECT_EQ(f.pool.servers()[0]->connectionPool(), nullptr);
  EXPECT_TRUE(test_support::eventually([&] { return f.backend.openConnections() == 0; }));
}

}  // namespace
