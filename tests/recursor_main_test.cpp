// The recursor's start-up settings: the command line, the usage text, and
// how the configuration file and its environment overrides fill in what the
// command line leaves out.

#include "recursor_main.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "cases.h"
#include "dnssec/keytag.h"
#include "hex.h"
#include "test_files.h"

using recursor_main::CliOptions;
using recursor_main::Settings;
using test_support::StderrCapture;
using test_support::TempDir;

namespace {

// Builds the expected address from an IP literal. A literal that does not parse records a
// non-fatal failure naming it and yields a default SocketAddress, so the test goes on to report
// the real mismatch.
SocketAddress addr(std::string_view host, uint16_t port) {
  auto a = SocketAddress::fromIp(host, port);
  EXPECT_TRUE(a) << host;
  return a ? *a : SocketAddress{};
}

// Prepends "recursor" as argv[0] and copies the views into owned strings, so every argv entry is
// writable and null-terminated. argc counts the program name, so {"-h"} gives argc 2.
Result<CliOptions> parse(const std::vector<std::string_view>& args) {
  std::vector<std::string> storage{"recursor"};
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : storage) argv.push_back(s.data());
  return recursor_main::parseCommandLine(static_cast<int>(argv.size()), argv.data());
}

// Compares the usage text byte for byte in length, 648 bytes, then splits it on line feeds; only
// some of the 15 lines are matched word for word, and the others are only counted.
TEST(RecursorUsage, IsTheDocumentedTextOfFifteenLines) {
  const std::string_view text = recursor_main::usage_text;
  EXPECT_EQ(text.size(), 648u);
  std::vector<std::string_view> lines;
  size_t start = 0;
  // Each pass finds the next line feed from `start` and moves past it. Text that does not end in a
  // line feed leaves `start` short of the size, which the check below catches.
  for (size_t nl; (nl = text.find('\n', start)) != std::string_view::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  EXPECT_EQ(start, text.size()) << "the last line ends with a line feed";
  ASSERT_EQ(lines.size(), 15u);
  EXPECT_EQ(lines[0], "Usage: recursor [options]");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], "Options:");
  EXPECT_EQ(lines[3], "  -c, --config <path>         Load config file");
  EXPECT_EQ(lines[4],
            "      --listen <addr:port>    UDP and TCP listen address (overrides config)");
  EXPECT_EQ(lines[6], "      --control-socket <path> Control socket path");
  EXPECT_EQ(lines[9], "  -h, --help                  Show this help");
  EXPECT_EQ(lines[10], "");
  EXPECT_EQ(lines[11], "Config notes:");
  EXPECT_EQ(lines[14], "  [server] tcp_timeout_ms= and the other tcp_ keys set the TCP limits.");
}

// The boolean parser is case-sensitive and trims nothing: "TRUE", "Yes", " true" and the empty
// value all fail with InvalidArgs rather than falling back to a default.
TEST(RecursorParseBool, AcceptsExactlySixWords) {
  auto dnssec = [](std::string_view value) {
    return parse({"--enable-dnssec=" + std::string(value)});
  };
  for (std::string_view yes : {"true", "1", "yes"}) {
    auto r = dnssec(yes);
    EXPECT_TRUE(r && r->enable_dnssec == true) << yes;
  }
  for (std::string_view no : {"false", "0", "no"}) {
    auto r = dnssec(no);
    EXPECT_TRUE(r && r->enable_dnssec == false) << no;
  }
  for (std::string_view bad : {"", "TRUE", "Yes", "on", "off", "2", " true", "true "}) {
    auto r = dnssec(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), Error::InvalidArgs) << bad;
  }
}

// One command line that must be refused; `name` labels the case, and `error` is the exact code
// expected.
struct CliErrorCase {
  const char* name;
  std::vector<std::string_view> args;
  Error error;
};

