#pragma once

// The addresses the recursor itself answers on. Glue may name one of them;
// an upstream query sent there would come back as a client query and ask
// itself again without end, so such a server is never asked.

#include <cstdint>
#include <span>
#include <vector>

#include "recursor_transport.h"
#include "socket_address.h"

class OwnAddresses {
 public:
  // Adds the address a service of the recursor listens on. For 0.0.0.0 every
  // IPv4 loopback and interface address at that port is the recursor's; for
  // :: (which takes IPv4 too) every loopback and interface address of both
  // families. The interfaces are read now. Not safe while isOwn runs
  // elsewhere: called before the workers start.
  void listenOn(const SocketAddress& listen);
  // The same with the interface addresses given instead of read.
  void listenOn(const SocketAddress& listen, std::span<const SocketAddress> interfaces);

  // The server is one the recursor listens on; an IPv4 address written as
  // IPv6 (::ffff:a.b.c.d) counts as the IPv4 address.
  bool isOwn(const SocketAddress& server) const noexcept;

 private:
  struct Wildcard {
    uint16_t port;
    bool ipv4;
    bool ipv6;
  };
  std::vector<recursor_transport::AddressKey> exact_;
  std::vector<Wildcard> wildcards_;
};

namespace recursor_own_addresses {

// The host's interface addresses (port 0); none when they cannot be read.
std::vector<SocketAddress> interfaceAddresses();

}  // namespace recursor_own_addresses
