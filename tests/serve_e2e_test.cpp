// End-to-end tests of the serve program: the real binary on loopback, queried
// with dig, curl, socat and dnsperf. Serialised with the other *_e2e tests
// because the HTTP port 8080 is fixed; as root they run in a network
// namespace of their own, so that a serve already running elsewhere on the
// machine does not stand in their way.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "cases.h"
#include "fixed_ports.h"
#include "nsd_process.h"
#include "process.h"
#include "socket_util.h"
#include "test_files.h"

using test_support::CommandResult;
using test_support::DigResult;
using test_support::Process;
using test_support::run;
using test_support::TempDir;

namespace {

// Path of the serve binary under test, in the build directory that DNS_BUILD_DIR names.
const std::string kServe = std::string(DNS_BUILD_DIR) + "/serve";
// The HTTP port, and the listen port without a configuration.
const test_support::FixedPorts kFixedPorts{{SocketAddress::v4(127, 0, 0, 1, 8080)},
                                           {SocketAddress::v4(127, 0, 0, 1, 5354), true}};

// The test zone has seven records: the apex SOA with TTL 300 and MINIMUM 60, NS, MX pointing at
// mail, and A records for ns1, mail and www, plus www's AAAA. The reload test expects that count
// of 7 in its log once the TXT records are gone.
const std::string kZone = R"($ORIGIN alpha.
$TTL 300
@     IN SOA  ns1.alpha. admin.alpha. 2024010101 3600 900 604800 60
@     IN NS   ns1.alpha.
@     IN MX   10 mail.alpha.
ns1   IN A    192.0.2.1
mail  IN A    192.0.2.25
www   IN A    192.0.2.10
www   IN AAAA 2001:db8::10
)";

// Builds twelve TXT records at big.alpha., each carrying about 75 characters of text. Together
// they are too large for a 512-byte UDP reply without EDNS, yet they fit in a 4096-byte EDNS
// buffer, as LongAnswerIsTruncatedOverUdpAndWholeOverTcp checks.
std::string bigTxt() {
  std::string out;
  // The counter i starts each text, so the twelve records differ from one another.
  for (int i = 0; i < 12; ++i) {
    out += "big IN TXT \"" + std::to_string(i) +
           " Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod\"\n";
  }
  return out;
}

// Each server started by this file gets a port of its own.
int nextPort() { return test_support::freePort(); }

// Each test gets a temp dir holding the zone file (kZone plus the TXT records) and a control
// socket path. startServe starts serve and stores the DNS port that dig() then queries.
class ServeE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // unavailable() gives a reason when a fixed port cannot be used; the test is skipped with that
    // reason instead of failing on a bind.
    if (auto why = kFixedPorts.unavailable()) GTEST_SKIP() << *why;
    dir.write("alpha.zone", kZone + bigTxt());
    zone_file = dir.file("alpha.zone");
    sock = dir.file("control.sock");
  }

  // Starts serve with a config file listening on a fresh port (unless
  // `config` already names a listen address) and waits until it is ready.
  std::unique_ptr<Process> startServe(std::vector<std::string> extra_args = {},
                                      std::string config = "", std::vector<std::string> env = {}) {
    // A port is chosen even when config already has a listen line. The test that does that, on
    // [::1], queries its own port directly rather than through dig().
    port = nextPort();
    // Any config that mentions listen is left as it is. Otherwise the prepended [server] header
    // also puts the caller's bare keys, such as threads = 1, into the [server] section.
    if (config.find("listen") == std::string::npos) {
      config = "[server]\nlisten = 127.0.0.1:" + std::to_string(port) + "\n" + config;
    }
    dir.write("serve.conf", config);
    std::vector<std::string> argv = {kServe, "-c", dir.file("serve.conf")};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    argv.push_back("alpha.");
    argv.push_back(zone_file);
    auto p = std::make_unique<Process>(argv, test_support::ProcessOptions{.env = env});
    // EXPECT, not ASSERT: a start that never logs the ready line within 30 s still returns the
    // process, and its log is printed with the failure.
    EXPECT_TRUE(p->waitForLog("Ready for queries", 30000)) << p->log();
    return p;
  }

  // Sends one line to the control socket through socat and returns the reply. socat waits up to 10
  // s after sending. The line sits inside single quotes of a shell command, so it must not contain
  // a quote.
  std::string control(const std::string& line) {
    return run("printf '%s\\n' '" + line + "' | socat -t 10 - UNIX-CONNECT:" + sock).out;
  }

  // Queries the port that the last startServe chose.
  DigResult dig(const std::string& name, const std::string& type, const std::string& options = "") {
    return test_support::dig(port, name, type, options);
  }

  // -i keeps the status line and headers in the output, so tests can match them byte for byte. The
  // port is the fixed 8080.
  static std::string curl(const std::string& path) {
    return run("curl -s -i --max-time 10 http://127.0.0.1:8080" + path).out;
  }

  TempDir dir;
  std::string zone_file;
  std::string sock;
  int port = 0;
};

// Ends each line with a newline and concatenates them, so record lists compare as one string and a
// mismatch prints in full. An empty list gives an empty string.
std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// One query and what dig must show for it: status, exact answer, authority and additional lines,
// and the flags that must be set. Flags not listed are not checked.
struct AnswerCase {
  const char* name;
  std::string qname, qtype, options;
  std::string status;
  std::vector<std::string> answer, authority, additional;  // exact record lines
  std::vector<std::string> flags;                          // flags that must be present
};