// Shape errors (unknown or case-changed options, a missing value, a value on a flag that takes
// none, a stray positional word) are InvalidArgs. A bad address keeps the address parser's own
// code: for example, 65536 does not fit a 16-bit port, so it gives Overflow, and an empty port
// gives InvalidCharacter.
const CliErrorCase kCliErrors[] = {
    {"unknown_option", {"--verbose"}, Error::InvalidArgs},
    {"positional_argument", {"example.org"}, Error::InvalidArgs},
    {"option_names_are_case_sensitive", {"--Listen", "127.0.0.1:53"}, Error::InvalidArgs},
    {"config_without_value", {"--config"}, Error::InvalidArgs},
    {"short_config_without_value", {"-c"}, Error::InvalidArgs},
    {"short_config_has_no_equals_form", {"-c=x.conf"}, Error::InvalidArgs},
    {"listen_without_value", {"--listen"}, Error::InvalidArgs},
    {"control_socket_without_value", {"--control-socket"}, Error::InvalidArgs},
    {"help_does_not_excuse_an_unknown_option", {"-h", "--bogus"}, Error::InvalidArgs},
    {"enable_dnssec_with_bad_value", {"--enable-dnssec=on"}, Error::InvalidArgs},
    {"enable_dnssec_with_empty_value", {"--enable-dnssec="}, Error::InvalidArgs},
    {"disable_dnssec_takes_no_value", {"--disable-dnssec=1"}, Error::InvalidArgs},
    {"listen_host_name", {"--listen", "localhost:53"}, Error::ParseFailed},
    {"listen_without_port", {"--listen=127.0.0.1"}, Error::InvalidAddress},
    {"listen_ipv4_leading_zero", {"--listen", "127.0.0.01:53"}, Error::ParseFailed},
    {"listen_port_too_wide", {"--listen", "127.0.0.1:65536"}, Error::Overflow},
    {"listen_port_missing", {"--listen", "127.0.0.1:"}, Error::InvalidCharacter},
    {"http_listen_host_name", {"--http-listen=localhost:8080"}, Error::ParseFailed},
};

class RecursorCliErrors : public testing::TestWithParam<CliErrorCase> {};

// The error name is streamed so that a mismatch shows the code that came back, not just its
// number.
TEST_P(RecursorCliErrors, FailWithTheirOwnError) {
  const auto& c = GetParam();
  auto r = parse(c.args);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), c.error) << errorName(r.error());
}

INSTANTIATE_TEST_SUITE_P(Table, RecursorCliErrors, testing::ValuesIn(kCliErrors),
                         test_support::CaseName());

// With no arguments, every optional stays unset. This includes enable_dnssec, which is an
// optional, so "not given" is kept apart from false until the settings are settled.
TEST(RecursorCli, NothingGivenLeavesEveryChoiceOpen) {
  auto r = parse({});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->config_path);
  EXPECT_FALSE(r->control_socket_path);
  EXPECT_FALSE(r->listen_addr);
  EXPECT_FALSE(r->http_listen_addr);
  EXPECT_FALSE(r->show_help);
  EXPECT_FALSE(r->enable_dnssec);
}

