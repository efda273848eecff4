// vantor's configuration text. Whatever is accepted holds at least one
// backend and only IPv4 addresses, and passes validation again; carriage
// returns before the line feeds change nothing.

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "loadbalancer/config.h"

namespace {

using loadbalancer::config::Config;

[[noreturn]] void fail() { std::abort(); }

bool sameAddress(const SocketAddress& a, const SocketAddress& b) { return a == b; }

// Compares field by field everything that this target checks; backends must match in the same
// order, by both address and weight.
bool same(const Config& a, const Config& b) {
  if (!sameAddress(a.listen_udp, b.listen_udp) || !sameAddress(a.listen_tcp, b.listen_tcp) ||
      a.policy != b.policy || a.timeout_ms != b.timeout_ms ||
      a.max_connections != b.max_connections || a.idle_timeout_ms != b.idle_timeout_ms ||
      a.health_check_enabled != b.health_check_enabled ||
      a.health_check_interval_ms != b.health_check_interval_ms ||
      a.health_check_timeout_ms != b.health_check_timeout_ms ||
      a.health_check_query != b.health_check_query || a.health_check_type != b.health_check_type ||
      a.backends.size() != b.backends.size()) {
    return false;
  }
  for (size_t i = 0; i < a.backends.size(); ++i) {
    if (!sameAddress(a.backends[i].address, b.backends[i].address) ||
        a.backends[i].weight != b.backends[i].weight) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The input's octets are read as text exactly as they are, NUL octets included.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto c = Config::parse(text);

  // The same text with a carriage return put before each line feed: "a\nb" becomes "a\r\nb", and
  // an existing "\r\n" becomes "\r\r\n".
  std::string crlf;
  for (char ch : text) {
    if (ch == '\n') crlf += '\r';
    crlf += ch;
  }
  auto d = Config::parse(crlf);
  // Both texts must be accepted together or refused together, and a refusal must carry the same
  // error.
  if (c.ok() != d.ok()) fail();
  if (!c) {
    if (c.error() != d.error()) fail();
    return 0;
  }
  if (!same(*c, *d)) fail();

  // An accepted configuration must name at least one backend and pass validate() on its own.
  if (c->backends.empty() || !c->validate()) fail();
  // The listeners and every backend must be IPv4 addresses; an AF_INET6 address anywhere breaks
  // the invariant.
  if (c->listen_udp.family() != AF_INET || c->listen_tcp.family() != AF_INET) fail();
  for (const auto& b : c->backends) {
    if (b.address.family() != AF_INET) fail();
  }
  return 0;
}