// The SOA as it appears in negative answers: TTL 300 from $TTL, not the MINIMUM of 60.
const std::string kSoa = "alpha. 300 IN SOA ns1.alpha. admin.alpha. 2024010101 3600 900 604800 60";

TEST_F(ServeE2E, AnswersOverUdpAndTcp) {
  auto p = startServe();
  const std::vector<AnswerCase> cases = {
      {"a_record",
       "www.alpha.",
       "A",
       "",
       "NOERROR",
       {"www.alpha. 300 IN A 192.0.2.10"},
       {},
       {},
       {"qr", "aa"}},
      {"mx_with_additional_address",
       "alpha.",
       "MX",
       "",
       "NOERROR",
       {"alpha. 300 IN MX 10 mail.alpha."},
       {},
       {"mail.alpha. 300 IN A 192.0.2.25"},
       {"aa"}},
      // Names in the reply are compressed against the question, so they show its case.
      {"origin_in_other_case",
       "ALPHA.",
       "NS",
       "",
       "NOERROR",
       {"ALPHA. 300 IN NS ns1.ALPHA."},
       {},
       {"ns1.ALPHA. 300 IN A 192.0.2.1"},
       {"aa"}},
      {"nxdomain_with_soa", "nope.alpha.", "A", "", "NXDOMAIN", {}, {kSoa}, {}, {"aa"}},
      {"nodata_with_soa", "www.alpha.", "TXT", "", "NOERROR", {}, {kSoa}, {}, {"aa"}},
      {"outside_the_zone", "www.beta.", "A", "", "REFUSED", {}, {}, {}, {}},
      {"class_chaos", "www.alpha.", "A", "-c CH", "REFUSED", {}, {}, {}, {}},
  };
  // Each case runs over UDP (empty option) and over TCP, with +norec so that no recursion is asked
  // for.
  for (const std::string transport : {"", "+tcp"}) {
    for (const auto& tc : cases) {
      SCOPED_TRACE(std::string(tc.name) + " " + transport);
      // Negative answers carry the SOA with its stored TTL, not the MINIMUM.
      DigResult d = dig(tc.qname, tc.qtype, tc.options + " " + transport + " +norec");
      EXPECT_EQ(d.status, tc.status) << d.raw;
      EXPECT_EQ(joined(d.answer), joined(tc.answer)) << d.raw;
      EXPECT_EQ(joined(d.authority), joined(tc.authority)) << d.raw;
      EXPECT_EQ(joined(d.additional), joined(tc.additional)) << d.raw;
      // Listed flags must be present; extra flags are allowed.
      for (const auto& f : tc.flags) EXPECT_TRUE(d.hasFlag(f)) << f << "\n" << d.raw;
    }
  }
}

// Names in RDATA are written absolute, so that NSD reads the zone as serve
// does; the SOA's MINIMUM equals its TTL, the TTL NSD gives negative answers.
const std::string kAliasZone = R"($ORIGIN alpha.
$TTL 300
@         IN SOA   ns1.alpha. admin.alpha. 2024010101 3600 900 604800 300
@         IN NS    ns1.alpha.
ns1       IN A     192.0.2.1
web       IN A     192.0.2.80
www       IN CNAME web.alpha.
away      IN CNAME www.example.net.
_sip._tcp IN SRV   0 5 5060 sip.alpha.
sip       IN A     192.0.2.5
deep.a.b  IN TXT   "deep"
)";

// One query sent to both serve and NSD; NSD's reply is the reference, trimmed where
// nsd_follows_alias says the two differ.
struct PeerCase {
  const char* name;
  std::string qname, qtype;
  // NSD follows a CNAME inside its zone and adds the target's records (or,
  // when the target has none of the type, the SOA); serve answers with the
  // CNAME alone: the records NSD gives for `qname` itself, no authority.
  bool nsd_follows_alias = false;
};

