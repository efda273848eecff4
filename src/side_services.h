#pragma once

#include <memory>
#include <optional>
#include <string>

#include "control_socket.h"
#include "http_server.h"
#include "result.h"
#include "socket_address.h"

// The operator-facing services beside a program's DNS service: the control
// socket and the HTTP counters, each when configured. serve's engine and the
// recursor's server host them alike: started together at start-up, stopped
// together when the program stops or its start-up fails.
class SideServices {
 public:
  struct Options {
    // None: no control socket.
    std::optional<std::string> control_socket_path;
    ControlSocket::Config control_socket_config{};
    ControlSocket::Handler command_handler;
    // None: no HTTP server.
    std::optional<SocketAddress> http_listen_addr;
    HttpHost http_host;
    HttpServer::Config http_config{};
  };

  SideServices() = default;
  ~SideServices();  // stop()
  SideServices(const SideServices&) = delete;
  SideServices& operator=(const SideServices&) = delete;

  // The control socket, then the HTTP server. When one fails to start, its
  // place is noted for the program's error line (start_failure), whatever
  // was started is stopped again, and the error returned.
  Status start(Options options);
  // The HTTP server, then the control socket (which removes its socket file).
  // Safe to call more than once, and when nothing was started.
  void stop();

  // While running: the HTTP server, none without one.
  const HttpServer* httpServer() const { return http_server_.get(); }

 private:
  std::unique_ptr<ControlSocket> control_socket_;
  std::unique_ptr<HttpServer> http_server_;
};
