/*
 * Starts the configured control socket and then the HTTP server, each built from the moved-in
 * Options, and stops them in the reverse order. When a start fails, start_failure records which
 * one failed and where, and everything already running is stopped, so a failed start leaves no
 * services behind.
 */
#include "side_services.h"

#include <utility>

#include "start_failure.h"

SideServices::~SideServices() { stop(); }

Status SideServices::start(Options options) {
  Status started = guardAllocation([&]() -> Status {
    if (options.control_socket_path) {
      control_socket_ = std::make_unique<ControlSocket>(std::move(*options.control_socket_path),
                                                        std::move(options.command_handler),
                                                        options.control_socket_config);
      // The socket that failed to start stays in control_socket_ until stop() below resets it.
      if (auto st = control_socket_->start(); !st) {
        start_failure::note(start_failure::controlSocket(control_socket_->path()));
        return st.error();
      }
    }
    if (options.http_listen_addr) {
      http_server_ = std::make_unique<HttpServer>(std::move(options.http_host),
                                                  *options.http_listen_addr, options.http_config);
      if (auto st = http_server_->start(); !st) {
        start_failure::note(start_failure::address("HTTP metrics", *options.http_listen_addr));
        return st.error();
      }
    }
    return {};
  });
  // Nothing half started stays running.
  if (!started) stop();
  return started;
}

void SideServices::stop() {
  // Each service is stopped before it is released. Afterwards both pointers are null, so a later
  // call does nothing.
  if (http_server_) {
    http_server_->stop();
    http_server_.reset();
  }
  if (control_socket_) {
    control_socket_->stop();
    control_socket_.reset();
  }
}
