#include "serve_main.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backends/memory.h"
#include "command_line.h"
#include "config.h"
#include "cookie.h"
#include "log.h"
#include "name.h"
#include "result.h"
#include "secret_text.h"
#include "serve_udp.h"
#include "server.h"
#include "start_failure.h"
#include "tcp_server.h"
#include "thread.h"

namespace serve_main {

namespace {

constexpr std::string_view default_listen = "127.0.0.1:5354";
constexpr uint16_t http_port = 8080;
constexpr size_t response_cache_entries = 4096;
constexpr uint32_t zone_default_ttl = 300;

using TcpFrontEnd = TcpDnsServer<DnsServer, DnsName>;

struct Args {
  std::vector<std::string> positional;
  std::optional<std::string> config_path;
  std::optional<std::string> control_socket;
  std::optional<config::CacheStrategy> cache_strategy;
  std::optional<SecretText> cookie_secret_hex;
};

// Options with a value take it from the next argument or, except --config,
// after "=" in the same argument. A repeated option keeps its last value.
Status parseArgs(int argc, char** argv, Args& out) {
  using command_line::ValueForm;
  auto setConfig = [&](const char* v) -> Status {
    out.config_path = v;
    return {};
  };
  const command_line::Option options[] = {
      {"--config", ValueForm::separate, setConfig},
      {"-c", ValueForm::separate, setConfig},
      {"--control-socket", ValueForm::separate_or_equals,
       [&](const char* v) -> Status {
         out.control_socket = v;
         return {};
       }},
      {"--cache-strategy", ValueForm::separate_or_equals,
       [&](const char* v) -> Status {
         auto s = config::cache_strategy::fromStr(v);
         if (!s) return Error::InvalidCacheStrategy;
         out.cache_strategy = *s;
         return {};
       },
       [](std::string_view v, Error) {
         return diag::cat("'", v, "' is neither response nor none");
       }},
      // Copied, and the argument's text overwritten so that it no longer
      // shows in /proc/PID/cmdline.
      {"--cookie-secret-hex", ValueForm::separate_or_equals,
       [&](char* v) -> Status {
         out.cookie_secret_hex = SecretText::takeArg(v);
         return {};
       }},
  };
  DNS_TRY(command_line::parse(argc, argv, options, [&](std::string_view arg) -> Status {
    out.positional.emplace_back(arg);
    return {};
  }));
  if (out.positional.size() < 2) {
    start_failure::note("Command line: the zone's name and its file are both needed");
    return Error::InvalidArgs;
  }
  return {};
}

// What serve runs with: the command line over the configuration over the
// built-in defaults.
struct Settings {
  std::string zone_name;
  std::string zone_file;
  DnsName origin;
  SocketAddress listen_addr;
  std::optional<std::string> control_socket;
  config::CacheStrategy cache_strategy = config::CacheStrategy::response;
  std::optional<SecretText> cookie_secret_hex;
  std::string cookie_secret_place;  // where the secret was given
  config::ServerConfig server;      // the limits, expose_zones and threads
};

// The zone's name, the configuration file (with the environment) when one is
// named, and the listen address; the command line wins, except that a
// configured cookie secret replaces the command line's.
Result<Settings> settle(Args& args, const config::Environment& env) {
  Settings s;
  s.zone_name = args.positional[0];
  s.zone_file = args.positional[1];
  diag::info("Loading zone ", s.zone_name, " from ", s.zone_file);

  auto origin = DnsName::fromStr(s.zone_name);
  if (!origin) return origin.error();
  s.origin = *origin;

  std::optional<config::Config> cfg;
  if (args.config_path) {
    auto loaded = config::loadForStartUp(*args.config_path, env);
    if (!loaded) return loaded.error();
    cfg.emplace(std::move(*loaded));
  }

  std::string listen_text(default_listen);
  if (cfg) {
    if (cfg->server.listen_addrs.size() != 1) {
      diag::error("authoritative serve currently supports exactly one listen address");
      return Error::InvalidArgs;
    }
    listen_text = cfg->server.listen_addrs[0];
  }
  auto listen_addr = config::resolveListenAddr(listen_text);
  if (!listen_addr) {
    if (cfg) {
      start_failure::note(start_failure::withProblem(
          cfg->placeOf("listen"), config::listenTextProblem(listen_text, listen_addr.error())));
    }
    return listen_addr.error();
  }
  s.listen_addr = *listen_addr;

  s.control_socket = std::move(args.control_socket);
  if (cfg) s.cache_strategy = cfg->cache.strategy;
  if (args.cache_strategy) s.cache_strategy = *args.cache_strategy;
  if (cfg && cfg->server.cookie_secret_hex) {
    s.cookie_secret_hex = std::move(cfg->server.cookie_secret_hex);
    s.cookie_secret_place = cfg->placeOf("cookie_secret_hex");
  } else if (args.cookie_secret_hex) {
    s.cookie_secret_hex = std::move(args.cookie_secret_hex);
    s.cookie_secret_place = start_failure::option("--cookie-secret-hex");
  }
  if (cfg) s.server = std::move(cfg->server);
  return s;
}

unsigned workerCount(uint64_t configured) {
  // Saturate rather than wrap: 2^32 must not become 0 workers (a server
  // that answers no UDP); an impossible count fails at thread start instead.
  if (configured != 0) return static_cast<unsigned>(std::min<uint64_t>(configured, UINT_MAX));
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 4;
}

// What start-up builds, torn down in reverse order when it fails: the UDP
// socket, the TCP front end's listener, the side services, then the TCP front
// end (after its connection threads have ended), the engine and the store.
struct Serving {
  std::unique_ptr<MemoryBackend> backend;
  std::unique_ptr<DnsServer> engine;
  std::unique_ptr<TcpFrontEnd> tcp;
  int udp_socket = -1;

