/*
 * Tests the configuration loader. `parseConfig` reads section-and-key text, with stderr captured
 * to check logged lines. `parseListenAddr` splits host and port, and `parseBool` accepts a fixed
 * set of words. `loadFromFileWithEnv` applies DNS_* overrides after the file and reports where a
 * failing or loaded value came from through `FailedAt` and `placeOf`. The variable lookups go
 * through an injected function; only the last test touches the real process environment.
 */
#include "config.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>

#include "cases.h"
#include "tcp_client.h"
#include "test_files.h"

namespace {

using config::CacheStrategy;
using config::Config;
using config::LogLevel;
using Strings = std::vector<std::string>;

// If `error` is set the parse must fail with it; otherwise `check` runs on the result. `log` is a
// substring searched for in either outcome.
struct ParseCase {
  const char* name;
  std::string text;
  std::optional<Error> error = {};                // the parse fails with this
  std::function<void(const Config&)> check = {};  // else the result is checked
  std::string log = {};                           // a log line that must appear
};

// Lets gtest print a failing case by its name instead of its raw bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ParseConfig : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseConfig, GivesConfigOrError) {
  const ParseCase& c = GetParam();
  Config cfg;
  Status st;
  std::string log;
  {
    // The capture closes before the checks, so only output written during the parse is searched.
    test_support::StderrCapture capture;
    st = cfg.parseConfig(c.text);
    log = capture.text();
  }
  if (c.error) {
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), *c.error) << errorName(st.error());
  } else {
    ASSERT_TRUE(st.ok()) << errorName(st.error());
    // Every case without `error` must supply `check`, since calling an empty `std::function`
    // throws.
    c.check(cfg);
  }
  if (!c.log.empty()) {
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
  }
}

// This is the smallest valid server section. Most cases append to it because text with no listen
// line fails with `NoListenAddress`.
const std::string kListen = "[server]\nlisten = 127.0.0.1:53\n";

