/*
 * Tests the load balancer's configuration reading. It covers Config::parseAddress on host:port
 * text and Config::parse on whole texts, with its defaults, line rules and first-error reporting.
 * It also covers parsePolicy against policyName, parseFile's size limit and missing files, and the
 * vantor helpers that create, load and warn about files. Tables pair a text with an expected value
 * or Error. File tests write into a TempDir and capture stderr to compare the exact warnings
 * loadConfig prints.
 */
#include "loadbalancer/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>

#include "cases.h"
#include "loadbalancer/vantor.h"
#include "test_files.h"

namespace {

using loadbalancer::LoadBalancePolicy;
using loadbalancer::config::Config;

// The smallest valid text: one backend, every other setting at its default.
constexpr const char* one_backend = "backend = 127.0.0.1:5353 1\n";

// ---- addresses -------------------------------------------------------------

struct AddressCase {
  const char* name;
  std::string text;
  // Nullopt means the text must be refused with error; the error field is left empty for accepted
  // cases.
  std::optional<SocketAddress> address;
  Error error;
};

class ParseAddress : public testing::TestWithParam<AddressCase> {};

TEST_P(ParseAddress, ReadsOrRejects) {
  const AddressCase& c = GetParam();
  auto r = Config::parseAddress(c.text);
  if (c.address) {
    ASSERT_TRUE(r.ok()) << errorName(r.error());
    EXPECT_EQ(*r, *c.address);
  } else {
    ASSERT_FALSE(r.ok());
    // Errors are compared through errorName, so a mismatch prints both names.
    EXPECT_EQ(errorName(r.error()), errorName(c.error));
  }
}

// The port takes a plus, underscores between digits and leading zeros, and it is checked before
// the host ("host:x" gives InvalidPort). Brackets or a second colon give InvalidFormat. The host
// must be a dotted IPv4 address without leading zeros, never a name.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseAddress,
    testing::Values(
        AddressCase{"loopback", "127.0.0.1:5353", SocketAddress::v4(127, 0, 0, 1, 5353), {}},
        AddressCase{"any_port_zero", "0.0.0.0:0", SocketAddress::v4(0, 0, 0, 0, 0), {}},
        AddressCase{"max_octets_and_port",
                    "255.255.255.255:65535",
                    SocketAddress::v4(255, 255, 255, 255, 65535),
                    {}},
        AddressCase{
            "port_underscore_and_plus", "10.0.0.1:+5_3", SocketAddress::v4(10, 0, 0, 1, 53), {}},
        AddressCase{"port_leading_zeros", "10.0.0.1:0053", SocketAddress::v4(10, 0, 0, 1, 53), {}},
        AddressCase{"no_colon", "127.0.0.1", std::nullopt, Error::InvalidPort},
        AddressCase{"empty_port", "127.0.0.1:", std::nullopt, Error::InvalidPort},
        AddressCase{"port_too_big", "127.0.0.1:65536", std::nullopt, Error::InvalidPort},
        AddressCase{"port_letters", "127.0.0.1:dns", std::nullopt, Error::InvalidPort},
        AddressCase{"bad_port_before_bad_host", "host:x", std::nullopt, Error::InvalidPort},
        AddressCase{"bracketed_ipv6", "[::1]:53", std::nullopt, Error::InvalidFormat},
        AddressCase{"two_colons", "1.2.3.4:5:6", std::nullopt, Error::InvalidFormat},
        AddressCase{"leading_zero", "127.0.0.01:53", std::nullopt, Error::InvalidAddress},
        AddressCase{"host_name", "localhost:53", std::nullopt, Error::InvalidAddress},
        AddressCase{"empty_host", ":53", std::nullopt, Error::InvalidAddress},
        AddressCase{"three_parts", "10.0.1:53", std::nullopt, Error::InvalidAddress},
        AddressCase{"five_parts", "10.0.0.1.2:53", std::nullopt, Error::InvalidAddress},
        AddressCase{"part_over_255", "10.0.0.256:53", std::nullopt, Error::InvalidAddress},
        AddressCase{"empty_part", "10..0.1:53", std::nullopt, Error::InvalidAddress},
        AddressCase{"trailing_dot", "10.0.0.1.:53", std::nullopt, Error::InvalidAddress},
        AddressCase{"plus_in_part", "+1.0.0.1:53", std::nullopt, Error::InvalidAddress}),
    test_support::CaseName());

