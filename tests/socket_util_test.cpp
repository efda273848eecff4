#include "socket_util.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

namespace {

std::atomic<int> signals_seen{0};
void countSignal(int) { signals_seen.fetch_add(1); }

// Interrupts the thread running `body` with SIGUSR1 (handled, without
// SA_RESTART) every few milliseconds until body returns; returns body's
// duration in milliseconds. A wait that started over on each interruption
// would never return.
template <typename Body>
int64_t interrupted(Body body) {
  struct sigaction sa {};
  sa.sa_handler = countSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGUSR1, &sa, nullptr);
  signals_seen = 0;
  std::atomic<bool> done{false};
  int64_t elapsed_ms = 0;
  std::thread worker([&] {
    const int64_t start = socket_util::monotonicMs();
    body();
    elapsed_ms = socket_util::monotonicMs() - start;
    done = true;
  });
  pthread_t target = worker.native_handle();
  while (!done) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!done) pthread_kill(target, SIGUSR1);
  }
  worker.join();
  signal(SIGUSR1, SIG_DFL);
  return elapsed_ms;
}

TEST(SocketUtil, InterruptedSleepResumes) {
  int64_t elapsed = interrupted([] { socket_util::sleepMs(300); });
  EXPECT_GT(signals_seen.load(), 0);
  EXPECT_GE(elapsed, 299);
}

TEST(SocketUtil, InterruptedWaitKeepsItsDeadline) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  socket_util::Fd a(fds[0]), b(fds[1]);
  Status status;
  int64_t elapsed = interrupted(
      [&] { status = socket_util::waitReady(a.get(), POLLIN, socket_util::monotonicMs() + 300); });
  EXPECT_GT(signals_seen.load(), 0);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), Error::Timeout);
  EXPECT_GE(elapsed, 299);
}

// Waits of any configured length (a u32 of milliseconds, or no end at all)
// give poll a time-out it reads as that wait or as a part of it, never as
// "for ever" or as "at once".
struct PollCase {
  const char* name;
  int64_t left_ms;
  int expected;
};

class PollTimeout : public testing::TestWithParam<PollCase> {};

TEST_P(PollTimeout, IsTheTimeLeftCappedAtIntMax) {
  const int64_t now = 1'000'000;
  EXPECT_EQ(socket_util::pollTimeoutMs(now + GetParam().left_ms, now), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PollTimeout,
    testing::Values(PollCase{"passed", -5, 0}, PollCase{"now", 0, 0}, PollCase{"one", 1, 1},
                    PollCase{"int_max", INT32_MAX, INT32_MAX},
                    PollCase{"just_above_int_max", int64_t{INT32_MAX} + 1, INT32_MAX},
                    PollCase{"largest_u32", UINT32_MAX, INT32_MAX},
                    PollCase{"no_deadline", socket_util::no_deadline - 1'000'000, INT32_MAX}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SocketAddress, TextFormAndComparison) {
  EXPECT_EQ(SocketAddress::v4(192, 0, 2, 1, 53).toString(), "192.0.2.1:53");
  EXPECT_EQ(SocketAddress::fromIp("2001:db8::1", 853)->toString(), "[2001:db8::1]:853");
  EXPECT_EQ(*SocketAddress::fromIp("192.0.2.1", 53), SocketAddress::v4(192, 0, 2, 1, 53));
  EXPECT_FALSE(SocketAddress::v4(192, 0, 2, 1, 53) == SocketAddress::v4(192, 0, 2, 1, 54));
  EXPECT_TRUE(SocketAddress::fromIp("::", 53)->isUnspecified());
  EXPECT_EQ(SocketAddress::v4(0, 0, 0, 0, 9090).reachable(), SocketAddress::v4(127, 0, 0, 1, 9090));
  EXPECT_EQ(SocketAddress::fromIp("::", 53)->reachable(), *SocketAddress::fromIp("::1", 53));
  EXPECT_FALSE(SocketAddress::fromIp("1.2.3", 53).ok());
}

}  // namespace