// Error cases that check a log line still need `{}` in the `check` slot, since the fields are
// filled in order.
const ParseCase kParseCases[] = {
    {"allow_from_kept_as_given",
     kListen + "allow_from = 192.0.2.0/24, 2001:db8::/32,10.1.2.3\n",
     {},
     [](const Config& c) {
       // The value is kept exactly as written, spaces after commas included. The failing cases
       // below show each entry is still validated: prefix length, full address, no empty entry, no
       // sign and a single "/".
       EXPECT_EQ(c.server.recursor.allow_from, "192.0.2.0/24, 2001:db8::/32,10.1.2.3");
     }},
    {"allow_from_unset_by_default",
     kListen,
     {},
     [](const Config& c) { EXPECT_FALSE(c.server.recursor.allow_from); }},
    {"allow_from_prefix_too_long",
     kListen + "allow_from = 10.0.0.0/8, 192.0.2.0/33\n",
     Error::InvalidAddress,
     {},
     "Invalid allow_from entry '192.0.2.0/33'"},
    {"allow_from_v6_prefix_too_long",
     kListen + "allow_from = ::1/129\n",
     Error::InvalidAddress,
     {},
     "Invalid allow_from entry '::1/129'"},
    {"allow_from_name",
     kListen + "allow_from = localhost\n",
     Error::InvalidAddress,
     {},
     "Invalid allow_from entry 'localhost'"},
    {"allow_from_short_address",
     kListen + "allow_from = 10.0.0/8\n",
     Error::InvalidAddress,
     {},
     "Invalid allow_from entry '10.0.0/8'"},
    {"allow_from_empty_entry",
     kListen + "allow_from = 10.0.0.0/8,,::1\n",
     Error::InvalidAddress,
     {},
     "Invalid allow_from entry ''"},
    {"allow_from_signed_prefix",
     kListen + "allow_from = 10.0.0.0/+8\n",
     Error::InvalidAddress,
     {},
     "Invalid allow_from entry '10.0.0.0/+8'"},
    {"allow_from_two_prefixes",
     kListen + "allow_from = 10.0.0.0/8/8\n",
     Error::InvalidAddress,
     {},
     "Invalid allow_from entry '10.0.0.0/8/8'"},
    {"defaults_apart_from_listen",
     kListen,
     {},
     [](const Config& c) {
       // Defaults expected when only `listen` is given. 0600 is octal, which is 384 in decimal, as
       // a later case checks.
       EXPECT_EQ(c.server.listen_addrs, Strings{"127.0.0.1:53"});
       EXPECT_EQ(c.server.threads, 0u);
       EXPECT_FALSE(c.server.cookie_secret_hex);
       EXPECT_FALSE(c.server.recursor.http_listen);
       EXPECT_FALSE(c.server.recursor.control_socket_path);
       EXPECT_TRUE(c.server.recursor.dnssec_validation);
       EXPECT_EQ(c.server.control_socket.max_connections, 10u);
       EXPECT_EQ(c.server.control_socket.socket_mode, 0600u);
       EXPECT_EQ(c.server.control_socket.read_timeout_ms, 1000u);
       EXPECT_EQ(c.server.control_socket.write_timeout_ms, 1000u);
       EXPECT_EQ(c.server.tcp_timeout_ms, 5000u);
       EXPECT_EQ(c.server.tcp_max_connections, 100u);
       EXPECT_EQ(c.server.tcp_max_queries_per_connection, 1000u);
       EXPECT_EQ(c.server.tcp_max_message_size, 65535u);
       EXPECT_FALSE(c.server.expose_zones);
       EXPECT_TRUE(c.zones.empty());
       EXPECT_EQ(c.cache.strategy, CacheStrategy::response);
       EXPECT_EQ(c.logging.level, LogLevel::info);
     }},
    {"every_key",
     "# comment\r\n[server]\r\nlisten=[::1]:5300\r\nthreads = +1_6\r\nexpose_zones = yes\r\n"
     "cookie_secret_hex = 00112233445566778899aabbccddeeff\r\ncontrol_socket_mode = 0660\r\n"
     "control_socket_read_timeout_ms = 250\r\ncontrol_socket_write_timeout_ms = 300\r\n"
     "control_socket_max_connections = 3\r\ntcp_timeout_ms = 7000\r\ntcp_max_connections = 9\r\n"
     "tcp_max_queries_per_connection = 11\r\ntcp_max_message_size = 70000\r\n"
     "dnssec_validation = no\r\nhttp_listen = 127.0.0.1:8081\r\ncontrol_socket_path = "
     "/run/x.sock\r\n"
     "cache_strategy = none\r\n\t[logging]\v\nlevel = debug\f\n[zone:alpha.]\nfile = a b.zone\n",
     {},
     [](const Config& c) {
       // The input uses CRLF line ends, a tab before "[logging]", and \v and \f before newlines,
       // so that whitespace must be trimmed. "+1_6" reads as 16, so a leading plus and underscore
       // separators are accepted. "a b.zone" keeps its inner space.
       EXPECT_EQ(c.server.listen_addrs, Strings{"[::1]:5300"});
       EXPECT_EQ(c.server.threads, 16u);
       EXPECT_TRUE(c.server.expose_zones);
       EXPECT_EQ(c.server.cookie_secret_hex, "00112233445566778899aabbccddeeff");
       EXPECT_EQ(c.server.control_socket.socket_mode, 0660u);
       EXPECT_EQ(c.server.control_socket.read_timeout_ms, 250u);
       EXPECT_EQ(c.server.control_socket.write_timeout_ms, 300u);
       EXPECT_EQ(c.server.control_socket.max_connections, 3u);
       EXPECT_EQ(c.server.tcp_timeout_ms, 7000u);
       EXPECT_EQ(c.server.tcp_max_connections, 9u);
       EXPECT_EQ(c.server.tcp_max_queries_per_connection, 11u);
       EXPECT_EQ(c.server.tcp_max_message_size, 70000u);
       EXPECT_FALSE(c.server.recursor.dnssec_validation);
       EXPECT_EQ(c.server.recursor.http_listen, "127.0.0.1:8081");
       EXPECT_EQ(c.server.recursor.control_socket_path, "/run/x.sock");
       EXPECT_EQ(c.cache.strategy, CacheStrategy::none);
       EXPECT_EQ(c.logging.level, LogLevel::debug);
       ASSERT_EQ(c.zones.size(), 1u);
       EXPECT_EQ(c.zones[0].name, "alpha.");
       EXPECT_EQ(c.zones[0].file, "a b.zone");
     }},
    {"no_trailing_comments", kListen + "threads = 4 # four\n", Error::InvalidCharacter},
    {"empty_values_and_bare_words_ignored",
     "[server]\nlisten =\n= 1.2.3.4:5\nlisten\n" + kListen,
     {},
     [](const Config& c) { EXPECT_EQ(c.server.listen_addrs, Strings{"127.0.0.1:53"}); }},
    {"header_with_comment_is_no_header", "[logging]\n[server] # main\nlisten = 1.2.3.4:5\n",
     Error::UnknownConfigKey},
    {"keys_before_first_header_ignored",
     "bogus = 1\n[]\nother = 2\n" + kListen,
     {},
     [](const Config& c) { EXPECT_EQ(c.server.listen_addrs.size(), 1u); }},
    {"section_case_sensitive", "[Server]\nlisten = 1.2.3.4:5\n", Error::UnknownConfigSection},
    {"section_name_not_trimmed", "[ server ]\nlisten = 1.2.3.4:5\n", Error::UnknownConfigSection},
    {"unknown_section_header_alone_is_fine",
     "[nowhere]\n" + kListen,
     {},
     [](const Config& c) { EXPECT_EQ(c.server.listen_addrs.size(), 1u); }},
    {"unknown_server_key", kListen + "Listen = 1.2.3.4:5\n", Error::UnknownConfigKey},
    {"unknown_logging_key", kListen + "[logging]\nlevels = info\n", Error::UnknownConfigKey},
    {"unknown_zone_key", kListen + "[zone:alpha.]\norigin = x\n", Error::UnknownConfigKey},
    {"repeats",
     "[server]\nlisten = 1.2.3.4:5\nlisten = [::1]:6\nthreads = 2\nthreads = 3\n",
     {},
     [](const Config& c) {
       // `listen` collects every line in file order, while `threads` keeps only the last value.
       EXPECT_EQ(c.server.listen_addrs, (Strings{"1.2.3.4:5", "[::1]:6"}));
       EXPECT_EQ(c.server.threads, 3u);
     }},
    {"zone_sections_merge_by_name",
     kListen + "[zone:alpha.]\nfile = one\n[zone:beta.]\nfile = b\n[zone:alpha.]\nfile = two\n",
     {},
     [](const Config& c) {
       // Zone sections with the same name merge into one entry at its first position, and the
       // later `file` wins: alpha.'s file is "two".
       ASSERT_EQ(c.zones.size(), 2u);
       EXPECT_EQ(c.zones[0].name, "alpha.");
       EXPECT_EQ(c.zones[0].file, "two");
       EXPECT_EQ(c.zones[1].name, "beta.");
     }},
    {"zone_without_name_ignores_keys",
     kListen + "[zone:]\nwhatever = 1\n[zone]\nfile = x\n",
     {},
     [](const Config& c) { EXPECT_TRUE(c.zones.empty()); }},
    {"zone_without_file_makes_no_zone",
     kListen + "[zone:alpha.]\n",
     {},
     [](const Config& c) { EXPECT_TRUE(c.zones.empty()); }},
    {"zone_name_needs_trailing_dot",
     kListen + "[zone:alpha]\nfile = a.zone\n",
     Error::InvalidZoneName,
     {},
     "Zone name must end with '.': alpha\n"},
    // Only the trailing dot is checked: the name is read when the zone is loaded.
    {"zone_name_not_read_as_a_domain_name",
     kListen + "[zone:a..b.]\nfile = a.zone\n[zone:" + std::string(64, 'x') + ".]\nfile = b.zone\n",
     {},
     [](const Config& c) { EXPECT_EQ(c.zones.size(), 2u); }},
    {"root_zone",
     kListen + "[zone:.]\nfile = root.zone\n",
     {},
     [](const Config& c) { EXPECT_EQ(c.zones.at(0).name, "."); }},
    {"mode_octal_with_leading_zero",
     kListen + "control_socket_mode = 0600\n",
     {},
     [](const Config& c) { EXPECT_EQ(c.server.control_socket.socket_mode, 384u); }},
    {"mode_octal_without_leading_zero",
     kListen + "control_socket_mode = 600\n",
     {},
     [](const Config& c) { EXPECT_EQ(c.server.control_socket.socket_mode, 384u); }},
    {"mode_with_letter_o", kListen + "control_socket_mode = 0o600\n", Error::InvalidCharacter},
    {"mode_digit_8", kListen + "control_socket_mode = 800\n", Error::InvalidCharacter},
    {"u32_overflow", kListen + "tcp_timeout_ms = 4294967296\n", Error::Overflow},
    {"u64_threads_max",
     kListen + "threads = 18446744073709551615\n",
     {},
     [](const Config& c) { EXPECT_EQ(c.server.threads, UINT64_MAX); }},
    {"minus_zero_reads_zero",
     kListen + "tcp_max_connections = -00\n",
     {},
     [](const Config& c) { EXPECT_EQ(c.server.tcp_max_connections, 0u); }},
    {"bool_case_sensitive", kListen + "expose_zones = True\n", Error::InvalidBoolean},
    {"dnssec_bool", kListen + "dnssec_validation = maybe\n", Error::InvalidBoolean},
    {"level_error_is_err",
     kListen + "[logging]\nlevel = error\n",
     {},
     [](const Config& c) { EXPECT_EQ(c.logging.level, LogLevel::err); }},
    {"bad_level", kListen + "[logging]\nlevel = trace\n", Error::InvalidLogLevel},
    {"bad_cache_strategy", kListen + "cache_strategy = None\n", Error::InvalidCacheStrategy},
    {"no_listen", "[server]\nthreads = 2\n", Error::NoListenAddress},
    {"bad_listen_logged",
     "[server]\nlisten = 127.0.0.1\n",
     Error::InvalidListenAddress,
     {},
     "Invalid listen address '127.0.0.1': error.InvalidAddress\n"},
    {"bad_http_listen_checked_first",
     "[server]\nlisten = nope\nhttp_listen = h:99999\n",
     Error::InvalidListenAddress,
     {},
     "Invalid recursor http_listen 'h:99999': error.Overflow\n"},
    {"secrets_replaced",
     kListen + "cookie_secret_hex = aa\ncookie_secret_hex = bb\n",
     {},
     [](const Config& c) { EXPECT_EQ(c.server.cookie_secret_hex, "bb"); }},
};

