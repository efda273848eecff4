/*
 * Reads the load balancer's "key = value" text into a Config in two walks over the same lines.
 * forEachLine splits each line with splitLine and passes it to a callback, stopping at the first
 * one that fails. The first walk only counts backend lines and gathers warnings. The second
 * applies each setting through parseLine, which uses the address, policy and backend parsers.
 * After the last line, validate checks values that depend on one another, and checkedKey, with the
 * record of which line set each key, ties a failure back to a line.
 */
#include "loadbalancer/config.h"

#include <algorithm>
#include <iterator>
#include <map>

#include "ascii.h"
#include "file_read.h"
#include "ipv4_text.h"
#include "name.h"
#include "number.h"

namespace loadbalancer {

std::string_view policyName(LoadBalancePolicy policy) {
  switch (policy) {
    case LoadBalancePolicy::round_robin: return "round_robin";
    case LoadBalancePolicy::weighted: return "weighted";
    case LoadBalancePolicy::hashed: return "hashed";
    case LoadBalancePolicy::least_loaded: return "least_loaded";
  }
  // Reached only for a value outside the four enumerators (one cast from an integer, say), which
  // then prints as round_robin.
  return "round_robin";
}

namespace config {

namespace {

// Blanks, and the carriage return of a line that ends in CR LF.
constexpr std::string_view line_blanks = " \t\r";

// Both views point into the text being parsed, so they are valid only as long as that text is.
struct Setting {
  std::string_view key;
  std::string_view value;
};

enum class LineKind { ignored, setting, no_separator };

// What a line holds: nothing (blank lines, comments), a setting, or text
// without the separator. The key ends at the first "=", blanks around it
// or not; any later "=" belongs to the value.
LineKind splitLine(std::string_view raw, Setting& out) {
  // Trimming first means an indented "#" still marks a comment, and a line of blanks alone is
  // ignored.
  std::string_view line = ascii::trim(raw, line_blanks);
  if (line.empty() || line.front() == '#') return LineKind::ignored;
  size_t sep = line.find('=');
  if (sep == std::string_view::npos) {
    // The value is left as it was; callers read only the key of a no_separator line.
    out.key = line;
    return LineKind::no_separator;
  }
  out.key = ascii::trim(line.substr(0, sep), line_blanks);
  out.value = ascii::trim(line.substr(sep + 1), line_blanks);
  return LineKind::setting;
}

// Calls fn(kind, setting, number) for every line but blank lines and
// comments, in file order, numbers counted from 1; for a line without the
// separator the setting's key is the whole trimmed line. The first failure
// ends the walk and leaves its line number (from 1) and key in `failed_at`.
template <typename Fn>
Status forEachLine(std::string_view text, Fn&& fn,
                   start_failure::ConfigPlace* failed_at = nullptr) {
  // Every line is counted, blank and comment lines included, so a reported number matches the line
  // in the file.
  for (size_t number = 1;; ++number) {
    size_t nl = text.find('\n');
    Setting s;
    // With no newline left, substr(0, npos) takes the rest, so a last line without a newline is
    // still seen; after a trailing newline the empty remainder is ignored.
    if (LineKind kind = splitLine(text.substr(0, nl), s); kind != LineKind::ignored) {
      if (Status st = fn(kind, s, number); !st) {
        if (failed_at != nullptr) {
          failed_at->line = number;
          failed_at->key = s.key;
        }
        return st;
      }
    }
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return {};
}

bool isKnownKey(std::string_view key) {
  static constexpr std::string_view keys[] = {
      "listen_udp",
      "listen_tcp",
      "policy",
      "timeout",
      "max_connections",
      "idle_timeout",
      "health_check_enabled",
      "health_check_interval",
      "health_check_timeout",
      "health_check_query",
      "health_check_type",
      "backend",
  };
  // Exact, case-sensitive match: "Backend" is an unknown key and draws a warning.
  return std::find(std::begin(keys), std::end(keys), key) != std::end(keys);
}

// The key whose value a failed value check is about. A probe time-out not
// below the interval is the time-out's line when the file sets it, else
// the interval's (the time-out kept its default).
std::string_view checkedKey(Error e, const std::map<std::string_view, size_t>& set_on) {
  switch (e) {
    case Error::InvalidTimeout: return "timeout";
    case Error::InvalidMaxConnections: return "max_connections";
    case Error::InvalidIdleTimeout: return "idle_timeout";
    case Error::InvalidHealthCheckInterval: return "health_check_interval";
    case Error::InvalidHealthCheckTimeout: return "health_check_timeout";
    case Error::HealthCheckTimeoutTooLarge:
      return set_on.contains("health_check_timeout") ? "health_check_timeout"
                                                     : "health_check_interval";
    default: return {};
  }
}

Result<uint32_t> parseNumber(std::string_view text) {
  return number::parseUnsigned<uint32_t>(text);
}

}  // namespace

Result<LoadBalancePolicy> Config::parsePolicy(std::string_view text) {
  if (text == "round_robin") return LoadBalancePolicy::round_robin;
  if (text == "weighted") return LoadBalancePolicy::weighted;
  if (text == "hashed") return LoadBalancePolicy::hashed;
  if (text == "least_loaded") return LoadBalancePolicy::least_loaded;
  return Error::InvalidPolicy;
}

Result<SocketAddress> Config::parseAddress(std::string_view text) {
  // The port is read before the address, so "1.2.3:x" reports InvalidPort rather than
  // InvalidAddress; a second colon, as in an IPv6 form, is InvalidFormat.
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return Error::InvalidPort;
  if (text.find(':', colon + 1) != std::string_view::npos) return Error::InvalidFormat;
  auto port = number::parseUnsigned<uint16_t>(text.substr(colon + 1));
  if (!port) return Error::InvalidPort;
  auto o = ipv4_text::parse(text.substr(0, colon), ipv4_text::LeadingZeros::rejected);
  if (!o) return Error::InvalidAddress;
  return SocketAddress::v4((*o)[0], (*o)[1], (*o)[2], (*o)[3], *port);
}

Result<BackendConfig> Config::parseBackend(std::string_view text) {
  // The address ends at the first blank. With two blanks before the weight, the weight text is
  // empty and fails as InvalidWeight; text after a further blank is not read.
  size_t blank = text.find(' ');
  if (blank == std::string_view::npos) return Error::InvalidFormat;
  auto address = parseAddress(text.substr(0, blank));
  // Address errors pass through unchanged: InvalidPort, InvalidFormat or InvalidAddress.
  if (!address) return address.error();
  std::string_view rest = text.substr(blank + 1);
  auto weight = parseNumber(rest.substr(0, rest.find(' ')));
  if (!weight) return Error::InvalidWeight;
  return BackendConfig{*address, *weight};
}

Status Config::parseLine(std::string_view key, std::string_view value) {
  // The lambdas assign only after the value parsed, so a failing line leaves the field's earlier
  // value or default.
  auto setNumber = [&](uint32_t& field) -> Status {
    auto n = parseNumber(value);
    if (!n) return n.error();
    field = *n;
    return {};
  };
  auto setAddress = [&](SocketAddress& field) -> Status {
    auto a = parseAddress(value);
    if (!a) return a.error();
    field = *a;
    return {};
  };
  return guardAllocation([&]() -> Status {
    if (key == "listen_udp") return setAddress(listen_udp);
    if (key == "listen_tcp") return setAddress(listen_tcp);
    if (key == "policy") {
      auto p = parsePolicy(value);
      if (!p) return p.error();
      policy = *p;
      return {};
    }
    if (key == "timeout") return setNumber(timeout_ms);
    if (key == "max_connections") return setNumber(max_connections);
    if (key == "idle_timeout") return setNumber(idle_timeout_ms);
    if (key == "health_check_enabled") {
      // Any value but exactly "true", "True" or "yes" included, switches checks off; parse's first
      // walk warns about values other than "true" and "false".
      health_check_enabled = value == "true";
      return {};
    }
    if (key == "health_check_interval") return setNumber(health_check_interval_ms);
    if (key == "health_check_timeout") return setNumber(health_check_timeout_ms);
    if (key == "health_check_query") {
      // Checked here: a name that cannot be probed would fail every probe
      // and take every backend out of service.
      if (auto name = DnsName::fromStr(value); !name) return name.error();
      health_check_query.assign(value);
      return {};
    }
    if (key == "health_check_type") {
      health_check_type.assign(value);
      return {};
    }
    if (key == "backend") {
      auto b = parseBackend(value);
      if (!b) return b.error();
      // Backends append in file order, while a repeated scalar key overwrites, so its last line
      // wins.
      backends.push_back(*b);
      return {};
    }
    // Unknown keys succeed and change nothing; parse's first walk is what warns about them.
    return {};
  });
}

Status Config::validate() const {
  // Checks run in this fixed order and the first failure is returned. The health-check checks
  // apply only when checks are on, so a zero interval passes while they are off.
  if (timeout_ms == 0) return Error::InvalidTimeout;
  if (max_connections == 0) return Error::InvalidMaxConnections;
  if (idle_timeout_ms == 0) return Error::InvalidIdleTimeout;
  if (health_check_enabled) {
    if (health_check_interval_ms == 0) return Error::InvalidHealthCheckInterval;
    if (health_check_timeout_ms == 0) return Error::InvalidHealthCheckTimeout;
    // Example: interval 5000 with time-out 5000 fails; 5000 with 4999 passes.
    if (health_check_timeout_ms >= health_check_interval_ms)
      return Error::HealthCheckTimeoutTooLarge;
  }
  return {};
}

Result<Config> Config::parse(std::string_view text, start_failure::ConfigPlace* failed_at,
                             std::vector<LineWarning>* warnings) {
  size_t backend_count = 0;
  DNS_TRY(guardAllocation([&] {
    (void)forEachLine(text, [&](LineKind kind, const Setting& s, size_t number) -> Status {
      if (kind == LineKind::setting && s.key == "backend") ++backend_count;
      if (warnings == nullptr) return {};
      if (kind == LineKind::no_separator) {
        warnings->push_back({number, LineWarning::Kind::no_separator, std::string(s.key)});
      } else if (!isKnownKey(s.key)) {
        warnings->push_back({number, LineWarning::Kind::unknown_key, std::string(s.key)});
      } else if (s.key == "health_check_enabled" && s.value != "true" && s.value != "false") {
        warnings->push_back({number, LineWarning::Kind::not_true_or_false, std::string(s.value)});
      }
      return {};
    });
  }));
  // A file without a backend line fails here before any setting is applied, so failed_at is left
  // untouched even if another line is bad.
  if (backend_count == 0) return Error::MissingRequired;

  return guardAllocation([&]() -> Result<Config> {
    Config config;
    // Reserving the counted size means parseLine's push_back never reallocates during the walk.
    config.backends.reserve(backend_count);
    // The line that set each key last, for the value checks after the last line.
    std::map<std::string_view, size_t> set_on;
    DNS_TRY(forEachLine(
        text,
        [&](LineKind kind, const Setting& s, size_t number) -> Status {
          if (kind != LineKind::setting) return {};
          // Recorded before parseLine, so the line counts even when its value fails; a repeated
          // key keeps its later line.
          set_on[s.key] = number;
          return config.parseLine(s.key, s.value);
        },
        failed_at));
    if (Status checked = config.validate(); !checked) {
      if (failed_at != nullptr) {
        const std::string_view key = checkedKey(checked.error(), set_on);
        // failed_at changes only when the checked key was set in the file.
        if (auto line = set_on.find(key); line != set_on.end()) {
          failed_at->line = line->second;
          failed_at->key = key;
        }
      }
      return checked.error();
    }
    return config;
  });
}

Result<Config> Config::parseFile(const std::string& path, start_failure::ConfigPlace* failed_at,
                                 std::vector<LineWarning>* warnings) {
  // The text lives only in this frame; the returned Config holds its own strings and values, no
  // views into it.
  auto text = file_read::readWhole(path, max_file_size);
  if (!text) return text.error();
  return parse(*text, failed_at, warnings);
}

}  // namespace config
}  // namespace loadbalancer