// Aliases and names that own nothing but have names below them, answered by
// serve and by NSD from the same zone file.
TEST_F(ServeE2E, AliasesAndEmptyNonTerminalsAnsweredAsNsdDoes) {
  // findTool gives an empty path when nsd is not installed, and the test then skips.
  const std::string nsd = test_support::findTool("nsd");
  if (nsd.empty()) GTEST_SKIP() << "nsd missing (scripts/setup installs it)";
  // Overwrites the fixture's zone file with kAliasZone before either server starts, so both load
  // the same file.
  dir.write("alpha.zone", kAliasZone);
  // NSD gets a port of its own. ASSERT_GT stops the test on a non-positive port before it is cast
  // to uint16_t.
  const int nsd_port = nextPort();
  ASSERT_GT(nsd_port, 0);
  // NSD loads zone alpha from the same file. minimal_responses is passed so that NSD leaves
  // optional records out of its replies.
  auto peer = test_support::startNsd(nsd, dir.path(), static_cast<uint16_t>(nsd_port),
                                     {"alpha", zone_file}, {.minimal_responses = true});
  ASSERT_TRUE(peer->started());
  bool ready = false;
  // Polls NSD with an apex SOA query every 50 ms, for up to 30 s, until it answers NOERROR.
  for (int64_t deadline = socket_util::monotonicMs() + 30000;
       !ready && socket_util::monotonicMs() < deadline;) {
    ready = test_support::dig(nsd_port, "alpha.", "SOA", "+time=1").status == "NOERROR";
    if (!ready) socket_util::sleepMs(50);
  }
  // On timeout, NSD's own output file is printed.
  ASSERT_TRUE(ready) << test_support::readFile(dir.file("nsd.out"));
  // serve starts only after NSD is ready, and reads the same file, which now holds kAliasZone.
  auto p = startServe();

  const PeerCase cases[] = {
      {"alias_outside_the_zone_for_a", "away.alpha.", "A"},
      {"alias_outside_the_zone_for_mx", "away.alpha.", "MX"},
      {"alias_asked_for_cname", "www.alpha.", "CNAME"},
      {"alias_inside_the_zone_for_a", "www.alpha.", "A", true},
      {"alias_inside_the_zone_for_txt", "www.alpha.", "TXT", true},
      {"empty_non_terminal_a", "_tcp.alpha.", "A"},
      {"empty_non_terminal_srv", "_tcp.alpha.", "SRV"},
      {"empty_non_terminals_two_deep", "a.b.alpha.", "TXT"},
      {"empty_non_terminal_parent", "b.alpha.", "A"},
      {"below_an_empty_non_terminal", "nope._tcp.alpha.", "A"},
      {"srv_below_it", "_sip._tcp.alpha.", "SRV"},
      {"plain_answer", "web.alpha.", "A"},
      {"missing_name", "nope.alpha.", "A"},
  };
  // Every case is asked over UDP and over TCP, from both servers.
  for (const std::string transport : {"+notcp", "+tcp"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " " + transport);
      DigResult ours = dig(c.qname, c.qtype, transport + " +norec");
      DigResult theirs = test_support::dig(nsd_port, c.qname, c.qtype, transport + " +norec");
      // An empty status means NSD gave no reply; ASSERT stops the case rather than comparing
      // against nothing.
      ASSERT_FALSE(theirs.status.empty()) << theirs.raw;
      EXPECT_EQ(ours.status, theirs.status) << ours.raw << theirs.raw;
      EXPECT_EQ(ours.hasFlag("aa"), theirs.hasFlag("aa")) << ours.raw << theirs.raw;
      // Copies, because NSD's lines are trimmed below for alias cases.
      std::vector<std::string> answer = theirs.answer;
      std::vector<std::string> authority = theirs.authority;
      if (c.nsd_follows_alias) {
        std::erase_if(answer,
                      [&](const std::string& line) { return line.rfind(c.qname + " ", 0) != 0; });
        // NSD's authority, the SOA when the target lacks the type, is dropped because serve puts
        // nothing there for these cases.
        authority.clear();
      }
      EXPECT_EQ(joined(ours.answer), joined(answer)) << ours.raw << theirs.raw;
      EXPECT_EQ(joined(ours.authority), joined(authority)) << ours.raw << theirs.raw;
    }
  }
}

TEST_F(ServeE2E, AnyIsTruncatedOverUdpAndAnsweredOverTcp) {
  auto p = startServe();
  // +ignore keeps dig from retrying over TCP after TC, and +noedns limits the reply to 512 bytes.
  // www's two records would fit, so the TC comes from the ANY query itself, not from size.
  DigResult udp = dig("www.alpha.", "ANY", "+notcp +ignore +noedns");
  EXPECT_EQ(udp.status, "NOERROR");
  EXPECT_TRUE(udp.hasFlag("tc")) << udp.raw;
  EXPECT_TRUE(udp.answer.empty()) << udp.raw;
  // Over TCP, ANY returns each record at www: its A and then its AAAA.
  DigResult tcp = dig("www.alpha.", "ANY", "+tcp");
  EXPECT_FALSE(tcp.hasFlag("tc"));
  EXPECT_EQ(joined(tcp.answer),
            "www.alpha. 300 IN A 192.0.2.10\nwww.alpha. 300 IN AAAA 2001:db8::10\n")
      << tcp.raw;
}

TEST_F(ServeE2E, LongAnswerIsTruncatedOverUdpAndWholeOverTcp) {
  auto p = startServe();
  // Without EDNS the twelve TXT records exceed 512 bytes, so the reply has TC set and fewer than
  // 12 records.
  DigResult cut = dig("big.alpha.", "TXT", "+ignore +noedns");
  EXPECT_TRUE(cut.hasFlag("tc")) << cut.raw;
  EXPECT_LT(cut.answer.size(), 12u);
  // dig retries over TCP by itself after TC.
  DigResult retried = dig("big.alpha.", "TXT", "+noedns");
  EXPECT_FALSE(retried.hasFlag("tc"));
  EXPECT_EQ(retried.answer.size(), 12u) << retried.raw;
  // The raw output names TCP when dig used it, which shows the retry happened.
  EXPECT_NE(retried.raw.find("(TCP)"), std::string::npos) << retried.raw;
  // With a large EDNS buffer it fits over UDP.
  DigResult edns = dig("big.alpha.", "TXT", "+ignore +bufsize=4096");
  EXPECT_FALSE(edns.hasFlag("tc"));
  EXPECT_EQ(edns.answer.size(), 12u) << edns.raw;
}

