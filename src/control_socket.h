#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "config.h"
#include "result.h"
#include "socket_util.h"

// A Unix-domain stream socket on which an operator sends one command line per
// connection and gets one reply line back. Only peers running under this
// process's effective user id are served. Each connection runs on a detached
// thread of its own, at most max_connections at a time.
class ControlSocket {
 public:
  // max_connections, socket_mode (permission bits of the socket file),
  // read_timeout_ms, write_timeout_ms.
  using Config = config::ControlSocketConfig;
  // Given the command word and up to 64 argument words (views valid only
  // during the call), the reply text without its final line feed, or an error
  // that the peer sees as "ERROR: " and its name. Runs on connection threads,
  // possibly several at once.
  using Handler = std::function<Result<std::string>(std::string_view command,
                                                    std::span<const std::string_view> args)>;

  static constexpr size_t kLineBuffer = 4096;  // a line is at most 4095 octets before its line feed
  static constexpr size_t kMaxArgs = 64;
  static constexpr size_t kMaxPath = 108;

  ControlSocket(std::string socket_path, Handler handler, Config config);
  ~ControlSocket();  // stop()
  ControlSocket(const ControlSocket&) = delete;
  ControlSocket& operator=(const ControlSocket&) = delete;

  // Creates the socket file and starts accepting. A live socket at the path
  // (one that accepts connections) or anything that is not a socket gives
  // PathInUse and is left alone; a stale socket is replaced. On failure
  // nothing stays open or created. A second start fails with AlreadyStarted.
  Status start();
  // Stops accepting, waits until every connection thread has finished, and
  // removes the socket file if it is still the one this object created.
  // Safe to call more than once, and after a failed start.
  void stop();

  const std::string& path() const { return socket_path_; }

 private:
  Status openListener(socket_util::Fd& listener);
  bool peerAllowed(int fd);
  void handleClient(int fd);
  std::string dispatchCommand(std::string_view line);
  void sendResponse(int fd, std::string_view reply) const;
  bool pathIsOurFile() const;

  std::string socket_path_;
  Handler handler_;
  Config config_;
  bool started_ = false;
  // Identity of the socket file we created, so that stop never removes a file
  // that another program has put at the path since.
  bool created_file_ = false;
  dev_t file_dev_ = 0;
  ino_t file_ino_ = 0;
  socket_util::AcceptLoop accept_loop_{
      {.accept_error = "Control socket accept error: ",
       .limit_reached = "Control socket connection limit reached (",
       .spawn_failed = "Failed to spawn client handler thread: ",
       .max_connections = config_.max_connections}};
  std::mutex lifecycle_;
};
