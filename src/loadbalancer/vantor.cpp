/*
 * Runs the program. main parses the command line, and loadOrCreateConfig reads the configuration
 * file, writing and loading the default text when the file is missing. runWithConfig then builds
 * the pool, the optional health checker, the forwarder, the front end and the metrics server, in
 * that order. It sleeps in 100 ms steps until SIGINT or SIGTERM sets shutdown_requested, then
 * stops the components. Any failing Status goes to start_failure::report, whose result becomes the
 * exit code.
 */
#include "loadbalancer/vantor.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <vector>

#include "file_read.h"
#include "file_write.h"
#include "loadbalancer/forwarder.h"
#include "loadbalancer/frontend.h"
#include "loadbalancer/health_check.h"
#include "loadbalancer/metrics.h"
#include "loadbalancer/server_pool.h"
#include "log.h"
#include "log_limit.h"
#include "socket_address.h"
#include "socket_util.h"
#include "start_failure.h"

namespace vantor {

using loadbalancer::config::Config;

// Written by the signal handler and read by the main loop. It is atomic because the handler can
// run at any point of the loop.
std::atomic<bool> shutdown_requested{false};

std::string_view defaultConfigText() {
  // This text is parsed like any user file, so it must stay valid input for Config::parseFile.
  return "# vantor default configuration\n"
         "# Auto-generated\n"
         "\n"
         "listen_udp = 0.0.0.0:15353\n"
         "listen_tcp = 0.0.0.0:15353\n"
         "policy = round_robin\n"
         "timeout = 2000\n"
         "max_connections = 10\n"
         "idle_timeout = 60000\n"
         "\n"
         "# Health checks disabled by default\n"
         "health_check_enabled = false\n"
         "health_check_interval = 5000\n"
         "health_check_timeout = 1000\n"
         "health_check_query = health.check\n"
         "health_check_type = A\n"
         "\n"
         "# Public recursive resolvers: Cloudflare DNS and Google Public DNS\n"
         "backend = 1.1.1.1:53 100\n"
         "backend = 8.8.8.8:53 100\n";
}

Result<Config> loadConfig(const std::string& path) {
  diag::info("Loading configuration from ", path);
  start_failure::ConfigPlace failed_at;
  std::vector<loadbalancer::config::LineWarning> warnings;
  auto config = Config::parseFile(path, &failed_at, &warnings);
  // A skipped line is most often a setting mistyped, which would leave its
  // default in force unnoticed (listen_udp 127.0.0.1:53 would listen on
  // every address).
  for (const auto& w : warnings) {
    using Kind = loadbalancer::config::LineWarning::Kind;
    switch (w.kind) {
      case Kind::no_separator:
        diag::warning("Skipped line ", w.line, " of ", path, ": no \"=\" separator: ", w.text);
        break;
      case Kind::unknown_key:
        diag::warning("Skipped line ", w.line, " of ", path, ": unknown key \"", w.text, "\"");
        break;
      case Kind::not_true_or_false:
        diag::warning(
            "Line ", w.line, " of ", path, ": health_check_enabled \"", w.text,
            "\" is neither \"true\" nor \"false\" and is taken as false (health checks off)");
        break;
    }
  }
  // On failure the parser's place is logged when it names a line, and start_failure keeps a
  // description for the final report.
  if (!config) {
    if (failed_at.line != 0) {
      diag::warning("Invalid setting on line ", failed_at.line, " of ", path, ": error.",
                    config.error());
    }
    start_failure::note(failed_at.describe(path));
  }
  return config;
}

Status createDefaultConfig(const std::string& path) {
  int fd;
  do {
    // O_EXCL: a file that appeared since the failed load is never replaced.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  // EEXIST gets its own error, and other open failures go through file_read::fileError. The 0666
  // mode is narrowed further by the process umask.
  if (fd < 0) {
    if (errno == EEXIST) return Error::PathAlreadyExists;
    return file_read::fileError(errno, Error::WriteFailed);
  }
  socket_util::Fd file(fd);
  if (int err = file_write::writeAll(file.get(), defaultConfigText()); err != 0) {
    // ENOSPC is told apart so that a full disk is reported as such.
    return err == ENOSPC ? Error::NoSpaceLeft : Error::WriteFailed;
  }
  return {};
}

Result<Config> loadOrCreateConfig(const std::string& path) {
  auto config = loadConfig(path);
  if (config) return config;
  diag::warning("Failed to load config from ", path, ": error.", config.error());
  // Only a missing file leads to writing the default. Parse and permission errors are returned as
  // they are, so an existing file is never overwritten.
  if (config.error() != Error::FileNotFound) return config.error();
  diag::info("Using default configuration");
  // The note from the failed first load is dropped, since a missing file is no longer the outcome.
  start_failure::clear();
  if (auto st = createDefaultConfig(path); !st) {
    start_failure::note(start_failure::configFile(path));
    return st.error();
  }
  diag::info("Created default config file: ", path);
  // Loading the written file, rather than using built-in values, puts the defaults through the
  // same parsing and validation.
  return loadConfig(path);
}

namespace {

void installSignalHandlers() {
  struct sigaction sa {};
  sa.sa_handler = handleSignal;
  sigemptyset(&sa.sa_mask);
  // Without SA_RESTART, blocking calls interrupted by these signals fail with EINTR and return to
  // their callers.
  sa.sa_flags = 0;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

}  // namespace

// The comparison is case-sensitive, so "aaaa" gives A.
QType parseQueryType(std::string_view text) {
  if (text == "AAAA") return QType::aaaa;
  if (text == "SOA") return QType::soa;
  if (text == "NS") return QType::ns;
  return QType::a;
}

// The handler does a single atomic store and nothing else.
void handleSignal(int) { shutdown_requested.store(true); }

Status runWithConfig(const Config& config) {
  using namespace loadbalancer;
  // Declared in construction order so that an early return releases them in
  // reverse: metrics server, front end, counters, forwarder, health checker, pool.
  ServerPool pool(config.policy);
  for (const auto& b : config.backends) {
    DNS_TRY(pool.addServer(b.address, b.weight));
    diag::info("Added backend: ", b.address.toString(), " weight=", b.weight);
  }
  // All backends start up once every one has been added, before any health checker runs, so
  // traffic can flow from the first query.
  for (const auto& b : config.backends) pool.markServerUp(b.address);
  diag::info("All backends marked as healthy");

  // std::optional leaves the checker unconstructed when checks are disabled, and its stop is
  // skipped at shutdown.
  std::optional<HealthCheck> health_check;
  if (config.health_check_enabled) {
    health_check.emplace(pool, config.health_check_query, parseQueryType(config.health_check_type),
                         config.health_check_interval_ms, config.health_check_timeout_ms);
    DNS_TRY(health_check->start());
    diag::info("Health checks enabled: interval=", config.health_check_interval_ms,
               "ms timeout=", config.health_check_timeout_ms,
               "ms query=", config.health_check_query, " type=", config.health_check_type);
  }

  QueryForwarder forwarder(pool, config.timeout_ms, config.max_connections, config.idle_timeout_ms);
  metrics::FrontendMetrics frontend_metrics;
  Frontend frontend(forwarder, config.listen_udp, config.listen_tcp, &frontend_metrics);
  DNS_TRY(frontend.start());

  // The metrics listener is fixed to port 9090 on every IPv4 address and is not taken from the
  // configuration.
  const SocketAddress metrics_address = SocketAddress::v4(0, 0, 0, 0, 9090);
  metrics::MetricsServer metrics_server(pool, frontend_metrics, metrics_address);
  if (auto st = metrics_server.start(); !st) {
    start_failure::note(start_failure::address("Metrics", metrics_address));
    return st.error();
  }
  diag::info("Metrics available at http://0.0.0.0:9090/metrics");

  diag::info("vantor listening on ", config.listen_udp.toString(), " (UDP) and ",
             config.listen_tcp.toString(), " (TCP)");
  diag::info("Policy: ", policyName(config.policy), ", Timeout: ", config.timeout_ms, "ms");
  diag::info("Try: dig @127.0.0.1 -p ", config.listen_udp.port(), " example.com");
  diag::info("Press Ctrl+C to stop");

  // Handlers are installed only after every component has started. A signal that arrives earlier
  // gets the default action, which ends the process.
  installSignalHandlers();
  while (!shutdown_requested.load()) socket_util::sleepMs(100);
  diag::info("Shutting down gracefully...");

  // Intake stops first, with the metrics server and then the front end. The forwarder, checker and
  // pool they use follow.
  metrics_server.stop();
  frontend.stop();
  // What the limits held back of the last second is said before the end.
  diag::flushAllLineLimits();
  forwarder.deinit();
  if (health_check) health_check->stop();
  pool.deinit();
  return {};
}

void printHelp() {
  diag::plain(diag::cat("vantor v", VERSION,
                        " - DNS Load Balancer\n"
                        "\n"
                        "Usage: vantor [OPTIONS]\n"
                        "\n"
                        "Options:\n"
                        "  -c, --config <file>  Configuration file path (default: vantor.conf)\n"
                        "  -v, --version        Show version information\n"
                        "  -h, --help           Show this help message\n"
                        "\n"
                        "Examples:\n"
                        "  vantor                      Start with default config (vantor.conf)\n"
                        "  vantor -c /etc/vantor.conf   Start with custom config\n"));
}

void printVersion() { diag::plain(diag::cat("vantor v", VERSION, "\n")); }

int main(int argc, char** argv) {
  diag::info("vantor v", VERSION, " starting...");
  // A relative path, so it resolves against the working directory.
  std::string path(default_config_path);
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "-c" || arg == "--config") {
      if (i + 1 >= argc) {
        diag::error("--config requires an argument");
        return 1;
      }
      std::string_view value = argv[i + 1];
      // Only values starting with "--" are refused. So "-c --help" fails, while "-c -v" takes "-v"
      // as the path.
      if (value.starts_with("--")) {
        diag::error("--config argument cannot be another option: ", value);
        return 1;
      }
      path = value;
      // Skips the value just consumed.
      ++i;
    } else if (arg == "-h" || arg == "--help") {
      printHelp();
      return 0;
    } else if (arg == "-v" || arg == "--version") {
      printVersion();
      return 0;
    } else {
      diag::error("Unknown option: ", arg);
      diag::error("Use --help for usage information");
      return 1;
    }
  }

  auto config = loadOrCreateConfig(path);
  // A failed load skips runWithConfig. Either way a failing Status goes to start_failure::report.
  Status status = config ? runWithConfig(*config) : Status(config.error());
  return status ? 0 : start_failure::report(status.error());
}

}  // namespace vantor
