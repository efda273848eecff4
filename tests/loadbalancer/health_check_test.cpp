#include "loadbalancer/health_check.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cases.h"
#include "loadbalancer/vantor.h"
#include "test_files.h"
#include "vantor_fakes.h"

namespace {

using loadbalancer::HealthCheck;
using loadbalancer::LoadBalancePolicy;
using loadbalancer::ServerPool;
using loadbalancer::ServerState;
using test_support::Behaviour;
using test_support::FakeUdpBackend;

// Backends on fake UDP servers, all up as after start-up.
struct Fixture {
  explicit Fixture(int backends, std::string name = "health.check", QType type = QType::a,
                   uint32_t interval_ms = 5000, uint32_t timeout_ms = 150)
      : fakes(static_cast<size_t>(backends)),
        query_name(std::move(name)),
        pool(LoadBalancePolicy::round_robin),
        checker(pool, query_name, type, interval_ms, timeout_ms) {
    for (auto& f : fakes) {
      EXPECT_TRUE(pool.addServer(f.address(), 1).ok());
      pool.markServerUp(f.address());
    }
  }
  ServerState state(size_t i) { return pool.servers()[i]->state.load(); }

  std::vector<FakeUdpBackend> fakes;
  std::string query_name;
  ServerPool pool;
  HealthCheck checker;
};

// A UDP backend answered by hand, so that a test can act while a probe is out.
class ManualUdpBackend {
 public:
  ManualUdpBackend() {
    auto bound = socket_util::bindUdp(SocketAddress::v4(127, 0, 0, 1, 0), socket_util::Reuse::none);
    EXPECT_TRUE(bound.ok());
    if (bound) {
      socket_ = std::move(bound->fd);
      address_ = bound->address;
    }
  }
  SocketAddress address() const { return address_; }