TEST_F(ServeE2E, HttpRoutes) {
  auto p = startServe();
  // One hit and one NXDOMAIN, so the counters should read a total of 2 and nxdomain 1.
  dig("www.alpha.", "A");
  dig("nope.alpha.", "A");
  std::string metrics = curl("/metrics");
  EXPECT_NE(metrics.find("HTTP/1.1 200 OK"), std::string::npos) << metrics;
  // version=0.0.4 is the Prometheus text exposition format.
  EXPECT_NE(metrics.find("\r\nContent-Type: text/plain; version=0.0.4\r\n"), std::string::npos);
  EXPECT_NE(metrics.find("# TYPE dns_queries_total counter\ndns_queries_total 2\n"),
            std::string::npos)
      << metrics;
  EXPECT_NE(metrics.find("\ndns_queries_nxdomain 1\n"), std::string::npos) << metrics;
  std::string stats = curl("/stats");
  EXPECT_NE(stats.find("application/json"), std::string::npos);
  EXPECT_NE(stats.find("\"queries_total\":2"), std::string::npos) << stats;
  std::string health = curl("/health");
  // /health is matched byte for byte: Content-Length 3 counts the body OK plus its newline.
  EXPECT_NE(health.find("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: "
                        "3\r\nConnection: close\r\n\r\nOK\n"),
            std::string::npos)
      << health;
  std::string zones = curl("/zones");
  // Without expose_zones, /zones answers 501 with a JSON error body.
  EXPECT_NE(zones.find("HTTP/1.1 501 Not Implemented"), std::string::npos) << zones;
  EXPECT_NE(zones.find("{\"error\":\"Not implemented\"}"), std::string::npos);
  // Any unknown path gives 404.
  EXPECT_NE(curl("/nope").find("404 Not Found"), std::string::npos);
}

TEST_F(ServeE2E, ZonesRouteWhenExposed) {
  // expose_zones = true follows the prepended [server] line, so it is read as a server key.
  auto p = startServe({}, "expose_zones = true\n");
  std::string zones = curl("/zones");
  EXPECT_NE(zones.find("HTTP/1.1 200 OK"), std::string::npos) << zones;
  // The body after the blank line is a JSON array of zone names, here only alpha.
  EXPECT_NE(zones.find("\r\n\r\n[\"alpha.\"]"), std::string::npos) << zones;
}

TEST_F(ServeE2E, ControlCommandsReplyExactly) {
  // The socket path is passed as a separate argument here; the reload test uses the
  // --control-socket= form.
  auto p = startServe({"--control-socket", sock});
  // Commands are case-sensitive (ping is unknown). RELOAD takes a name with or without the final
  // dot and echoes it as given. a..b fails the name format check, while beta. passes it but is not
  // loaded. LIST_ZONES ends its list with an empty line.
  struct {
    const char* line;
    std::string reply;
  } cases[] = {
      {"PING", "OK\n"},
      {"ping", "ERROR: Unknown command: ping\n"},
      {"RELOAD", "ERROR: Usage: RELOAD <zone>\n"},
      {"RELOAD alpha", "OK Reloaded alpha\n"},
      {"RELOAD alpha.", "OK Reloaded alpha.\n"},
      {"RELOAD a..b", "ERROR: Invalid zone name format: a..b\n"},
      {"RELOAD beta.", "ERROR: Failed to reload zone: ZoneNotFound\n"},
      {"LIST_ZONES", "OK\nalpha.\n\n"},
  };
  // Each reply is compared whole, newlines included.
  for (const auto& c : cases) EXPECT_EQ(control(c.line), c.reply) << c.line;
  std::string stats = control("STATS");
  // STATS gives OK and a JSON object on the next line. Only the start and the final newline are
  // checked, because the counts vary.
  EXPECT_EQ(stats.rfind("OK\n{\"queries_total\":", 0), 0u) << stats;
  EXPECT_EQ(stats.back(), '\n');
}

TEST_F(ServeE2E, ReloadPicksUpChangesAndKeepsOldDataOnBrokenFile) {
  auto p = startServe({"--control-socket=" + sock});
  EXPECT_EQ(joined(dig("www.alpha.", "A").answer), "www.alpha. 300 IN A 192.0.2.10\n");
  EXPECT_EQ(joined(dig("www.alpha.", "A").answer),
            "www.alpha. 300 IN A 192.0.2.10\n");  // now cached
  std::string changed = kZone;
  changed.replace(changed.find("192.0.2.10"), 10, "192.0.2.99");
  dir.write("alpha.zone", changed);
  EXPECT_EQ(control("RELOAD alpha."), "OK Reloaded alpha.\n");
  // The reply may come before the log line, so the log is waited on for up to 10 s. The 7 records
  // are kZone's count.
  EXPECT_TRUE(
      p->waitForLog("info: Reloaded zone alpha. from " + zone_file + ": 7 records\n", 10000))
      << p->log();
  EXPECT_EQ(joined(dig("www.alpha.", "A").answer), "www.alpha. 300 IN A 192.0.2.99\n");
  // big.alpha. disappeared with the TXT records: NXDOMAIN.
  EXPECT_EQ(dig("big.alpha.", "TXT").status, "NXDOMAIN");

  dir.write("alpha.zone", "$ORIGIN alpha.\nwww IN A not-an-address\n");
  EXPECT_EQ(control("RELOAD alpha."), "ERROR: Failed to reload zone: InvalidZoneFile\n");
  EXPECT_TRUE(p->waitForLog(
      "error: Zone file " + zone_file + " line 2: error.InvalidRdata: A data 'not-an-address'\n",
      10000))
      << p->log();
  // The data from the last good load still answers.
  EXPECT_EQ(joined(dig("www.alpha.", "A").answer), "www.alpha. 300 IN A 192.0.2.99\n");

  // A file without the zone's SOA, or one written for another zone, would
  // answer NXDOMAIN for every name: refused, and the old data stays.
  const std::string no_soa = "$ORIGIN alpha.\nwww IN A 192.0.2.7\n";
  const std::string other_zone =
      "$ORIGIN beta.\n@ IN SOA ns1.beta. admin.beta. 1 3600 900 604800 60\nwww IN A 192.0.2.7\n";
  // Neither file may replace the loaded data: one lacks an SOA, and the other has its SOA at beta.
  for (const std::string& text : {no_soa, other_zone}) {
    dir.write("alpha.zone", text);
    EXPECT_EQ(control("RELOAD alpha."), "ERROR: Failed to reload zone: InvalidZoneFile\n");
    EXPECT_EQ(joined(dig("www.alpha.", "A").answer), "www.alpha. 300 IN A 192.0.2.99\n");
  }
  // Both reasons must be in the log. The second adds where the file's SOA really is.
  const std::string log = p->log();
  EXPECT_NE(
      log.find("error: Zone file " + zone_file + ": no SOA record at the zone's origin alpha.\n"),
      std::string::npos)
      << log;
  EXPECT_NE(log.find("error: Zone file " + zone_file +
                     ": no SOA record at the zone's origin alpha.; the file's SOA "
                     "is at beta.: does the zone name match the file's $ORIGIN?\n"),
            std::string::npos)
      << log;
  // A file that is gone: the reply says so as start-up would, the log names
  // the file, and the old data stays.
  unlink(zone_file.c_str());
  // The reply uses FileNotFound, the same error name that start-up gives for a missing zone file.
  EXPECT_EQ(control("RELOAD alpha."), "ERROR: Failed to reload zone: FileNotFound\n");
  EXPECT_TRUE(p->waitForLog("error: Zone file " + zone_file + ": error.FileNotFound\n", 10000))
      << p->log();
  // www still answers from the kept data.
  EXPECT_EQ(dig("www.alpha.", "A").status, "NOERROR");
}

