/*
 * Starts the recursor program in four steps: parse the command line into CliOptions, merge those
 * options with the optional configuration file and the environment into Settings, tune the
 * allocator, then build and start one RecursorServer and poll it until a stop is requested. A
 * value given on the command line wins over the configuration file, which wins over the defaults
 * in Settings. A help request returns before any configuration is read. Every failure comes back
 * as a Status, and main turns it into the exit status through start_failure::report.
 */
#include "recursor_main.h"

#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include "command_line.h"
#include "file_write.h"
#include "log.h"
#include "recursor_server.h"
#include "socket_util.h"
#include "start_failure.h"

namespace recursor_main {

namespace {

// The pause between checks of stopRequested in run's wait loop, so a requested stop takes effect
// up to about this long afterwards.
constexpr unsigned stop_poll_ms = 1000;
// The allocator's settings for the recursor (settleAllocator).
constexpr int allocator_arenas = 4;
constexpr int allocator_mmap_threshold = 32 * 1024;
constexpr int allocator_trim_threshold = 1024 * 1024;

// The DNS_ variables whose settings the recursor uses: they override the
// configuration file and are read only with one.
constexpr std::string_view environment_overrides[] = {
    "DNS_LISTEN",
    "DNS_ALLOW_FROM",
    "DNS_TRUST_ANCHOR_FILE",
    "DNS_CONTROL_SOCKET_MODE",
    "DNS_CONTROL_SOCKET_READ_TIMEOUT_MS",
    "DNS_CONTROL_SOCKET_WRITE_TIMEOUT_MS",
    "DNS_CONTROL_SOCKET_MAX_CONNECTIONS",
};

}  // namespace

// Each handler writes into `out`, which the handlers capture by reference, and options are handled
// in the order given, so a repeated option overwrites the earlier value: "--listen A --listen B"
// leaves B. Any argument that matches no option reaches the last lambda passed to parse and yields
// InvalidArgs.
Result<CliOptions> parseCommandLine(int argc, char** argv) {
  using command_line::ValueForm;
  CliOptions out;
  auto help = [&](char*) -> Status {
    out.show_help = true;
    return {};
  };
  auto takeConfig = [&](const char* v) -> Status {
    out.config_path = std::string(v);
    return {};
  };
  // The outer lambda captures nothing, and the handler it returns keeps a reference to a field of
  // `out`; `out` outlives the options array, so the reference stays valid for the whole parse.
  auto listenInto = [](std::optional<SocketAddress>& field) {
    return [&field](const char* v) -> Status {
      auto addr = config::resolveListenAddr(v);
      if (!addr) return addr.error();
      field = *addr;
      return {};
    };
  };
  // Both listen options share this lambda to turn a failed resolveListenAddr into a message that
  // quotes the text.
  auto listenProblem = [](std::string_view v, Error e) { return config::listenTextProblem(v, e); };
  const command_line::Option options[] = {
      {"-h", ValueForm::none, help},
      {"--help", ValueForm::none, help},
      {"-c", ValueForm::separate, takeConfig},
      {"--config", ValueForm::separate_or_equals, takeConfig},
      {"--listen", ValueForm::separate_or_equals, listenInto(out.listen_addr), listenProblem},
      {"--http-listen", ValueForm::separate_or_equals, listenInto(out.http_listen_addr),
       listenProblem},
      {"--control-socket", ValueForm::separate_or_equals,
       [&](const char* v) -> Status {
         out.control_socket_path = std::string(v);
         return {};
       }},
      {"--enable-dnssec", ValueForm::none_or_equals,
       [&](const char* v) -> Status {
         // With none_or_equals, a bare "--enable-dnssec" arrives as a null value and means true;
         // "--enable-dnssec=no" arrives as "no", which parseBool reads as false.
         if (v == nullptr) {
           out.enable_dnssec = true;
           return {};
         }
         auto on = config::Config::parseBool(v);
         if (!on) return Error::InvalidArgs;
         out.enable_dnssec = *on;
         return {};
       },
       [](std::string_view v, Error) {
         return diag::cat("'", v, "' is none of true, false, yes, no, 1 and 0");
       }},
      {"--disable-dnssec", ValueForm::none,
       [&](char*) -> Status {
         out.enable_dnssec = false;
         return {};
       }},
  };
  // The parse runs under guardAllocation, so running out of memory while parsing becomes an error
  // Status rather than an escaping exception.
  DNS_TRY(guardAllocation([&] {
    return command_line::parse(argc, argv, options,
                               [](std::string_view) -> Status { return Error::InvalidArgs; });
  }));
  return out;
}

// The file is loaded only when the command line names one. Each field is then taken from the
// command line if it was given there, else from the file, else left at the default in Settings.
// The control socket configuration, the TCP limits, the access list and the trust anchors have no
// command-line option, so without a file they keep their defaults.
Result<Settings> settle(const CliOptions& cli, const config::Environment& env) {
  Settings s;
  std::optional<config::Config> cfg;
  DNS_TRY(guardAllocation([&]() -> Status {
    if (cli.config_path) {
      auto loaded = config::loadForStartUp(*cli.config_path, env);
      if (!loaded) return loaded.error();
      cfg.emplace(std::move(*loaded));
    } else {
      // An operator who set one expects it to hold: an access list or a
      // trust anchor silently not in force is worse than a line saying so.
      for (std::string_view name : environment_overrides) {
        // Only a variable that is actually set draws a warning, and the program keeps starting
        // after it.
        if (env(name)) {
          diag::warning(name,
                        " is set but not used: the environment is read only with a "
                        "configuration file (-c FILE)");
        }
      }
    }
    // A configured listen text that names no address: where it was given,
    // the text and why.
    auto resolveConfigured = [&](const std::string& text,
                                 std::string_view key) -> Result<SocketAddress> {
      auto addr = config::resolveListenAddr(text);
      if (!addr) {
        start_failure::note(start_failure::withProblem(
            cfg->placeOf(key), config::listenTextProblem(text, addr.error())));
      }
      return addr;
    };
    if (cli.listen_addr) {
      s.listen_addr = *cli.listen_addr;
    } else if (cfg) {
      // This check is reached only when --listen was not given, so a file with two listen
      // addresses still starts if the command line names one. Zero configured addresses fail here
      // just as two do.
      if (cfg->server.listen_addrs.size() != 1) {
        diag::error("recursor currently supports exactly one listen address");
        return Error::InvalidArgs;
      }
      auto addr = resolveConfigured(cfg->server.listen_addrs[0], "listen");
      if (!addr) return addr.error();
      s.listen_addr = *addr;
    }
    if (cli.http_listen_addr) {
      s.http_listen_addr = cli.http_listen_addr;
    } else if (cfg && cfg->server.recursor.http_listen) {
      auto addr = resolveConfigured(*cfg->server.recursor.http_listen, "http_listen");
      if (!addr) return addr.error();
      s.http_listen_addr = *addr;
    }
    if (cli.control_socket_path) {
      s.control_socket_path = cli.control_socket_path;
    } else if (cfg) {
      s.control_socket_path = cfg->server.recursor.control_socket_path;
    }
    // enable_dnssec is an optional, so a --disable-dnssec that stored false still overrides a
    // configured true.
    if (cli.enable_dnssec) {
      s.enable_dnssec = *cli.enable_dnssec;
    } else if (cfg) {
      s.enable_dnssec = cfg->server.recursor.dnssec_validation;
    }
    if (cfg) {
      s.control_socket = cfg->server.control_socket;
      s.tcp.timeout_ms = cfg->server.tcp_timeout_ms;
      s.tcp.max_connections = cfg->server.tcp_max_connections;
      s.tcp.max_queries_per_connection = cfg->server.tcp_max_queries_per_connection;
      s.tcp.max_message_size = cfg->server.tcp_max_message_size;
    }
    if (cfg && cfg->server.recursor.allow_from) {
      // Read once already when the configuration was loaded.
      auto access = AccessList::parse(*cfg->server.recursor.allow_from);
      if (!access) return access.error();
      s.access = std::move(*access);
    }
    if (cfg && cfg->server.recursor.trust_anchor_file) {
      const std::string& path = *cfg->server.recursor.trust_anchor_file;
      dnssec::trust_anchor::FileProblem problem;
      auto keys = dnssec::trust_anchor::readTrustAnchorFile(path, problem);
      // Keys that were set aside are warned about even when the rest of the file reads and is
      // used.
      for (const auto& key : problem.set_aside) {
        diag::warning("trust anchor file ", path, " line ", key.line, ": the key with key tag ",
                      key.keytag, " ", key.reason, "; it can never validate and is not used");
      }
      if (!keys) {
        const std::string_view sep = problem.reason.empty() ? "" : ": ";
        if (problem.line == 0) {
          diag::error("trust anchor file ", path, ": ", keys.error(), sep, problem.reason);
        } else {
          diag::error("trust anchor file ", path, " line ", problem.line, ": ", keys.error(), sep,
                      problem.reason);
        }
        // Records the configuration place of trust_anchor_file for the start-up failure report
        // before the error is returned.
        start_failure::note(cfg->placeOf("trust_anchor_file"));
        return keys.error();
      }
      s.trust_anchors = std::move(*keys);
    }
    return {};
  }));
  return s;
}

namespace {

// The result of the write is discarded, so failing to print the help does not change the exit
// status.
void writeStdout(std::string_view text) { (void)file_write::writeAll(STDOUT_FILENO, text); }

// Upstream replies of up to 64 kB are made and freed by many workers at
// once: in the allocator's default settings every worker's arena keeps what
// a burst of them freed, and the process grows far past the cache's bound.
// Few arenas, large blocks mapped and unmapped on their own, and free memory
// at the heap's top handed back keep it near what is in use.
void settleAllocator() {
  // Applied after the settings have been settled and before the server is built, so the server's
  // allocations are made under these limits.
  mallopt(M_ARENA_MAX, allocator_arenas);
  mallopt(M_MMAP_THRESHOLD, allocator_mmap_threshold);
  mallopt(M_TRIM_THRESHOLD, allocator_trim_threshold);
}

// Help returns success before settle runs, so "-h" works even with a configuration file that would
// fail to load.
Status run(int argc, char** argv) {
  auto cli = parseCommandLine(argc, argv);
  if (!cli) return cli.error();
  if (cli->show_help) {
    writeStdout(usage_text);
    return {};
  }
  auto settings = settle(*cli, config::processEnvironment());
  if (!settings) return settings.error();

  settleAllocator();
  recursor::RecursorServer::InitOptions options;
  options.control_socket_path = settings->control_socket_path;
  options.listen_addr = settings->listen_addr;
  options.http_listen_addr = settings->http_listen_addr;
  options.control_socket_config = settings->control_socket;
  options.enable_dnssec = settings->enable_dnssec;
  // The trust anchors and the access list are moved rather than copied; settings is not read again
  // after this point.
  options.trust_anchors = std::move(settings->trust_anchors);
  options.access = std::move(settings->access);
  options.tcp = settings->tcp;
  auto server = recursor::RecursorServer::init(std::move(options));
  if (!server) return server.error();
  // A failed start releases what it started when the server goes.
  DNS_TRY((*server)->start());
  diag::info("Recursor listening on ", (*server)->listenAddress().toString(), " (UDP)");
  diag::info("Recursor listening on ", (*server)->listenAddress().toString(), " (TCP)");
  while (!(*server)->stopRequested()) socket_util::sleepMs(stop_poll_ms);
  (*server)->stop();
  // Reached only after stopRequested returned true and the server was stopped.
  return {};
}

}  // namespace

// Returns 0 on success; otherwise returns the code that start_failure::report gives for the error.
int main(int argc, char** argv) {
  Status st = run(argc, argv);
  return st ? 0 : start_failure::report(st.error());
}

}  // namespace recursor_main
