#include "config.h"

#include <cstdlib>

#include "ascii.h"
#include "file_read.h"
#include "log.h"
#include "number.h"

namespace config {

namespace {

std::string_view trim(std::string_view s) { return ascii::trim(s, ascii::whitespace); }

template <typename T>
Status setNumber(T& field, std::string_view value, unsigned base = 10) {
  auto n = number::parseUnsigned<T>(value, base);
  if (!n) return n.error();
  field = *n;
  return {};
}

// The only check made here: whoever loads the zone reads the name itself.
Status checkZoneName(std::string_view name) {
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

Result<Config> Config::loadFromFile(const std::string& path) {
  auto text = file_read::readWhole(path, max_file_size);
  if (!text) return text.error();
  Config c;
  DNS_TRY(c.parseConfig(*text));
  return c;
}

Result<Config> Config::loadFromFileWithEnv(const std::string& path, const Environment& env) {
  auto c = loadFromFile(path);
  if (!c) return c.error();
  DNS_TRY(c->applyEnvironment(env));
  DNS_TRY(c->validate());
  return c;
}

Status Config::parseConfig(std::string_view text) {
  std::string section;
  std::string zone_name;
  while (true) {
    size_t lf = text.find('\n');
    std::string_view line = trim(text.substr(0, lf));
    if (!line.empty() && line.front() != '#') {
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
        size_t eq = line.find('=');
        std::string_view key = trim(line.substr(0, eq));
        std::string_view value = eq == std::string_view::npos ? std::string_view() : trim(line.substr(eq + 1));
        if (!key.empty() && !value.empty()) DNS_TRY(parseKeyValue(section, zone_name, key, value));
      }
    }
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return validate();
}

Status Config::parseKeyValue(std::string_view section, std::string_view zone_name, std::string_view key,
                             std::string_view value) {
  if (section.empty()) return {};
  if (section == "server") {
    ServerConfig& s = server;
    if (key == "listen") {
      s.listen_addrs.emplace_back(value);
    } else if (key == "threads") {
      return setNumber(s.threads, value);
    } else if (key == "expose_zones") {
      auto b = parseBool(value);
      if (!b) return b.error();
      s.expose_zones = *b;
    } else if (key == "cookie_secret_hex") {
      s.cookie_secret_hex.emplace(value);
    } else if (key == "control_socket_mode") {
      return setNumber(s.control_socket.socket_mode, value, 8);
    } else if (key == "control_socket_read_timeout_ms") {
      return setNumber(s.control_socket.read_timeout_ms, value);
    } else if (key == "control_socket_write_timeout_ms") {
      return setNumber(s.control_socket.write_timeout_ms, value);
    } else if (key == "control_socket_max_connections") {
      return setNumber(s.control_socket.max_connections, value);
    } else if (key == "tcp_timeout_ms") {
      return setNumber(s.tcp_timeout_ms, value);
    } else if (key == "tcp_max_connections") {
      return setNumber(s.tcp_max_connections, value);
    } else if (key == "tcp_max_queries_per_connection") {
      return setNumber(s.tcp_max_queries_per_connection, value);
    } else if (key == "tcp_max_message_size") {
      return setNumber(s.tcp_max_message_size, value);
    } else if (key == "dnssec_validation") {
      auto b = parseBool(value);
      if (!b) return b.error();
      s.recursor.dnssec_validation = *b;
    } else if (key == "http_listen") {
      s.recursor.http_listen = std::string(value);
    } else if (key == "control_socket_path") {
      s.recursor.control_socket_path = std::string(value);
    } else if (key == "cache_strategy") {
      auto strategy = cache_strategy::fromStr(value);
      if (!strategy) return strategy.error();
      cache.strategy = *strategy;
    } else {
      return Error::UnknownConfigKey;
    }
    return {};
  }
  if (section == "logging") {
    if (key != "level") return Error::UnknownConfigKey;
    auto level = log_level::fromStr(value);
    if (!level) return level.error();
    logging.level = *level;
    return {};
  }
  if (section == "zone") {
    if (zone_name.empty()) return {};
    if (key != "file") return Error::UnknownConfigKey;
    for (ZoneConfig& z : zones) {
      if (z.name == zone_name) {
        z.file = value;
        return {};
      }
    }
    zones.push_back(ZoneConfig{std::string(zone_name), std::string(value)});
    return {};
  }
  return Error::UnknownConfigSection;
}

Status Config::validate() const {
  if (server.listen_addrs.empty()) return Error::NoListenAddress;
  if (const auto& http = server.recursor.http_listen) {
    if (auto r = parseListenAddr(*http); !r) {
      diag::error("Invalid recursor http_listen '", *http, "': error.", r.error());
      return Error::InvalidListenAddress;
    }
  }
  for (const std::string& listen : server.listen_addrs) {
    if (auto r = parseListenAddr(listen); !r) {
      diag::error("Invalid listen address '", listen, "': error.", r.error());
      return Error::InvalidListenAddress;
    }
  }
  for (const ZoneConfig& z : zones) DNS_TRY(checkZoneName(z.name));
  return {};
}

Status Config::applyEnvironment(const Environment& env) {
  if (auto v = env("DNS_LISTEN")) {
    server.listen_addrs.clear();
    std::string_view rest = *v;
    while (true) {
      size_t comma = rest.find(',');
      std::string_view piece = trim(rest.substr(0, comma));
      if (!piece.empty()) server.listen_addrs.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (auto v = env("DNS_THREADS")) DNS_TRY(setNumber(server.threads, *v));
  if (auto v = env("DNS_LOG_LEVEL")) {
    auto level = log_level::fromStr(*v);
    if (!level) return level.error();
    logging.level = *level;
  }
  if (auto v = env("DNS_CACHE_STRATEGY")) {
    auto strategy = cache_strategy::fromStr(*v);
    if (!strategy) return strategy.error();
    cache.strategy = *strategy;
  }
  if (auto v = env("DNS_COOKIE_SECRET_HEX")) server.cookie_secret_hex = SecretText::takeOver(std::move(*v));
  ControlSocketConfig& cs = server.control_socket;
  if (auto v = env("DNS_CONTROL_SOCKET_MODE")) DNS_TRY(setNumber(cs.socket_mode, *v, 8));
  if (auto v = env("DNS_CONTROL_SOCKET_READ_TIMEOUT_MS")) DNS_TRY(setNumber(cs.read_timeout_ms, *v));
  if (auto v = env("DNS_CONTROL_SOCKET_WRITE_TIMEOUT_MS")) DNS_TRY(setNumber(cs.write_timeout_ms, *v));
  if (auto v = env("DNS_CONTROL_SOCKET_MAX_CONNECTIONS")) DNS_TRY(setNumber(cs.max_connections, *v));
  if (auto v = env("DNS_TCP_TIMEOUT_MS")) DNS_TRY(setNumber(server.tcp_timeout_ms, *v));
  if (auto v = env("DNS_TCP_MAX_CONNECTIONS")) DNS_TRY(setNumber(server.tcp_max_connections, *v));
  if (auto v = env("DNS_TCP_MAX_QUERIES_PER_CONNECTION"))
    DNS_TRY(setNumber(server.tcp_max_queries_per_connection, *v));
  if (auto v = env("DNS_TCP_MAX_MESSAGE_SIZE")) DNS_TRY(setNumber(server.tcp_max_message_size, *v));
  return {};
}

Result<ListenAddr> parseListenAddr(std::string_view text) {
  if (text.empty()) return Error::InvalidAddress;
  ListenAddr out;
  std::string_view port;
  if (text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return Error::InvalidAddress;
    out.host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return Error::InvalidAddress;
    out.host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  auto p = number::parseUnsigned<uint16_t>(port);
  if (!p) return p.error();
  out.port = *p;
  return out;
}

}  // namespace config
