#pragma once

// Upstream addresses that answered a query with EDNS as a server that knows
// none does (FORMERR or NOTIMP without an OPT record). For a while they are
// asked without an OPT record, so that not every query to them costs a
// refused try first.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>

#include "rw_lock.h"
#include "socket_address.h"

namespace recursor {

// How long an address stays remembered: most of its queries are spared the
// refused try, and a server that learnt EDNS meanwhile is soon asked with it
// again (its DNSSEC records come only then).
inline constexpr int64_t no_edns_remembered_ms = int64_t{15} * 60 * 1000;
// Addresses remembered at most; past it the one remembered longest ago is
// forgotten.
inline constexpr size_t max_no_edns_addresses = 1024;

class NoEdnsServers {
 public:
  // `monotonic_ms` tells the time, in milliseconds on a monotonic clock.
  explicit NoEdnsServers(std::function<int64_t()> monotonic_ms,
                         size_t capacity = max_no_edns_addresses);

  // True while `server` (address and port) is remembered.
  bool wantsNoEdns(const SocketAddress& server) const;
  // `server` answered a query with EDNS as a server without EDNS does: it
  // is remembered for no_edns_remembered_ms from now, unless it is already.
  void remember(const SocketAddress& server);
  // Addresses remembered, those whose time has passed included until they
  // are forgotten.
  size_t size() const;

 private:
  // Family, address octets and port, as recursor_transport::serverKey.
  using Key = std::array<uint8_t, 19>;
  struct Entry {
    int64_t until_ms = 0;
    std::list<Key>::iterator order;
  };
  struct Table {
    std::map<Key, Entry> entries;
    std::list<Key> order;  // oldest first
  };

  static Key keyOf(const SocketAddress& server) noexcept;
  void rememberAt(const Key& key, int64_t now_ms);

  const std::function<int64_t()> monotonic_ms_;
  const size_t capacity_;
  RwGuarded<Table, BriefSharedMutex> table_;
};

}  // namespace recursor
