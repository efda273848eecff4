#pragma once

// The servers one resolution step asks: at most 13 socket addresses, held by
// value, and the built-in root hints.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "socket_address.h"

namespace recursor {

namespace recursor_nameserver {

inline constexpr size_t max_nameservers = 13;

// IPv4 addresses of the root servers A to M, in that order.
extern const std::array<std::string_view, max_nameservers> root_servers;

}  // namespace recursor_nameserver

struct NameserverSet {
  std::array<SocketAddress, recursor_nameserver::max_nameservers> addrs{};
  uint8_t count = 0;

  // Adds at the end while fewer than 13 are held; ignored otherwise.
  void append(const SocketAddress& address) noexcept;
  std::span<const SocketAddress> slice() const noexcept { return {addrs.data(), count}; }
  // Holds exactly the given addresses (the first 13), in order.
  void replace(std::span<const SocketAddress> addresses) noexcept;
  // The 13 root hints at the given port.
  void loadRoots(uint16_t port) noexcept;
  bool empty() const noexcept { return count == 0; }
};

}  // namespace recursor
