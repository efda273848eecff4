/*
 * Tests a Unix-domain control socket that reads one command line per connection, passes its words
 * to a handler and writes back the handler's reply or an error line before closing. ControlFixture
 * puts each socket on a path in a temporary directory, and its handler records every call under
 * mu_ and answers with reply_ or fail_with_. exchange drives one connection from connect to close.
 * The tests cover line parsing limits, the read timeout, the connection limit, the file's mode,
 * and what happens to stale, live and foreign files at the path. They also check that stop waits
 * for connection threads and cleans up, and, when run as root, refuse a peer of another user from
 * a forked child.
 */
#include "control_socket.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "cases.h"
#include "tcp_client.h"
#include "test_files.h"

namespace {

using test_support::readUntilClosed;

constexpr int kWaitMs = 5000;  // bound of every wait for a reply

// Returns -1 when connect fails, which the tests use to see that nothing listens at path. The copy
// stops one byte short of sun_path so the zeroed last byte ends the name.
int connectUnix(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), std::min(path.size(), sizeof a.sun_path - 1));
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// lstat reports a symbolic link as itself. Failure gives 0, which neither S_ISSOCK nor S_ISREG
// accepts, so a missing file fails those checks.
mode_t fileMode(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode;
}

bool exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

struct Call {
  std::string command;
  std::vector<std::string> args;
};

// A control socket in a private directory whose handler records each call and
// replies "OK", or what the test sets.
class ControlFixture : public testing::Test {
 protected:
  ControlFixture() : path_(dir_.file("ctl.sock")) {}

  // Builds but does not start a socket on path_. Each call is recorded before on_call_ runs, so a
  // test sees it even while the handler is held there. fail_with_ takes precedence over reply_.
  // The lock is passed on so on_call_ can wait on a condition variable with mu_.
  std::unique_ptr<ControlSocket> make(ControlSocket::Config cfg = {}) {
    return std::make_unique<ControlSocket>(
        path_,
        [this](std::string_view command,
               std::span<const std::string_view> args) -> Result<std::string> {
          std::unique_lock lock(mu_);
          calls_.push_back(Call{std::string(command), {args.begin(), args.end()}});
          if (on_call_) on_call_(lock);
          if (fail_with_) return *fail_with_;
          return reply_;
        },
        cfg);
  }

  // An ASSERT in a helper only returns from the helper, so a failed start is reported but the
  // calling test carries on.
  void startDefault(ControlSocket::Config cfg = {}) {
    socket_ = make(cfg);
    Status st = socket_->start();
    ASSERT_TRUE(st.ok()) << errorName(st.error());
  }

  // One connection: sends the bytes, optionally closes the sending side,
  // returns what came back before the socket closed the connection.
  std::string exchange(std::string_view bytes, bool shut_write = false) {
    int fd = connectUnix(path_);
    EXPECT_GE(fd, 0);
    // On a failed connect the test is already marked failed; returning "" keeps the caller's
    // comparison from passing and avoids using -1.
    if (fd < 0) return {};
    test_support::sendAll(fd, bytes);
    // Closing the sending side lets the server see a last line without a line feed, or no data at
    // all.
    if (shut_write) shutdown(fd, SHUT_WR);
    bool closed = false;
    std::string out = readUntilClosed(fd, kWaitMs, &closed);
    // Requiring the close checks that the server ends the connection after its one reply instead
    // of waiting for more lines.
    EXPECT_TRUE(closed);
    close(fd);
    return out;
  }

  // Returns a copy taken under mu_ because connection threads may still be appending.
  std::vector<Call> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  test_support::TempDir dir_;
  std::string path_;
  std::mutex mu_;
  std::vector<Call> calls_;
  std::string reply_ = "OK";
  // When set, the handler returns this error, which the socket writes back as "ERROR: " followed
  // by the error's name.
  std::optional<Error> fail_with_;
  std::function<void(std::unique_lock<std::mutex>&)> on_call_;  // runs under mu_
  std::unique_ptr<ControlSocket> socket_;
};

// Builds a command with n arguments, for example words(2) is "CMD a0 a1".
std::string words(int n) {
  std::string s = "CMD";
  for (int i = 0; i < n; ++i) s += " a" + std::to_string(i);
  return s;
}

