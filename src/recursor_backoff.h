#pragma once

// Upstream addresses that did not answer within the wait, remembered for
// every worker: a query passes them over instead of waiting out the same
// silence again, and only a probe now and then finds out whether they are
// back.

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <span>

#include "recursor_nameserver.h"
#include "socket_address.h"

namespace recursor {

// How long an address that timed out is passed over; each further time-out
// doubles it, up to the cap.
inline constexpr int64_t first_backoff_ms = 5'000;
inline constexpr int64_t max_backoff_ms = 240'000;
// Addresses remembered at most; past it the one that timed out longest ago
// is forgotten.
inline constexpr size_t max_backed_off_addresses = 4096;

class ServerBackoff {
 public:
  explicit ServerBackoff(size_t capacity = max_backed_off_addresses);

  // Of `servers`, those to ask at `now_ms`: every one not backed off. When
  // all are backed off, the first whose period has passed, as a probe (the
  // period of every one that was due starts again); else none, and the
  // query fails without sending.
  NameserverSet toAsk(std::span<const SocketAddress> servers, int64_t now_ms);
  // None of `servers` answered an exchange that ended at `now_ms`.
  void timedOut(std::span<const SocketAddress> servers, int64_t now_ms);
  // The address answered: it is asked like any other again.
  void replied(const SocketAddress& server);

  bool backedOff(const SocketAddress& server) const;
  size_t size() const;

 private:
  // Family, address octets and port.
  using Key = std::array<uint8_t, 19>;
  struct Entry {
    int64_t period_ms = first_backoff_ms;
    int64_t until_ms = 0;  // no probe before it
    bool probing = false;  // a probe went out and has not come back
    std::list<Key>::iterator order;
  };

  static Key keyOf(const SocketAddress& server) noexcept;
  void timedOutLocked(const Key& key, int64_t now_ms);

  const size_t capacity_;
  mutable std::mutex mutex_;
  std::map<Key, Entry> entries_;
  std::list<Key> order_;  // by the latest time-out, oldest first
};

}  // namespace recursor