// ---- whole texts -------------------------------------------------------------

struct TextCase {
  const char* name;
  std::string text;
  Error error;  // the expected failure
};

class ParseRejects : public testing::TestWithParam<TextCase> {};

// Parsing stops at the first failure in file order, so only that error is reported.
TEST_P(ParseRejects, WithTheFirstError) {
  auto r = Config::parse(GetParam().text);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(errorName(r.error()), errorName(GetParam().error));
}

// A text without a backend line gives MissingRequired. A backend needs exactly one blank before a
// weight that fits 32 bits (4294967296 is 2^32). Timeouts share that bound and give Overflow for
// it and for negatives. Policy names are case-sensitive, and a "#" after a number is an invalid
// character. Zero timeouts and connection limits are refused. The health-check timeout must be
// below its interval, and probe labels must be 1 to 63 characters.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseRejects,
    testing::Values(
        TextCase{"empty_file", "", Error::MissingRequired},
        TextCase{"only_settings", "# comment\npolicy = hashed\ntimeout = 5\n",
                 Error::MissingRequired},
        TextCase{"bare_backend_word", "backend\n", Error::MissingRequired},
        TextCase{"commented_backend", "#backend = 127.0.0.1:53 1\n", Error::MissingRequired},
        TextCase{"backend_without_weight", "backend = 127.0.0.1:53\n", Error::InvalidFormat},
        TextCase{"backend_without_weight_trailing_blank", "backend = 127.0.0.1:53 \n",
                 Error::InvalidFormat},
        TextCase{"backend_two_blanks", "backend = 127.0.0.1:53  1\n", Error::InvalidWeight},
        TextCase{"backend_weight_too_big", "backend = 127.0.0.1:53 4294967296\n",
                 Error::InvalidWeight},
        TextCase{"backend_bad_address", "backend = 127.0.0.1 1\n", Error::InvalidPort},
        TextCase{"policy_capital", "policy = Round_robin\nbackend = 127.0.0.1:53 1\n",
                 Error::InvalidPolicy},
        TextCase{"timeout_with_comment", "timeout = 100 # ms\nbackend = 127.0.0.1:53 1\n",
                 Error::InvalidCharacter},
        TextCase{"timeout_too_big", "timeout = 4294967296\nbackend = 127.0.0.1:53 1\n",
                 Error::Overflow},
        TextCase{"timeout_negative", "timeout = -5\nbackend = 127.0.0.1:53 1\n", Error::Overflow},
        TextCase{"timeout_underscore_after_sign", "timeout = +_5\nbackend = 127.0.0.1:53 1\n",
                 Error::InvalidCharacter},
        TextCase{"timeout_empty_between_separators", "timeout =  = 5\nbackend = 127.0.0.1:53 1\n",
                 Error::InvalidCharacter},
        TextCase{"timeout_zero", "timeout = 0\nbackend = 127.0.0.1:53 1\n", Error::InvalidTimeout},
        TextCase{"max_connections_zero", "max_connections = 0\nbackend = 127.0.0.1:53 1\n",
                 Error::InvalidMaxConnections},
        TextCase{"idle_timeout_zero", "idle_timeout = 0\nbackend = 127.0.0.1:53 1\n",
                 Error::InvalidIdleTimeout},
        TextCase{"first_failure_wins",
                 "timeout = 0\nmax_connections = 0\nbackend = 127.0.0.1:53 1\n",
                 Error::InvalidTimeout},
        TextCase{"first_bad_line_wins", "policy = x\ntimeout = y\nbackend = 127.0.0.1:53 1\n",
                 Error::InvalidPolicy},
        TextCase{
            "hc_interval_zero",
            "health_check_enabled = true\nhealth_check_interval = 0\nbackend = 127.0.0.1:53 1\n",
            Error::InvalidHealthCheckInterval},
        TextCase{
            "hc_timeout_zero",
            "health_check_enabled = true\nhealth_check_timeout = 0\nbackend = 127.0.0.1:53 1\n",
            Error::InvalidHealthCheckTimeout},
        TextCase{"hc_timeout_equal_interval",
                 "health_check_enabled = true\nhealth_check_interval = 1000\nhealth_check_timeout "
                 "= 1000\n"
                 "backend = 127.0.0.1:53 1\n",
                 Error::HealthCheckTimeoutTooLarge},
        TextCase{"probe_name_empty_label",
                 "health_check_query = health..check\nbackend = 127.0.0.1:53 1\n",
                 Error::InvalidName},
        TextCase{
            "probe_name_label_over_63",
            "backend = 127.0.0.1:53 1\nhealth_check_query = " + std::string(64, 'a') + ".check\n",
            Error::LabelTooLong},
        TextCase{"listen_without_port", "listen_udp = 0.0.0.0\nbackend = 127.0.0.1:53 1\n",
                 Error::InvalidPort}),
    test_support::CaseName());

