#include "recursor_main.h"

#include <unistd.h>

#include <cerrno>
#include <new>
#include <utility>
#include <vector>

#include "log.h"
#include "recursor_server.h"
#include "socket_util.h"

namespace recursor_main {

namespace {

constexpr unsigned stop_poll_ms = 1000;

// Options that take a value: the next argument, or the text after "=".
struct ValueOption {
  std::string_view name;
  bool equals_form;
  Status (*take)(CliOptions& out, std::string_view value);
};

Status takeConfig(CliOptions& out, std::string_view v) {
  out.config_path = std::string(v);
  return {};
}
Status takeListen(CliOptions& out, std::string_view v) {
  auto addr = parseListenText(v);
  if (!addr) return addr.error();
  out.listen_addr = *addr;
  return {};
}
Status takeHttpListen(CliOptions& out, std::string_view v) {
  auto addr = parseListenText(v);
  if (!addr) return addr.error();
  out.http_listen_addr = *addr;
  return {};
}
Status takeControlSocket(CliOptions& out, std::string_view v) {
  out.control_socket_path = std::string(v);
  return {};
}
Status takeEnableDnssec(CliOptions& out, std::string_view v) {
  auto on = parseBool(v);
  if (!on) return on.error();
  out.enable_dnssec = *on;
  return {};
}

constexpr ValueOption value_options[] = {
    {"-c", false, takeConfig},
    {"--config", true, takeConfig},
    {"--listen", true, takeListen},
    {"--http-listen", true, takeHttpListen},
    {"--control-socket", true, takeControlSocket},
};

}  // namespace

Result<bool> parseBool(std::string_view text) {
  if (text == "true" || text == "1" || text == "yes") return true;
  if (text == "false" || text == "0" || text == "no") return false;
  return Error::InvalidArgs;
}

Result<SocketAddress> parseListenText(std::string_view text) {
  auto parsed = config::parseListenAddr(text);
  if (!parsed) return parsed.error();
  auto addr = SocketAddress::fromIp(parsed->host, parsed->port);
  if (!addr) return Error::ParseFailed;
  return addr;
}

Result<CliOptions> parseCommandLine(std::span<const std::string_view> args) {
  CliOptions out;
  try {
    for (size_t i = 0; i < args.size(); ++i) {
      const std::string_view arg = args[i];
      if (arg == "-h" || arg == "--help") {
        out.show_help = true;
        continue;
      }
      if (arg == "--enable-dnssec") {
        out.enable_dnssec = true;
        continue;
      }
      if (arg == "--disable-dnssec") {
        out.enable_dnssec = false;
        continue;
      }
      constexpr std::string_view enable_eq = "--enable-dnssec=";
      if (arg.starts_with(enable_eq)) {
        DNS_TRY(takeEnableDnssec(out, arg.substr(enable_eq.size())));
        continue;
      }
      const ValueOption* matched = nullptr;
      std::string_view value;
      for (const ValueOption& option : value_options) {
        if (arg == option.name) {
          if (i + 1 >= args.size()) return Error::InvalidArgs;
          matched = &option;
          value = args[++i];
          break;
        }
        if (option.equals_form && arg.size() > option.name.size() &&
            arg.starts_with(option.name) && arg[option.name.size()] == '=') {
          matched = &option;
          value = arg.substr(option.name.size() + 1);
          break;
        }
      }
      if (matched == nullptr) return Error::InvalidArgs;
      DNS_TRY(matched->take(out, value));
    }
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  return out;
}

Result<Settings> settle(const CliOptions& cli, const config::Environment& env) {
  Settings s;
  std::optional<config::Config> cfg;
  try {
    if (cli.config_path) {
      auto loaded = config::Config::loadFromFileWithEnv(*cli.config_path, env);
      if (!loaded) return loaded.error();
      cfg.emplace(std::move(*loaded));
    }
    if (cli.listen_addr) {
      s.listen_addr = *cli.listen_addr;
    } else if (cfg) {
      if (cfg->server.listen_addrs.size() != 1) {
        diag::error("recursor currently supports exactly one listen address");
        return Error::InvalidArgs;
      }
      auto addr = parseListenText(cfg->server.listen_addrs[0]);
      if (!addr) return addr.error();
      s.listen_addr = *addr;
    }
    if (cli.http_listen_addr) {
      s.http_listen_addr = cli.http_listen_addr;
    } else if (cfg && cfg->server.recursor.http_listen) {
      auto addr = parseListenText(*cfg->server.recursor.http_listen);
      if (!addr) return addr.error();
      s.http_listen_addr = *addr;
    }
    if (cli.control_socket_path) {
      s.control_socket_path = cli.control_socket_path;
    } else if (cfg) {
      s.control_socket_path = cfg->server.recursor.control_socket_path;
    }
    if (cli.enable_dnssec) {
      s.enable_dnssec = *cli.enable_dnssec;
    } else if (cfg) {
      s.enable_dnssec = cfg->server.recursor.dnssec_validation;
    }
    if (cfg) s.control_socket = cfg->server.control_socket;
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  return s;
}

namespace {

void writeStdout(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

Status run(int argc, char** argv) {
  std::vector<std::string_view> args;
  try {
    args.assign(argv + 1, argv + argc);
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  auto cli = parseCommandLine(args);
  if (!cli) return cli.error();
  if (cli->show_help) {
    writeStdout(usage_text);
    return {};
  }
  auto settings = settle(*cli, config::processEnvironment());
  if (!settings) return settings.error();

  RecursorServer::InitOptions options;
  options.control_socket_path = settings->control_socket_path;
  options.listen_addr = settings->listen_addr;
  options.http_listen_addr = settings->http_listen_addr;
  options.control_socket_config = settings->control_socket;
  options.enable_dnssec = settings->enable_dnssec;
  auto server = RecursorServer::init(std::move(options));
  if (!server) return server.error();
  // A failed start releases what it started when the server goes.
  DNS_TRY((*server)->start());
  while (!(*server)->stopRequested()) socket_util::sleepMs(stop_poll_ms);
  (*server)->stop();
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  Status st = run(argc, argv);
  if (!st) {
    diag::error(st.error());
    return 1;
  }
  return 0;
}

}  // namespace recursor_main
