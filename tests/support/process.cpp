/*
 * Runs external programs for end-to-end tests. Process forks and execs a program with a minimal
 * environment and its output in a log file, and records its exit status once it is reaped. signal,
 * waitForLog, waitExit and the destructor check that status, so an already-reaped pid is neither
 * signalled nor waited on again. The free functions pick ports, run shell commands under timeout,
 * parse dig output and read /proc.
 */
#include "process.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

#include "test_files.h"
#include "wait.h"

namespace test_support {

Process::Process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  int logfd;
  if (options.log_path.empty()) {
    // mkstemp replaces the XXXXXX in place, so path then holds the real file name; only such a
    // private file is unlinked by the destructor.
    char path[] = "/tmp/dnstest_proc_log_XXXXXX";
    logfd = mkstemp(path);
    log_path_ = path;
    own_log_ = logfd >= 0;
  } else {
    log_path_ = options.log_path;
    logfd = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }
  // With no log nothing is forked, pid_ stays -1 and started() is false.
  if (logfd < 0) return;
  std::vector<std::string> envs = {
      "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "NO_COLOR=1"};
  envs.insert(envs.end(), options.env.begin(), options.env.end());
  std::vector<char*> args, envp;
  // execve needs null-terminated char* arrays; they point into argv and envs, which outlive the
  // fork and are copied into the child.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : envs) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_ = fork();
  // In the child, stdin comes from /dev/null and stdout and stderr go to the log; exit code 126
  // marks a failed chdir and 127 a failed execve, both visible through waitExit.
  if (pid_ == 0) {
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, STDIN_FILENO);
    dup2(logfd, STDOUT_FILENO);
    dup2(logfd, STDERR_FILENO);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  // Only the parent reaches this line and drops its copy of the log descriptor; the child writes
  // through the duplicates it made.
  close(logfd);
}

Process::~Process() {
  // A set status_ means the child was already reaped and its pid may be reused, so it is not
  // killed again.
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    waitExit(10000);
  }
  if (own_log_) unlink(log_path_.c_str());
}

void Process::signal(int sig) {
  if (pid_ > 0 && !status_) kill(pid_, sig);
}

std::string Process::log() const { return readFile(log_path_); }

bool Process::waitForLog(std::string_view needle, int timeout_ms) {
  int64_t deadline = nowMs() + timeout_ms;
  for (;;) {
    if (log().find(needle) != std::string::npos) return true;
    if (pid_ <= 0 || status_ || nowMs() > deadline) return false;
    int st;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      // The log is checked once more after the exit, in case the needle was written just before
      // the process ended.
      return log().find(needle) != std::string::npos;
    }
    sleepMs(10);
  }
}

std::optional<int> Process::waitExit(int timeout_ms) {
  if (pid_ <= 0) return std::nullopt;
  int64_t deadline = nowMs() + timeout_ms;
  while (!status_) {
    int st;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // The status is the exit code, or 128 plus the signal number: a SIGKILL (9) gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    // A waitpid error or a passed deadline ends the wait without a status.
    if (r < 0 || nowMs() > deadline) return std::nullopt;
    sleepMs(10);
  }
  return status_;
}

int Process::threadCount() const {
  std::string dir = "/proc/" + std::to_string(pid_) + "/task";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) {
    // Each entry of /proc/PID/task is one thread; "." and ".." are skipped.
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

std::vector<std::pair<pid_t, long>> Process::threadSyscalls() const {
  std::vector<std::pair<pid_t, long>> out;
  std::string dir = "/proc/" + std::to_string(pid_) + "/task";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    // "running", "-1 SP PC" or "NR ARG1 ... SP PC"
    std::string text = readFile(dir + "/" + e->d_name + "/syscall");
    if (text.empty()) continue;  // ended meanwhile, or not readable
    // Only a line starting with a digit yields a call number; "running" and "-1 ..." both give -1.
    long nr = text[0] >= '0' && text[0] <= '9' ? std::strtol(text.c_str(), nullptr, 10) : -1;
    out.emplace_back(static_cast<pid_t>(std::strtol(e->d_name, nullptr, 10)), nr);
  }
  closedir(d);
  return out;
}