// Each value option takes its value either as the next argument or after '='. The second command
// line ends "--control-socket --listen", so the word that looks like an option is taken as the
// socket path.
TEST(RecursorCli, ValuesComeSeparateOrAfterEquals) {
  auto r = parse({"-c", "a.conf", "--listen", "[::1]:5300", "--http-listen=127.0.0.2:8081",
                  "--control-socket=/tmp/r.sock"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->config_path, "a.conf");
  EXPECT_EQ(r->listen_addr, addr("::1", 5300));
  EXPECT_EQ(r->http_listen_addr, addr("127.0.0.2", 8081));
  EXPECT_EQ(r->control_socket_path, "/tmp/r.sock");

  r = parse({"--config=b.conf", "--listen=127.0.0.1:53", "--http-listen", "[::1]:80",
             "--control-socket", "--listen"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->config_path, "b.conf");
  EXPECT_EQ(r->listen_addr, addr("127.0.0.1", 53));
  EXPECT_EQ(r->http_listen_addr, addr("::1", 80));
  // A value is taken whatever it looks like.
  EXPECT_EQ(r->control_socket_path, "--listen");
}

// A later occurrence overwrites an earlier one, and -c and --config write the same field. A bare
// --enable-dnssec means true, and enable and disable simply overwrite each other in order.
TEST(RecursorCli, LaterOptionsWin) {
  auto r = parse(
      {"--config", "a.conf", "-c", "b.conf", "--listen", "127.0.0.1:1", "--listen=127.0.0.1:2"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->config_path, "b.conf");
  EXPECT_EQ(r->listen_addr, addr("127.0.0.1", 2));

  struct DnssecCase {
    std::vector<std::string_view> args;
    bool on;
  };
  const DnssecCase dnssec[] = {
      {{"--disable-dnssec"}, false},
      {{"--enable-dnssec"}, true},
      {{"--enable-dnssec=0"}, false},
      {{"--enable-dnssec=no", "--enable-dnssec"}, true},
      {{"--enable-dnssec", "--disable-dnssec"}, false},
      {{"--disable-dnssec", "--enable-dnssec=yes"}, true},
  };
  for (const auto& c : dnssec) {
    auto d = parse(c.args);
    ASSERT_TRUE(d);
    // Only the first argument is streamed, which is enough to tell the cases apart.
    EXPECT_EQ(d->enable_dnssec, c.on) << c.args.front();
  }
}

// Help is only recorded: the options after it are still parsed, and an unknown option after -h
// still fails, as the error table shows.
TEST(RecursorCli, HelpIsNotedAndParsingGoesOn) {
  for (std::string_view flag : {"-h", "--help"}) {
    auto r = parse({flag, "--listen", "127.0.0.1:99"});
    ASSERT_TRUE(r) << flag;
    EXPECT_TRUE(r->show_help);
    EXPECT_EQ(r->listen_addr, addr("127.0.0.1", 99));
  }
}

// --- settings from the configuration --------------------------------------------

class RecursorSettings : public testing::Test {
 protected:
  // Writes the configuration and settles `args` over it with `vars` as the
  // environment.
  Result<Settings> settle(std::string_view config_text, std::vector<std::string_view> args,
                          std::map<std::string, std::string> vars = {}) {
    // The file is always written, but "-c path" is added only for non-empty text, so an empty
    // string means "no configuration file". Inserting the path first and then "-c" at the front
    // yields "-c", path, followed by the caller's arguments. `path` outlives `parse`, since `args`
    // holds views into it.
    dir.write("r.conf", config_text);
    std::string path = dir.file("r.conf");
    if (!config_text.empty()) {
      args.insert(args.begin(), path);
      args.insert(args.begin(), "-c");
    }
    auto cli = parse(args);
    EXPECT_TRUE(cli);
    // A command-line error is passed straight through as the Result<Settings> error.
    if (!cli) return cli.error();
    // The lookup copies `vars` and answers nullopt for any other name, so settle sees only the
    // variables the test gives and never the real process environment.
    auto env = [vars](std::string_view name) -> std::optional<std::string> {
      auto it = vars.find(std::string(name));
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
    return recursor_main::settle(*cli, env);
  }

  TempDir dir;
};

TEST_F(RecursorSettings, WithoutAConfigurationTheDefaultsHoldAndTheEnvironmentIsIgnored) {
  auto s = settle("", {}, {{"DNS_LISTEN", "127.0.0.1:9"}, {"DNS_CONTROL_SOCKET_MODE", "0777"}});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->listen_addr, addr("127.0.0.1", 5353));
  EXPECT_FALSE(s->http_listen_addr);
  EXPECT_FALSE(s->control_socket_path);
  EXPECT_TRUE(s->enable_dnssec);
  EXPECT_EQ(s->control_socket.max_connections, 10u);
  EXPECT_EQ(s->control_socket.socket_mode, 0600u);
  EXPECT_EQ(s->control_socket.read_timeout_ms, 1000u);
  EXPECT_EQ(s->control_socket.write_timeout_ms, 1000u);
  // serve's TCP limits.
  EXPECT_EQ(s->tcp.timeout_ms, 5000u);
  EXPECT_EQ(s->tcp.max_connections, 100u);
  EXPECT_EQ(s->tcp.max_queries_per_connection, 1000u);
  EXPECT_EQ(s->tcp.max_message_size, 65535u);
}

// Each variable the recursor would read, set without a configuration file,
// is named in a warning at start-up; with a file, or unset, nothing is said.
TEST_F(RecursorSettings, VariablesSetWithoutAConfigurationAreNamedAsNotUsed) {
  const std::map<std::string, std::string> vars{{"DNS_ALLOW_FROM", "192.0.2.0/24"},
                                                {"DNS_TRUST_ANCHOR_FILE", "/nonexistent"}};
  {
    StderrCapture err;
    auto s = settle("", {}, vars);
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->access.allows(SocketAddress::fromIp("192.0.2.5", 5353)->sa()));
    for (const char* name : {"DNS_ALLOW_FROM", "DNS_TRUST_ANCHOR_FILE"}) {
      EXPECT_EQ(err.count(std::string("warning: ") + name +
                          " is set but not used: the environment is read only with a "
                          "configuration file (-c FILE)"),
                1u)
          << err.text();
    }
    EXPECT_EQ(err.count("warning: "), 2u) << err.text();
  }
  {
    // With a file, the same variable is used without a warning, and a run with neither a file nor
    // variables prints no warnings either.
    StderrCapture err;
    ASSERT_TRUE(
        settle("[server]\nlisten = 127.0.0.1:5400\n", {}, {{"DNS_ALLOW_FROM", "192.0.2.0/24"}}));
    ASSERT_TRUE(settle("", {}));
    EXPECT_EQ(err.count("warning: "), 0u) << err.text();
  }
}

// Every [server] key is read: the mode is written in octal as 0640, and a zero query limit per
// connection is accepted as 0. The second run shows that each command-line option beats its key.
TEST_F(RecursorSettings, TheConfigurationFillsInWhatTheCommandLineLeavesOut) {
  const std::string conf =
      "[server]\nlisten = 127.0.0.3:5400\nhttp_listen = 127.0.0.4:8088\n"
      "control_socket_path = /tmp/from-config.sock\ndnssec_validation = false\n"
      "control_socket_max_connections = 3\ncontrol_socket_mode = 0640\n"
      "control_socket_read_timeout_ms = 250\ncontrol_socket_write_timeout_ms = 350\n"
      "tcp_timeout_ms = 700\ntcp_max_connections = 9\ntcp_max_queries_per_connection = 0\n"
      "tcp_max_message_size = 512\n";
  auto s = settle(conf, {});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->listen_addr, addr("127.0.0.3", 5400));
  EXPECT_EQ(s->http_listen_addr, addr("127.0.0.4", 8088));
  EXPECT_EQ(s->control_socket_path, "/tmp/from-config.sock");
  EXPECT_FALSE(s->enable_dnssec);
  EXPECT_EQ(s->control_socket.max_connections, 3u);
  EXPECT_EQ(s->control_socket.socket_mode, 0640u);
  EXPECT_EQ(s->control_socket.read_timeout_ms, 250u);
  EXPECT_EQ(s->control_socket.write_timeout_ms, 350u);
  EXPECT_EQ(s->tcp.timeout_ms, 700u);
  EXPECT_EQ(s->tcp.max_connections, 9u);
  EXPECT_EQ(s->tcp.max_queries_per_connection, 0u);
  EXPECT_EQ(s->tcp.max_message_size, 512u);

  s = settle(conf, {"--listen", "[::1]:5301", "--http-listen", "127.0.0.5:1", "--control-socket",
                    "/tmp/cli.sock", "--enable-dnssec"});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->listen_addr, addr("::1", 5301));
  EXPECT_EQ(s->http_listen_addr, addr("127.0.0.5", 1));
  EXPECT_EQ(s->control_socket_path, "/tmp/cli.sock");
  EXPECT_TRUE(s->enable_dnssec);
  // Settings with no command-line option still come from the file.
  EXPECT_EQ(s->control_socket.max_connections, 3u);
}

