#include "fixed_ports.h"

#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <pwd.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace test_support {

namespace {

// Threads stay in the namespace they were in: only a process with one
// thread can move whole.
bool singleThreaded() {
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return false;
  int threads = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++threads;
  }
  closedir(d);
  return threads == 1;
}

bool loopbackUp() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  if (up) {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    up = ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  }
  ::close(fd);
  return up;
}

// Without CAP_SYS_ADMIN unshare fails and the process stays where it was.
bool enterOwnNetwork() {
  if (!singleThreaded()) return false;
  int shared = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  if (shared < 0) return false;
  bool own = ::unshare(CLONE_NEWNET) == 0;
  // Without loopback nothing could be reached: better the shared network
  // and a look at the ports.
  if (own && !loopbackUp()) own = ::setns(shared, CLONE_NEWNET) != 0;
  ::close(shared);
  return own;
}

// 0 when a socket of `type` could be bound to `address` now, else errno.
// TCP with SO_REUSEADDR as the servers do: connections of earlier tests in
// TIME_WAIT do not count, a listener does.
int bindErrno(const SocketAddress& address, int type) {
  int fd = ::socket(address.family(), type | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  if (type == SOCK_STREAM) {
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  int error = ::bind(fd, &address.sa(), address.len) == 0 ? 0 : errno;
  ::close(fd);
  return error;
}

struct Socket {
  std::string inode;
  std::string uid;
};

// The kernel's entry for a socket on `port`: a TCP listener, or any UDP
// socket.
std::optional<Socket> socketOn(uint16_t port, bool udp) {
  char local_port[8];
  std::snprintf(local_port, sizeof local_port, ":%04X", port);
  static const char* const tcp_tables[] = {"/proc/net/tcp", "/proc/net/tcp6"};
  static const char* const udp_tables[] = {"/proc/net/udp", "/proc/net/udp6"};
  for (const char* table : udp ? udp_tables : tcp_tables) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      if ((udp || state == "0A") && local.ends_with(local_port)) return Socket{inode, uid};
    }
  }
  return std::nullopt;
}

std::string userName(const std::string& uid) {
  const passwd* pw = ::getpwuid(static_cast<uid_t>(std::stoul(uid)));
  return pw != nullptr ? pw->pw_name : "uid " + uid;
}

// "serve (pid 1234)" for the process holding the socket, when this user may
// look at its descriptors.
std::string holderOf(const Socket& socket) {
  const std::string target = "socket:[" + socket.inode + "]";
  const std::string unseen =
      "a program of user " + userName(socket.uid) + " that this user cannot look into";
  DIR* procs = opendir("/proc");
  if (procs == nullptr) return unseen;
  std::string found = unseen;
  while (dirent* p = readdir(procs)) {
    const std::string pid = p->d_name;
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string fds = "/proc/" + pid + "/fd";
    DIR* d = opendir(fds.c_str());
    if (d == nullptr) continue;
    bool holds = false;
    while (dirent* f = readdir(d)) {
      char link[64];
      const std::string path = fds + "/" + f->d_name;
      ssize_t n = ::readlink(path.c_str(), link, sizeof link);
      if (n > 0 && std::string(link, static_cast<size_t>(n)) == target) {
        holds = true;
        break;
      }
    }
    closedir(d);
    if (holds) {
      std::string comm;
      std::getline(std::ifstream("/proc/" + pid + "/comm"), comm);
      found = comm + " (pid " + pid + ")";
      break;
    }
  }
  closedir(procs);
  return found;
}

std::optional<std::string> whyUnusable(const SocketAddress& address, bool udp) {
  const int error = bindErrno(address, udp ? SOCK_DGRAM : SOCK_STREAM);
  if (error == 0) return std::nullopt;
  const std::string what = address.toString() + (udp ? " (UDP)" : " (TCP)");
  if (error != EADDRINUSE) return what + " cannot be bound: " + std::strerror(error);
  const auto socket = socketOn(address.port(), udp);
  return what + " is held by " + (socket ? holderOf(*socket) : "another program") +
         "; these tests need it (run as root, they use a network namespace of their own)";
}

}  // namespace

FixedPorts::FixedPorts(std::initializer_list<FixedPort> ports, Network network)
    : ports_(ports), isolated_(network == Network::own_when_possible && enterOwnNetwork()) {}

std::optional<std::string> FixedPorts::unavailable() const {
  if (isolated_) return std::nullopt;
  for (const FixedPort& port : ports_) {
    if (auto why = whyUnusable(port.address, false)) return why;
    if (port.udp) {
      if (auto why = whyUnusable(port.address, true)) return why;
    }
  }
  return std::nullopt;
}

}  // namespace test_support
