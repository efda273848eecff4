#pragma once

// What every worker knows of the upstream addresses: those that did not
// answer within the wait, which a query passes over instead of waiting out
// the same silence again (only a probe now and then finds out whether they
// are back), and how many workers wait on each address now.

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <span>
#include <vector>

#include "name.h"
#include "recursor_nameserver.h"
#include "recursor_transport.h"
#include "rw_lock.h"
#include "socket_address.h"

namespace recursor {

// Time-outs in a row, each a full wait of the address's own, before it is
// passed over: one lost datagram, or two, say nothing about a server.
inline constexpr uint32_t timeouts_before_backoff = 3;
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
  // period of every one that was due starts again); else, when `one_try`
  // points at true, the one whose period ends first, without touching its
  // period, and the try is used up (*one_try false); else none.
  NameserverSet toAsk(std::span<const SocketAddress> servers, int64_t now_ms,
                      bool* one_try = nullptr);
  // Each of `servers` was given a full wait of its own that ended at
  // `now_ms` without a reply.
  void timedOut(std::span<const SocketAddress> servers, int64_t now_ms);
  // The address gave a usable reply: it is asked like any other again.
  void replied(const SocketAddress& server);

  bool backedOff(const SocketAddress& server) const;
  // Addresses remembered, backed off or on their way to it.
  size_t size() const;

 private:
  // Family, address octets and port.
  using Key = std::array<uint8_t, 19>;
  struct Entry {
    uint32_t timeouts = 0;  // in a row; passed over from timeouts_before_backoff on
    int64_t period_ms = first_backoff_ms;
    int64_t until_ms = 0;  // no probe before it
    bool probing = false;  // a probe went out and has not come back
    std::list<Key>::iterator order;

    bool backedOff() const noexcept { return timeouts >= timeouts_before_backoff; }
  };

  struct Table {
    std::map<Key, Entry> entries;
    std::list<Key> order;  // by the latest time-out, oldest first
  };

  static Key keyOf(const SocketAddress& server) noexcept;
  static bool backedOffIn(const Table& table, const Key& key);
  void timedOutIn(Table& table, const Key& key, int64_t now_ms) const;

  const size_t capacity_;
  RwGuarded<Table, BriefSharedMutex> table_;
};

// Of the workers, the share that may wait on one upstream address at once:
// a server that answers late, or never, holds its workers for seconds per
// query, and past this share its queries fail at once instead of taking
// the workers every other zone needs.
inline constexpr unsigned worker_share_percent = 25;
// Yet never fewer than this many: a handful of workers waiting on one busy
// server is ordinary, and a small pool would otherwise serve one zone at a
// time.
inline constexpr size_t min_worker_share = 4;

// A wait on upstream servers that has lasted longer than this is slow: far
// above the round trip of any server that answers, so the waits on servers
// that answer in time never count toward the share of the zone that
// delegated to them.
inline constexpr int64_t slow_wait_ms = 1'000;

// The workers' waits on upstream servers now, each under the zone that
// handed out the delegation to those servers (for the root's servers, the
// root). A zone that delegates every name to servers of their own that
// never answer makes every address new, so no address holds a share; its
// slow waits together do.
class SlowWaits {
 public:
  // At most `limit` waits under one zone may be slow when another starts
  // (0: no limit); room for `slots` waits is made at once.
  explicit SlowWaits(size_t limit = 0, size_t slots = 0);

  // Starts a wait under `referrer` at `now_ms` and gives its slot; false,
  // and nothing started, when `limit` waits under it have lasted longer
  // than slow_wait_ms.
  bool enter(const DnsName& referrer, int64_t now_ms, size_t* slot);
  void leave(size_t slot);
  // The waits under `referrer` longer than slow_wait_ms at `now_ms`.
  size_t slow(const DnsName& referrer, int64_t now_ms) const;

 private:
  struct Wait {
    DnsName referrer;
    int64_t since_ms = 0;
    bool open = false;
  };
  static size_t slowIn(const std::vector<Wait>& waits, const DnsName& referrer, int64_t now_ms);

  const size_t limit_;
  RwGuarded<std::vector<Wait>, BriefSharedMutex> waits_;
};

// The workers waiting on each upstream address now.
class WaitingWorkers {
 public:
  // At most `limit` at once on one address; 0: no limit.
  explicit WaitingWorkers(size_t limit = 0);

  // Counts a worker waiting on `server`; false, and nothing counted, when
  // the address already holds its share.
  bool enter(const SocketAddress& server);
  void leave(const SocketAddress& server);
  size_t waiting(const SocketAddress& server) const;
  size_t limit() const noexcept { return limit_; }

 private:
  const size_t limit_;
  RwGuarded<std::map<recursor_transport::AddressKey, size_t>, BriefSharedMutex> waiting_;
};

// The worker share of `workers`: worker_share_percent of them, at least
// min_worker_share.
size_t workerShare(size_t workers) noexcept;

}  // namespace recursor