// A variable beats the file's key, for an address and for a number alike.
TEST_F(RecursorSettings, TheEnvironmentOverridesTheFile) {
  auto s = settle("[server]\nlisten = 127.0.0.3:5400\n", {},
                  {{"DNS_LISTEN", "127.0.0.6:5401"}, {"DNS_CONTROL_SOCKET_MAX_CONNECTIONS", "7"}});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->listen_addr, addr("127.0.0.6", 5401));
  EXPECT_EQ(s->control_socket.max_connections, 7u);
}

// Two listen keys fail settling with InvalidArgs and an error line. A --listen on the command line
// makes the file's value unneeded, so the same file then settles.
TEST_F(RecursorSettings, TwoConfiguredListenAddressesNeedTheCommandLine) {
  const std::string conf = "[server]\nlisten = 127.0.0.1:5400\nlisten = 127.0.0.1:5401\n";
  {
    StderrCapture err;
    auto s = settle(conf, {});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), Error::InvalidArgs);
    EXPECT_EQ(err.count("error: recursor currently supports exactly one listen address"), 1u)
        << err.text();
  }
  auto s = settle(conf, {"--listen", "127.0.0.1:5402"});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->listen_addr, addr("127.0.0.1", 5402));
}

// Addresses in the file must be IP literals, just as on the command line. A file with http_listen
// but no listen key fails with NoListenAddress, and a boolean outside the accepted words fails
// with InvalidBoolean.
TEST_F(RecursorSettings, ConfiguredAddressesMustBeAddressLiterals) {
  struct Case {
    const char* name;
    std::string conf;
    Error error;
  };
  const Case cases[] = {
      {"listen_host_name", "[server]\nlisten = localhost:53\n", Error::ParseFailed},
      {"http_listen_host_name", "[server]\nlisten = 127.0.0.1:53\nhttp_listen = localhost:80\n",
       Error::ParseFailed},
      {"no_listen_key", "[server]\nhttp_listen = 127.0.0.1:80\n", Error::NoListenAddress},
      {"bad_boolean", "[server]\nlisten = 127.0.0.1:53\ndnssec_validation = maybe\n",
       Error::InvalidBoolean},
  };
  for (const auto& c : cases) {
    StderrCapture quiet;
    auto s = settle(c.conf, {});
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error(), c.error) << c.name << ": " << errorName(s.error());
  }
  // CliOptions is filled in directly, without parseCommandLine, to point at a file that is never
  // written, which settles to FileNotFound.
  CliOptions absent;
  absent.config_path = dir.file("absent.conf");
  auto missing =
      recursor_main::settle(absent, [](std::string_view) { return std::optional<std::string>(); });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), Error::FileNotFound);
}

