#pragma once

// Start-up of the recursor program: the command line, the optional
// configuration file with its DNS_ environment overrides, then one
// RecursorServer that runs until the control command SHUTDOWN.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access_list.h"
#include "config.h"
#include "control_socket.h"
#include "dnssec/trust_anchor.h"
#include "result.h"
#include "socket_address.h"
#include "tcp_server.h"

namespace recursor_main {

// Written to standard output for -h/--help, exactly as it stands.
inline constexpr std::string_view usage_text =
    "Usage: recursor [options]\n"
    "\n"
    "Options:\n"
    "  -c, --config <path>         Load config file\n"
    "      --listen <addr:port>    UDP and TCP listen address (overrides config)\n"
    "      --http-listen <addr>    HTTP metrics address\n"
    "      --control-socket <path> Control socket path\n"
    "      --enable-dnssec         Enable DNSSEC validation\n"
    "      --disable-dnssec        Disable DNSSEC validation\n"
    "  -h, --help                  Show this help\n"
    "\n"
    "Config notes:\n"
    "  [server] listen=<addr:port> is used when --listen is not set.\n"
    "  [server] http_listen= and control_socket_path= are used when flags are omitted.\n"
    "  [server] tcp_timeout_ms= and the other tcp_ keys set the TCP limits.\n";

inline constexpr uint16_t default_port = 5353;

struct CliOptions {
  std::optional<std::string> config_path;
  std::optional<std::string> control_socket_path;
  std::optional<SocketAddress> listen_addr;
  std::optional<SocketAddress> http_listen_addr;
  bool show_help = false;
  std::optional<bool> enable_dnssec;
};

// The arguments after the program's name, in order; a later option wins.
// InvalidArgs for an unknown argument, a missing value, or an
// --enable-dnssec= value that is no boolean (config::Config::parseBool);
// listen texts fail as config::resolveListenAddr.
Result<CliOptions> parseCommandLine(int argc, char** argv);

// What the program runs with, the command line over the configuration over
// the built-in defaults.
struct Settings {
  SocketAddress listen_addr = SocketAddress::v4(127, 0, 0, 1, default_port);
  std::optional<SocketAddress> http_listen_addr;
  std::optional<std::string> control_socket_path;
  bool enable_dnssec = true;
  config::ControlSocketConfig control_socket;
  // The root keys of the configured trust anchor file; empty: the
  // compiled-in key.
  std::vector<DNSKEY> trust_anchors;
  // The clients answered; the others get REFUSED.
  AccessList access = AccessList::defaults();
  // DNS over TCP: the configuration's tcp_* keys, else serve's defaults.
  TcpServerConfig tcp;
};

// Reads the configuration file (and then `env`) when the command line names
// one. Its errors come back unchanged; more than one configured listen
// address is InvalidArgs, with an error line; a trust anchor file that does
// not read gives its error, with a line naming the file and its line.
Result<Settings> settle(const CliOptions& cli, const config::Environment& env);

// The whole program; the process's exit status. A start-up failure is
// printed as "error: " and its name and gives 1.
int main(int argc, char** argv);

}  // namespace recursor_main