  // The next probe (waiting at most 10 s), or none.
  std::optional<std::vector<uint8_t>> receive() {
    pollfd p{socket_.get(), POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return std::nullopt;
    std::vector<uint8_t> query(512);
    from_len_ = sizeof from_;
    ssize_t n = ::recvfrom(socket_.get(), query.data(), query.size(), 0,
                           reinterpret_cast<sockaddr*>(&from_), &from_len_);
    if (n <= 0) return std::nullopt;
    query.resize(static_cast<size_t>(n));
    return query;
  }
  void answer(const std::vector<uint8_t>& query) {
    auto reply = test_support::makeReply(query, Behaviour::answer, 0);
    ::sendto(socket_.get(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from_),
             from_len_);
  }

 private:
  SocketAddress address_;
  socket_util::Fd socket_;
  sockaddr_storage from_{};
  socklen_t from_len_ = 0;
};

struct ProbeCase {
  const char* name;
  Behaviour behaviour;
  ServerState expected;
};

class Probe : public testing::TestWithParam<ProbeCase> {};

TEST_P(Probe, MarksTheBackend) {
  Fixture f(1);
  f.fakes[0].setBehaviour(GetParam().behaviour);
  ASSERT_TRUE(f.checker.checkAllServers().ok());
  EXPECT_EQ(f.state(0), GetParam().expected);
  EXPECT_EQ(f.fakes[0].queries(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Probe,
    testing::Values(ProbeCase{"noerror_is_up", Behaviour::answer, ServerState::up},
                    ProbeCase{"refused_is_up", Behaviour::refused, ServerState::up},
                    ProbeCase{"servfail_is_down", Behaviour::servfail, ServerState::down},
                    ProbeCase{"silence_is_down", Behaviour::silent, ServerState::down},
                    ProbeCase{"other_id_is_down", Behaviour::other_id, ServerState::down},
                    ProbeCase{"qr_clear_is_down", Behaviour::no_qr, ServerState::down},
                    ProbeCase{"short_reply_is_down", Behaviour::short_reply, ServerState::down},
                    ProbeCase{"reply_cut_at_512_is_down", Behaviour::oversized, ServerState::down},
                    // Only the probed address and port may answer for a backend.
                    ProbeCase{"answer_from_other_port_is_down", Behaviour::from_other_port,
                              ServerState::down}),
    test_support::CaseName());

TEST(HealthCheck, ProbeIsARecursiveQueryForTheConfiguredNameAndType) {
  Fixture f(1, "Probe.Example", QType::aaaa);
  ASSERT_TRUE(f.checker.checkAllServers().ok());
  // On a busy machine the probe may time out before the fake reads it.
  ASSERT_TRUE(test_support::eventually([&] { return !f.fakes[0].lastQuery().empty(); }));
  std::vector<uint8_t> q = f.fakes[0].lastQuery();
  ASSERT_EQ(q.size(), 12u + 15u + 4u);
  // Flags RD only; one question; no other records.
  const std::vector<uint8_t> header_rest = {0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(q.begin() + 2, q.begin() + 12), header_rest);
  const std::vector<uint8_t> question = {5,   'P', 'r', 'o', 'b', 'e', 7,  'E', 'x', 'a',
                                         'm', 'p', 'l', 'e', 0,   0,   28, 0,   1};
  EXPECT_EQ(std::vector<uint8_t>(q.begin() + 12, q.end()), question);
}

TEST(HealthCheck, InvalidQueryNameSendsNothingAndMarksEveryBackendDown) {
  Fixture f(2, "bad..name");
  ASSERT_TRUE(f.checker.checkAllServers().ok());
  EXPECT_EQ(f.state(0), ServerState::down);
  EXPECT_EQ(f.state(1), ServerState::down);
  EXPECT_EQ(f.fakes[0].queries(), 0);
  EXPECT_EQ(f.fakes[1].queries(), 0);
}

TEST(HealthCheck, BackendKeepsItsAvailabilityWhileProbed) {
  for (ServerState before : {ServerState::up, ServerState::down}) {
    SCOPED_TRACE(before == ServerState::up ? "was up" : "was down");
    ManualUdpBackend backend;
    const std::string name = "health.check";
    ServerPool pool(LoadBalancePolicy::round_robin);
    ASSERT_TRUE(pool.addServer(backend.address(), 1).ok());
    pool.servers()[0]->state.store(before);
    // A probe time-out far beyond any scheduling delay: the answer below
    // always arrives in time.
    HealthCheck checker(pool, name, QType::a, 60000, 30000);
    std::thread round([&] { EXPECT_TRUE(checker.checkAllServers().ok()); });
    auto probe = backend.receive();
    // The probe is out and unanswered: client queries still see the backend
    // as it was.
    EXPECT_EQ(pool.selectServerWithQuery(std::nullopt) != nullptr, before == ServerState::up);
    if (probe) backend.answer(*probe);
    round.join();
    ASSERT_TRUE(probe.has_value());
    EXPECT_EQ(pool.servers()[0]->state.load(), ServerState::up);
  }
}

TEST(HealthCheck, ProbeThatCannotOpenItsSocketGivesNoVerdict) {
  Fixture f(2);
  f.pool.servers()[1]->state.store(ServerState::down);
  testing::internal::CaptureStderr();
  // A descriptor limit at the lowest free descriptor: no new socket can open.
  int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lowest, 0);
  ::close(lowest);
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit lowered = old;
  lowered.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  Status round = f.checker.checkAllServers();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  std::string log = testing::internal::GetCapturedStderr();

  ASSERT_TRUE(round.ok());
  EXPECT_EQ(f.state(0), ServerState::up);
  EXPECT_EQ(f.state(1), ServerState::down);
  EXPECT_EQ(f.fakes[0].queries() + f.fakes[1].queries(), 0);
  EXPECT_EQ(log, "warning: Health probe of " + f.fakes[0].address().toString() +
                     " not sent: ProcessFdQuotaExceeded\n"
                     "warning: Health probe of " +
                     f.fakes[1].address().toString() + " not sent: ProcessFdQuotaExceeded\n");
}

// A probe the kernel cannot send for want of a route says the backend is
// out of reach: it goes down (round robin would otherwise drop every query
// sent its way). A failure to connect for a reason on this side says nothing.
struct ConnectCase {
  const char* name;
  int error;
  ServerState expected;
  const char* log;
};
class ProbeConnectFailure : public testing::TestWithParam<ConnectCase> {};

TEST_P(ProbeConnectFailure, MarksTheBackendOnlyWhenItIsUnreachable) {
  const ConnectCase& c = GetParam();
  Fixture f(1);
  f.checker.setProbeConnect([&](int, const SocketAddress&) { return c.error; });
  test_support::StderrCapture log;
  ASSERT_TRUE(f.checker.checkAllServers().ok());
  EXPECT_EQ(f.state(0), c.expected);
  EXPECT_EQ(f.fakes[0].queries(), 0);
  std::string want = c.log;
  want.replace(want.find("ADDRESS"), 7, f.fakes[0].address().toString());
  EXPECT_EQ(log.text(), want);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProbeConnectFailure,
    testing::Values(ConnectCase{"network_unreachable", ENETUNREACH, ServerState::down,
                                "warning: Backend marked as down: ADDRESS\n"},
                    ConnectCase{"host_unreachable", EHOSTUNREACH, ServerState::down,
                                "warning: Backend marked as down: ADDRESS\n"},
                    ConnectCase{"no_local_address", EADDRNOTAVAIL, ServerState::up,
                                "warning: Health probe of ADDRESS not sent: AddressUnavailable\n"}),
    test_support::CaseName());

TEST(HealthCheck, ReadinessWithoutAReplyGoesBackToWaiting) {
  ManualUdpBackend backend;
  const std::string name = "health.check";
  ServerPool pool(LoadBalancePolicy::round_robin);
  ASSERT_TRUE(pool.addServer(backend.address(), 1).ok());
  pool.markServerUp(backend.address());
  HealthCheck checker(pool, name, QType::a, 60000, 30000);
  // The first wait reports readiness although nothing has arrived; later
  // waits are real. A probe that blocks in its read after the false alarm
  // never waits a second time.
  std::atomic<int> waits{0};
  checker.setReadinessWait([&](int fd, int64_t deadline_ms) -> Status {
    if (waits.fetch_add(1) == 0) return {};
    return socket_util::waitReady(fd, POLLIN, deadline_ms);
  });
  std::thread round([&] { EXPECT_TRUE(checker.checkAllServers().ok()); });
  auto probe = backend.receive();
  const bool waited_again = test_support::eventually([&] { return waits.load() >= 2; }, 10000);
  if (probe) backend.answer(*probe);  // also frees a probe stuck in its read
  round.join();
  ASSERT_TRUE(probe.has_value());
  EXPECT_TRUE(waited_again);
  EXPECT_EQ(pool.servers()[0]->state.load(), ServerState::up);
}

TEST(HealthCheck, StateChangesAreLoggedOnce) {
  Fixture f(2);
  f.fakes[0].setBehaviour(Behaviour::servfail);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(f.checker.checkAllServers().ok());
  ASSERT_TRUE(f.checker.checkAllServers().ok());  // still down: no new line
  f.fakes[0].setBehaviour(Behaviour::answer);
  ASSERT_TRUE(f.checker.checkAllServers().ok());
  ASSERT_TRUE(f.checker.checkAllServers().ok());  // still up: no new line
  std::string log = testing::internal::GetCapturedStderr();
  // Each names the backend: the second, always up, is not the one.
  const std::string address = f.fakes[0].address().toString();
  EXPECT_EQ(log, "warning: Backend marked as down: " + address +
                     "\n"
                     "info: Backend recovered (now up): " +
                     address + "\n");
  EXPECT_EQ(f.state(0), ServerState::up);
  EXPECT_EQ(f.state(1), ServerState::up);
}

TEST(HealthCheck, ThreadProbesAtOnceAndStopsPromptlyWhileSleeping) {
  // An hour between rounds: only a stop noticed during the sleep lets the test end.
  Fixture f(1, "health.check", QType::a, 3'600'000);
  f.fakes[0].setBehaviour(Behaviour::servfail);
  ASSERT_TRUE(f.checker.start().ok());
  Status again = f.checker.start();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), Error::AlreadyRunning);
  EXPECT_TRUE(test_support::eventually([&] { return f.state(0) == ServerState::down; }));
  f.checker.stop();
  EXPECT_EQ(f.fakes[0].queries(), 1);
}

void ignoreSignal(int) {}

TEST(HealthCheck, SignalsDoNotEndTheThread) {
  struct sigaction sa {};
  sa.sa_handler = ignoreSignal;  // handled without SA_RESTART: sleeps fail with EINTR
  sigemptyset(&sa.sa_mask);
  sigaction(SIGUSR1, &sa, nullptr);
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  // Only the checker's thread leaves SIGUSR1 unblocked, so it receives them all.
  pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
  {
    // A probe time-out far beyond any scheduling delay: only an interrupted
    // wait, never a slow machine, could mark the backend down here.
    Fixture f(1, "health.check", QType::a, 150, 2000);
    pthread_sigmask(SIG_UNBLOCK, &usr1, nullptr);
    ASSERT_TRUE(f.checker.start().ok());
    pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
    for (int i = 0; i < 10; ++i) {
      kill(getpid(), SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    // Rounds go on after the interruptions.
    const int seen = f.fakes[0].queries();
    EXPECT_TRUE(test_support::eventually([&] { return f.fakes[0].queries() >= seen + 2; }, 10000));
    f.checker.stop();
    EXPECT_EQ(f.state(0), ServerState::up);
  }
  pthread_sigmask(SIG_UNBLOCK, &usr1, nullptr);
  signal(SIGUSR1, SIG_DFL);
}

TEST(VantorProbeType, KnownNamesExactlyElseA) {
  const std::pair<const char*, QType> cases[] = {
      {"A", QType::a},    {"AAAA", QType::aaaa}, {"SOA", QType::soa}, {"NS", QType::ns},
      {"aaaa", QType::a}, {"MX", QType::a},      {"", QType::a}};
  for (const auto& [text, type] : cases) EXPECT_EQ(vantor::parseQueryType(text), type) << text;
}

}  // namespace
