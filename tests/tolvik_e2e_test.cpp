// End-to-end tests of the tolvik example: the real binary on 127.0.0.1:5353
// (fixed, hence serialised with the other *_e2e tests, and as root run in a
// network namespace of their own) queried with dig.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cases.h"
#include "fixed_ports.h"
#include "process.h"
#include "socket_util.h"
#include "test_files.h"

using test_support::DigResult;
using test_support::Process;
using test_support::TempDir;

namespace {

const std::string kTolvik = std::string(DNS_BUILD_DIR) + "/tolvik";
// Each test unlinks this path first, so whether tolvik wrote it can be checked afresh.
const std::string kSamplePath = "/tmp/example.com.zone";
// The exact bytes tolvik must write: 267 octets, with no newline after the MX line.
const std::string kSample =
    "$ORIGIN example.com.\n"
    "$TTL 300\n"
    "@  IN SOA ns1.example.com. admin.example.com. 2024010100 3600 900 604800 86400\n"
    "@  IN NS  ns1.example.com.\n"
    "@  IN NS  ns2.example.com.\n"
    "@  IN A   198.51.100.10\n"
    "www IN A   198.51.100.10\n"
    "mail IN A  198.51.100.20\n"
    "@  IN MX  10 mail.example.com.";

const std::string kListening = "info: TCP DNS server listening on 127.0.0.1:5353\n";
const test_support::FixedPorts kFixedPorts{{SocketAddress::v4(127, 0, 0, 1, 5353)}};

using test_support::readFile;

// Uses lstat, so a symlink counts as existing even when its target is missing.
bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

DigResult digTcp(const std::string& name, const std::string& type,
                 const std::string& options = "") {
  // +norec clears RD, so replies come from tolvik's own zone data.
  return test_support::dig(5353, name, type, "+tcp +norec " + options);
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Checks the exact startup log, the file contents, and several answers. www gets an authoritative
// answer. A missing name gets NXDOMAIN with the SOA in authority. MX brings the mail host's A
// record as additional data. ANY returns all five records at the apex with no TC. A UDP query gets
// no status at all.
TEST(TolvikE2E, WritesTheSampleZoneAndAnswersItOverTcpOnly) {
  if (auto why = kFixedPorts.unavailable()) GTEST_SKIP() << *why;
  unlink(kSamplePath.c_str());
  Process p({kTolvik});
  ASSERT_TRUE(p.waitForLog(kListening, 10000)) << p.log();
  EXPECT_EQ(p.log(),
            "Starting TCP DNS server on 127.0.0.1:5353\n"
            "Test with: dig @127.0.0.1 -p 5353 +tcp www.example.com A\n"
            "Press Ctrl+C to stop\n\n" +
                kListening);
  EXPECT_EQ(readFile(kSamplePath), kSample);
  EXPECT_EQ(kSample.size(), 267u);

  DigResult www = digTcp("www.example.com.", "A");
  EXPECT_EQ(www.status, "NOERROR");
  EXPECT_TRUE(www.hasFlag("aa"));
  EXPECT_EQ(joined(www.answer), "www.example.com. 300 IN A 198.51.100.10\n") << www.raw;

  DigResult missing = digTcp("nope.example.com.", "A");
  EXPECT_EQ(missing.status, "NXDOMAIN");
  EXPECT_EQ(joined(missing.authority),
            "example.com. 300 IN SOA ns1.example.com. admin.example.com. 2024010100 3600 900 "
            "604800 86400\n")
      << missing.raw;

  DigResult mx = digTcp("example.com.", "MX");
  EXPECT_EQ(joined(mx.answer), "example.com. 300 IN MX 10 mail.example.com.\n") << mx.raw;
  EXPECT_EQ(joined(mx.additional), "mail.example.com. 300 IN A 198.51.100.20\n") << mx.raw;

  // ANY over TCP: every record of the name, in file order.
  DigResult any = digTcp("example.com.", "ANY");
  EXPECT_EQ(any.answer.size(), 5u) << any.raw;
  EXPECT_FALSE(any.hasFlag("tc"));

  // No UDP service.
  EXPECT_EQ(test_support::dig(5353, "www.example.com.", "A", "+notcp +tries=1 +time=1").status, "");
}

// dig must report its client cookie echoed and the server cookie as good. The secret's hex digits
// must not remain readable in the process's /proc cmdline.
TEST(TolvikE2E, CookieSecretTurnsCookiesOn) {
  if (auto why = kFixedPorts.unavailable()) GTEST_SKIP() << *why;
  Process p({kTolvik, "--cookie-secret-hex=0011223344556677"});
  ASSERT_TRUE(p.waitForLog(kListening, 10000)) << p.log();
  DigResult d = digTcp("www.example.com.", "A", "+cookie=0102030405060708");
  EXPECT_NE(d.raw.find("COOKIE: 0102030405060708"), std::string::npos) << d.raw;
  EXPECT_NE(d.raw.find("(good)"), std::string::npos) << d.raw;
  std::ifstream cmdline("/proc/" + std::to_string(p.pid()) + "/cmdline");
  std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  EXPECT_EQ(args.find("0011223344556677"), std::string::npos);
}

struct FailureCase {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::string> last_lines;  // the log's last lines, exactly
  bool file_written;
  bool hold_port = false;  // another listener holds 127.0.0.1:5353
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class TolvikFailures : public ::testing::TestWithParam<FailureCase> {};

// tolvik must exit with status 1 within 10 s. Only the tail of its log is compared, exactly.
// file_written tells whether the sample was written before the failure. When the port must be
// held, the test is skipped if the fixed port is unavailable.
TEST_P(TolvikFailures, ExitWithStatusOne) {
  const auto& tc = GetParam();
  unlink(kSamplePath.c_str());
  std::optional<socket_util::BoundSocket> holder;
  if (tc.hold_port) {
    if (auto why = kFixedPorts.unavailable()) GTEST_SKIP() << *why;
    auto held =
        socket_util::listenTcp(SocketAddress::v4(127, 0, 0, 1, 5353), socket_util::Reuse::none);
    ASSERT_TRUE(held) << "127.0.0.1:5353 is in use";
    holder.emplace(std::move(*held));
  }
  std::vector<std::string> argv = {kTolvik};
  argv.insert(argv.end(), tc.args.begin(), tc.args.end());
  Process p(argv);
  auto status = p.waitExit(10000);
  ASSERT_TRUE(status) << p.log();
  EXPECT_EQ(*status, 1);
  std::string expected;
  for (const auto& line : tc.last_lines) expected += line + "\n";
  const std::string log = p.log();
  ASSERT_GE(log.size(), expected.size()) << log;
  EXPECT_EQ(log.substr(log.size() - expected.size()), expected) << log;
  EXPECT_EQ(exists(kSamplePath), tc.file_written);
}

// Bad arguments stop tolvik before it writes the sample. A 15-digit secret and a taken port fail
// only after it has written the file.
INSTANTIATE_TEST_SUITE_P(
    Cases, TolvikFailures,
    ::testing::Values(
        FailureCase{"other_argument", {"--port", "53"}, {"error: InvalidArgs"}, false},
        FailureCase{"option_without_value", {"--cookie-secret-hex"}, {"error: InvalidArgs"}, false},
        FailureCase{"secret_of_15_digits",
                    {"--cookie-secret-hex", "0123456789abcde"},
                    {"error: InvalidCookieSecretHex"},
                    true},
        // The failing step names its place before the error's name.
        FailureCase{"port_taken",
                    {},
                    {"error: TCP listen address 127.0.0.1:5353", "error: AddressInUse"},
                    true,
                    true}),
    test_support::CaseName());

// The sample path lies in a directory every user can write to: a link planted
// there must not make tolvik overwrite the file it points to.
TEST(TolvikE2E, RefusesALinkAtTheSamplePath) {
  TempDir dir;
  dir.write("precious", "keep me");
  unlink(kSamplePath.c_str());
  // tolvik must exit 1 with exactly these two log lines and leave the link's target unchanged. The
  // link is removed right after exit, so later tests find the path clear.
  ASSERT_EQ(symlink(dir.file("precious").c_str(), kSamplePath.c_str()), 0);
  Process p({kTolvik});
  auto status = p.waitExit(10000);
  unlink(kSamplePath.c_str());
  ASSERT_TRUE(status) << p.log();
  EXPECT_EQ(*status, 1);
  EXPECT_EQ(p.log(), "error: Sample zone file " + kSamplePath + "\nerror: UnsafeFile\n");
  EXPECT_EQ(readFile(dir.file("precious")), "keep me");
}

}  // namespace