TEST_F(ServeE2E, DefaultsWithoutConfigAndStartLines) {
  Process p({kServe, "--control-socket", sock, "alpha.", zone_file});
  ASSERT_TRUE(p.waitForLog("Ready for queries", 30000)) << p.log();
  // The whole log is compared, so these lines must appear in this order and nothing else may. The
  // response cache and disabled cookies are the defaults.
  const std::vector<std::string> lines = {
      "info: Loading zone alpha. from " + zone_file,
      "info: Control socket listening on " + sock,
      "info: HTTP metrics server listening on 127.0.0.1:8080",
      "info: TCP DNS server listening on 127.0.0.1:5354",
      "info: Control socket: " + sock,
      "info: HTTP metrics: http://127.0.0.1:8080/metrics",
      "info: DNS server starting on 127.0.0.1:5354",
      "info: Cache strategy: response",
      "info: DNS cookies: disabled",
      "info: Ready for queries (Ctrl+C to stop)",
  };
  EXPECT_EQ(p.log(), joined(lines));
  // The default port answers over both UDP and TCP.
  EXPECT_EQ(test_support::dig(5354, "www.alpha.", "A").status, "NOERROR");
  EXPECT_EQ(test_support::dig(5354, "www.alpha.", "A", "+tcp").status, "NOERROR");
}

// serve spawns its UDP workers after the "Ready" line, then joins them.
struct WorkerView {
  bool started = false;  // `workers` threads receive, the main thread joins
  int receiving = 0;     // threads blocked receiving when last looked at
  bool main_joins = false;
  int threads = 0;  // the process's thread count once started
};
// Polls each thread's current syscall every 20 ms for up to 30 s. It stops once the main thread
// (tid equal to pid) is waiting in futex, as it does while joining, and exactly `workers` other
// threads are in recvmmsg. Counts are reset on every pass. On timeout the last view is returned
// with started false.
WorkerView waitForWorkers(const Process& p, int workers) {
  WorkerView v;
  for (int64_t deadline = socket_util::monotonicMs() + 30000;
       socket_util::monotonicMs() < deadline;) {
    v.receiving = 0;
    v.main_joins = false;
    for (auto [tid, call] : p.threadSyscalls()) {
      if (tid == p.pid())
        v.main_joins = call == SYS_futex;
      else if (call == SYS_recvmmsg)
        ++v.receiving;
    }
    if (v.main_joins && v.receiving == workers) {
      v.started = true;
      // The thread count is taken at that moment, for comparing two runs.
      v.threads = p.threadCount();
      return v;
    }
    socket_util::sleepMs(20);
  }
  return v;
}

// Prints a view in assertion messages when the workers never settle.
std::ostream& operator<<(std::ostream& os, const WorkerView& v) {
  return os << v.receiving << " threads receiving, main thread joining: " << v.main_joins;
}

TEST_F(ServeE2E, ListensOnIpv6Loopback) {
  // A separate port for [::1]. Because the config names listen, startServe keeps it, and the
  // fixture's port goes unused.
  int p6 = nextPort();
  auto p = startServe({}, "[server]\nlisten = [::1]:" + std::to_string(p6) + "\n");
  EXPECT_NE(p->log().find("info: DNS server starting on [::1]:" + std::to_string(p6) + "\n"),
            std::string::npos);
  for (const std::string transport : {"+notcp", "+tcp"}) {
    // dig is run directly because the fixture's dig() targets the fixture's port; +short prints
    // only the address.
    CommandResult r = run("dig +short +tries=1 +time=5 @::1 -p " + std::to_string(p6) + " " +
                          transport + " www.alpha. AAAA");
    EXPECT_EQ(r.out, "2001:db8::10\n") << transport;
  }
}

