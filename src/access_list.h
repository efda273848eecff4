#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

// Which clients a service answers: a list of IPv4 and IPv6 networks. An
// address is judged by the family it arrived in: an IPv4 client by the IPv4
// networks alone, an IPv6 one by the IPv6 networks alone, also when its
// source is IPv4-mapped (such a datagram came over IPv6, whatever it claims).
// An IPv4-mapped entry ("::ffff:192.0.2.0/120") is that IPv4 network.
class AccessList {
 public:
  // Loopback and the private and link-local networks: 127/8, 10/8,
  // 172.16/12, 192.168/16, 169.254/16, 100.64/10, ::1, fc00::/7, fe80::/10.
  static AccessList defaults();
  // A comma-separated list of networks in CIDR form ("192.0.2.0/24,
  // 2001:db8::/32"), blanks around an entry allowed; an address without a
  // prefix length is that address alone, and bits past the prefix are
  // ignored. InvalidAddress for an entry that does not read, or for a list
  // without any entry; `bad_entry`, when given, receives that entry.
  static Result<AccessList> parse(std::string_view text, std::string* bad_entry = nullptr);

  // An IPv4-mapped AF_INET6 client is an IPv6 one: fold the address of an
  // IPv4 datagram received on an IPv6 socket first (UdpBatch::client).
  bool allows(const sockaddr& client) const noexcept;

 private:
  struct Network {
    std::array<uint8_t, 16> octets{};  // the bits past the prefix are zero
    uint8_t prefix = 0;                // 0..128
    bool v4 = false;                   // held in its IPv4-mapped form
  };
  static Network v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t prefix);

  std::vector<Network> networks_;
};