INSTANTIATE_TEST_SUITE_P(Table, ParseConfig, testing::ValuesIn(kParseCases),
                         test_support::CaseName());

// A case with no `error` gives the expected host and port.
struct ListenCase {
  const char* name;
  std::string text;
  std::optional<Error> error;
  std::string host = {};
  uint16_t port = 0;
};

void PrintTo(const ListenCase& c, std::ostream* os) { *os << c.name; }

class ParseListenAddr : public testing::TestWithParam<ListenCase> {};

TEST_P(ParseListenAddr, SplitsHostAndPort) {
  const ListenCase& c = GetParam();
  auto r = config::parseListenAddr(c.text);
  if (c.error) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), *c.error) << errorName(r.error());
  } else {
    ASSERT_TRUE(r.ok()) << errorName(r.error());
    EXPECT_EQ(r->host, c.host);
    EXPECT_EQ(r->port, c.port);
  }
}

// "::1" without brackets splits at its last colon into host ":" and port 1. A bracketed host must
// be followed directly by "]:". The port accepts underscores, "localhost:65536" overflows, and an
// empty or space-led port is an `InvalidCharacter`.
const ListenCase kListenCases[] = {
    {"ipv4", "127.0.0.1:5354", {}, "127.0.0.1", 5354},
    {"bracketed_ipv6", "[::1]:53", {}, "::1", 53},
    {"bare_ipv6_splits_at_last_colon", "::1", {}, ":", 1},
    {"name", "localhost:0", {}, "localhost", 0},
    {"port_with_underscore", "h:5_3", {}, "h", 53},
    {"bracket_without_port", "[::1]", Error::InvalidAddress},
    {"bracket_without_colon", "[::1]x53", Error::InvalidAddress},
    {"bracket_unclosed", "[::1:53", Error::InvalidAddress},
    {"no_colon", "localhost", Error::InvalidAddress},
    {"empty", "", Error::InvalidAddress},
    {"empty_port", "localhost:", Error::InvalidCharacter},
    {"port_too_big", "localhost:65536", Error::Overflow},
    {"port_blank", "localhost: 53", Error::InvalidCharacter},
};

