/*
 * Builds, reads and compares SocketAddress values, each a sockaddr_storage plus its used length,
 * for IPv4 and IPv6. Values come from text, from four octets, from a family and port, or from a
 * received sockaddr. A wildcard can be turned into loopback. Families other than these two have no
 * address octets, so they print as "unknown" and report port 0.
 */
#include "socket_address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <span>

#include "ipv4_text.h"
#include "log.h"

namespace {

// The address octets: 4 for IPv4, 16 for IPv6, none otherwise.
std::span<const uint8_t> addressOctets(const SocketAddress& a) {
  if (a.family() == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a.storage);
    return {reinterpret_cast<const uint8_t*>(&v4->sin_addr), 4};
  }
  if (a.family() == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a.storage);
    return {reinterpret_cast<const uint8_t*>(&v6->sin6_addr), 16};
  }
  return {};
}

}  // namespace

Result<SocketAddress> SocketAddress::fromIp(std::string_view host, uint16_t port) {
  // The length check leaves room for the terminating NUL that inet_pton needs.
  if (host.size() >= INET6_ADDRSTRLEN) return Error::InvalidAddress;
  char text[INET6_ADDRSTRLEN];
  std::memcpy(text, host.data(), host.size());
  text[host.size()] = '\0';
  if (auto o = ipv4_text::parse(host, ipv4_text::LeadingZeros::rejected)) {
    return v4((*o)[0], (*o)[1], (*o)[2], (*o)[3], port);
  }
  SocketAddress out = unspecified(AF_INET6, port);
  if (inet_pton(AF_INET6, text, &reinterpret_cast<sockaddr_in6*>(&out.storage)->sin6_addr) == 1)
    return out;
  return Error::InvalidAddress;
}

SocketAddress SocketAddress::v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
  SocketAddress out = unspecified(AF_INET, port);
  const uint8_t octets[4] = {a, b, c, d};
  std::memcpy(&reinterpret_cast<sockaddr_in*>(&out.storage)->sin_addr, octets, 4);
  return out;
}

SocketAddress SocketAddress::unspecified(int family, uint16_t port) {
  SocketAddress out;
  if (family == AF_INET6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    out.len = sizeof(sockaddr_in6);
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    out.len = sizeof(sockaddr_in);
  }
  return out;
}

SocketAddress SocketAddress::fromSockaddr(const sockaddr* sa, socklen_t len) {
  SocketAddress out;
  // A len larger than the storage copies only what fits, and the caller must supply at least len
  // readable bytes.
  out.len = std::min<socklen_t>(len, sizeof out.storage);
  std::memcpy(&out.storage, sa, out.len);
  return out;
}

uint16_t SocketAddress::port() const {
  if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
  if (family() == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
  return 0;
}

// For a family other than IPv4 or IPv6 the span is empty, and all_of over it gives true.
bool SocketAddress::isUnspecified() const {
  auto octets = addressOctets(*this);
  return std::all_of(octets.begin(), octets.end(), [](uint8_t o) { return o == 0; });
}

SocketAddress SocketAddress::reachable() const {
  if (!isUnspecified()) return *this;
  if (family() == AF_INET6) {
    SocketAddress out = unspecified(AF_INET6, port());
    reinterpret_cast<sockaddr_in6*>(&out.storage)->sin6_addr = in6addr_loopback;
    return out;
  }
  return v4(127, 0, 0, 1, port());
}

std::string SocketAddress::toString() const {
  char text[INET6_ADDRSTRLEN] = "";
  auto octets = addressOctets(*this);
  if (octets.empty()) return "unknown";
  inet_ntop(family(), octets.data(), text, sizeof text);
  // Brackets keep the port's colon apart from the address, as in [::1]:8080.
  if (family() == AF_INET6) return diag::cat("[", text, "]:", port());
  return diag::cat(text, ":", port());
}

bool operator==(const SocketAddress& a, const SocketAddress& b) {
  // Only family, port and address octets are compared. The stored length, IPv6 flow info and scope
  // id are not compared.
  if (a.family() != b.family() || a.port() != b.port()) return false;
  auto x = addressOctets(a);
  auto y = addressOctets(b);
  return std::equal(x.begin(), x.end(), y.begin(), y.end());
}