TEST_F(ServeE2E, ThreadsSettingGivesThatManyWorkers) {
  auto one = startServe({}, "threads = 1\n");
  WorkerView with_one = waitForWorkers(*one, 1);
  ASSERT_TRUE(with_one.started) << with_one;
  // The first server's process is dropped before the second starts.
  one.reset();
  auto four = startServe({}, "threads = 4\n");
  WorkerView with_four = waitForWorkers(*four, 4);
  ASSERT_TRUE(with_four.started) << with_four;
  // Threads not tied to workers are the same in both runs, so 4 workers against 1 adds exactly 3.
  EXPECT_EQ(with_four.threads - with_one.threads, 3);
}

TEST_F(ServeE2E, CacheStrategyFromCommandLineWinsOverConfig) {
  // The command line says response and the config says none; the log must show response.
  auto p = startServe({"--cache-strategy", "response"}, "cache_strategy = none\n");
  EXPECT_NE(p->log().find("info: Cache strategy: response\n"), std::string::npos);
  p.reset();
  // The =none form of the option, with no cache_strategy key in the config.
  p = startServe({"--cache-strategy=none"});
  EXPECT_NE(p->log().find("info: Cache strategy: none\n"), std::string::npos);
  EXPECT_EQ(dig("www.alpha.", "A").status, "NOERROR");
}

TEST_F(ServeE2E, CookieSecretIsNeverShownAndConfigWins) {
  // 32 and 36 hex digits: the log reports only the count, and the count shows which secret was
  // taken.
  const std::string cli_secret = "00112233445566778899aabbccddeeff";
  const std::string cfg_secret = "ffeeddccbbaa99887766554433221100ffee";
  auto p = startServe({"--cookie-secret-hex", cli_secret});
  EXPECT_NE(p->log().find("info: DNS cookies: enabled (32 hex chars)\n"), std::string::npos)
      << p->log();
  // /proc/<pid>/cmdline holds the running process's arguments, separated by NUL bytes. The secret
  // must no longer be found there once serve is ready.
  std::ifstream cmdline("/proc/" + std::to_string(p->pid()) + "/cmdline");
  std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  EXPECT_EQ(args.find(cli_secret), std::string::npos) << "secret still readable in /proc";
  EXPECT_EQ(p->log().find(cli_secret), std::string::npos);
  // A client cookie gets a server cookie back.
  DigResult d = dig("www.alpha.", "A", "+cookie=0102030405060708");
  EXPECT_NE(d.raw.find("COOKIE: 0102030405060708"), std::string::npos) << d.raw;
  EXPECT_NE(d.raw.find("(good)"), std::string::npos) << d.raw;
  p.reset();

  // Both sources given: the log's count of 36 shows the config's secret wins, and neither secret
  // is printed.
  p = startServe({"--cookie-secret-hex=" + cli_secret}, "cookie_secret_hex = " + cfg_secret + "\n");
  EXPECT_NE(p->log().find("info: DNS cookies: enabled (36 hex chars)\n"), std::string::npos)
      << p->log();
  EXPECT_EQ(p->log().find(cfg_secret), std::string::npos);
}

struct FailureCase {
  const char* name;
  std::vector<std::string>
      args;            // after the program name; ZONE_FILE, CONFIG, PORT and SOCK are replaced
  std::string config;  // written to CONFIG when not empty
  std::vector<std::string> env;
  std::vector<std::string> log_lines;  // the log's last lines, exactly
  bool hold_http_port = false;         // another listener holds 127.0.0.1:8080
};
// gtest prints a parameter through PrintTo, so failures show the case's name rather than the raw
// struct.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

// Parameterised on FailureCase, reusing ServeE2E's SetUp for the temp dir, the zone file and the
// fixed-port check.
class ServeFailures : public ServeE2E, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ServeFailures, ExitWithStatusOneAndTheErrorName) {
  const auto& tc = GetParam();
  // p0 is the port that PORT stands for, and also the UDP port held below.
  int p0 = nextPort();
  // Replaces every occurrence of each placeholder in s, in the listed order. For example,
  // ZONE_FILE.missing becomes the zone path plus .missing. CONFIG becomes bad.conf in the temp
  // dir, and SOCK becomes the fixture's socket path.
  auto fill = [&](std::string s) {
    for (auto [from, to] : {std::pair<std::string, std::string>{"ZONE_FILE", zone_file},
                            {"CONFIG", dir.file("bad.conf")},
                            {"PORT", std::to_string(p0)},
                            {"SOCK", sock}}) {
      for (size_t at; (at = s.find(from)) != std::string::npos;) s.replace(at, from.size(), to);
    }
    return s;
  };
  // The config is written only when the case gives one; in zone_without_soa that text is zone
  // data. CONFIG.missing names a file that is never created.
  if (!tc.config.empty()) dir.write("bad.conf", fill(tc.config));
  std::vector<std::string> argv = {kServe};
  for (const auto& a : tc.args) argv.push_back(fill(a));
  std::vector<std::string> env;
  for (const auto& e : tc.env) env.push_back(fill(e));
  // Holds the UDP port without SO_REUSEADDR, so that only the UDP bind fails.
  int holder = socket(AF_INET, SOCK_DGRAM, 0);
  // Loopback port p0 is held for every case. Only cases that listen on PORT reach it; the others
  // fail before binding.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(p0));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // A regular file at SOCK.regular, for control_socket_path_taken.
  dir.write("control.sock.regular", "not a socket");
  std::optional<socket_util::BoundSocket> http_holder;
  if (tc.hold_http_port) {
    // SO_REUSEADDR: earlier tests leave connections to the port in TIME_WAIT,
    // and a listener still keeps serve's own bind out. Unit tests of the HTTP
    // server run beside this one and hold the port for moments: wait a
    // bounded while for it.
    auto held =
        socket_util::listenTcp(SocketAddress::v4(127, 0, 0, 1, 8080), socket_util::Reuse::address);
    // Retries every 50 ms, up to 200 times, which is about 10 s.
    for (int tries = 0; !held && tries < 200; ++tries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      held = socket_util::listenTcp(SocketAddress::v4(127, 0, 0, 1, 8080),
                                    socket_util::Reuse::address);
    }
    ASSERT_TRUE(held) << "127.0.0.1:8080 is in use";
    // Kept open until the case ends, so serve's HTTP bind fails.
    http_holder.emplace(std::move(*held));
  }