INSTANTIATE_TEST_SUITE_P(Table, ParseListenAddr, testing::ValuesIn(kListenCases),
                         test_support::CaseName());

TEST(ParseBool, ExactWords) {
  for (const char* t : {"true", "1", "yes"}) EXPECT_TRUE(*Config::parseBool(t)) << t;
  for (const char* f : {"false", "0", "no"}) EXPECT_FALSE(*Config::parseBool(f)) << f;
  // Only the three exact lower-case words each way are accepted. There is no trimming or case
  // folding, and the empty string is refused too.
  for (const char* bad : {"", "TRUE", "Yes", "on", "2", " true"})
    EXPECT_EQ(Config::parseBool(bad).error(), Error::InvalidBoolean) << bad;
}

// Environment overrides, applied after the file.
struct EnvCase {
  // Only a failing case compares `place`. The word PATH in it is replaced with the temporary
  // file's path.
  const char* name;
  std::string file;
  std::map<std::string, std::string> env;
  std::optional<Error> error;
  std::function<void(const Config&)> check = {};
  // For an error: the place named for it, PATH standing for the file.
  std::string place = {};
};

void PrintTo(const EnvCase& c, std::ostream* os) { *os << c.name; }

// Replaces each "PATH", so "Configuration file PATH" becomes "Configuration file
// /tmp/.../dns.conf".
std::string withPath(std::string text, const std::string& path) {
  for (size_t at; (at = text.find("PATH")) != std::string::npos;) text.replace(at, 4, path);
  return text;
}

