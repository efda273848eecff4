#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace serve_test {

// A program started for a test. Standard error (and output) go to a file that
// log() reads back. The destructor kills the process and reaps it.
class Process {
 public:
  // argv[0] is the program's path. `env` entries ("NAME=value") are added to
  // a minimal environment (PATH, NO_COLOR=1); the parent's is not inherited.
  Process(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
          const std::string& cwd = "");
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  std::string log() const;
  // Waits until the log holds `needle`; false when the process ended first or
  // `timeout_ms` passed.
  bool waitForLog(std::string_view needle, int timeout_ms);
  // The exit status once the process has exited within `timeout_ms`
  // (128 + signal number when killed by a signal).
  std::optional<int> waitExit(int timeout_ms);
  // Number of threads of the running process (from /proc).
  int threadCount() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string log_path_;
};

struct CommandResult {
  int status = -1;
  std::string out;  // standard output and standard error together
};
// Runs `command` through /bin/sh, killed after `timeout_s` seconds.
CommandResult run(const std::string& command, int timeout_s = 20);

// What dig printed about one exchange.
struct DigResult {
  std::string status;  // NOERROR, NXDOMAIN, REFUSED, ... ("" when no reply)
  std::vector<std::string> flags;
  std::vector<std::string> answer, authority, additional;  // record lines, tabs as blanks
  std::string raw;
  bool hasFlag(std::string_view f) const;
};
// dig @127.0.0.1 -p port name type, one try of 2 s, with extra options.
DigResult dig(int port, const std::string& name, const std::string& type, const std::string& options = "");

// A loopback port that is free for both UDP and TCP right now (the kernel
// picks it), so that concurrent test runs do not meet on one port.
int freePort();

// A fresh directory under /tmp, removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  void write(const std::string& name, const std::string& text) const;

 private:
  std::string path_;
};

}  // namespace serve_test
