/*
 * Runs shell commands under a 20-second limit through popen, finds tools, polls files, and reads
 * the kernel's IPv4 TCP socket table to report connection states by peer port.
 */
#include "vantor_process.h"

#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <thread>

namespace vantor_test {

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
  // status is -1 when popen fails or the shell did not exit normally, otherwise its exit code.
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

std::string findTool(const std::string& name) {
  int status = 0;
  std::string out = run("sh -c 'PATH=$PATH:/usr/sbin:/sbin command -v " + name + "' 2>/dev/null", &status);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return status == 0 ? out : std::string();
}

bool waitForText(const std::string& path, const std::string& text, int timeout_ms) {
  // Elapsed time is counted in 10 ms sleeps, not read from a clock, so slow file reads stretch the
  // real wait.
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
    // The port after the colon and the state are both hexadecimal; peer port 53 appears as 0035.
    if (std::stoul(remote.substr(colon + 1), nullptr, 16) == port) states.push_back(std::stoi(state, nullptr, 16));
  }
  return states;
}

}  // namespace vantor_test