TEST(ConfigParse, SingleBackendLineGivesEveryDefault) {
  auto r = Config::parse(one_backend);
  ASSERT_TRUE(r.ok()) << errorName(r.error());
  const Config& c = *r;
  EXPECT_EQ(c.listen_udp, SocketAddress::v4(0, 0, 0, 0, 15353));
  EXPECT_EQ(c.listen_tcp, SocketAddress::v4(0, 0, 0, 0, 15353));
  EXPECT_EQ(c.policy, LoadBalancePolicy::round_robin);
  EXPECT_EQ(c.timeout_ms, 2000u);
  EXPECT_EQ(c.max_connections, 10u);
  EXPECT_EQ(c.idle_timeout_ms, 60000u);
  EXPECT_FALSE(c.health_check_enabled);
  EXPECT_EQ(c.health_check_interval_ms, 5000u);
  EXPECT_EQ(c.health_check_timeout_ms, 1000u);
  // The probe name and type are kept as text here, not as parsed values.
  EXPECT_EQ(c.health_check_query, "health.check");
  EXPECT_EQ(c.health_check_type, "A");
  ASSERT_EQ(c.backends.size(), 1u);
  EXPECT_EQ(c.backends[0].address, SocketAddress::v4(127, 0, 0, 1, 5353));
  EXPECT_EQ(c.backends[0].weight, 1u);
}

// Shown here: CRLF endings, indented comments, a later duplicate key winning, optional blanks
// around "=", underscores and leading zeros in numbers, and unknown keys ignored. The value runs
// to the line end and keeps any "#" or later "=". Words after a backend's weight are ignored,
// weight 0 is allowed, and duplicate backends are both kept.
TEST(ConfigParse, EveryKeyAndTheLineRules) {
  auto r = Config::parse(
      "  # indented comment\r\n"
      "listen_udp = 127.0.0.1:1\r\n"
      "listen_udp = 127.0.0.2:2\r\n"  // the later line wins
      "listen_tcp = 127.0.0.3:3\n"
      "policy = least_loaded\n"
      "timeout=9999\n"  // blanks around "=" or none
      "max_connections \t=  3\n"
      "idle_timeout = 60_000\n"
      "unknown_key = whatever\n"
      "health_check_enabled = true\n"
      "health_check_interval = 0100\n"
      "health_check_timeout = 50\n"
      "health_check_query = a.b # c\n"     // "#" after a value belongs to it
      "health_check_type = AAAA = kept\n"  // a later "=" belongs to the value
      "\tbackend = 10.0.0.1:53 0 extra words\t\n"
      "backend = 10.0.0.1:53 7\n");
  ASSERT_TRUE(r.ok()) << errorName(r.error());
  const Config& c = *r;
  EXPECT_EQ(c.listen_udp, SocketAddress::v4(127, 0, 0, 2, 2));
  EXPECT_EQ(c.listen_tcp, SocketAddress::v4(127, 0, 0, 3, 3));
  EXPECT_EQ(c.policy, LoadBalancePolicy::least_loaded);
  EXPECT_EQ(c.timeout_ms, 9999u);
  EXPECT_EQ(c.max_connections, 3u);
  EXPECT_EQ(c.idle_timeout_ms, 60000u);
  EXPECT_TRUE(c.health_check_enabled);
  EXPECT_EQ(c.health_check_interval_ms, 100u);
  EXPECT_EQ(c.health_check_timeout_ms, 50u);
  EXPECT_EQ(c.health_check_query, "a.b # c");
  EXPECT_EQ(c.health_check_type, "AAAA = kept");
  ASSERT_EQ(c.backends.size(), 2u);
  EXPECT_EQ(c.backends[0].weight, 0u);
  EXPECT_EQ(c.backends[1].weight, 7u);
  EXPECT_EQ(c.backends[0].address, c.backends[1].address);
}