class LoadWithEnv : public testing::TestWithParam<EnvCase> {};

TEST_P(LoadWithEnv, OverridesOrFails) {
  const EnvCase& c = GetParam();
  test_support::TempDir dir;
  const std::string path = dir.file("dns.conf");
  test_support::writeFile(path, c.file);
  std::vector<std::string> looked_up;
  // The lookup records every name it is asked for, including unset ones, and answers `nullopt` for
  // names the case does not set.
  config::Environment env = [&](std::string_view name) -> std::optional<std::string> {
    looked_up.emplace_back(name);
    auto it = c.env.find(std::string(name));
    if (it == c.env.end()) return std::nullopt;
    return it->second;
  };
  // `failed_at` receives the source of the failing value, and `describe` turns it into text using
  // the file path.
  config::FailedAt failed_at;
  auto r = Config::loadFromFileWithEnv(path, env, &failed_at);
  if (c.error) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), *c.error) << errorName(r.error());
    EXPECT_EQ(failed_at.describe(path), withPath(c.place, path));
  } else {
    ASSERT_TRUE(r.ok()) << errorName(r.error());
    c.check(*r);
    // On success the loader asks for each of its 15 variables exactly once, the same 15 that
    // "every_variable" sets. A failed load may stop early, so the count is checked only here.
    EXPECT_EQ(looked_up.size(), 15u);
  }
}

