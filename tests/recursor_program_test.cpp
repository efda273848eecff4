// The recursor program as a process on loopback: its usage text, its
// start-up failures, and its side services. Only datagrams that are answered
// without resolving (FORMERR) or not at all are sent to it, so that nothing
// it does ever reaches for a real nameserver.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "cases.h"
#include "control_client.h"
#include "packet.h"
#include "process.h"
#include "recursor_main.h"
#include "socket_util.h"
#include "tcp_client.h"
#include "test_files.h"

using test_support::Bytes;
using test_support::hex;
using test_support::Process;
using test_support::TempDir;

namespace {

// Every process test runs the recursor binary from DNS_BUILD_DIR, a macro that must be defined
// when this file is compiled.
const std::string kRecursor = std::string(DNS_BUILD_DIR) + "/recursor";
constexpr int kWaitMs = 10000;  // bound of every wait

// A query the recursor answers FORMERR without resolving anything.
const Bytes kShort = hex("1234 0100 00");
// The exact reply to kShort, kept as hex text so it can be compared with the test_support::toHex
// output of replies over both UDP and TCP.
const std::string kShortReply = "000080810000000000000000";

// Each pass searches from the start again, so `to` must not contain `from`. The placeholders
// filled here never reappear in their replacements.
std::string replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
  return text;
}

// lstat does not follow a symlink, so a socket or a dangling link at the path still counts as
// present; any failure reads as absent.
bool exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// One datagram from a socket bound to `from_port` on 127.0.0.1 (0: any), and
// the reply if one comes within `timeout_ms`.
std::optional<Bytes> exchangeFrom(uint16_t from_port, uint16_t to_port, const Bytes& packet,
                                  int timeout_ms) {
  socket_util::Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  auto from = SocketAddress::v4(127, 0, 0, 1, from_port);
  // A failed bind, such as a port below 1024 without privilege, is reported as a test failure.
  // Otherwise it would look like silence and pass the tests that expect no reply. Port 0 lets the
  // kernel pick a source port.
  if (::bind(fd.get(), &from.sa(), from.len) != 0) {
    ADD_FAILURE() << "cannot bind source port " << from_port;
    return std::nullopt;
  }
  auto to = SocketAddress::v4(127, 0, 0, 1, to_port);
  // A send error is treated as no reply.
  if (::sendto(fd.get(), packet.data(), packet.size(), 0, &to.sa(), to.len) < 0)
    return std::nullopt;
  pollfd p{fd.get(), POLLIN, 0};
  // Only a result of 1 means the socket is readable. A timeout (0) or an error (-1) both mean no
  // reply, which the tests expecting silence rely on with their short 300 ms waits.
  if (::poll(&p, 1, timeout_ms) != 1) return std::nullopt;
  // recv on a datagram socket takes one datagram, cut to the buffer if longer, and the buffer is
  // then shrunk to the bytes that arrived.
  Bytes buf(4096);
  ssize_t n = ::recv(fd.get(), buf.data(), buf.size(), 0);
  if (n < 0) return std::nullopt;
  buf.resize(static_cast<size_t>(n));
  return buf;
}

