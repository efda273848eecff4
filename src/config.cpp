/*
 * Turns INI-style text into a Config line by line. Every [server] and [logging] key goes through
 * one table of settings that also names each setting's DNS_ variable, so a file key and its
 * variable share one parser. Each applied value appends its source to `origins`, which validation
 * searches to point an error at a file line or a variable. Validation checks that some listen
 * address exists, that the listen and http_listen texts split into host and port, and that zone
 * names end with a dot.
 */
#include "config.h"

#include <cstdlib>

#include "access_list.h"
#include "ascii.h"
#include "file_read.h"
#include "log.h"
#include "number.h"

namespace config {

namespace {

std::string_view trim(std::string_view s) { return ascii::trim(s, ascii::whitespace); }

// Leaves `field` unchanged when the text does not parse and returns the parser's error as is. Base
// 8 is used for control_socket_mode, so "0660" becomes 432.
template <typename T>
Status setNumber(T& field, std::string_view value, unsigned base = 10) {
  auto n = number::parseUnsigned<T>(value, base);
  if (!n) return n.error();
  field = *n;
  return {};
}

// The only check made here: whoever loads the zone reads the name itself.
Status checkZoneName(std::string_view name) {
  // Only the trailing dot is looked at: "example." passes, while "example" and an empty name fail.
  if (name.empty() || name.back() != '.') {
    diag::error("Zone name must end with '.': ", name);
    return Error::InvalidZoneName;
  }
  return {};
}

}  // namespace

namespace cache_strategy {
Result<CacheStrategy> fromStr(std::string_view text) {
  if (text == "none") return CacheStrategy::none;
  if (text == "response") return CacheStrategy::response;
  return Error::InvalidCacheStrategy;
}
}  // namespace cache_strategy

namespace log_level {
Result<LogLevel> fromStr(std::string_view text) {
  if (text == "debug") return LogLevel::debug;
  if (text == "info") return LogLevel::info;
  if (text == "warn") return LogLevel::warn;
  if (text == "error" || text == "err") return LogLevel::err;
  return Error::InvalidLogLevel;
}
}  // namespace log_level

Environment processEnvironment() {
  // getenv is called at each lookup, not when the function is made, and the value is copied out. A
  // variable set to empty text gives an empty string, not nullopt.
  return [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

Result<bool> Config::parseBool(std::string_view text) {
  if (text == "true" || text == "1" || text == "yes") return true;
  if (text == "false" || text == "0" || text == "no") return false;
  return Error::InvalidBoolean;
}

Result<Config> Config::loadFromFile(const std::string& path, FailedAt* failed_at) {
  // The path is stored before parsing so that places described later name this file. A read error
  // returns before any Config exists and leaves `failed_at` untouched.
  auto text = file_read::readWhole(path, max_file_size);
  if (!text) return text.error();
  Config c;
  c.path = path;
  DNS_TRY(c.parseConfig(*text, failed_at));
  return c;
}

Result<Config> Config::loadFromFileWithEnv(const std::string& path, const Environment& env,
                                           FailedAt* failed_at) {
  // loadFromFile already validates, so a bad file value fails here even when a variable would have
  // replaced it. Validating again after the environment catches bad variables, such as a
  // DNS_LISTEN of only commas.
  auto c = loadFromFile(path, failed_at);
  if (!c) return c.error();
  DNS_TRY(c->applyEnvironment(env, failed_at));
  DNS_TRY(c->validate(failed_at));
  return c;
}

Result<Config> loadForStartUp(const std::string& path, const Environment& env) {
  FailedAt failed_at;
  auto c = Config::loadFromFileWithEnv(path, env, &failed_at);
  if (!c) start_failure::note(failed_at.describe(path));
  return c;
}

Status Config::parseConfig(std::string_view text, FailedAt* failed_at) {
  std::string section;
  std::string zone_name;
  size_t number = 0;
  while (true) {
    // Counts every physical line, blank and comment lines too, so `number` is the 1-based line of
    // the file.
    ++number;
    // A last line without a newline is still handled: `lf` is npos, substr takes the rest, and the
    // loop ends after it.
    size_t lf = text.find('\n');
    std::string_view line = trim(text.substr(0, lf));
    if (!line.empty() && line.front() != '#') {
      // A header needs brackets at both ends after trimming. "[zone:example.]" gives section
      // "zone" with name "example.", and "[]" gives an empty section whose keys are ignored.
      if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
        std::string_view name = line.substr(1, line.size() - 2);
        if (name.starts_with("zone:")) {
          section = "zone";
          zone_name = name.substr(5);
        } else {
          section = name;
          zone_name.clear();
        }
      } else {
        // Splits at the first '=', so a value may itself hold '='. A line with no '=', or with an
        // empty key or value, is skipped without error.
        size_t eq = line.find('=');
        std::string_view key = trim(line.substr(0, eq));
        std::string_view value =
            eq == std::string_view::npos ? std::string_view() : trim(line.substr(eq + 1));
        if (!key.empty() && !value.empty()) {
          // On failure the values applied by earlier lines stay in this Config, and `failed_at`
          // gets this line and key.
          if (auto st = parseKeyValue(section, zone_name, key, value); !st) {
            if (failed_at != nullptr) {
              failed_at->line = number;
              failed_at->key = key;
            }
            return st.error();
          }
          // Recorded only after success, and also for lines that parseKeyValue accepted but
          // ignored, such as keys before any section.
          origins.push_back(FailedAt{.line = number, .key = std::string(key), .variable = {}});
        }
      }
    }
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return validate(failed_at);
}

namespace {

// Where a value comes from: a key of the file or its DNS_ variable.
enum class Source { file, environment };

// One configuration setting: its section and key in the file, its
// environment variable (none for some), and how a value is applied.
struct Key {
  std::string_view section;
  std::string_view name;
  std::string_view env;
  Status (*apply)(Config& c, std::string_view value, Source from);
};

template <typename T>
Status setEnum(T& field, Result<T> parsed) {
  if (!parsed) return parsed.error();
  field = *parsed;
  return {};
}

// Every setting, once. The environment is applied in this order, so the
// first bad variable in it is the one reported.
constexpr Key keys[] = {
    // Each "listen" line of the file adds an address; DNS_LISTEN replaces
    // them all with its comma-separated list.
    {"server", "listen", "DNS_LISTEN",
     [](Config& c, std::string_view v, Source from) -> Status {
       if (from == Source::file) {
         c.server.listen_addrs.emplace_back(v);
         return {};
       }
       c.server.listen_addrs.clear();
       while (true) {
         size_t comma = v.find(',');
         std::string_view piece = trim(v.substr(0, comma));
         if (!piece.empty()) c.server.listen_addrs.emplace_back(piece);
         if (comma == std::string_view::npos) break;
         v.remove_prefix(comma + 1);
       }
       return {};
     }},
    {"server", "threads", "DNS_THREADS",
     [](Config& c, std::string_view v, Source) { return setNumber(c.server.threads, v); }},
    {"logging", "level", "DNS_LOG_LEVEL",
     [](Config& c, std::string_view v, Source) {
       return setEnum(c.logging.level, log_level::fromStr(v));
     }},
    {"server", "cache_strategy", "DNS_CACHE_STRATEGY",
     [](Config& c, std::string_view v, Source) {
       return setEnum(c.cache.strategy, cache_strategy::fromStr(v));
     }},
    {"server", "cookie_secret_hex", "DNS_COOKIE_SECRET_HEX",
     [](Config& c, std::string_view v, Source) -> Status {
       c.server.cookie_secret_hex.emplace(v);
       return {};
     }},
    {"server", "control_socket_mode", "DNS_CONTROL_SOCKET_MODE",
     [](Config& c, std::string_view v, Source) {
       return setNumber(c.server.control_socket.socket_mode, v, 8);
     }},
    {"server", "control_socket_read_timeout_ms", "DNS_CONTROL_SOCKET_READ_TIMEOUT_MS",
     [](Config& c, std::string_view v, Source) {
       return setNumber(c.server.control_socket.read_timeout_ms, v);
     }},
    {"server", "control_socket_write_timeout_ms", "DNS_CONTROL_SOCKET_WRITE_TIMEOUT_MS",
     [](Config& c, std::string_view v, Source) {
       return setNumber(c.server.control_socket.write_timeout_ms, v);
     }},
    {"server", "control_socket_max_connections", "DNS_CONTROL_SOCKET_MAX_CONNECTIONS",
     [](Config& c, std::string_view v, Source) {
       return setNumber(c.server.control_socket.max_connections, v);
     }},
    {"server", "tcp_timeout_ms", "DNS_TCP_TIMEOUT_MS",
     [](Config& c, std::string_view v, Source) { return setNumber(c.server.tcp_timeout_ms, v); }},
    {"server", "tcp_max_connections", "DNS_TCP_MAX_CONNECTIONS",
     [](Config& c, std::string_view v, Source) {
       return setNumber(c.server.tcp_max_connections, v);
     }},
    {"server", "tcp_max_queries_per_connection", "DNS_TCP_MAX_QUERIES_PER_CONNECTION",
     [](Config& c, std::string_view v, Source) {
       return setNumber(c.server.tcp_max_queries_per_connection, v);
     }},
    {"server", "tcp_max_message_size", "DNS_TCP_MAX_MESSAGE_SIZE",
     [](Config& c, std::string_view v, Source) {
       return setNumber(c.server.tcp_max_message_size, v);
     }},
    {"server", "trust_anchor_file", "DNS_TRUST_ANCHOR_FILE",
     [](Config& c, std::string_view v, Source) -> Status {
       c.server.recursor.trust_anchor_file = std::string(v);
       return {};
     }},
    {"server", "allow_from", "DNS_ALLOW_FROM",
     [](Config& c, std::string_view v, Source) -> Status {
       std::string bad;
       // The list is parsed only to reject a bad entry, which `bad` names in the log; the text
       // itself is what is stored.
       if (auto list = AccessList::parse(v, &bad); !list) {
         diag::error("Invalid allow_from entry '", bad, "': error.", list.error());
         return list.error();
       }
       c.server.recursor.allow_from = std::string(v);
       return {};
     }},
    // File only.
    {"server", "expose_zones", "",
     [](Config& c, std::string_view v, Source) {
       // Read with Config::parseBool, so "True" or "on" fails with InvalidBoolean.
       return setEnum(c.server.expose_zones, Config::parseBool(v));
     }},
    {"server", "dnssec_validation", "",
     [](Config& c, std::string_view v, Source) {
       return setEnum(c.server.recursor.dnssec_validation, Config::parseBool(v));
     }},
    {"server", "http_listen", "",
     [](Config& c, std::string_view v, Source) -> Status {
       c.server.recursor.http_listen = std::string(v);
       return {};
     }},
    {"server", "control_socket_path", "",
     [](Config& c, std::string_view v, Source) -> Status {
       c.server.recursor.control_socket_path = std::string(v);
       return {};
     }},
};

}  // namespace

Status Config::parseKeyValue(std::string_view section, std::string_view zone_name,
                             std::string_view key, std::string_view value) {
  // Keys before any section header are accepted and dropped.
  if (section.empty()) return {};
  if (section == "server" || section == "logging") {
    for (const Key& k : keys) {
      // Matched on both section and key, so "level" under [server] is UnknownConfigKey.
      if (k.section == section && k.name == key) return k.apply(*this, value, Source::file);
    }
    return Error::UnknownConfigKey;
  }
  if (section == "zone") {
    // A "[zone:]" header with no name makes its keys ignored.
    if (zone_name.empty()) return {};
    if (key != "file") return Error::UnknownConfigKey;
    // A repeated zone section replaces that zone's file and keeps its first position. Names are
    // compared exactly, so "Example." and "example." become two entries.
    for (ZoneConfig& z : zones) {
      if (z.name == zone_name) {
        z.file = value;
        return {};
      }
    }
    zones.push_back(ZoneConfig{std::string(zone_name), std::string(value)});
    return {};
  }
  // An unknown section fails only when a key line appears under it; its header alone is accepted.
  return Error::UnknownConfigSection;
}

Status Config::validate(FailedAt* failed_at) const {
  // Checked first, and without setting `failed_at`.
  if (server.listen_addrs.empty()) return Error::NoListenAddress;
  // Every form error of a listen text is returned as InvalidListenAddress; the parser's own error
  // is only logged.
  auto failedAt = [&](std::string_view key, size_t index) {
    if (failed_at != nullptr) *failed_at = origin(key, index);
    return Error::InvalidListenAddress;
  };
  if (const auto& http = server.recursor.http_listen) {
    if (auto r = parseListenAddr(*http); !r) {
      diag::error("Invalid recursor http_listen '", *http, "': error.", r.error());
      // The index is ignored for keys other than listen: origin gives the last place that set
      // http_listen.
      return failedAt("http_listen", 0);
    }
  }
  for (size_t i = 0; i < server.listen_addrs.size(); ++i) {
    const std::string& listen = server.listen_addrs[i];
    if (auto r = parseListenAddr(listen); !r) {
      diag::error("Invalid listen address '", listen, "': error.", r.error());
      // The i-th address maps to the i-th listen line of the file, or to DNS_LISTEN once that was
      // applied.
      return failedAt("listen", i);
    }
  }
  for (const ZoneConfig& z : zones) DNS_TRY(checkZoneName(z.name));
  return {};
}

Status Config::applyEnvironment(const Environment& env, FailedAt* failed_at) {
  for (const Key& k : keys) {
    if (k.env.empty()) continue;
    // A variable set to empty text is still applied, so an empty DNS_LOG_LEVEL fails with
    // InvalidLogLevel.
    auto v = env(k.env);
    if (!v) continue;
    // Held as a secret so that a cookie secret leaves no copy behind.
    const SecretText value = SecretText::takeOver(std::move(*v));
    if (auto st = k.apply(*this, value.view(), Source::environment); !st) {
      // Only the variable is filled in; the line and key of `failed_at` are left as they were.
      if (failed_at != nullptr) failed_at->variable = k.env;
      return st.error();
    }
    // DNS_LISTEN replaces every listen line of the file.
    if (k.name == "listen")
      std::erase_if(origins, [](const FailedAt& o) { return o.key == "listen"; });
    origins.push_back(
        FailedAt{.line = 0, .key = std::string(k.name), .variable = std::string(k.env)});
  }
  return {};
}

FailedAt Config::origin(std::string_view key, size_t index) const {
  // A later value replaces an earlier one, except that every listen line
  // adds an entry; DNS_LISTEN gives them all.
  const FailedAt* found = nullptr;
  size_t seen = 0;
  for (const FailedAt& o : origins) {
    if (o.key != key) continue;
    if (key != "listen" || !o.variable.empty() || seen++ == index) found = &o;
  }
  return found != nullptr ? *found : FailedAt{};
}

std::string Config::placeOf(std::string_view key, size_t index) const {
  const FailedAt o = origin(key, index);
  if (o.line == 0 && o.variable.empty()) return {};
  return o.describe(path);
}

Result<ListenAddr> parseListenAddr(std::string_view text) {
  if (text.empty()) return Error::InvalidAddress;
  ListenAddr out;
  std::string_view port;
  // In the bracketed form, "[::1]:53" finds ']' at 4, giving host "::1" and port "53". "[::1]"
  // alone fails because nothing follows the bracket.
  if (text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return Error::InvalidAddress;
    out.host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    // Without brackets the last colon splits, so "::1:53" gives host "::1" and port 53, and ":53"
    // gives an empty host; the host is not checked here.
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return Error::InvalidAddress;
    out.host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  // Port errors come back as the number parser gives them; listenTextProblem explains
  // InvalidCharacter and Overflow.
  auto p = number::parseUnsigned<uint16_t>(port);
  if (!p) return p.error();
  out.port = *p;
  return out;
}

Result<SocketAddress> resolveListenAddr(std::string_view text) {
  auto parsed = parseListenAddr(text);
  if (!parsed) return parsed.error();
  auto addr = SocketAddress::fromIp(parsed->host, parsed->port);
  if (!addr) return Error::ParseFailed;
  return addr;
}

std::string listenTextProblem(std::string_view text, Error error) {
  std::string_view why;
  switch (error) {
    case Error::ParseFailed:
      why = "the host must be a numeric IPv4 or IPv6 address; names are not looked up";
      break;
    case Error::InvalidAddress: why = "expected host:port, or [address]:port for IPv6"; break;
    case Error::InvalidCharacter: why = "the port must be a decimal number"; break;
    case Error::Overflow: why = "the port must be at most 65535"; break;
    // Errors without an explanation here give the quoted text alone. Overflow on "[::1]:70000"
    // gives "'[::1]:70000': the port must be at most 65535".
    default: return diag::cat("'", text, "'");
  }
  return diag::cat("'", text, "': ", why);
}

}  // namespace config