  Process p(argv, {.env = env});
  // Waits up to 30 s; an empty result means serve was still running.
  auto status = p.waitExit(30000);
  // Closed only after serve exits, so the UDP port stays held throughout its start.
  close(holder);
  ASSERT_TRUE(status) << "still running:\n" << p.log();
  EXPECT_EQ(*status, 1) << p.log();
  std::vector<std::string> lines;
  for (const auto& l : tc.log_lines) lines.push_back(fill(l));
  std::string expected = joined(lines);
  std::string log = p.log();
  // Only the tail of the log is compared, so earlier info lines do not matter. The size check
  // keeps substr in range.
  ASSERT_GE(log.size(), expected.size()) << log;
  EXPECT_EQ(log.substr(log.size() - expected.size()), expected) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ServeFailures,
    ::testing::Values(
        FailureCase{"no_arguments",
                    {},
                    "",
                    {},
                    {"error: Command line: the zone's name and its file are both needed",
                     "error: InvalidArgs"}},
        FailureCase{"zone_name_alone",
                    {"alpha."},
                    "",
                    {},
                    {"error: Command line: the zone's name and its file are both needed",
                     "error: InvalidArgs"}},
        FailureCase{"config_without_value",
                    {"alpha.", "ZONE_FILE", "--config"},
                    "",
                    {},
                    {"error: Option --config: needs a value after it", "error: InvalidArgs"}},
        FailureCase{"cache_strategy_capital",
                    {"--cache-strategy=None", "alpha.", "ZONE_FILE"},
                    "",
                    {},
                    {"error: Option --cache-strategy: 'None' is neither response nor none",
                     "error: InvalidCacheStrategy"}},
        FailureCase{"bad_zone_name", {"a..b", "ZONE_FILE"}, "", {}, {"error: InvalidName"}},
        // Each kind of start-up failure names its place on the line before
        // the error's name.
        FailureCase{"missing_zone_file",
                    {"alpha.", "ZONE_FILE.missing"},
                    "",
                    {},
                    {"error: Zone file ZONE_FILE.missing", "error: FileNotFound"}},
        FailureCase{"missing_config_file",
                    {"-c", "CONFIG.missing", "alpha.", "ZONE_FILE"},
                    "",
                    {},
                    {"error: Configuration file CONFIG.missing", "error: FileNotFound"}},
        FailureCase{"two_listen_addresses",
                    {"-c", "CONFIG", "alpha.", "ZONE_FILE"},
                    "[server]\nlisten = 127.0.0.1:PORT\nlisten = 127.0.0.1:PORT\n",
                    {},
                    {"error: authoritative serve currently supports exactly one listen address",
                     "error: InvalidArgs"}},
        FailureCase{
            "unknown_config_key",
            {"-c", "CONFIG", "alpha.", "ZONE_FILE"},
            "[server]\nlisten = 127.0.0.1:PORT\ncolour = blue\n",
            {},
            {"error: Configuration file CONFIG, line 3, key 'colour'", "error: UnknownConfigKey"}},
        FailureCase{"listen_host_not_a_literal",
                    {"-c", "CONFIG", "alpha.", "ZONE_FILE"},
                    "[server]\nlisten = localhost:PORT\n",
                    {},
                    {"error: Configuration file CONFIG, line 2, key 'listen': 'localhost:PORT': "
                     "the host must be a "
                     "numeric IPv4 or IPv6 address; names are not looked up",
                     "error: ParseFailed"}},
        FailureCase{"environment_listen_host_not_a_literal",
                    {"-c", "CONFIG", "alpha.", "ZONE_FILE"},
                    "[server]\nlisten = 127.0.0.1:PORT\n",
                    {"DNS_LISTEN=localhost:PORT"},
                    {"error: Environment variable DNS_LISTEN: 'localhost:PORT': the host must be a "
                     "numeric IPv4 or "
                     "IPv6 address; names are not looked up",
                     "error: ParseFailed"}},
        FailureCase{"environment_listen_without_port",
                    {"-c", "CONFIG", "alpha.", "ZONE_FILE"},
                    "[server]\nlisten = 127.0.0.1:PORT\n",
                    {"DNS_LISTEN=bad"},
                    {"error: Invalid listen address 'bad': error.InvalidAddress",
                     "error: Environment variable DNS_LISTEN", "error: InvalidListenAddress"}},
        FailureCase{"environment_threads_with_blank",
                    {"-c", "CONFIG", "alpha.", "ZONE_FILE"},
                    "[server]\nlisten = 127.0.0.1:PORT\n",
                    {"DNS_THREADS= 4"},
                    {"error: Environment variable DNS_THREADS", "error: InvalidCharacter"}},
        // The secret itself is never shown, only what is wrong with it.
        FailureCase{
            "short_cookie_secret",
            {"--cookie-secret-hex", "0123456789abcde", "alpha.", "ZONE_FILE"},
            "",
            {},
            {"error: Option --cookie-secret-hex: must be at least 16 hexadecimal digits, not 15",
             "error: InvalidCookieSecretHex"}},
        FailureCase{"configured_cookie_secret_too_short",
                    {"-c", "CONFIG", "alpha.", "ZONE_FILE"},
                    "[server]\nlisten = 127.0.0.1:PORT\ncookie_secret_hex = abc\n",
                    {},
                    {"error: Configuration file CONFIG, line 3, key 'cookie_secret_hex': must be "
                     "at least 16 "
                     "hexadecimal digits, not 3",
                     "error: InvalidCookieSecretHex"}},
        FailureCase{"environment_cookie_secret_not_hex",
                    {"-c", "CONFIG", "alpha.", "ZONE_FILE"},
                    "[server]\nlisten = 127.0.0.1:PORT\n",
                    {"DNS_COOKIE_SECRET_HEX=00112233445566778899aabbccddeeXf"},
                    {"error: Environment variable DNS_COOKIE_SECRET_HEX: must be hexadecimal "
                     "digits: characters 31 "
                     "and 32 are not",
                     "error: InvalidCookieSecretHex"}},
        FailureCase{"control_socket_path_taken",
                    {"--control-socket", "SOCK.regular", "alpha.", "ZONE_FILE"},
                    "",
                    {},
                    {"error: Control socket path SOCK.regular", "error: PathInUse"}},
        // A zone that would answer NXDOMAIN for every name does not start.
        FailureCase{"zone_name_not_the_files_origin",
                    {"beta.", "ZONE_FILE"},
                    "",
                    {},
                    {"error: Zone file ZONE_FILE: no SOA record at the zone's origin beta.; the "
                     "file's SOA is at "
                     "alpha.: does the zone name match the file's $ORIGIN?",
                     "error: Zone file ZONE_FILE", "error: InvalidZoneFile"}},
        // Here the case's file is the zone file.
        FailureCase{"zone_without_soa",
                    {"alpha.", "CONFIG"},
                    "$ORIGIN alpha.\nwww IN A 192.0.2.7\n",
                    {},
                    {"error: Zone file CONFIG: no SOA record at the zone's origin alpha.",
                     "error: Zone file CONFIG", "error: InvalidZoneFile"}},
        FailureCase{"udp_port_taken",
                    {"-c", "CONFIG", "alpha.", "ZONE_FILE"},
                    "[server]\nlisten = 127.0.0.1:PORT\n",
                    {},
                    {"info: TCP accept loop stopped", "error: UDP listen address 127.0.0.1:PORT",
                     "error: AddressInUse"}},
        FailureCase{"http_port_taken",
                    {"-c", "CONFIG", "alpha.", "ZONE_FILE"},
                    "[server]\nlisten = 127.0.0.1:PORT\n",
                    {},
                    {"error: HTTP metrics address 127.0.0.1:8080", "error: AddressInUse"},
                    true}),
    test_support::CaseName());