// The second key carries a TTL and spans two lines inside parentheses, and is still read. The
// anchors keep file order, as their algorithms 15 and 8 show. DNS_TRUST_ANCHOR_FILE replaces the
// file's key outright, leaving one anchor.
TEST_F(RecursorSettings, TrustAnchorFileFromTheFileOrItsVariable) {
  dir.write("two.key",
            "; two root keys\n. IN DNSKEY 257 3 15 AwEAAa8=\n"
            ". 3600 IN DNSKEY 257 3 8 ( AwEA\n  Ab8= )\n");
  dir.write("one.key", ". IN DNSKEY 257 3 13 AwEAAc8=\n");
  const std::string conf =
      "[server]\nlisten = 127.0.0.1:5400\ntrust_anchor_file = " + dir.file("two.key") + "\n";
  auto s = settle(conf, {});
  ASSERT_TRUE(s);
  ASSERT_EQ(s->trust_anchors.size(), 2u);
  EXPECT_EQ(s->trust_anchors[0].algorithm, 15);
  EXPECT_EQ(s->trust_anchors[1].algorithm, 8);
  s = settle(conf, {}, {{"DNS_TRUST_ANCHOR_FILE", dir.file("one.key")}});
  ASSERT_TRUE(s);
  ASSERT_EQ(s->trust_anchors.size(), 1u);
  EXPECT_EQ(s->trust_anchors[0].algorithm, 13);
  // Without the key the compiled-in anchor stays.
  s = settle("[server]\nlisten = 127.0.0.1:5400\n", {});
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->trust_anchors.empty());
}

