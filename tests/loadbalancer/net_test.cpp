/*
 * Checks that net::sleepMillis and net::waitReadable run for their full duration when a handled
 * signal interrupts the calling thread, and that net::secureUniform stays below its bound. The
 * interrupted helper installs a SIGUSR1 handler and runs the body on a worker thread. While the
 * body runs, it signals that thread up to five times, 30 ms apart, then returns the body's elapsed
 * time for the tests to bound.
 */
#include "loadbalancer/net.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

namespace {

namespace net = loadbalancer::net;

std::atomic<int> signals_seen{0};
void countSignal(int) { signals_seen.fetch_add(1); }

// Interrupts `target` with SIGUSR1 (handled, without SA_RESTART) a few times
// while `body` runs on it; returns body's duration in milliseconds.
template <typename Body>
int64_t interrupted(Body body) {
  // Value-initialised, so sa_flags is 0 and SA_RESTART is off: blocking calls in the body return
  // early with EINTR instead of being restarted by the kernel.
  struct sigaction sa {};
  sa.sa_handler = countSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGUSR1, &sa, nullptr);
  signals_seen = 0;
  std::atomic<bool> done{false};
  int64_t elapsed_ms = 0;
  std::thread worker([&] {
    const int64_t start = net::monotonicMicros();
    body();
    elapsed_ms = (net::monotonicMicros() - start) / 1000;
    done = true;
  });
  pthread_t target = worker.native_handle();
  for (int i = 0; i < 5 && !done; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    if (!done) pthread_kill(target, SIGUSR1);
  }
  worker.join();
  signal(SIGUSR1, SIG_DFL);
  return elapsed_ms;
}

TEST(Net, InterruptedSleepResumes) {
  int64_t elapsed = interrupted([] { net::sleepMillis(300); });
  EXPECT_GT(signals_seen.load(), 0);
  EXPECT_GE(elapsed, 299);
}

TEST(Net, InterruptedWaitKeepsItsDeadline) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  net::Fd a(fds[0]), b(fds[1]);
  Status status;
  int64_t elapsed = interrupted([&] { status = net::waitReadable(a.get(), 300); });
  EXPECT_GT(signals_seen.load(), 0);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), Error::Timeout);
  EXPECT_GE(elapsed, 299);
  EXPECT_LT(elapsed, 1000);
}

TEST(Net, SecureUniformStaysBelowTheBound) {
  // Bound 1 leaves 0 as the only allowed value.
  for (uint64_t bound : {uint64_t{1}, uint64_t{2}, uint64_t{3}, uint64_t{1000}, UINT64_MAX}) {
    for (int i = 0; i < 200; ++i) EXPECT_LT(net::secureUniform(bound), bound);
  }
}

}  // namespace