const EnvCase kEnvCases[] = {
    {"unset_changes_nothing",
     kListen,
     {},
     {},
     [](const Config& c) { EXPECT_EQ(c.server.listen_addrs, Strings{"127.0.0.1:53"}); }},
    {"listen_list_trimmed_and_split",
     kListen,
     {{"DNS_LISTEN", " 127.0.0.1:53 , ,[::1]:53"}},
     {},
     [](const Config& c) {
       // The variable is split at commas, trimmed, and stripped of empty entries. It replaces the
       // file's list rather than adding to it, so the result has two entries, not three.
       EXPECT_EQ(c.server.listen_addrs, (Strings{"127.0.0.1:53", "[::1]:53"}));
     }},
    {"empty_listen_fails_second_validation",
     kListen,
     {{"DNS_LISTEN", ""}},
     Error::NoListenAddress,
     {},
     "Configuration file PATH"},
    {"env_listen_does_not_rescue_file",
     "[server]\nthreads = 1\n",
     {{"DNS_LISTEN", "127.0.0.1:53"}},
     Error::NoListenAddress,
     {},
     "Configuration file PATH"},
    // A bad listen text is found by validation, after every value is in:
    // the place is still the value's own.
    {"bad_env_listen",
     kListen,
     {{"DNS_LISTEN", "nope"}},
     Error::InvalidListenAddress,
     {},
     "Environment variable DNS_LISTEN"},
    {"bad_env_listen_after_good_ones",
     kListen,
     {{"DNS_LISTEN", "127.0.0.1:53,[::1]"}},
     Error::InvalidListenAddress,
     {},
     "Environment variable DNS_LISTEN"},
    {"bad_listen_line",
     "[server]\nlisten = 127.0.0.1:53\n\nlisten = nope\n",
     {},
     Error::InvalidListenAddress,
     {},
     "Configuration file PATH, line 4, key 'listen'"},
    {"bad_http_listen_line",
     "[server]\nhttp_listen = :x\nlisten = 127.0.0.1:53\n",
     {{"DNS_THREADS", "2"}},
     Error::InvalidListenAddress,
     {},
     "Configuration file PATH, line 2, key 'http_listen'"},
    {"threads_not_trimmed",
     kListen,
     {{"DNS_THREADS", " 4"}},
     Error::InvalidCharacter,
     {},
     "Environment variable DNS_THREADS"},
    {"every_variable",
     kListen,
     {{"DNS_THREADS", "4"},
      {"DNS_LOG_LEVEL", "warn"},
      {"DNS_CACHE_STRATEGY", "none"},
      {"DNS_COOKIE_SECRET_HEX", ""},
      {"DNS_CONTROL_SOCKET_MODE", "660"},
      {"DNS_CONTROL_SOCKET_READ_TIMEOUT_MS", "1"},
      {"DNS_CONTROL_SOCKET_WRITE_TIMEOUT_MS", "2"},
      {"DNS_CONTROL_SOCKET_MAX_CONNECTIONS", "3"},
      {"DNS_TCP_TIMEOUT_MS", "4"},
      {"DNS_TCP_MAX_CONNECTIONS", "5"},
      {"DNS_TCP_MAX_QUERIES_PER_CONNECTION", "6"},
      {"DNS_TCP_MAX_MESSAGE_SIZE", "7"},
      {"DNS_TRUST_ANCHOR_FILE", "/etc/root.key"},
      {"DNS_ALLOW_FROM", "192.0.2.0/24"},
      {"DNS_EXPOSE_ZONES", "true"}},
     {},
     [](const Config& c) {
       // "660" is read as octal 0660. An empty DNS_COOKIE_SECRET_HEX sets an empty secret instead
       // of leaving the value unset.
       EXPECT_EQ(c.server.threads, 4u);
       EXPECT_EQ(c.logging.level, LogLevel::warn);
       EXPECT_EQ(c.cache.strategy, CacheStrategy::none);
       EXPECT_EQ(c.server.cookie_secret_hex, "");
       EXPECT_EQ(c.server.control_socket.socket_mode, 0660u);
       EXPECT_EQ(c.server.control_socket.read_timeout_ms, 1u);
       EXPECT_EQ(c.server.control_socket.write_timeout_ms, 2u);
       EXPECT_EQ(c.server.control_socket.max_connections, 3u);
       EXPECT_EQ(c.server.tcp_timeout_ms, 4u);
       EXPECT_EQ(c.server.tcp_max_connections, 5u);
       EXPECT_EQ(c.server.tcp_max_queries_per_connection, 6u);
       EXPECT_EQ(c.server.tcp_max_message_size, 7u);
       EXPECT_EQ(c.server.recursor.trust_anchor_file, "/etc/root.key");
       EXPECT_EQ(c.server.recursor.allow_from, "192.0.2.0/24");
       EXPECT_FALSE(c.server.expose_zones);
     }},
    {"bad_level",
     kListen,
     {{"DNS_LOG_LEVEL", "Info"}},
     Error::InvalidLogLevel,
     {},
     "Environment variable DNS_LOG_LEVEL"},
    {"bad_strategy",
     kListen,
     {{"DNS_CACHE_STRATEGY", ""}},
     Error::InvalidCacheStrategy,
     {},
     "Environment variable DNS_CACHE_STRATEGY"},
    {"bad_mode",
     kListen,
     {{"DNS_CONTROL_SOCKET_MODE", "9"}},
     Error::InvalidCharacter,
     {},
     "Environment variable DNS_CONTROL_SOCKET_MODE"},
    {"u32_overflow",
     kListen,
     {{"DNS_TCP_MAX_MESSAGE_SIZE", "4294967296"}},
     Error::Overflow,
     {},
     "Environment variable DNS_TCP_MAX_MESSAGE_SIZE"},
    {"file_errors_come_first",
     "[server]\nbogus = 1\n",
     {{"DNS_THREADS", "x"}},
     Error::UnknownConfigKey,
     {},
     "Configuration file PATH, line 2, key 'bogus'"},
    {"bad_allow_from",
     kListen,
     {{"DNS_ALLOW_FROM", "192.0.2.0/24,nope"}},
     Error::InvalidAddress,
     {},
     "Environment variable DNS_ALLOW_FROM"},
    {"allow_from_replaces_the_files",
     kListen + "allow_from = 10.0.0.0/8\n",
     {{"DNS_ALLOW_FROM", "192.0.2.1"}},
     {},
     [](const Config& c) { EXPECT_EQ(c.server.recursor.allow_from, "192.0.2.1"); }},
};

