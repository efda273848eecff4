#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"
#include "socket_address.h"
#include "start_failure.h"

namespace loadbalancer {

// How the server pool picks a backend for a query.
enum class LoadBalancePolicy : uint8_t {
  round_robin = 0,
  weighted = 1,
  hashed = 2,
  least_loaded = 3
};

// The policy's configuration word ("round_robin", ...).
std::string_view policyName(LoadBalancePolicy policy);

namespace config {

// Largest configuration file read, in octets.
inline constexpr size_t max_file_size = size_t{1024} * 1024;

struct BackendConfig {
  SocketAddress address;
  uint32_t weight = 0;
};

// A line worth a warning although it fails nothing: it carries no setting
// though it is neither blank nor a comment (skipped), or it sets
// health_check_enabled to a value other than "true" and "false" (taken as
// false, so that a "yes" is not left unnoticed).
struct LineWarning {
  enum class Kind : uint8_t { no_separator, unknown_key, not_true_or_false };
  size_t line;  // from 1
  Kind kind;
  std::string text;  // the trimmed line without a separator, the unknown key, or the value
};

// The load balancer's configuration: "key = value" lines, no sections.
// Read once at start-up; read-only afterwards.
struct Config {
  SocketAddress listen_udp = SocketAddress::v4(0, 0, 0, 0, 15353);
  SocketAddress listen_tcp = SocketAddress::v4(0, 0, 0, 0, 15353);
  LoadBalancePolicy policy = LoadBalancePolicy::round_robin;
  uint32_t timeout_ms = 2000;
  uint32_t max_connections = 10;
  uint32_t idle_timeout_ms = 60000;
  bool health_check_enabled = false;
  uint32_t health_check_interval_ms = 5000;
  uint32_t health_check_timeout_ms = 1000;
  std::string health_check_query = "health.check";  // always a valid domain name
  std::string health_check_type = "A";
  std::vector<BackendConfig> backends;  // in file order, at least one

  // Reads the whole file (at most max_file_size octets) and parses it.
  static Result<Config> parseFile(const std::string& path,
                                  start_failure::ConfigPlace* failed_at = nullptr,
                                  std::vector<LineWarning>* warnings = nullptr);
  // Parses and validates a configuration text; the first failing line wins
  // and its number (from 1) and key go to `failed_at`; for a failed value
  // check after the last line, the line that set the value. Lines without the separator and
  // lines with an unknown key change nothing; `warnings` gets each of them,
  // and each unclear health-check switch, whether the parse succeeds or not.
  static Result<Config> parse(std::string_view text,
                              start_failure::ConfigPlace* failed_at = nullptr,
                              std::vector<LineWarning>* warnings = nullptr);
  // Applies one "key = value" setting; unknown keys are ignored.
  Status parseLine(std::string_view key, std::string_view value);
  static Result<LoadBalancePolicy> parsePolicy(std::string_view text);
  // "a.b.c.d:port": InvalidPort, InvalidFormat or InvalidAddress.
  static Result<SocketAddress> parseAddress(std::string_view text);
  // "a.b.c.d:port weight": InvalidFormat, InvalidWeight or an address error.
  static Result<BackendConfig> parseBackend(std::string_view text);
  // The first failure of the value checks, in their fixed order.
  Status validate() const;
};

}  // namespace config
}  // namespace loadbalancer
