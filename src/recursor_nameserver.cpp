#include "recursor_nameserver.h"

namespace recursor {

namespace recursor_nameserver {

// As in the root zone operators' root hints file (B moved to 170.247.170.2).
const std::array<std::string_view, max_nameservers> root_servers = {
    "198.41.0.4",   "170.247.170.2", "192.33.4.12",   "199.7.91.13",   "192.203.230.10",
    "192.5.5.241",  "192.112.36.4",  "198.97.190.53", "192.36.148.17", "192.58.128.30",
    "193.0.14.129", "199.7.83.42",   "202.12.27.33",
};

}  // namespace recursor_nameserver

void NameserverSet::append(const SocketAddress& address) noexcept {
  if (count < recursor_nameserver::max_nameservers) addrs[count++] = address;
}

void NameserverSet::replace(std::span<const SocketAddress> addresses) noexcept {
  const size_t n = addresses.size() < recursor_nameserver::max_nameservers
                       ? addresses.size()
                       : recursor_nameserver::max_nameservers;
  // Front to back, so a span into this set's own slots may be passed.
  for (size_t i = 0; i < n; ++i) addrs[i] = addresses[i];
  count = static_cast<uint8_t>(n);
}

void NameserverSet::loadRoots(uint16_t port) noexcept {
  count = 0;
  for (std::string_view text : recursor_nameserver::root_servers) {
    // The table is fixed and valid; a text that failed would only shorten the set.
    if (auto address = SocketAddress::fromIp(text, port)) append(*address);
  }
}

}  // namespace recursor