// Each key set aside is named with the file, its line and key tag; the
// start-up goes on with the keys left, and fails when none is.
TEST_F(RecursorSettings, TrustAnchorKeysThatCanNeverValidateAreNamed) {
  // The 385 key is the one the expected warning reports as revoked. In mixed.key it sits beside a
  // 257 key, so one usable anchor remains.
  dir.write("mixed.key", ". IN DNSKEY 385 3 8 AwEAAa8=\n. IN DNSKEY 257 3 8 AwEAAa8=\n");
  dir.write("revoked.key", "; only a revoked key\n. IN DNSKEY 385 3 8 AwEAAa8=\n");
  dir.write("ds.key", ". IN DS 38696 8 2 683D2D0A\n");
  // The key tag is computed from the same flags, protocol, algorithm and key bytes, rather than
  // written out, so the expected message follows computeKeytag.
  const test_support::Bytes kRevokedKey = test_support::hex("03010001af");
  const std::string revoked_tag =
      std::to_string(dnssec::keytag::computeKeytag(DNSKEY{385, 3, 8, kRevokedKey, {}}));
  const std::string set_aside = " line 1: the key with key tag " + revoked_tag +
                                " has the revoke bit set; it can never validate and is not used";
  {
    StderrCapture err;
    auto s = settle(
        "[server]\nlisten = 127.0.0.1:5400\ntrust_anchor_file = " + dir.file("mixed.key") + "\n",
        {});
    ASSERT_TRUE(s);
    EXPECT_EQ(s->trust_anchors.size(), 1u);
    EXPECT_EQ(err.count("warning: trust anchor file " + dir.file("mixed.key") + set_aside), 1u)
        << err.text();
  }
  struct Case {
    const char* file;
    std::string line;
  };
  // A file holding only a revoked key fails with no line number, because nothing is left. A DS
  // record fails at its own line, because only DNSKEY records are read.
  const Case cases[] = {
      {"revoked.key", "error: trust anchor file " + dir.file("revoked.key") +
                          ": InvalidTrustAnchor: no usable key is left"},
      {"ds.key", "error: trust anchor file " + dir.file("ds.key") +
                     " line 1: InvalidTrustAnchor: a DS record; only the DNSKEY form of a key is "
                     "read"},
  };
  for (const Case& c : cases) {
    StderrCapture err;
    auto s = settle(
        "[server]\nlisten = 127.0.0.1:5400\ntrust_anchor_file = " + dir.file(c.file) + "\n", {});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), Error::InvalidTrustAnchor);
    EXPECT_EQ(err.count(c.line), 1u) << err.text();
  }
}

TEST_F(RecursorSettings, AllowFromReplacesThePrivateNetworks) {
  const auto allowed = [](const Settings& s, std::string_view ip) {
    return s.access.allows(SocketAddress::fromIp(ip, 5353)->sa());
  };
  auto s = settle("[server]\nlisten = 127.0.0.1:5400\n", {});
  ASSERT_TRUE(s);
  EXPECT_TRUE(allowed(*s, "10.9.8.7"));
  EXPECT_FALSE(allowed(*s, "192.0.2.5"));
  s = settle("[server]\nlisten = 127.0.0.1:5400\nallow_from = 192.0.2.0/24\n", {});
  ASSERT_TRUE(s);
  EXPECT_TRUE(allowed(*s, "192.0.2.5"));
  EXPECT_FALSE(allowed(*s, "10.9.8.7"));
  s = settle("[server]\nlisten = 127.0.0.1:5400\nallow_from = 192.0.2.0/24\n", {},
             {{"DNS_ALLOW_FROM", "10.0.0.0/8"}});
  ASSERT_TRUE(s);
  EXPECT_TRUE(allowed(*s, "10.9.8.7"));
  EXPECT_FALSE(allowed(*s, "192.0.2.5"));
}

TEST_F(RecursorSettings, TrustAnchorFileThatDoesNotReadEndsStartUp) {
  dir.write("bad.key", ". IN DNSKEY 257 3 8 AwEAAa8=\n\nexample. IN DNSKEY 257 3 8 AwEAAa8=\n");
  struct Case {
    std::string file;
    Error error;
    std::string line;
  };
  const Case cases[] = {
      {dir.file("bad.key"), Error::InvalidTrustAnchor,
       "error: trust anchor file " + dir.file("bad.key") + " line 3: InvalidTrustAnchor"},
      {dir.file("absent.key"), Error::FileNotFound,
       "error: trust anchor file " + dir.file("absent.key") + ": FileNotFound"},
  };
  // An unreadable anchor file ends settling with its own error. A missing file is reported with no
  // line number.
  for (const Case& c : cases) {
    StderrCapture err;
    auto s = settle("[server]\nlisten = 127.0.0.1:5400\ntrust_anchor_file = " + c.file + "\n", {});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), c.error);
    EXPECT_EQ(err.count(c.line), 1u) << err.text();
  }
}

}  // namespace