// Returns the raw response, status line included, which callers search with find.
std::string httpGet(uint16_t port, const std::string& path) {
  test_support::TcpClient http(port);
  // HTTP/1.1 requires a Host header; any value serves here.
  http.sendAll("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
  return http.readUntilClosed(kWaitMs);
}

// -h is honoured even after other valid options, but an unknown option still fails first, as the
// help_with_unknown_option row shows.
TEST(RecursorProgram, HelpWritesTheUsageTextToStandardOutputOnly) {
  for (const std::string args : {"--help", "-h", "--listen 127.0.0.1:1 -h --disable-dnssec"}) {
    // The first run discards standard error and must capture the usage text. The second discards
    // standard output, and what it captures must be empty, so help writes nothing to standard
    // error.
    auto out = test_support::run(kRecursor + " " + args + " 2>/dev/null");
    EXPECT_EQ(out.status, 0) << args;
    EXPECT_EQ(out.out, recursor_main::usage_text) << args;
    auto err = test_support::run(kRecursor + " " + args + " >/dev/null");
    EXPECT_EQ(err.out, "") << args;
  }
}

// One row of the start-up failure table. The fill lambda in the test replaces the DIR, PORT, BUSY
// and BUSYTCP placeholders in every string field.
struct FailureCase {
  const char* name;
  std::vector<std::string> args;   // DIR and PORT are replaced
  std::string config;              // written to DIR/r.conf when not empty
  std::vector<std::string> lines;  // expected lines of standard error, in order
  // Extra NAME=value environment entries, with the same placeholders.
  std::vector<std::string> env = {};
};

// Each kind of start-up failure names its place, and what was wrong there
// when that is known, on the line before the error's name.
const FailureCase kFailures[] = {
    {"unknown_option",
     {"--bogus"},
     "",
     {"error: Argument --bogus: no such option", "error: InvalidArgs"}},
    {"help_with_unknown_option",
     {"-h", "--bogus"},
     "",
     {"error: Argument --bogus: no such option", "error: InvalidArgs"}},
    {"config_without_path",
     {"--config"},
     "",
     {"error: Option --config: needs a value after it", "error: InvalidArgs"}},
    {"bad_dnssec_value",
     {"--enable-dnssec=maybe"},
     "",
     {"error: Option --enable-dnssec: 'maybe' is none of true, false, yes, no, 1 and 0",
      "error: InvalidArgs"}},
    {"listen_host_name",
     {"--listen", "localhost:53"},
     "",
     {"error: Option --listen: 'localhost:53': the host must be a numeric IPv4 or IPv6 address; "
      "names are not "
      "looked up",
      "error: ParseFailed"}},
    {"listen_without_port",
     {"--listen", "127.0.0.1"},
     "",
     {"error: Option --listen: '127.0.0.1': expected host:port, or [address]:port for IPv6",
      "error: InvalidAddress"}},
    {"http_listen_port_too_wide",
     {"--http-listen=127.0.0.1:65536"},
     "",
     {"error: Option --http-listen: '127.0.0.1:65536': the port must be at most 65535",
      "error: Overflow"}},
    {"configured_listen_host_name",
     {"-c", "DIR/r.conf"},
     "[server]\n\nlisten = localhost:PORT\n",
     {"error: Configuration file DIR/r.conf, line 3, key 'listen': 'localhost:PORT': the host must "
      "be a numeric "
      "IPv4 or IPv6 address; names are not looked up",
      "error: ParseFailed"}},
    {"configured_http_listen_host_name",
     {"-c", "DIR/r.conf"},
     "[server]\nlisten = 127.0.0.1:PORT\nhttp_listen = localhost:8080\n",
     {"error: Configuration file DIR/r.conf, line 3, key 'http_listen': 'localhost:8080': the host "
      "must be a "
      "numeric IPv4 or IPv6 address; names are not looked up",
      "error: ParseFailed"}},
    {"environment_listen_host_name",
     {"-c", "DIR/r.conf"},
     "[server]\nlisten = 127.0.0.1:PORT\n",
     {"error: Environment variable DNS_LISTEN: 'localhost:PORT': the host must be a numeric IPv4 "
      "or IPv6 address; "
      "names are not looked up",
      "error: ParseFailed"},
     {"DNS_LISTEN=localhost:PORT"}},
    {"environment_listen_without_port",
     {"-c", "DIR/r.conf"},
     "[server]\nlisten = 127.0.0.1:PORT\n",
     {"error: Invalid listen address '127.0.0.1': error.InvalidAddress",
      "error: Environment variable DNS_LISTEN", "error: InvalidListenAddress"},
     {"DNS_LISTEN=127.0.0.1"}},
    {"environment_trust_anchor_file_missing",
     {"-c", "DIR/r.conf"},
     "[server]\nlisten = 127.0.0.1:PORT\n",
     {"error: trust anchor file DIR/absent.key: FileNotFound",
      "error: Environment variable DNS_TRUST_ANCHOR_FILE", "error: FileNotFound"},
     {"DNS_TRUST_ANCHOR_FILE=DIR/absent.key"}},
    {"config_missing",
     {"-c", "DIR/absent.conf"},
     "",
     {"error: Configuration file DIR/absent.conf", "error: FileNotFound"}},
    {"config_unknown_key",
     {"-c", "DIR/r.conf"},
     "[server]\nlisten = 127.0.0.1:PORT\ncolour = blue\n",
     {"error: Configuration file DIR/r.conf, line 3, key 'colour'", "error: UnknownConfigKey"}},
    {"malformed_allow_from_entry",
     {"-c", "DIR/r.conf"},
     "[server]\nlisten = 127.0.0.1:PORT\nallow_from = 10.0.0.0/8, 192.0.2.0/33\n",
     {"error: Invalid allow_from entry '192.0.2.0/33': error.InvalidAddress",
      "error: Configuration file DIR/r.conf, line 3, key 'allow_from'", "error: InvalidAddress"}},
    {"two_configured_listen_addresses",
     {"-c", "DIR/r.conf"},
     "[server]\nlisten = 127.0.0.1:PORT\nlisten = 127.0.0.2:PORT\n",
     {"error: recursor currently supports exactly one listen address", "error: InvalidArgs"}},
    {"udp_port_in_use",
     {"--listen", "127.0.0.1:BUSY"},
     "",
     {"error: UDP listen address 127.0.0.1:BUSY", "error: AddressInUse"}},
    {"tcp_port_in_use",
     {"--listen", "127.0.0.1:BUSYTCP"},
     "",
     {"error: TCP listen address 127.0.0.1:BUSYTCP", "error: AddressInUse"}},
    {"control_socket_path_taken",
     {"--listen", "127.0.0.1:PORT", "--control-socket", "DIR/taken"},
     "",
     {"error: Control socket path DIR/taken", "error: PathInUse"}},
    {"http_port_in_use",
     {"--listen", "127.0.0.1:PORT", "--control-socket", "DIR/ctl.sock", "--http-listen",
      "127.0.0.1:BUSYTCP"},
     "",
     {"info: Control socket listening on DIR/ctl.sock",
      "error: HTTP metrics address 127.0.0.1:BUSYTCP", "error: AddressInUse"}},
};

class RecursorProgramFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(RecursorProgramFailure, EndsWithTheErrorsNameAndStatusOne) {
  const auto& c = GetParam();
  TempDir dir;
  // A regular file at DIR/taken gives the control_socket_path_taken row a path already in use.
  // Every row checks that the file survives unchanged, so a failed start never removes what it did
  // not create.
  dir.write("taken", "a regular file");
  const std::string port = std::to_string(test_support::freePort());
  // Binding port 0 lets the kernel choose. Both sockets stay open for the whole test, so BUSY and
  // BUSYTCP name ports the recursor cannot bind.
  auto busy = socket_util::bindUdp(SocketAddress::v4(127, 0, 0, 1, 0), socket_util::Reuse::none);
  ASSERT_TRUE(busy);
  auto busy_tcp =
      socket_util::listenTcp(SocketAddress::v4(127, 0, 0, 1, 0), socket_util::Reuse::none);
  ASSERT_TRUE(busy_tcp);
  auto fill = [&](std::string s) {
    s = replace(s, "BUSYTCP", std::to_string(busy_tcp->address.port()));
    s = replace(s, "BUSY", std::to_string(busy->address.port()));
    s = replace(s, "PORT", port);
    return replace(s, "DIR", dir.path());
  };
  // Only rows with config text write DIR/r.conf.
  if (!c.config.empty()) dir.write("r.conf", fill(c.config));
  std::vector<std::string> argv = {kRecursor};
  for (const auto& a : c.args) argv.push_back(fill(a));
  std::vector<std::string> env;
  for (const auto& e : c.env) env.push_back(fill(e));
  Process p(argv, {.env = env});
  // An empty result means the process did not exit within kWaitMs. The row then stops with the log
  // shown.
  auto status = p.waitExit(kWaitMs);
  ASSERT_TRUE(status) << p.log();
  EXPECT_EQ(*status, 1) << p.log();
  std::string expected;
  // Each expected line ends in a newline, the last one too.
  for (const auto& line : c.lines) expected += fill(line) + "\n";
  // The log is compared whole, so a row fails on any extra line as well as on a missing or
  // reordered one.
  EXPECT_EQ(p.log(), expected);
  EXPECT_EQ(test_support::readFile(dir.file("taken")), "a regular file");
  // Only http_port_in_use gets far enough to create and log DIR/ctl.sock before its HTTP bind
  // fails, and the socket file must be gone after the exit.
  EXPECT_FALSE(exists(dir.file("ctl.sock"))) << "a failed start removes the control socket";
}

INSTANTIATE_TEST_SUITE_P(Table, RecursorProgramFailure, testing::ValuesIn(kFailures),
                         test_support::CaseName());

// Each test starts one recursor on freshly chosen ports and control socket path, then ends it
// through that socket.
class RecursorProgramRunning : public testing::Test {
 protected:
  // Starts the recursor and waits until it says where it listens, its last
  // start line.
  std::unique_ptr<Process> start(std::vector<std::string> args, std::vector<std::string> env = {}) {
    // The binary path becomes argv[0], ahead of the caller's arguments.
    args.insert(args.begin(), kRecursor);
    auto p = std::make_unique<Process>(args, test_support::ProcessOptions{.env = env});
    // The TCP listen line is the last start-up line, so by then the control socket, HTTP server
    // and UDP listener have logged that they listen. A missing line fails the test without
    // stopping it, and the process is still returned so it can be shut down.
    EXPECT_TRUE(p->waitForLog(" (TCP)\n", kWaitMs)) << p->log();
    return p;
  }

  void shutDown(Process& p) {
    // SHUTDOWN must be acknowledged with OK. The process must then exit with status 0 and leave no
    // socket file behind.
    EXPECT_EQ(test_support::controlCommand(sock, "SHUTDOWN"), "OK\n");
    auto status = p.waitExit(kWaitMs);
    ASSERT_TRUE(status) << p.log();
    EXPECT_EQ(*status, 0) << p.log();
    EXPECT_FALSE(exists(sock));
  }

  // Members are built in declaration order, so dir exists before sock takes a path inside it.
  TempDir dir;
  std::string sock = dir.file("ctl.sock");
  // udp_port carries both the UDP and the TCP listeners, as the start lines show; http_port is
  // chosen separately.
  uint16_t udp_port = static_cast<uint16_t>(test_support::freePort());
  uint16_t http_port = static_cast<uint16_t>(test_support::freePort());
};

TEST_F(RecursorProgramRunning, AnswersCountsAndStopsOnShutdown) {
  auto p = start({"--listen", "127.0.0.1:" + std::to_string(udp_port), "--http-listen",
                  "127.0.0.1:" + std::to_string(http_port), "--control-socket", sock});
  // The log holds exactly these four start lines, in this order, and nothing else.
  EXPECT_EQ(p->log(),
            "info: Control socket listening on " + sock +
                "\ninfo: HTTP metrics server listening on 127.0.0.1:" + std::to_string(http_port) +
                "\ninfo: Recursor listening on 127.0.0.1:" + std::to_string(udp_port) +
                " (UDP)\ninfo: Recursor listening on 127.0.0.1:" + std::to_string(udp_port) +
                " (TCP)\n");

  // Source port 0 gives an ordinary ephemeral port, not one of the service ports tested at the
  // end.
  auto reply = exchangeFrom(0, udp_port, kShort, kWaitMs);
  ASSERT_TRUE(reply);
  EXPECT_EQ(test_support::toHex(*reply), kShortReply);
  // The same over TCP on the same port.
  test_support::TcpClient tcp(udp_port);
  ASSERT_TRUE(tcp.sendFrame(kShort));
  auto over_tcp = tcp.readFrame(kWaitMs);
  ASSERT_TRUE(over_tcp);
  EXPECT_EQ(test_support::toHex(*over_tcp), kShortReply);
  // A response gets nothing back, though it is counted.
  EXPECT_FALSE(exchangeFrom(0, udp_port, hex("0001 8100 0001 0000 0000 0000 0000 0100 01"), 300));

  // Commands are case sensitive and words after the command are ignored: "PING now" gets OK, while
  // "ping" is unknown.
  EXPECT_EQ(test_support::controlCommand(sock, "PING now"), "OK\n");
  EXPECT_EQ(test_support::controlCommand(sock, "ping"), "ERROR: Unknown command\n");
  // STATS answers OK, a newline, then a JSON object. queries_total is 3: the UDP query, the TCP
  // query and the unanswered response.
  auto stats = test_support::controlCommand(sock, "STATS");
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->rfind("OK\n{", 0), 0u) << *stats;
  EXPECT_NE(stats->find("\"queries_total\":3"), std::string::npos) << *stats;

  // The HTTP counter must agree with the control socket's count of three.
  std::string metrics = httpGet(http_port, "/metrics");
  EXPECT_NE(metrics.find("HTTP/1.1 200"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("dns_queries_total 3\n"), std::string::npos) << metrics;
  EXPECT_NE(httpGet(http_port, "/health").find("HTTP/1.1 200"), std::string::npos);
  // /zones answers 501 here, unlike the 200 of /metrics and /health.
  EXPECT_NE(httpGet(http_port, "/zones").find("HTTP/1.1 501"), std::string::npos);
  shutDown(*p);
}

// The file sets the HTTP address, the control socket and its mode, while DNS_LISTEN takes the
// place of the file's listen address. So the query goes to env_port and gets its reply there.
TEST_F(RecursorProgramRunning, TakesItsSettingsFromTheConfigurationAndEnvironment) {
  const uint16_t env_port = static_cast<uint16_t>(test_support::freePort());
  dir.write("r.conf", "[server]\nlisten = 127.0.0.1:" + std::to_string(udp_port) +
                          "\nhttp_listen = 127.0.0.1:" + std::to_string(http_port) +
                          "\ncontrol_socket_path = " + sock + "\ncontrol_socket_mode = 0640\n");
  auto p = start({"-c", dir.file("r.conf")}, {"DNS_LISTEN=127.0.0.1:" + std::to_string(env_port)});
  struct stat st {};
  // lstat is used because the path is a socket. Only the permission bits are compared, against the
  // 0640 set in the file.
  ASSERT_EQ(lstat(sock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  auto reply = exchangeFrom(0, env_port, kShort, kWaitMs);
  ASSERT_TRUE(reply);
  EXPECT_EQ(test_support::toHex(*reply), kShortReply);
  shutDown(*p);
}

// An IPv6 listen address is written in brackets, and the log prints it the same way.
TEST_F(RecursorProgramRunning, ListensOnIpv6Loopback) {
  auto p = start({"--listen", "[::1]:" + std::to_string(udp_port), "--control-socket", sock,
                  "--http-listen", "127.0.0.1:" + std::to_string(http_port)});
  EXPECT_NE(
      p->log().find("info: Recursor listening on [::1]:" + std::to_string(udp_port) + " (UDP)\n"),
      std::string::npos)
      << p->log();
  auto to = SocketAddress::fromIp("::1", udp_port);
  ASSERT_TRUE(to);
  auto reply = test_support::udpExchange(*to, kShort, kWaitMs);
  ASSERT_TRUE(reply) << p->log();
  EXPECT_EQ(test_support::toHex(*reply), kShortReply);
  shutDown(*p);
}

TEST_F(RecursorProgramRunning, SendsNothingToPortsThatAnswerEverything) {
  // Binding a source port below 1024 needs privilege, so the test is skipped unless it runs as
  // root.
  if (geteuid() != 0) GTEST_SKIP() << "binding a port below 1024 needs root";
  auto p = start({"--listen", "127.0.0.1:" + std::to_string(udp_port), "--control-socket", sock,
                  "--http-listen", "127.0.0.1:" + std::to_string(http_port)});
  // Ports 7, 13, 17, 19 and 37 are the echo, daytime, quote of the day, chargen and time services,
  // which reply to any datagram. A query from one of them must get nothing back within 300 ms, so
  // the two sides cannot keep feeding each other replies.
  for (uint16_t port : {7, 13, 17, 19, 37}) {
    EXPECT_FALSE(exchangeFrom(port, udp_port, kShort, 300)) << port;
  }
  // An ordinary source port still gets its reply afterwards, so the silence above depends on the
  // port and not on a recursor that has stopped answering.
  EXPECT_TRUE(exchangeFrom(0, udp_port, kShort, kWaitMs));
  shutDown(*p);
}

}  // namespace