TEST(ConfigParse, HealthCheckValuesAreCheckedOnlyWhenEnabled) {
  // Only the exact word "true" enables health checks, and zero health values pass whenever they
  // are off.
  for (const char* enabled : {"false", "yes", "True"}) {
    auto r = Config::parse(std::string("health_check_enabled = ") + enabled +
                           "\nhealth_check_interval = 0\nhealth_check_timeout = 0\n" + one_backend);
    ASSERT_TRUE(r.ok()) << enabled << ": " << errorName(r.error());
    EXPECT_FALSE(r->health_check_enabled) << enabled;
  }
}

TEST(ConfigParse, PolicyNames) {
  const std::pair<const char*, LoadBalancePolicy> names[] = {
      {"round_robin", LoadBalancePolicy::round_robin},
      {"weighted", LoadBalancePolicy::weighted},
      {"hashed", LoadBalancePolicy::hashed},
      {"least_loaded", LoadBalancePolicy::least_loaded}};
  // parsePolicy and policyName must be inverses for all four names.
  for (const auto& [text, policy] : names) {
    auto r = Config::parsePolicy(text);
    ASSERT_TRUE(r.ok()) << text;
    EXPECT_EQ(*r, policy);
    EXPECT_EQ(loadbalancer::policyName(policy), text);
  }
}

// ---- files -------------------------------------------------------------------

class ConfigFile : public testing::Test {
 protected:
  std::string path(const char* name) const { return dir_.file(name); }
  static void write(const std::string& p, const std::string& text) {
    test_support::writeFile(p, text);
  }
  static std::string read(const std::string& p) { return test_support::readFile(p); }
  test_support::TempDir dir_;
};

TEST_F(ConfigFile, SizeLimitIsOneMebibyte) {
  std::string text = one_backend;
  // Padding with newlines brings the text to exactly max_file_size bytes; blank lines parse as
  // nothing.
  text.append(loadbalancer::config::max_file_size - text.size(), '\n');
  write(path("full.conf"), text);
  EXPECT_TRUE(Config::parseFile(path("full.conf")).ok());
  write(path("over.conf"), text + "\n");
  auto r = Config::parseFile(path("over.conf"));
  ASSERT_FALSE(r.ok());
  // One byte over the limit is refused with StreamTooLong before any parsing.
  EXPECT_EQ(r.error(), Error::StreamTooLong);
}

TEST_F(ConfigFile, MissingFileIsFileNotFound) {
  auto r = Config::parseFile(path("absent.conf"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), Error::FileNotFound);
}

TEST_F(ConfigFile, DefaultFileIsWrittenOnceAndLoads) {
  const std::string p = path("vantor.conf");
  auto r = vantor::loadOrCreateConfig(p);
  ASSERT_TRUE(r.ok()) << errorName(r.error());
  EXPECT_EQ(read(p), vantor::defaultConfigText());
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  // umask can only be read by setting it, so it is set to 0 and then restored at once.
  mode_t mask = umask(0);
  umask(mask);
  // The file is created with mode 0666 reduced by the process umask.
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);

  ASSERT_EQ(r->backends.size(), 2u);
  for (const auto& b : r->backends) {
    EXPECT_EQ(b.address.port(), 53);
    EXPECT_EQ(b.weight, 100u);
  }
  // Every other value equals the built-in default.
  auto bare = Config::parse(
      vantor::defaultConfigText().substr(vantor::defaultConfigText().find("# Public")));
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(r->listen_udp, bare->listen_udp);
  EXPECT_EQ(r->timeout_ms, bare->timeout_ms);
  EXPECT_EQ(r->idle_timeout_ms, bare->idle_timeout_ms);
  EXPECT_EQ(r->health_check_interval_ms, bare->health_check_interval_ms);
  EXPECT_EQ(r->health_check_query, bare->health_check_query);
  EXPECT_TRUE(vantor::defaultConfigText().ends_with("\n"));

  // An existing file is never replaced.
  write(p, one_backend);
  // An existing file is refused with PathAlreadyExists and its contents stay as written.
  auto again = vantor::createDefaultConfig(p);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), Error::PathAlreadyExists);
  EXPECT_EQ(read(p), one_backend);
}

// Lines that change nothing although they look like settings are still
// skipped, each with a warning naming its line; so is a health-check switch
// that is neither on nor off.
struct SkippedCase {
  const char* name;
  std::string text;
  Error error;      // Unexpected: the file loads
  const char* log;  // after "Loading configuration from PATH"; PATH stands for the path
};
void PrintTo(const SkippedCase& c, std::ostream* os) { *os << c.name; }

