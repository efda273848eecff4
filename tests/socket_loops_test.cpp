// Every accept loop and serve's UDP receive loop pauses after a failure
// instead of trying again at once, and serves again once the failure is gone.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "control_socket.h"
#include "http_server.h"
#include "loadbalancer/forwarder.h"
#include "loadbalancer/frontend.h"
#include "loadbalancer/metrics.h"
#include "loadbalancer/server_pool.h"
#include "serve_udp.h"
#include "socket_util.h"
#include "tcp_server.h"
#include "test_files.h"

namespace {

constexpr int kWaitMs = 30000;  // bound of every wait; generous for a loaded machine

// The injected pause: counts its calls and holds the first one until the test
// lets it go, so that the failure stays one failure.
class PauseProbe {
 public:
  // Only one probe may live at a time: the static pause reaches its probe through instance_, which
  // is set before the hook is swapped in so that no pause can find it null.
  PauseProbe() {
    instance_ = this;
    previous_ = socket_util::replacePause(&PauseProbe::pause);
  }
  // Releasing first lets a thread still blocked inside pause return before the previous hook is
  // put back and instance_ is cleared.
  ~PauseProbe() {
    release();
    socket_util::replacePause(previous_);
    instance_ = nullptr;
  }

  // Returns false when no pause has begun within kWaitMs, so a loop that retries without pausing
  // fails the test instead of hanging it.
  bool waitForCall() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return calls_ > 0; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }
  int calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  unsigned lastMs() {
    std::lock_guard lock(mutex_);
    return last_ms_;
  }

 private:
  // Records the call, wakes waitForCall, then blocks the calling loop until release; a loop held
  // here cannot retry, so one failure gives exactly one call.
  static void pause(unsigned ms) {
    PauseProbe& p = *instance_;
    std::unique_lock lock(p.mutex_);
    ++p.calls_;
    p.last_ms_ = ms;
    p.cv_.notify_all();
    p.cv_.wait(lock, [&] { return p.released_; });
  }

  static inline PauseProbe* instance_ = nullptr;
  socket_util::PauseFn previous_ = nullptr;
  std::mutex mutex_;
  std::condition_variable cv_;
  int calls_ = 0;
  unsigned last_ms_ = 0;
  // Never reset: after release, any further pause still counts but returns at once, which is how a
  // second pause would show up in calls.
  bool released_ = false;
};

// Leaves the process without a free descriptor while alive.
class DescriptorsExhausted {
 public:
  // Lowering the soft limit to 256 keeps the dup loop short; it stops at the first failed dup,
  // when every descriptor below the limit is taken.
  DescriptorsExhausted() {
    getrlimit(RLIMIT_NOFILE, &old_);
    rlimit low = old_;
    low.rlim_cur = 256;
    setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = dup(STDERR_FILENO)) >= 0;) fillers_.push_back(fd);
  }
  ~DescriptorsExhausted() { end(); }
  // Restores the saved limit only after the fillers are closed.
  void end() {
    for (int fd : fillers_) close(fd);
    fillers_.clear();
    setrlimit(RLIMIT_NOFILE, &old_);
  }

 private:
  rlimit old_{};
  std::vector<int> fillers_;
};

// The deadline is an absolute monotonic time, kWaitMs from now.
bool sendText(int fd, std::string_view text) {
  return socket_util::sendWithin(fd, text, socket_util::monotonicMs() + kWaitMs).ok();
}

