#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "result.h"

// An IPv4 or IPv6 socket address, held in the form the socket calls take and
// compared by value (family, address octets, port).
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t len = 0;

  // An IPv4 dotted quad or an IPv6 literal (no name resolution) and a port.
  // Fails with InvalidAddress.
  static Result<SocketAddress> fromIp(std::string_view host, uint16_t port);
  static SocketAddress v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port);
  // 0.0.0.0 or :: of the family, with the port.
  static SocketAddress unspecified(int family, uint16_t port = 0);
  static SocketAddress fromSockaddr(const sockaddr* sa, socklen_t len);

  const sockaddr& sa() const { return *reinterpret_cast<const sockaddr*>(&storage); }
  int family() const { return storage.ss_family; }
  uint16_t port() const;
  bool isUnspecified() const;
  // The same address with the loopback address in place of an unspecified one.
  SocketAddress reachable() const;
  // "192.0.2.1:53" or "[2001:db8::1]:53".
  std::string toString() const;

  friend bool operator==(const SocketAddress& a, const SocketAddress& b);
};
