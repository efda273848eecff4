/*
 * Opens a Unix-domain stream, sends one command line, and returns the reply only if the server
 * closed the connection.
 */
#include "control_client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "tcp_client.h"

namespace test_support {

std::optional<std::string> controlCommand(const std::string& path, std::string_view line,
                                          int timeout_ms) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The path is cut short to leave room for the terminator, which the zeroed struct already holds.
  std::memcpy(a.sun_path, path.data(), std::min(path.size(), sizeof a.sun_path - 1));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  std::string request(line);
  request.push_back('\n');
  bool closed = false;
  std::string reply;
  if (sendAll(fd, request)) reply = readUntilClosed(fd, timeout_ms, &closed);
  ::close(fd);
  // A failed send leaves closed false, so it also gives none.
  if (!closed) return std::nullopt;
  return reply;
}

}  // namespace test_support
