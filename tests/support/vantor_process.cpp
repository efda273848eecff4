#include "vantor_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "loadbalancer/net.h"

namespace vantor_test {

Process::Process(const std::vector<std::string>& argv, const std::string& cwd, const std::string& log_path) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0 || ::chdir(cwd.c_str()) != 0) _exit(127);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    ::setenv("NO_COLOR", "1", 1);
    ::execv(args[0], args.data());
    _exit(127);
  }
}

Process::~Process() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
}

void Process::signal(int sig) {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::optional<int> Process::wait(int timeout_ms) {
  if (status_ || pid_ <= 0) return status_;
  for (int waited = 0; waited <= timeout_ms; waited += 5) {
    int st;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::nullopt;
}

std::string run(const std::string& command, int* status) {
  std::string out;
  FILE* p = ::popen(("timeout 20 " + command).c_str(), "r");
  if (p == nullptr) {
    if (status) *status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = ::pclose(p);
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

std::string findTool(const std::string& name) {
  int status = 0;
  std::string out = run("sh -c 'PATH=$PATH:/usr/sbin:/sbin command -v " + name + "' 2>/dev/null", &status);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return status == 0 ? out : std::string();
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool waitForText(const std::string& path, const std::string& text, int timeout_ms) {
  for (int waited = 0; waited <= timeout_ms; waited += 10) {
    if (readFile(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

int countLines(const std::string& text, const std::string& line) {
  int n = 0;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) n += l == line ? 1 : 0;
  return n;
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/vantor_test_XXXXXX";
  if (::mkdtemp(tmpl) != nullptr) path_ = tmpl;
}

TempDir::~TempDir() {
  if (!path_.empty()) (void)std::system(("rm -rf '" + path_ + "'").c_str());
}

void TempDir::write(const std::string& name, const std::string& text) const {
  std::ofstream(file(name), std::ios::binary) << text;
}

uint16_t freePort() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    loadbalancer::IpAddress tcp = loadbalancer::IpAddress::v4(127, 0, 0, 1, 0);
    auto t = loadbalancer::net::listenTcp(tcp, 1);
    if (!t) continue;
    loadbalancer::IpAddress udp = tcp;
    if (loadbalancer::net::bindUdpReuse(udp).ok()) return tcp.port;
  }
  return 0;
}

}  // namespace vantor_test
