/*
 * Runs the example server. It reads the optional cookie secret, writes the sample zone to a file
 * and loads it into an in-memory store, then builds the query engine on that store. Finally it
 * starts the TCP front end on loopback and sleeps while other threads serve. Each start-up step
 * that fails returns its error, some after noting the file or address involved, and main turns the
 * outcome into the exit status.
 */
#include "tolvik_main.h"

#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backends/memory.h"
#include "command_line.h"
#include "log.h"
#include "name.h"
#include "result.h"
#include "secret_text.h"
#include "serve_files.h"
#include "server.h"
#include "start_failure.h"
#include "tcp_server.h"

namespace tolvik_main {

namespace {

// Names and addresses from the ranges reserved for documentation.
constexpr std::string_view sample_zone =
    "$ORIGIN example.com.\n"
    "$TTL 300\n"
    "@  IN SOA ns1.example.com. admin.example.com. 2024010100 3600 900 604800 86400\n"
    "@  IN NS  ns1.example.com.\n"
    "@  IN NS  ns2.example.com.\n"
    "@  IN A   198.51.100.10\n"
    "www IN A   198.51.100.10\n"
    "mail IN A  198.51.100.20\n"
    "@  IN MX  10 mail.example.com.";
constexpr const char* sample_path = "/tmp/example.com.zone";
constexpr std::string_view apex = "example.com";
constexpr uint32_t default_ttl = 300;
constexpr uint16_t port = 5353;

using TcpFrontEnd = TcpDnsServer<DnsServer, DnsName>;

struct Args {
  std::optional<SecretText> cookie_secret_hex;
};

Status parseArgs(int argc, char** argv, Args& out) {
  // Copied, and the argument's text overwritten so that it no longer shows
  // in /proc/PID/cmdline. A repeated option keeps its last value.
  const command_line::Option options[] = {
      {"--cookie-secret-hex", command_line::ValueForm::separate_or_equals,
       [&](char* v) -> Status {
         out.cookie_secret_hex = SecretText::takeArg(v);
         return {};
       }},
  };
  // Any argument other than the option yields InvalidArgs.
  return command_line::parse(argc, argv, options,
                             [](std::string_view) -> Status { return Error::InvalidArgs; });
}

Status run(int argc, char** argv) {
  Args args;
  DNS_TRY(parseArgs(argc, argv, args));
  // The zone goes to a file first because loadZone reads it from a path.
  if (auto st = serve_files::writeOwnFile(sample_path, sample_zone); !st) {
    start_failure::note(start_failure::file("Sample zone", sample_path));
    return st.error();
  }

  auto backend = std::make_unique<MemoryBackend>();
  // The apex becomes the zone's origin, used both to load the zone and as the Origin the front end
  // passes with every query.
  auto origin = DnsName::fromStr(apex);
  if (!origin) return origin.error();
  if (auto st = backend->loadZone(*origin, sample_path, default_ttl); !st) {
    start_failure::note(start_failure::file("Zone", sample_path));
    return st.error();
  }

  DnsServer::InitOptions options;
  options.cookie_secret_hex = std::move(args.cookie_secret_hex);
  auto engine = DnsServer::init(*backend, std::move(options));
  if (!engine) return engine.error();

  const SocketAddress address = SocketAddress::v4(127, 0, 0, 1, port);
  // Config{} takes the defaults: 5000 ms per exchange, 100 connections, 1000 queries per
  // connection, messages up to 65535 bytes.
  auto tcp = std::make_unique<TcpFrontEnd>(**engine, address, *origin, TcpFrontEnd::Config{});
  diag::plain("Starting TCP DNS server on 127.0.0.1:5353\n");
  diag::plain("Test with: dig @127.0.0.1 -p 5353 +tcp www.example.com A\n");
  diag::plain("Press Ctrl+C to stop\n\n");
  // On failure the front end goes first (it waits for its connection
  // threads), then the engine, then the store.
  if (auto st = tcp->start(); !st) {
    start_failure::note(start_failure::address("TCP listen", address));
    return st.error();
  }

  // A successful start never returns from run: this thread sleeps while the accept and connection
  // threads serve, until a signal ends the process.
  for (;;) sleep(1);
}

}  // namespace

int main(int argc, char** argv) {
  Status st = run(argc, argv);
  return st ? 0 : start_failure::report(st.error());
}

}  // namespace tolvik_main