INSTANTIATE_TEST_SUITE_P(Table, LoadWithEnv, testing::ValuesIn(kEnvCases),
                         test_support::CaseName());

// Where each value came from, for the error lines of the checks that the
// programs make after loading (a listen host, a cookie secret, a file).
TEST(LoadWithEnv, NamesWhereEachValueCameFrom) {
  test_support::TempDir dir;
  const std::string path = dir.file("dns.conf");
  test_support::writeFile(
      path,
      "[server]\nlisten = 127.0.0.1:53\nthreads = 1\n# two\nthreads = 2\nlisten = [::1]:53\n"
      "cookie_secret_hex = abc\ntcp_timeout_ms = 9\n");
  // On a load failure an empty `Config` is returned, so the checks below fail visibly instead of
  // reading a missing result.
  auto load = [&](std::map<std::string, std::string> vars) {
    auto r =
        Config::loadFromFileWithEnv(path, [&](std::string_view name) -> std::optional<std::string> {
          auto it = vars.find(std::string(name));
          if (it == vars.end()) return std::nullopt;
          return it->second;
        });
    EXPECT_TRUE(r.ok()) << errorName(r.error());
    return r.ok() ? std::move(*r) : Config{};
  };
  struct {
    const char* key;
    size_t index;
    std::string from_file;  // the place without variables
    std::string from_env;   // with DNS_LISTEN, DNS_THREADS and DNS_COOKIE_SECRET_HEX set
  } cases[] = {
      {"listen", 0, "Configuration file PATH, line 2, key 'listen'",
       "Environment variable DNS_LISTEN"},
      {"listen", 1, "Configuration file PATH, line 6, key 'listen'",
       "Environment variable DNS_LISTEN"},
      {"threads", 0, "Configuration file PATH, line 5, key 'threads'",
       "Environment variable DNS_THREADS"},
      {"cookie_secret_hex", 0, "Configuration file PATH, line 7, key 'cookie_secret_hex'",
       "Environment variable DNS_COOKIE_SECRET_HEX"},
      {"tcp_timeout_ms", 0, "Configuration file PATH, line 8, key 'tcp_timeout_ms'",
       "Configuration file PATH, line 8, key 'tcp_timeout_ms'"},
      {"http_listen", 0, "", ""},  // the built-in default
  };
  const Config file_only = load({});
  // Two entries in DNS_LISTEN give listen indexes 0 and 1, and both name the variable.
  const Config with_env = load({{"DNS_LISTEN", "127.0.0.2:53,127.0.0.3:53"},
                                {"DNS_THREADS", "3"},
                                {"DNS_COOKIE_SECRET_HEX", "x"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + std::to_string(c.index));
    EXPECT_EQ(file_only.placeOf(c.key, c.index), withPath(c.from_file, path));
    EXPECT_EQ(with_env.placeOf(c.key, c.index), withPath(c.from_env, path));
  }
}

TEST(LoadFromFile, SizeLimitAndMissingFile) {
  test_support::TempDir dir;
  const std::string path = dir.file("big.conf");
  std::string text = kListen;
  // The file is padded with newlines to exactly `config::max_file_size` bytes, the largest size
  // that loads. This assumes the limit exceeds `kListen`'s length.
  text.resize(config::max_file_size, '\n');
  test_support::writeFile(path, text);
  auto ok = Config::loadFromFile(path);
  ASSERT_TRUE(ok.ok()) << errorName(ok.error());
  EXPECT_EQ(ok->server.listen_addrs, Strings{"127.0.0.1:53"});

  // One byte over the limit makes the load fail with `StreamTooLong`.
  text.push_back('\n');
  test_support::writeFile(path, text);
  auto too_long = Config::loadFromFile(path);
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error(), Error::StreamTooLong);

  auto missing = Config::loadFromFile(dir.file("absent.conf"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), Error::FileNotFound);
}

TEST(LoadFromFile, ProcessEnvironmentReadsRealVariables) {
  test_support::TempDir dir;
  const std::string path = dir.file("dns.conf");
  test_support::writeFile(path, kListen);
  // The variable is removed right after loading and before any assertion, so a failure cannot
  // leave it set for later tests in the process.
  setenv("DNS_TCP_MAX_CONNECTIONS", "42", 1);
  auto r = Config::loadFromFileWithEnv(path, config::processEnvironment());
  unsetenv("DNS_TCP_MAX_CONNECTIONS");
  ASSERT_TRUE(r.ok()) << errorName(r.error());
  EXPECT_EQ(r->server.tcp_max_connections, 42u);
}

}  // namespace