class SkippedLines : public ConfigFile, public testing::WithParamInterface<SkippedCase> {};

TEST_P(SkippedLines, WarnWithTheirLineNumber) {
  const SkippedCase& c = GetParam();
  const std::string p = path("vantor.conf");
  write(p, c.text);
  test_support::StderrCapture log;
  auto r = vantor::loadConfig(p);
  // Error::Unexpected marks cases where the file must load.
  if (c.error == Error::Unexpected) {
    ASSERT_TRUE(r.ok()) << errorName(r.error());
    // Defaults confirm that the skipped lines changed nothing.
    EXPECT_EQ(r->listen_udp, SocketAddress::v4(0, 0, 0, 0, 15353));
    EXPECT_EQ(r->timeout_ms, 2000u);
  } else {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
  std::string want = "info: Loading configuration from PATH\n" + std::string(c.log);
  // Each PATH placeholder is swapped for the real path before the log is compared.
  for (size_t at; (at = want.find("PATH")) != std::string::npos;) want.replace(at, 4, p);
  EXPECT_EQ(log.text(), want);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SkippedLines,
    testing::Values(
        SkippedCase{
            "no_separator",
            "# listen on loopback only\nlisten_udp 127.0.0.1:15353\n" + std::string(one_backend),
            Error::Unexpected,
            "warning: Skipped line 2 of PATH: no \"=\" separator: "
            "listen_udp 127.0.0.1:15353\n"},
        SkippedCase{"unknown_key",
                    std::string(one_backend) + "\nlisten = 127.0.0.1:15353\ntime out = 5\n",
                    Error::Unexpected,
                    "warning: Skipped line 3 of PATH: unknown key \"listen\"\n"
                    "warning: Skipped line 4 of PATH: unknown key \"time out\"\n"},
        // Anything but "true" turns health checks off, with a warning unless it is "false".
        SkippedCase{
            "health_checks_neither_on_nor_off",
            std::string(one_backend) + "health_check_enabled = true\nhealth_check_enabled = yes\n",
            Error::Unexpected,
            "warning: Line 3 of PATH: health_check_enabled \"yes\" is neither \"true\" nor "
            "\"false\" "
            "and is taken as false (health checks off)\n"},
        SkippedCase{"health_checks_true_or_false",
                    std::string(one_backend) +
                        "health_check_enabled = true\nhealth_check_enabled = false\n",
                    Error::Unexpected, ""},
        // Said even when the parse then fails: here it explains the failure.
        SkippedCase{"before_a_failure", "backend 127.0.0.1:53 1\n", Error::MissingRequired,
                    "warning: Skipped line 1 of PATH: no \"=\" separator: "
                    "backend 127.0.0.1:53 1\n"}),
    test_support::CaseName());

// One formatting slip must not open the relay on every interface.
TEST_F(ConfigFile, SettingsWithoutBlanksAroundTheSeparatorAreRead) {
  const std::string p = path("vantor.conf");
  // Settings with no blank around "=", or one only after it, are read as written.
  write(p, "listen_udp=127.0.0.1:15353\nlisten_tcp= 127.0.0.1:15354\nbackend=127.0.0.1:53 1\n");
  test_support::StderrCapture log;
  auto r = vantor::loadConfig(p);
  ASSERT_TRUE(r.ok()) << errorName(r.error());
  EXPECT_EQ(r->listen_udp, SocketAddress::v4(127, 0, 0, 1, 15353));
  EXPECT_EQ(r->listen_tcp, SocketAddress::v4(127, 0, 0, 1, 15354));
  ASSERT_EQ(r->backends.size(), 1u);
  // Only the loading line is logged: these lines raise no warning.
  EXPECT_EQ(log.text(), "info: Loading configuration from " + p + "\n");
}

TEST_F(ConfigFile, BrokenFileIsLeftUntouched) {
  const std::string p = path("broken.conf");
  write(p, "policy = random\nbackend = 127.0.0.1:53 1\n");
  // A file that exists but fails to parse returns its own error rather than being replaced.
  auto r = vantor::loadOrCreateConfig(p);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), Error::InvalidPolicy);
  EXPECT_EQ(read(p), "policy = random\nbackend = 127.0.0.1:53 1\n");
}

}  // namespace