struct LineCase {
  const char* name;
  std::string bytes;
  std::string expected;                     // whole reply, "" for none
  std::optional<size_t> handler_args = {};  // nullopt: the handler is not called
  std::string command = {};
  // Close the sending side after the bytes, as exchange does with shut_write.
  bool shut_write = false;
};

// Lets gtest print a case by its name rather than dumping its bytes.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class Lines : public ControlFixture, public testing::WithParamInterface<LineCase> {};

// Checks the whole reply, and that the handler ran exactly once with the expected command and
// argument count, or not at all. PING is expected when the case names no command.
TEST_P(Lines, RepliesAndHandlerCalls) {
  const LineCase& c = GetParam();
  startDefault();
  EXPECT_EQ(exchange(c.bytes, c.shut_write), c.expected);
  auto got = calls();
  if (!c.handler_args) {
    EXPECT_TRUE(got.empty());
  } else {
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].command, c.command.empty() ? "PING" : c.command);
    EXPECT_EQ(got[0].args.size(), *c.handler_args);
  }
}

// "PING " plus 4090 x's plus the line feed is 4096 bytes and is served, while 4096 bytes with no
// line feed are refused, so the 4096-byte limit includes the line feed. only_first_line shows that
// a second line on the same connection is never handled. A tab does not separate words, but runs
// of spaces do.
const LineCase kLines[] = {
    {"ping", "PING\n", "OK\n", 0},
    {"ping_blanks_crlf", "  PING  \r\n", "OK\n", 0},
    {"ping_then_close", "PING", "OK\n", 0, {}, true},
    {"only_first_line", "PING\nSTATS\n", "OK\n", 0},
    {"bare_line_feed", "\n", "ERROR: Empty command\n"},
    {"blanks", "   \n", "ERROR: Empty command\n"},
    {"closed_without_data", "", "", {}, {}, true},
    {"args_split_on_runs_of_blanks", "RELOAD   alpha.  beta\n", "OK\n", 2, "RELOAD"},
    {"tab_is_part_of_a_word", "RELOAD a\tb\n", "OK\n", 1, "RELOAD"},
    {"sixty_four_args", words(64) + "\n", "OK\n", 64, "CMD"},
    {"sixty_five_args", words(65) + "\n", "ERROR: Too many arguments (max 64)\n"},
    {"longest_line", "PING " + std::string(4090, 'x') + "\n", "OK\n", 1},
    {"line_too_long", std::string(4096, 'x'), "ERROR: Command too long (max 4096 bytes)\n"},
};

INSTANTIATE_TEST_SUITE_P(Table, Lines, testing::ValuesIn(kLines), test_support::CaseName());

// A line feed is always appended, even to a reply that already ends with one, so a multi-line
// reply ends in a blank line. The long reply must arrive whole even though it needs several
// writes.
TEST_F(ControlFixture, HandlerRepliesGetOneLineFeedAndErrorsTheirName) {
  startDefault();
  reply_ = "OK\nalpha.\n";
  EXPECT_EQ(exchange("LIST_ZONES\n"), "OK\nalpha.\n\n");
  reply_ = std::string(100000, 'r');  // longer than any socket buffer
  EXPECT_EQ(exchange("BIG\n"), reply_ + "\n");
  fail_with_ = Error::ZoneNotFound;
  EXPECT_EQ(exchange("RELOAD x.\n"), "ERROR: ZoneNotFound\n");
}

TEST_F(ControlFixture, SilentClientIsDroppedAfterTheReadTimeout) {
  test_support::StderrCapture capture;
  // With a 200 ms timeout and no bytes sent, the connection is closed without a reply. stop runs
  // before the capture is read, so the connection thread has already logged the timeout.
  startDefault({.read_timeout_ms = 200});
  int fd = connectUnix(path_);
  ASSERT_GE(fd, 0);
  bool closed = false;
  EXPECT_EQ(readUntilClosed(fd, kWaitMs, &closed), "");
  EXPECT_TRUE(closed);
  close(fd);
  socket_->stop();
  EXPECT_NE(capture.text().find("Control socket read error: Timeout\n"), std::string::npos)
      << capture.text();
  EXPECT_TRUE(calls().empty());
}

