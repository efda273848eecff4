#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Programs started by tests: every wait is bounded and whatever is still
// running at the end is killed.
namespace test_support {

struct ProcessOptions {
  // "NAME=value" entries added to a minimal environment (PATH, NO_COLOR=1);
  // the parent's environment is not inherited.
  std::vector<std::string> env{};
  // The working directory; "" keeps the parent's.
  std::string cwd{};
  // Where standard output and error are appended; "" gives a private file
  // that is removed at the end.
  std::string log_path{};
};

class Process {
 public:
  // Starts argv[0] (a path). Not started() when the log cannot be opened or
  // fork fails.
  explicit Process(const std::vector<std::string>& argv, const ProcessOptions& options = {});
  ~Process();  // kills the process if it still runs, and reaps it
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void signal(int sig);
  // Everything the process has written so far.
  std::string log() const;
  // Waits until the log holds `needle`; false when the process ended first or
  // `timeout_ms` passed.
  bool waitForLog(std::string_view needle, int timeout_ms);
  // The exit status once the process has exited within `timeout_ms`
  // (128 + signal number when killed by a signal).
  std::optional<int> waitExit(int timeout_ms);
  // Number of threads of the running process (from /proc).
  int threadCount() const;
  // The system call each thread is blocked in right now, keyed by thread id
  // (from /proc/PID/task/TID/syscall): the call's number, or -1 for a thread
  // that is running or blocked outside a call. Empty when unreadable.
  std::vector<std::pair<pid_t, long>> threadSyscalls() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string log_path_;
  bool own_log_ = false;
};

// A loopback port that is free for both UDP and TCP right now (the kernel
// picks it), so that concurrent test runs do not meet on one port; -1 when
// none was found.
int freePort();

struct CommandResult {
  int status = -1;
  std::string out;  // standard output and standard error together
};
// Runs `command` through /bin/sh, killed after `timeout_s` seconds.
CommandResult run(const std::string& command, int timeout_s = 20);
// The path of a program on PATH or in /usr/sbin, or "" when it is missing.
std::string findTool(const std::string& name);

// What dig printed about one exchange.
struct DigResult {
  std::string status;  // NOERROR, NXDOMAIN, REFUSED, ... ("" when no reply)
  std::vector<std::string> flags;
  std::vector<std::string> answer, authority, additional;  // record lines, tabs as blanks
  std::string raw;
  bool hasFlag(std::string_view f) const;
};
// dig @127.0.0.1 -p port name type, one try of 5 s, with extra options (a
// later +time= wins).
DigResult dig(int port, const std::string& name, const std::string& type,
              const std::string& options = "");

// Polls the file every 10 ms until it contains `text` or timeout_ms passes.
bool waitForText(const std::string& path, const std::string& text, int timeout_ms);
// Lines of `text` equal to `line`.
int countLines(const std::string& text, const std::string& line);

// TCP states as /proc/net/tcp numbers them.
constexpr int tcp_established = 1;
constexpr int tcp_close_wait = 8;
// The states of this network namespace's IPv4 TCP sockets whose peer is
// port `port`.
std::vector<int> tcpStatesTo(uint16_t port);

}  // namespace test_support
