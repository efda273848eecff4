#include "recursor_own_addresses.h"

#include <ifaddrs.h>

#include <algorithm>
#include <cstring>

namespace {

// Family, address octets and port; IPv6 flow information and scope play no
// part, and an IPv4-mapped IPv6 address becomes the IPv4 address.
struct Endpoint {
  int family = AF_UNSPEC;
  uint8_t octets[16] = {};
  uint16_t port = 0;

  friend bool operator==(const Endpoint& a, const Endpoint& b) noexcept {
    const size_t n = a.family == AF_INET ? 4 : 16;
    return a.family == b.family && a.port == b.port && std::memcmp(a.octets, b.octets, n) == 0;
  }
};

Endpoint endpointOf(const SocketAddress& address) noexcept {
  Endpoint e;
  e.port = address.port();
  if (address.family() == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&address.storage);
    e.family = AF_INET;
    std::memcpy(e.octets, &in->sin_addr, 4);
  } else if (address.family() == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address.storage);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      e.family = AF_INET;
      std::memcpy(e.octets, in6->sin6_addr.s6_addr + 12, 4);
    } else {
      e.family = AF_INET6;
      std::memcpy(e.octets, &in6->sin6_addr, 16);
    }
  }
  return e;
}

bool isLoopback(const Endpoint& e) noexcept {
  if (e.family == AF_INET) return e.octets[0] == 127;
  static constexpr uint8_t v6_loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return e.family == AF_INET6 && std::memcmp(e.octets, v6_loopback, 16) == 0;
}

SocketAddress withPort(const SocketAddress& address, uint16_t port) {
  SocketAddress out = address;
  if (out.family() == AF_INET) {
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
    exact_.push_back(listen);
    return;
  }
  const bool ipv6 = listen.family() == AF_INET6;
  wildcards_.push_back(Wildcard{listen.port(), true, ipv6});
  for (const SocketAddress& address : interfaces) {
    if (address.family() == AF_INET || ipv6) exact_.push_back(withPort(address, listen.port()));
  }
}

bool OwnAddresses::isOwn(const SocketAddress& server) const noexcept {
  const Endpoint e = endpointOf(server);
  if (std::any_of(exact_.begin(), exact_.end(),
                  [&](const SocketAddress& own) { return endpointOf(own) == e; })) {
    return true;
  }
  if (!isLoopback(e)) return false;
  return std::any_of(wildcards_.begin(), wildcards_.end(), [&](const Wildcard& w) {
    return w.port == e.port && (e.family == AF_INET ? w.ipv4 : w.ipv6);
  });
}