// What arrives until the peer closes (or the wait ends).
std::string readUntilClosed(int fd) {
  std::string out;
  const int64_t deadline = socket_util::monotonicMs() + kWaitMs;
  char buf[4096];
  // Stops at end of stream, at a receive error, or when the deadline passes, returning whatever
  // arrived by then.
  while (socket_util::waitReady(fd, POLLIN, deadline).ok()) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// One listening service: started, a client connected before descriptors run
// out, then asked something once they are back.
struct SocketTarget {
  sockaddr_storage address{};
  socklen_t len = 0;
};

SocketTarget ip(const SocketAddress& a) { return {a.storage, a.len}; }

// Callers use start first, then target to connect, then serves on the connected client.
class Service {
 public:
  virtual ~Service() = default;
  virtual Status start() = 0;
  // Where clients connect to.
  virtual SocketTarget target() = 0;
  // True when the service answers the client as it should.
  virtual bool serves(int client) = 0;
};

// Replies with the query unchanged, so the reply to a frame is that same frame.
struct EchoEngine {
  Result<std::vector<uint8_t>> answerTcpQuery(std::span<const uint8_t> q, const sockaddr&,
                                              const std::string&) {
    return std::vector<uint8_t>(q.begin(), q.end());
  }
};

class TcpFrontEnd : public Service {
 public:
  Status start() override { return server_.start(); }
  SocketTarget target() override { return ip(server_.boundAddress()); }
  bool serves(int client) override {
    const uint8_t frame[] = {0, 4, 0x12, 0x34, 0x56, 0x78};
    if (!sendText(client, {reinterpret_cast<const char*>(frame), sizeof frame})) return false;
    char reply[6];
    size_t got = 0;
    const int64_t deadline = socket_util::monotonicMs() + kWaitMs;
    // Replies may arrive in pieces, so this gathers until all six octets are in or the deadline
    // passes.
    while (got < sizeof reply && socket_util::waitReady(client, POLLIN, deadline).ok()) {
      ssize_t n = recv(client, reply + got, sizeof reply - got, 0);
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    // The reply must equal the sent frame octet for octet.
    return got == sizeof reply && std::memcmp(reply, frame, sizeof frame) == 0;
  }

 private:
  EchoEngine engine_;
  // Port 0 lets the kernel pick the port, which target then reads back from boundAddress.
  TcpDnsServer<EchoEngine, std::string> server_{
      engine_, SocketAddress::v4(127, 0, 0, 1, 0), "example.", {}};
};

class Http : public Service {
 public:
  Status start() override { return server_.start(); }
  SocketTarget target() override { return ip(server_.boundAddress()); }
  bool serves(int client) override {
    // The answer must end with a body of OK and a newline, and the server must close the
    // connection for readUntilClosed to return before the deadline.
    return sendText(client, "GET /health HTTP/1.1\r\n\r\n") &&
           readUntilClosed(client).ends_with("\r\n\r\nOK\n");
  }

 private:
  // Declared before server_, so it exists before the host's lambda can be called.
  metrics::Metrics metrics_;
  HttpServer server_{HttpHost{[this]() -> metrics::Metrics& { return metrics_; }, {}},
                     SocketAddress::v4(127, 0, 0, 1, 0)};
};

class Control : public Service {
 public:
  Status start() override { return socket_.start(); }
  SocketTarget target() override {
    SocketTarget t;
    // t.address is value-initialized and strncpy copies at most one octet less than sun_path, so
    // the path always ends in a zero octet.
    auto& a = reinterpret_cast<sockaddr_un&>(t.address);
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, socket_.path().c_str(), sizeof a.sun_path - 1);
    t.len = sizeof a;
    return t;
  }
  bool serves(int client) override {
    return sendText(client, "PING\n") && readUntilClosed(client) == "OK\n";
  }

 private:
  // Declared before socket_ so the directory exists when the socket's path is made.
  test_support::TempDir dir_;
  ControlSocket socket_{
      dir_.file("control.sock"),
      [](std::string_view, std::span<const std::string_view>) -> Result<std::string> {
        // Answers OK to every command, whatever its words.
        return std::string("OK");
      },
      config::ControlSocketConfig{}};
};

// With no backend every query fails, and the front end closes the connection.
class VantorTcp : public Service {
 public:
  Status start() override { return frontend_.start(); }
  SocketTarget target() override { return ip(frontend_.tcpAddr()); }
  bool serves(int client) override {
    // One question (the root, A, IN): a query the front end hands on.
    const uint8_t frame[] = {0, 17, 0x12, 0x34, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1};
    // No reply, and exactly one TCP error counted, means the front end took the connection and
    // handled the one query in it.
    return sendText(client, {reinterpret_cast<const char*>(frame), sizeof frame}) &&
           readUntilClosed(client).empty() && counters_.tcp_errors.load() == 1;
  }

 private:
  // Left empty, so the forwarder has no backend to send to.
  loadbalancer::ServerPool pool_{loadbalancer::LoadBalancePolicy::round_robin};
  loadbalancer::QueryForwarder forwarder_{pool_, 500, 4, 60000};
  loadbalancer::metrics::FrontendMetrics counters_;
  loadbalancer::Frontend frontend_{forwarder_, SocketAddress::v4(127, 0, 0, 1, 0),
                                   SocketAddress::v4(127, 0, 0, 1, 0), &counters_};
};

class VantorMetrics : public Service {
 public:
  Status start() override { return server_.start(); }
  SocketTarget target() override { return ip(server_.listenAddr()); }
  bool serves(int client) override {
    return sendText(client, "GET /metrics HTTP/1.1\r\n\r\n") &&
           readUntilClosed(client).starts_with("HTTP/1.1 200 OK");
  }

 private:
  loadbalancer::ServerPool pool_{loadbalancer::LoadBalancePolicy::round_robin};
  loadbalancer::metrics::FrontendMetrics counters_;
  loadbalancer::metrics::MetricsServer server_{pool_, counters_,
                                               SocketAddress::v4(127, 0, 0, 1, 0)};
};

struct AcceptCase {
  const char* name;
  std::function<std::unique_ptr<Service>()> make;
  // The pause length the loop must ask for after its failed accept.
  unsigned pause_ms;

  // Lets the test framework print a case by its name.
  friend void PrintTo(const AcceptCase& c, std::ostream* os) { *os << c.name; }
};

class AcceptFailure : public testing::TestWithParam<AcceptCase> {};

TEST_P(AcceptFailure, PausesOnceThenServesThePendingConnection) {
  // Created before the service so the hook is in place before any loop can fail.
  PauseProbe probe;
  auto service = GetParam().make();
  ASSERT_TRUE(service->start().ok());
  const SocketTarget target = service->target();
  // Opened before the descriptors run out; inside that scope no socket could be made.
  socket_util::Fd client(socket(target.address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(client.valid());
  {
    // Leaving this scope frees the descriptors while the loop is still held in its pause.
    DescriptorsExhausted exhausted;
    // The handshake completes in the kernel; accepting the connection then
    // fails for want of a descriptor.
    ASSERT_EQ(connect(client.get(), reinterpret_cast<const sockaddr*>(&target.address), target.len),
              0);
    ASSERT_TRUE(probe.waitForCall()) << "the failed accept was not followed by a pause";
    EXPECT_EQ(probe.calls(), 1);
    EXPECT_EQ(probe.lastMs(), GetParam().pause_ms);
  }
  // Only now may the held loop retry, and with descriptors back its accept succeeds on the pending
  // connection.
  probe.release();
  EXPECT_TRUE(service->serves(client.get()));
  // Still one call: the retry succeeded without a second pause.
  EXPECT_EQ(probe.calls(), 1);
}

// The TCP front end asks for a 100 ms pause, every other loop for 10 ms.
INSTANTIATE_TEST_SUITE_P(
    EveryLoop, AcceptFailure,
    testing::Values(
        AcceptCase{"tcp_front_end", [] { return std::make_unique<TcpFrontEnd>(); }, 100},
        AcceptCase{"http_server", [] { return std::make_unique<Http>(); }, 10},
        AcceptCase{"control_socket", [] { return std::make_unique<Control>(); }, 10},
        AcceptCase{"vantor_tcp_front_end", [] { return std::make_unique<VantorTcp>(); }, 10},
        AcceptCase{"vantor_metrics", [] { return std::make_unique<VantorMetrics>(); }, 10}),
    [](const auto& info) { return std::string(info.param.name); });

// Returns an empty answer; the worker never receives a query here.
struct NoEngine {
  Result<std::vector<uint8_t>> answerUdpQuery(std::span<const uint8_t>, const sockaddr&,
                                              const std::string&) {
    return std::vector<uint8_t>{};
  }
};

TEST(ReceiveFailure, ServeUdpWorkerPausesAfterEachFailedReceive) {
  PauseProbe probe;
  NoEngine engine;
  const std::string origin = "example.";
  // An eventfd is not a socket, so each receive on it fails.
  int not_a_socket = eventfd(0, EFD_CLOEXEC);
  // The context holds pointers to engine and origin, which stay alive until the worker has been
  // joined.
  serve::WorkerContext<NoEngine, std::string> ctx{&engine, not_a_socket, &origin};
  std::atomic<bool> stop{false};
  std::thread worker([&] { serve::runUdpWorker(ctx, &stop); });
  ASSERT_TRUE(probe.waitForCall()) << "the failed receive was not followed by a pause";
  // Stop is set before release so the worker, back from its pause, sees it and ends without
  // another receive and pause, keeping calls at one.
  stop.store(true);
  probe.release();
  worker.join();
  // Closed only after join, so the worker never uses a closed descriptor.
  close(not_a_socket);
  EXPECT_EQ(probe.calls(), 1);
  EXPECT_EQ(probe.lastMs(), serve::receive_error_pause_ms);
}

}  // namespace
