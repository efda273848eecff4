// serve's INI configuration text, parsed onto the defaults. Whatever is
// accepted must validate again, its listen texts must split and its zone
// names be absolute; carriage returns before the line feeds change nothing.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config.h"

namespace {

[[noreturn]] void fail() { std::abort(); }

// Compares only the server, cache, logging and zone fields named here; any other field of the
// configuration may differ without failing.
bool same(const config::Config& a, const config::Config& b) {
  const auto& x = a.server;
  const auto& y = b.server;
  if (x.listen_addrs != y.listen_addrs || x.threads != y.threads ||
      x.cookie_secret_hex != y.cookie_secret_hex ||
      x.recursor.http_listen != y.recursor.http_listen ||
      x.recursor.control_socket_path != y.recursor.control_socket_path ||
      x.recursor.dnssec_validation != y.recursor.dnssec_validation ||
      x.control_socket.max_connections != y.control_socket.max_connections ||
      x.control_socket.socket_mode != y.control_socket.socket_mode ||
      x.control_socket.read_timeout_ms != y.control_socket.read_timeout_ms ||
      x.control_socket.write_timeout_ms != y.control_socket.write_timeout_ms ||
      x.tcp_timeout_ms != y.tcp_timeout_ms || x.tcp_max_connections != y.tcp_max_connections ||
      x.tcp_max_queries_per_connection != y.tcp_max_queries_per_connection ||
      x.tcp_max_message_size != y.tcp_max_message_size || x.expose_zones != y.expose_zones ||
      a.cache.strategy != b.cache.strategy || a.logging.level != b.logging.level ||
      a.zones.size() != b.zones.size()) {
    return false;
  }
  // Zones are compared pairwise by position, so the same zones in another order count as
  // different; the sizes already match by this point.
  for (size_t i = 0; i < a.zones.size(); ++i) {
    if (a.zones[i].name != b.zones[i].name || a.zones[i].file != b.zones[i].file) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  config::Config c;
  const Status parsed = c.parseConfig(text);

  // Builds a copy of the input with a carriage return put before every line feed, so "a\nb"
  // becomes "a\r\nb"; a line feed already after a carriage return gets a second one, "\r\r\n".
  std::string crlf;
  for (char ch : text) {
    if (ch == '\n') crlf += '\r';
    crlf += ch;
  }
  config::Config d;
  const Status parsed_crlf = d.parseConfig(crlf);
  // Both texts must be accepted or both rejected, and a rejection must name the same error.
  if (parsed.ok() != parsed_crlf.ok()) fail();
  if (!parsed.ok()) {
    if (parsed.error() != parsed_crlf.error()) fail();
    return 0;
  }
  if (!same(c, d)) fail();

  // An accepted text must leave at least one listen address and pass validation again.
  if (c.server.listen_addrs.empty() || !c.validate()) fail();
  for (const auto& listen : c.server.listen_addrs) {
    if (!config::parseListenAddr(listen)) fail();
  }
  for (const auto& z : c.zones) {
    // Each zone name must be absolute, ending in a dot, and name a file.
    if (z.name.empty() || z.name.back() != '.' || z.file.empty()) fail();
  }
  return 0;
}
