#include "serve_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tcp_server.h"

namespace serve_test {

Process::Process(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& cwd) {
  char path[] = "/tmp/serve_proc_log_XXXXXX";
  int logfd = mkstemp(path);
  log_path_ = path;
  std::vector<std::string> envs = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "NO_COLOR=1"};
  envs.insert(envs.end(), env.begin(), env.end());
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : envs) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, STDIN_FILENO);
    dup2(logfd, STDOUT_FILENO);
    dup2(logfd, STDERR_FILENO);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  close(logfd);
}

Process::~Process() {
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    waitExit(10000);
  }
  unlink(log_path_.c_str());
}

std::string Process::log() const {
  std::ifstream in(log_path_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool Process::waitForLog(std::string_view needle, int timeout_ms) {
  int64_t deadline = tcp_server::monotonicMs() + timeout_ms;
  for (;;) {
    if (log().find(needle) != std::string::npos) return true;
    if (status_ || tcp_server::monotonicMs() > deadline) return false;
    int st;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return log().find(needle) != std::string::npos;
    }
    tcp_server::sleepMs(10);
  }
}

std::optional<int> Process::waitExit(int timeout_ms) {
  int64_t deadline = tcp_server::monotonicMs() + timeout_ms;
  while (!status_) {
    int st;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    if (r < 0 || tcp_server::monotonicMs() > deadline) return std::nullopt;
    tcp_server::sleepMs(10);
  }
  return status_;
}

int Process::threadCount() const {
  std::string dir = "/proc/" + std::to_string(pid_) + "/task";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

CommandResult run(const std::string& command, int timeout_s) {
  CommandResult r;
  std::string full = "timeout -s KILL " + std::to_string(timeout_s) + " sh -c '" + [&] {
    std::string q;
    for (char c : command) {
      if (c == '\'') q += "'\\''";
      else q += c;
    }
    return q;
  }() + "' 2>&1";
  FILE* p = popen(full.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

bool DigResult::hasFlag(std::string_view f) const {
  for (const auto& x : flags) {
    if (x == f) return true;
  }
  return false;
}

DigResult dig(int port, const std::string& name, const std::string& type, const std::string& options) {
  DigResult d;
  d.raw = run("dig +tries=1 +time=2 @127.0.0.1 -p " + std::to_string(port) + " " + options + " " + name + " " + type)
              .out;
  std::istringstream in(d.raw);
  std::string line;
  std::vector<std::string>* section = nullptr;
  while (std::getline(in, line)) {
    if (auto at = line.find("status: "); at != std::string::npos && d.status.empty()) {
      d.status = line.substr(at + 8, line.find(',', at) - at - 8);
    } else if (line.rfind(";; flags: ", 0) == 0) {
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
      for (std::string w; ws >> w;) norm += (norm.empty() ? "" : " ") + w;
      section->push_back(norm);
    }
  }
  return d;
}

int freePort() {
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

TempDir::TempDir() {
  char tmpl[] = "/tmp/serve_e2e_XXXXXX";
  path_ = mkdtemp(tmpl);
}

TempDir::~TempDir() { run("rm -rf '" + path_ + "'"); }

void TempDir::write(const std::string& name, const std::string& text) const {
  std::ofstream out(file(name), std::ios::trunc);
  out << text;
}

}  // namespace serve_test