TEST_F(ControlFixture, ConnectionOverTheLimitIsClosedWithoutReply) {
  test_support::StderrCapture capture;
  // The long read timeout keeps the silent holder from being dropped while the extra connection is
  // refused. The holder is still served afterwards, so the refusal did not free or spoil its slot.
  startDefault({.max_connections = 1, .read_timeout_ms = 10000});
  int holder = connectUnix(path_);
  ASSERT_GE(holder, 0);
  // The holder's slot is taken before the next connection is accepted.
  int extra = connectUnix(path_);
  ASSERT_GE(extra, 0);
  bool closed = false;
  EXPECT_EQ(readUntilClosed(extra, kWaitMs, &closed), "");
  EXPECT_TRUE(closed);
  close(extra);
  test_support::sendAll(holder, "PING\n");
  EXPECT_EQ(readUntilClosed(holder, kWaitMs), "OK\n");
  close(holder);
  socket_->stop();
  EXPECT_NE(
      capture.text().find("Control socket connection limit reached (1/1), rejecting connection\n"),
      std::string::npos)
      << capture.text();
}

// mode is both the configured mode and the expected permission bits; umask_value is the process
// umask while start runs.
struct ModeCase {
  const char* name;
  uint32_t mode;
  mode_t umask_value;
};

void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class SocketFileMode : public ControlFixture, public testing::WithParamInterface<ModeCase> {};

TEST_P(SocketFileMode, IsExactlyTheConfiguredMode) {
  const ModeCase& c = GetParam();
  // The umask is set only around start and restored before any assertion, so a failed start cannot
  // leave it changed. Each case expects exactly the configured mode: under umask 077, 0666 would
  // become 0600 if the umask applied.
  mode_t old = umask(c.umask_value);
  socket_ = make({.socket_mode = c.mode});
  Status st = socket_->start();
  umask(old);
  ASSERT_TRUE(st.ok()) << errorName(st.error());
  mode_t m = fileMode(path_);
  EXPECT_TRUE(S_ISSOCK(m));
  // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the file
  // type bits.
  EXPECT_EQ(m & 07777, c.mode);
}

const ModeCase kModes[] = {
    {"default_0600_open_umask", 0600, 0},
    {"group_0660_default_umask", 0660, 022},
    {"world_0666_strict_umask", 0666, 077},
    {"owner_only_0700", 0700, 0},
};

INSTANTIATE_TEST_SUITE_P(Table, SocketFileMode, testing::ValuesIn(kModes),
                         test_support::CaseName());

TEST_F(ControlFixture, StaleSocketIsReplaced) {
  // This leaves a socket file that refuses connections, and start must replace it rather than fail
  // with PathInUse.
  int stale = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path_.c_str());
  ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  close(stale);  // bound, never listening: connections are refused
  startDefault();
  EXPECT_EQ(exchange("PING\n"), "OK\n");
}

TEST_F(ControlFixture, LiveSocketIsLeftAlone) {
  startDefault();
  // A second socket on the same path while the first is listening must fail with PathInUse, and
  // its stop and destruction must leave the first one's file in place.
  auto second = make();
  Status st = second->start();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), Error::PathInUse);
  second->stop();
  second.reset();  // stopping the failed one twice more must not remove the file
  ASSERT_TRUE(exists(path_));
  EXPECT_EQ(exchange("PING\n"), "OK\n");
}

TEST_F(ControlFixture, RegularFileIsLeftAlone) {
  // A regular file at the path makes start fail, and neither that nor stop removes or replaces the
  // file.
  test_support::writeFile(path_, "precious");
  socket_ = make();
  Status st = socket_->start();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), Error::PathInUse);
  socket_->stop();
  EXPECT_TRUE(S_ISREG(fileMode(path_)));
}

TEST_F(ControlFixture, PathTooLong) {
  // The directory plus a 120-character name exceeds the 108-byte sun_path on Linux. start refuses
  // with PathTooLong and creates nothing at the path.
  path_ = dir_.path() + "/" + std::string(120, 'p');
  socket_ = make();
  EXPECT_EQ(socket_->start().error(), Error::PathTooLong);
  EXPECT_FALSE(exists(path_));
}

