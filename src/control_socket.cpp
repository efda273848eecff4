#include "control_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "ascii.h"
#include "file_read.h"
#include "log.h"
#include "socket_util.h"

namespace {

Error fileError(int err) { return file_read::fileError(err, Error::Unexpected); }

// The path must already be known to fit.
sockaddr_un unixAddress(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), path.size());
  return a;
}

// A socket file at the path belongs to a running program when it accepts a
// connection (or has a full backlog); only a refused connection proves it stale.
enum class Probe { free, stale, live };
Probe probeSocketFile(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Probe::live;  // cannot tell: never remove what might be in use
  sockaddr_un a = unixAddress(path);
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  int err = rc == 0 ? 0 : errno;
  ::close(fd);
  if (err == ECONNREFUSED) return Probe::stale;
  if (err == ENOENT) return Probe::free;
  return Probe::live;
}

}  // namespace

ControlSocket::ControlSocket(std::string socket_path, Handler handler, Config config)
    : socket_path_(std::move(socket_path)), handler_(std::move(handler)), config_(config) {}

ControlSocket::~ControlSocket() { stop(); }

Status ControlSocket::start() {
  std::lock_guard lock(lifecycle_);
  if (started_) return Error::AlreadyStarted;
  started_ = true;

  struct stat st {};
  if (::lstat(socket_path_.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return Error::PathInUse;
    if (socket_path_.size() > kMaxPath) return Error::PathTooLong;
    switch (probeSocketFile(socket_path_)) {
      case Probe::live: return Error::PathInUse;
      case Probe::stale: (void)::unlink(socket_path_.c_str()); break;
      case Probe::free: break;
    }
  } else if (errno != ENOENT) {
    return fileError(errno);
  }
  if (socket_path_.size() > kMaxPath) return Error::PathTooLong;

  socket_util::Fd listener;
  DNS_TRY(openListener(listener));
  sockaddr_un a = unixAddress(socket_path_);
  auto accepting = accept_loop_.start(
      std::move(listener), reinterpret_cast<const sockaddr*>(&a), sizeof a,
      [this](int fd) { return peerAllowed(fd); },
      [this](int fd, const SocketAddress&) { handleClient(fd); });
  if (!accepting) {
    (void)::unlink(socket_path_.c_str());
    created_file_ = false;
    return accepting.error();
  }
  diag::info("Control socket listening on ", socket_path_);
  return {};
}

// The socket file is never more open than socket_mode, not even for an
// instant. Linux creates the file at bind with the socket inode's mode minus
// the umask, so fchmod before bind makes it at most socket_mode from the
// start, without touching the process-wide umask. The exact bits are then set
// before listen; until listen nobody can connect anyway.
Status ControlSocket::openListener(socket_util::Fd& listener) {
  const mode_t mode = static_cast<mode_t>(config_.socket_mode & 07777);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return socket_util::socketCreateError(errno);
  (void)::fchmod(fd, mode);
  sockaddr_un a = unixAddress(socket_path_);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    int err = errno;
    ::close(fd);
    // Something appeared at the path since it was examined: never replace it.
    if (err == EADDRINUSE) return Error::PathInUse;
    return err == ENOENT || err == ENOTDIR || err == EACCES || err == EROFS ? fileError(err)
                                                                            : Error::BindFailed;
  }
  auto fail = [&](Error e) -> Status {
    ::close(fd);
    (void)::unlink(socket_path_.c_str());
    return e;
  };
  struct stat st {};
  if (::lstat(socket_path_.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
    return fail(Error::Unexpected);
  if ((st.st_mode & 07777) != mode && ::chmod(socket_path_.c_str(), mode) != 0)
    return fail(fileError(errno));
  if (::listen(fd, 128) != 0) return fail(Error::ListenFailed);
  listener.reset(fd);
  created_file_ = true;
  file_dev_ = st.st_dev;
  file_ino_ = st.st_ino;
  return {};
}

bool ControlSocket::pathIsOurFile() const {
  struct stat st {};
  return created_file_ && ::lstat(socket_path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
         st.st_dev == file_dev_ && st.st_ino == file_ino_;
}

void ControlSocket::stop() {
  std::lock_guard lock(lifecycle_);
  // Only our own socket file is connected to: whatever else is at the path now
  // belongs to someone else.
  accept_loop_.stop(pathIsOurFile());
  if (pathIsOurFile()) (void)::unlink(socket_path_.c_str());
  created_file_ = false;
}

// Before anything is read. The refusal is sent without waiting so that no
// peer can stall the accept thread.
bool ControlSocket::peerAllowed(int fd) {
  static constexpr std::string_view kDenied = "ERROR: Permission denied\n";
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred &&
      cred.uid == ::geteuid()) {
    return true;
  }
  (void)::send(fd, kDenied.data(), kDenied.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  return false;
}

void ControlSocket::handleClient(int fd) {
  char buf[kLineBuffer];
  size_t len = 0;
  bool peer_closed = false;
  const int64_t deadline = socket_util::monotonicMs() + config_.read_timeout_ms;
  while (len < sizeof buf && !peer_closed && std::memchr(buf, '\n', len) == nullptr) {
    if (auto ready = socket_util::waitReady(fd, POLLIN, deadline); !ready) {
      diag::warning("Control socket read error: ", ready.error());
      return;
    }
    ssize_t n = ::recv(fd, buf + len, sizeof buf - len, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      diag::warning("Control socket read error: ", socket_util::receiveError(errno));
      return;
    }
    if (n == 0) peer_closed = true;
    len += static_cast<size_t>(n);
  }
  std::string_view data(buf, len);
  size_t lf = data.find('\n');
  std::string_view line;
  if (lf != std::string_view::npos) {
    line = data.substr(0, lf);
  } else if (len == sizeof buf) {
    sendResponse(fd, "ERROR: Command too long (max 4096 bytes)");
    return;
  } else if (len == 0) {
    return;  // closed without a command
  } else {
    line = data;  // closed after a last line without its line feed
  }
  std::string reply;
  try {
    reply = dispatchCommand(ascii::trim(line, ascii::whitespace));
  } catch (const std::bad_alloc&) {
    sendResponse(fd, "ERROR: OutOfMemory");
    return;
  }
  sendResponse(fd, reply);
}

std::string ControlSocket::dispatchCommand(std::string_view line) {
  std::string_view words[kMaxArgs + 1];
  std::string_view command;
  size_t count = 0;
  while (true) {
    size_t start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    std::string_view word = line.substr(0, line.find(' '));
    line.remove_prefix(word.size());
    if (command.empty()) {
      command = word;
    } else if (count == kMaxArgs) {
      return "ERROR: Too many arguments (max 64)";
    } else {
      words[count++] = word;
    }
  }
  if (command.empty()) return "ERROR: Empty command";
  auto reply = handler_(command, std::span<const std::string_view>(words, count));
  if (reply) return std::move(*reply);
  std::string error = diag::cat("ERROR: ", reply.error());
  return error.size() < 128 ? error : "ERROR: Internal error";
}

// The reply and its line feed, written within write_timeout_ms all told: a
// peer that stops reading cannot hold the connection thread.
void ControlSocket::sendResponse(int fd, std::string_view reply) const {
  std::string out;
  out.reserve(reply.size() + 1);
  out.append(reply).push_back('\n');
  (void)socket_util::sendWithin(fd, out, socket_util::monotonicMs() + config_.write_timeout_ms);
}
