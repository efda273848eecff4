#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"
#include "secret_text.h"
#include "socket_address.h"
#include "start_failure.h"

// Configuration of serve and recursor: an INI-style file with the sections
// [server], [logging] and [zone:NAME], then DNS_-prefixed environment
// overrides, then validation. Each program reads the fields it needs.
namespace config {

enum class CacheStrategy : uint8_t { none = 0, response = 1 };
enum class LogLevel : uint8_t { debug = 0, info = 1, warn = 2, err = 3 };

namespace cache_strategy {
// "none" or "response"; anything else InvalidCacheStrategy.
Result<CacheStrategy> fromStr(std::string_view text);
}  // namespace cache_strategy

namespace log_level {
// "debug", "info", "warn", "error" or "err"; anything else InvalidLogLevel.
Result<LogLevel> fromStr(std::string_view text);
}  // namespace log_level

struct ControlSocketConfig {
  uint32_t max_connections = 10;
  uint32_t socket_mode = 0600;
  uint32_t read_timeout_ms = 1000;
  uint32_t write_timeout_ms = 1000;
};

struct RecursorConfig {
  std::optional<std::string> http_listen;
  std::optional<std::string> control_socket_path;
  bool dnssec_validation = true;
  // The root's keys from this file instead of the compiled-in key.
  std::optional<std::string> trust_anchor_file;
  // The clients answered, in place of the private networks: a list that
  // AccessList::parse reads.
  std::optional<std::string> allow_from;
};

struct ServerConfig {
  std::vector<std::string> listen_addrs;
  uint64_t threads = 0;  // 0 leaves the choice to the program
  std::optional<SecretText> cookie_secret_hex;
  RecursorConfig recursor;
  ControlSocketConfig control_socket;
  uint32_t tcp_timeout_ms = 5000;
  uint32_t tcp_max_connections = 100;
  uint32_t tcp_max_queries_per_connection = 1000;
  uint32_t tcp_max_message_size = 65535;
  bool expose_zones = false;
};

struct ZoneConfig {
  std::string name;
  std::string file;
};

struct CacheConfig {
  CacheStrategy strategy = CacheStrategy::response;
};

struct LogConfig {
  LogLevel level = LogLevel::info;
};

// Looks one environment variable up by its exact name; nullopt when unset.
using Environment = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment (getenv).
Environment processEnvironment();

// Files longer than this fail with StreamTooLong.
inline constexpr size_t max_file_size = size_t{10} * 1024 * 1024;

// Where loading stopped, for the operator's error line.
using FailedAt = start_failure::ConfigPlace;

// A default-constructed Config holds the built-in defaults.
struct Config {
  ServerConfig server;
  std::vector<ZoneConfig> zones;  // in the order their sections first gave a file
  CacheConfig cache;
  LogConfig logging;
  // The file it was loaded from, for the places of its values.
  std::string path;
  // Where the values came from: one entry per line of the file that set a
  // key, and one per DNS_ variable applied, in the order applied.
  std::vector<FailedAt> origins;

  // The programs' entry point: the file, validation, the environment
  // overrides, validation again.
  // On failure `failed_at`, when given, says where.
  static Result<Config> loadFromFileWithEnv(const std::string& path, const Environment& env,
                                            FailedAt* failed_at = nullptr);
  // The file alone, parsed onto the defaults and validated.
  static Result<Config> loadFromFile(const std::string& path, FailedAt* failed_at = nullptr);

  // Parses the text onto this configuration, then validates it.
  Status parseConfig(std::string_view text, FailedAt* failed_at = nullptr);
  Status parseKeyValue(std::string_view section, std::string_view zone_name, std::string_view key,
                       std::string_view value);
  // Stops at the first failure, logging it as the operator needs to see it;
  // `failed_at`, when given, gets the place of the value that failed.
  Status validate(FailedAt* failed_at = nullptr) const;
  // Applies the DNS_ variables that are set (also when set to empty text).
  Status applyEnvironment(const Environment& env, FailedAt* failed_at = nullptr);

  // "true", "1", "yes" / "false", "0", "no", case-sensitive; else InvalidBoolean.
  static Result<bool> parseBool(std::string_view text);

  // Where the value of `key` came from (for "listen", of its index-th
  // entry): its line of the file or its DNS_ variable; an empty place (line
  // 0, no variable) for a built-in default.
  FailedAt origin(std::string_view key, size_t index = 0) const;
  // The same as the operator's error line names it; empty for a default.
  std::string placeOf(std::string_view key, size_t index = 0) const;
};

// loadFromFileWithEnv for a program's start-up: a failure notes its place
// for the program's error line (start_failure).
Result<Config> loadForStartUp(const std::string& path, const Environment& env);

struct ListenAddr {
  std::string_view host;  // a view into the parsed text
  uint16_t port = 0;
};

// Splits "host:port" or "[host]:port". Checks the form only, not the host.
Result<ListenAddr> parseListenAddr(std::string_view text);

// A listen text whose host is an IPv4 or IPv6 address literal; no name is
// looked up. The splitter's errors come back unchanged; a host that is no
// address literal is ParseFailed.
Result<SocketAddress> resolveListenAddr(std::string_view text);

// What is wrong with a listen text that resolveListenAddr failed with
// `error`, for the operator: the text quoted, then why.
std::string listenTextProblem(std::string_view text, Error error);

}  // namespace config