TEST_F(ControlFixture, StopRemovesTheFileOnceAndIsIdempotent) {
  startDefault();
  // A second start on a running socket fails with AlreadyStarted.
  EXPECT_EQ(socket_->start().error(), Error::AlreadyStarted);
  // stop runs on another thread with a kWaitMs bound, so a hang fails the test instead of blocking
  // it. The last stop checks that a repeated call is harmless.
  auto stopped = std::async(std::launch::async, [&] { socket_->stop(); });
  ASSERT_EQ(stopped.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
  EXPECT_FALSE(exists(path_));
  EXPECT_LT(connectUnix(path_), 0);
  socket_->stop();
}

TEST_F(ControlFixture, StopKeepsAFileThatAnotherProgramPutThere) {
  startDefault();
  // After the file is unlinked, a second socket binds the same path. Stopping the first must leave
  // the second's file and connection in place, and only the second's stop removes it.
  ASSERT_EQ(unlink(path_.c_str()), 0);
  auto other = make();
  ASSERT_TRUE(other->start().ok());
  socket_->stop();
  ASSERT_TRUE(exists(path_));
  EXPECT_EQ(exchange("PING\n"), "OK\n");
  other->stop();
  EXPECT_FALSE(exists(path_));
}

TEST_F(ControlFixture, StopWaitsForConnectionThreads) {
  std::condition_variable cv;
  bool entered = false, release = false;
  // Holds the first handler call: cv.wait releases mu_ while it waits, which lets the test thread
  // take mu_ to set release.
  on_call_ = [&](std::unique_lock<std::mutex>& lock) {
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  startDefault();
  int fd = connectUnix(path_);
  ASSERT_GE(fd, 0);
  test_support::sendAll(fd, "PING\n");
  {
    // stop begins only once the handler is inside on_call_, so a connection thread is known to be
    // busy.
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return entered; }));
  }
  auto stopped = std::async(std::launch::async, [&] { socket_->stop(); });
  // stop is expected to still be running after 200 ms, blocked by the held connection thread. It
  // should finish once release lets the handler reply.
  EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  {
    std::lock_guard lock(mu_);
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(readUntilClosed(fd, kWaitMs), "OK\n");
  EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
  close(fd);
}

// A peer of another user is refused before anything is read, even when the
// file's mode lets it connect.
TEST_F(ControlFixture, PeerOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
  // Opening the directory to others lets the child reach the file, and mode 0666 lets it connect,
  // so only the peer's user can cause the refusal.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  startDefault({.socket_mode = 0666});

  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only plain system calls here: the parent has other threads.
    close(pipe_fds[0]);
    // Groups and gid are changed before uid, because after setuid the process may lose the right
    // to change them. Exit codes 2 and 3 mark setup failures, which the parent sees as a nonzero
    // status.
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(2);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path_.data(), path_.size());
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(3);
    // The refusal may already have closed the socket: no SIGPIPE for this child.
    (void)!send(fd, "PING\n", 5, MSG_NOSIGNAL);
    char buf[256];
    pollfd p{fd, POLLIN, 0};
    ssize_t total = 0;
    // Reads until the buffer is full, the server closes, or kWaitMs passes with no data, then
    // passes whatever arrived to the parent through the pipe.
    while (total < static_cast<ssize_t>(sizeof buf) && poll(&p, 1, kWaitMs) > 0) {
      ssize_t n = read(fd, buf + total, sizeof buf - static_cast<size_t>(total));
      if (n <= 0) break;
      total += n;
    }
    (void)!write(pipe_fds[1], buf, static_cast<size_t>(total));
    // _exit skips the exit handlers and test teardown the child inherited from the parent.
    _exit(0);
  }
  close(pipe_fds[1]);
  bool closed = false;
  // The bound is three times the child's own poll wait. If the child never closes the pipe it is
  // killed, so waitpid cannot hang.
  std::string got = readUntilClosed(pipe_fds[0], 3 * kWaitMs, &closed);
  close(pipe_fds[0]);
  int status = 0;
  if (!closed) kill(child, SIGKILL);
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(got, "ERROR: Permission denied\n");
  EXPECT_TRUE(calls().empty());
  // The owner is still served.
  EXPECT_EQ(exchange("PING\n"), "OK\n");
}

}  // namespace