int freePort() {
  // Binding UDP to port 0 lets the kernel choose a port, which is then tried for TCP. Up to 50
  // draws are made, and since both sockets are closed before returning, the port is only known to
  // be free at that moment.
  for (int attempt = 0; attempt < 50; ++attempt) {
    int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(udp, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      close(udp);
      continue;
    }
    int tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool ok = bind(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(tcp);
    close(udp);
    if (ok) return ntohs(a.sin_port);
  }
  return -1;
}

CommandResult run(const std::string& command, int timeout_s) {
  CommandResult r;
  // Each single quote becomes '\'' (close the quote, add an escaped quote, reopen it), so the
  // whole command survives inside sh -c '...'. 2>&1 merges stderr into the captured output, and
  // timeout ends the shell with SIGKILL.
  std::string full = "timeout -s KILL " + std::to_string(timeout_s) + " sh -c '" + [&] {
    std::string q;
    for (char c : command) {
      if (c == '\'')
        q += "'\\''";
      else
        q += c;
    }
    return q;
  }() + "' 2>&1";
  FILE* p = popen(full.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = pclose(p);
  // Only a normal exit gives its code; a shell ended by a signal gives -1, as does a failed popen.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

bool DigResult::hasFlag(std::string_view f) const {
  for (const auto& x : flags) {
    if (x == f) return true;
  }
  return false;
}

DigResult dig(int port, const std::string& name, const std::string& type,
              const std::string& options) {
  DigResult d;
  d.raw = run("dig +tries=1 +time=5 @127.0.0.1 -p " + std::to_string(port) + " " + options + " " +
              name + " " + type)
              .out;
  std::istringstream in(d.raw);
  std::string line;
  std::vector<std::string>* section = nullptr;
  while (std::getline(in, line)) {
    // Only the first "status: " is used, and it runs up to the next comma: "status: NXDOMAIN, id:
    // 1" gives NXDOMAIN.
    if (auto at = line.find("status: "); at != std::string::npos && d.status.empty()) {
      d.status = line.substr(at + 8, line.find(',', at) - at - 8);
    } else if (line.rfind(";; flags: ", 0) == 0) {
      // Flags run from after ";; flags: " to the next ';': "qr aa rd; QUERY: 1" gives qr, aa and
      // rd.
      std::istringstream fl(line.substr(10, line.find(';', 10) - 10));
      for (std::string f; fl >> f;) d.flags.push_back(f);
    } else if (line == ";; ANSWER SECTION:") {
      section = &d.answer;
    } else if (line == ";; AUTHORITY SECTION:") {
      section = &d.authority;
    } else if (line == ";; ADDITIONAL SECTION:") {
      section = &d.additional;
    } else if (line.empty() || line[0] == ';') {
      if (line.empty()) section = nullptr;
    } else if (section != nullptr) {
      std::string norm;
      std::istringstream ws(line);
      // Runs of whitespace, including dig's tabs, collapse to single blanks.
      for (std::string w; ws >> w;) norm += (norm.empty() ? "" : " ") + w;
      section->push_back(norm);
    }
  }
  return d;
}

std::string findTool(const std::string& name) {
  // command -v prints the resolved path; /usr/sbin and /sbin are appended to the search path, and
  // the trailing newline and blanks are trimmed below.
  CommandResult r = run("PATH=$PATH:/usr/sbin:/sbin command -v " + name + " 2>/dev/null");
  while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == ' ')) r.out.pop_back();
  return r.status == 0 ? r.out : std::string();
}

bool waitForText(const std::string& path, const std::string& text, int timeout_ms) {
  return eventually([&] { return readFile(path).find(text) != std::string::npos; }, timeout_ms, 10);
}

int countLines(const std::string& text, const std::string& line) {
  int n = 0;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) n += l == line ? 1 : 0;
  return n;
}

std::vector<int> tcpStatesTo(uint16_t port) {
  std::vector<int> states;
  std::istringstream in(readFile("/proc/net/tcp"));
  std::string line;
  std::getline(in, line);  // column titles
  while (std::getline(in, line)) {
    // "sl: LOCAL_HEX:PORT REMOTE_HEX:PORT STATE ..."
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    if (!(fields >> slot >> local >> remote >> state)) continue;
    size_t colon = remote.find(':');
    if (colon == std::string::npos) continue;
    // The remote port is the hex after the colon (0035 is 53), and the state is hex too: 01 is
    // established and 08 is close-wait.
    if (std::stoul(remote.substr(colon + 1), nullptr, 16) == port)
      states.push_back(std::stoi(state, nullptr, 16));
  }
  return states;
}

}  // namespace test_support
