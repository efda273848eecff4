#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

// Child processes for the load balancer's end-to-end tests: every wait is
// bounded and whatever is still running at the end is killed.
namespace vantor_test {

class Process {
 public:
  // Starts argv[0] (a path) in `cwd` with standard output and error going to
  // `log_path`. Null pid on failure.
  Process(const std::vector<std::string>& argv, const std::string& cwd, const std::string& log_path);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool started() const { return pid_ > 0; }
  void signal(int sig);
  // The exit status (or 128 + signal) once it ended within timeout_ms.
  std::optional<int> wait(int timeout_ms);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Runs a shell command with a time limit; returns its standard output and
// sets `status` to its exit status.
std::string run(const std::string& command, int* status = nullptr);
// The path of a program on PATH or in /usr/sbin, or "" when it is missing.
std::string findTool(const std::string& name);

std::string readFile(const std::string& path);
// Polls the file every 10 ms until it contains `text` or timeout_ms passes.
bool waitForText(const std::string& path, const std::string& text, int timeout_ms);
// Lines of `text` equal to `line`.
int countLines(const std::string& text, const std::string& line);

// A fresh directory under /tmp, removed on destruction.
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

// A loopback port that was free for both UDP and TCP a moment ago.
uint16_t freePort();

}  // namespace vantor_test