  ~Serving() {
    if (udp_socket >= 0) close(udp_socket);
    if (tcp) tcp->stop();
    if (engine) engine->stopServices();
    tcp.reset();  // waits for connection threads: they use the engine
    engine.reset();
    backend.reset();
  }
};

// Loads the zone, builds and starts the services, then runs the UDP workers;
// returns only when start-up fails.
Status start(Settings& settings) {
  Serving s;
  s.backend = std::make_unique<MemoryBackend>();
  if (auto st = s.backend->loadZone(settings.origin, settings.zone_file, zone_default_ttl); !st) {
    start_failure::note(start_failure::file("Zone", settings.zone_file));
    return st.error();
  }

  // The engine refuses a bad secret too, but cannot say where it was given.
  if (settings.cookie_secret_hex) {
    if (std::string why = cookie::secretHexProblem(settings.cookie_secret_hex->view());
        !why.empty()) {
      start_failure::note(start_failure::withProblem(settings.cookie_secret_place, why));
      return Error::InvalidCookieSecretHex;
    }
  }

  const config::ServerConfig& server_cfg = settings.server;
  const size_t secret_len = settings.cookie_secret_hex ? settings.cookie_secret_hex->size() : 0;
  DnsServer::InitOptions options;
  options.control_socket_path = settings.control_socket;
  if (settings.cache_strategy == config::CacheStrategy::response) {
    options.response_cache_capacity = response_cache_entries;
  }
  options.cookie_secret_hex = std::move(settings.cookie_secret_hex);
  options.control_socket_config = server_cfg.control_socket;
  options.http_listen_addr = SocketAddress::v4(127, 0, 0, 1, http_port);
  options.expose_zones = server_cfg.expose_zones;
  // The engine keeps the decoded secret; the text is wiped as it is dropped.
  auto engine = DnsServer::init(*s.backend, std::move(options));
  if (!engine) return engine.error();
  s.engine = std::move(*engine);

  const SocketAddress& listen_addr = settings.listen_addr;
  s.tcp = std::make_unique<TcpFrontEnd>(
      *s.engine, listen_addr, settings.origin,
      TcpFrontEnd::Config{
          .timeout_ms = server_cfg.tcp_timeout_ms,
          .max_connections = server_cfg.tcp_max_connections,
          .max_queries_per_connection = server_cfg.tcp_max_queries_per_connection,
          .max_message_size = server_cfg.tcp_max_message_size,
      });
  DNS_TRY(s.engine->startServices());
  if (auto st = s.tcp->start(); !st) {
    start_failure::note(start_failure::address("TCP listen", listen_addr));
    return st.error();
  }

  if (settings.control_socket) {
    diag::info("Control socket: ", *settings.control_socket);
  } else {
    diag::info("Control socket: disabled");
  }
  diag::info("HTTP metrics: http://127.0.0.1:", static_cast<unsigned>(http_port), "/metrics");
  diag::info("DNS server starting on ", listen_addr.toString());
  diag::info("Cache strategy: ",
             settings.cache_strategy == config::CacheStrategy::response ? "response" : "none");
  if (secret_len > 0) {
    diag::info("DNS cookies: enabled (", secret_len, " hex chars)");
  } else {
    diag::info("DNS cookies: disabled");
  }

  auto udp = serve::bindUdpSocket(listen_addr);
  if (!udp) {
    start_failure::note(start_failure::address("UDP listen", listen_addr));
    return udp.error();
  }
  s.udp_socket = *udp;
  diag::info("Ready for queries (Ctrl+C to stop)");

  const unsigned workers = workerCount(server_cfg.threads);
  const serve::WorkerContext<DnsServer, DnsName> ctx{s.engine.get(), s.udp_socket,
                                                     &settings.origin};
  std::vector<thread::Thread> threads;
  threads.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) {
    auto t = thread::spawn([&ctx] { serve::runUdpWorker(ctx); });
    if (!t) {
      if (threads.empty()) return t.error();
      // Running workers use the engine, the store and the socket: end the
      // process without freeing them.
      diag::error(t.error());
      std::_Exit(1);
    }
    threads.push_back(std::move(*t));
  }
  for (auto& t : threads) t.join();  // never returns: workers run until the process ends
  return {};
}

Status run(int argc, char** argv) {
  Args args;
  DNS_TRY(parseArgs(argc, argv, args));
  auto settings = settle(args, config::processEnvironment());
  if (!settings) return settings.error();
  return start(*settings);
}

}  // namespace

int main(int argc, char** argv) {
  Status st = run(argc, argv);
  return st ? 0 : start_failure::report(st.error());
}

}  // namespace serve_main
