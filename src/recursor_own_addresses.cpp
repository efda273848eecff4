#include "recursor_own_addresses.h"

#include <ifaddrs.h>

#include <algorithm>
#include <cstring>

namespace {

using recursor_transport::AddressKey;

// IPv6 flow information and scope play no part in the key, and an
// IPv4-mapped IPv6 address is the IPv4 address.
bool isLoopback(const AddressKey& key) noexcept {
  if (key[0] == AF_INET) return key[1] == 127;
  static constexpr uint8_t v6_loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return key[0] == AF_INET6 && std::memcmp(&key[1], v6_loopback, 16) == 0;
}

uint16_t portOf(const AddressKey& key) noexcept {
  // The port is stored big-endian in key bytes 17 and 18: the bytes 0x14 0xE9 give 5353.
  return static_cast<uint16_t>(key[17] << 8 | key[18]);
}

SocketAddress withPort(const SocketAddress& address, uint16_t port) {
  SocketAddress out = address;
  if (out.family() == AF_INET) {
    // The sockaddr port fields are in network byte order, hence htons.
    reinterpret_cast<sockaddr_in*>(&out.storage)->sin_port = htons(port);
  } else if (out.family() == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&out.storage)->sin6_port = htons(port);
  }
  return out;
}

}  // namespace

namespace recursor_own_addresses {

std::vector<SocketAddress> interfaceAddresses() {
  std::vector<SocketAddress> out;
  ifaddrs* list = nullptr;
  // When the interfaces cannot be read, the list is empty, and an unspecified listen address then
  // matches only loopback addresses through its wildcard.
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    const int family = i->ifa_addr->sa_family;
    if (family == AF_INET) {
      out.push_back(SocketAddress::fromSockaddr(i->ifa_addr, sizeof(sockaddr_in)));
    } else if (family == AF_INET6) {
      out.push_back(SocketAddress::fromSockaddr(i->ifa_addr, sizeof(sockaddr_in6)));
    }
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace recursor_own_addresses

void OwnAddresses::listenOn(const SocketAddress& listen) {
  if (!listen.isUnspecified()) {
    listenOn(listen, {});
    return;
  }
  const auto interfaces = recursor_own_addresses::interfaceAddresses();
  listenOn(listen, interfaces);
}

void OwnAddresses::listenOn(const SocketAddress& listen,
                            std::span<const SocketAddress> interfaces) {
  if (!listen.isUnspecified()) {
    exact_.push_back(recursor_transport::serverKey(listen));
    return;
  }
  const bool ipv6 = listen.family() == AF_INET6;
  wildcards_.push_back(Wildcard{listen.port(), true, ipv6});
  for (const SocketAddress& address : interfaces) {
    if (address.family() == AF_INET || ipv6) {
      exact_.push_back(recursor_transport::serverKey(withPort(address, listen.port())));
    }
  }
}

bool OwnAddresses::isOwn(const SocketAddress& server) const noexcept {
  const AddressKey key = recursor_transport::serverKey(server);
  if (std::find(exact_.begin(), exact_.end(), key) != exact_.end()) return true;
  if (!isLoopback(key)) return false;
  return std::any_of(wildcards_.begin(), wildcards_.end(), [&](const Wildcard& w) {
    return w.port == portOf(key) && (key[0] == AF_INET ? w.ipv4 : w.ipv6);
  });
}