// dnsperf load over both transports: nothing lost, and the counters add up.
// The load is a fixed number of queries, not a time span, so a slow machine
// only makes it take longer.
TEST_F(ServeE2E, LoadLosesNothingAndCountersAddUp) {
  // Two worker threads for the load run.
  auto p = startServe({}, "threads = 2\ntcp_max_queries_per_connection = 0\n");
  std::string queries = dir.file("queries.txt");
  {
    std::ofstream q(queries);
    // 50 rounds of three queries: a hit, a missing name that differs each round, and the apex MX,
    // giving 150 queries in the file.
    for (int i = 0; i < 50; ++i) q << "www.alpha. A\nnope" << i << ".alpha. A\nalpha. MX\n";
  }
  // -n 10 passes over the file: 10 × 150 = 1500 queries per transport.
  const uint64_t per_mode = 10 * 150;  // ten passes over the file
  uint64_t completed = 0;
  for (const std::string mode : {"udp", "tcp"}) {
    // -l only bounds a hung run; -t leaves a query 10 s before it counts as lost.
    CommandResult r = run("dnsperf -s 127.0.0.1 -p " + std::to_string(port) + " -m " + mode +
                              " -d " + queries + " -n 10 -l 60 -t 10 -c 4 -q 20 -Q 2000",
                          90);
    ASSERT_EQ(r.status, 0) << r.out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"(Queries sent:\s+(\d+))"))) << r.out;
    EXPECT_EQ(std::stoull(m[1]), per_mode) << r.out;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"(Queries completed:\s+(\d+))"))) << r.out;
    uint64_t done = std::stoull(m[1]);
    // Sent and completed must both equal 1500, and the lost count must read 0.
    EXPECT_EQ(done, per_mode) << r.out;
    completed += done;
    EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(Queries lost:\s+0 )"))) << r.out;
  }
  std::string stats = curl("/stats");
  // Reads a numeric field from the /stats JSON by regex. A missing field gives ~0ull, which fails
  // the comparison instead of letting stoull throw.
  auto field = [&](const std::string& name) -> uint64_t {
    std::smatch m;
    if (!std::regex_search(stats, m, std::regex("\"" + name + "\":(\\d+)"))) return ~0ull;
    return std::stoull(m[1]);
  };
  // Counters cover both runs: 3000 queries in all. In each round the hit and the MX succeed and
  // the missing name gives NXDOMAIN, so success plus nxdomain accounts for every query.
  EXPECT_EQ(field("queries_total"), completed) << stats;
  EXPECT_EQ(field("queries_success") + field("queries_nxdomain"), completed) << stats;
  // No query may have ended in SERVFAIL.
  EXPECT_EQ(field("queries_servfail"), 0u);
}

}  // namespace
