#pragma once

// What every worker knows of the upstream addresses, as one table: how
// long each takes to answer (a smoothed round trip and its variation, from
// which its time-out follows), and those that did not answer within it,
// which a query passes over instead of waiting out the same silence again
// (only a probe now and then finds out whether they are back).

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <span>
#include <vector>

#include "name.h"
#include "recursor_nameserver.h"
#include "recursor_transport.h"
#include "rw_lock.h"
#include "socket_address.h"

namespace recursor {

// The wait for an address never heard from: long enough for a server on
// another continent, short enough that fresh silent addresses cost little.
inline constexpr uint32_t unknown_timeout_ms = 376;
// The bounds of an address's time-out: the smoothed round trip plus four
// times its variation, never below the first (a server close by still gets
// time for a scheduling hiccup), never above the second; each time-out
// doubles it up to that cap.
inline constexpr uint32_t min_timeout_ms = 100;
inline constexpr uint32_t max_timeout_ms = 3'000;

// Time-outs in a row, each a full wait of the address's own, before it is
// passed over: one lost datagram, or two, say nothing about a server.
inline constexpr uint32_t timeouts_before_backoff = 3;
// How long an address that timed out is passed over; each further time-out
// doubles it, up to the cap.
inline constexpr int64_t first_backoff_ms = 5'000;
inline constexpr int64_t max_backoff_ms = 240'000;
// Addresses remembered at most; past it the one touched longest ago is
// forgotten (and is an address never heard from again).
inline constexpr size_t max_backed_off_addresses = 4096;

class ServerBackoff {
 public:
  explicit ServerBackoff(size_t capacity = max_backed_off_addresses);

  // Of `servers`, those to ask at `now_ms`: every one not backed off. When
  // all are backed off, the first whose period has passed, as a probe (the
  // period of every one that was due starts again); else, when `one_try`
  // points at true, the one whose period ends first, without touching its
  // period, and the try is used up (*one_try false); else none. `wait_ms`,
  // when given, receives the longest time-out of those to ask (for the
  // query's one try, at most unknown_timeout_ms).
  NameserverSet toAsk(std::span<const SocketAddress> servers, int64_t now_ms,
                      bool* one_try = nullptr, uint32_t* wait_ms = nullptr);
  // Each of `servers` was given a full wait of its own that ended at
  // `now_ms` without a reply: its time-out doubles.
  void timedOut(std::span<const SocketAddress> servers, int64_t now_ms);
  // The address replied after `rtt_ms` (negative: not measured). Only a
  // usable reply has it asked like any other again.
  void replied(const SocketAddress& server, int64_t rtt_ms = -1, bool usable = true);

  bool backedOff(const SocketAddress& server) const;
  // How long an exchange with the address waits now.
  uint32_t timeoutOf(const SocketAddress& server) const;
  // Addresses remembered.
  size_t size() const;

 private:
  using Key = recursor_transport::AddressKey;
  struct Entry {
    int64_t srtt_ms = -1;  // none before the first measured reply
    int64_t rttvar_ms = 0;
    uint32_t timeout_ms = unknown_timeout_ms;
    uint32_t timeouts = 0;  // in a row; passed over from timeouts_before_backoff on
    int64_t period_ms = first_backoff_ms;
    int64_t until_ms = 0;  // no probe before it
    bool probing = false;  // a probe went out and has not come back
    std::list<Key>::iterator order;

    bool backedOff() const noexcept { return timeouts >= timeouts_before_backoff; }
  };

  struct Table {
    std::map<Key, Entry> entries;
    std::list<Key> order;  // by the latest news of the address, oldest first
  };

  static bool backedOffIn(const Table& table, const Key& key);
  // The entry of `key`, made (forgetting the oldest when full) and moved to
  // the end of the order.
  Entry& touch(Table& table, const Key& key) const;
  static void timedOutIn(Entry& e, int64_t now_ms);

  const size_t capacity_;
  RwGuarded<Table, BriefSharedMutex> table_;
};

// Of the workers, the share that slow waits on one upstream address, or on
// the servers of one zone, may hold at once: a server that answers late,
// or never, holds its workers for seconds per query, and past this share
// its queries wait their turn, briefly, instead of taking the workers every
// other zone needs.
inline constexpr unsigned worker_share_percent = 25;
// Yet never fewer than this many: a handful of workers waiting on one busy
// server is ordinary, and a small pool would otherwise serve one zone at a
// time.
inline constexpr size_t min_worker_share = 4;

// A wait is slow once it has lasted longer than the time-out its servers
// were given (their round trips allow no more; only a TCP retry, or the
// largest time-out of a fan-out, lasts longer) or longer than this: far
// above the round trip of any server that answers in time. Waits on
// servers that answer in time never count toward a share, however many.
inline constexpr int64_t slow_wait_ms = 1'000;
// How long a query whose zone or servers hold their share waits for a
// slow wait among them to end before it fails: a turn, not a queue, since
// a worker waiting in line is as lost to other zones as one waiting on the
// server.
inline constexpr int64_t share_turn_ms = 250;

// The workers' waits on upstream servers now: for each, the zone whose
// servers are asked, those servers and since when. A zone that hands out
// fresh addresses for every name makes every address new, so no address
// holds a share; its slow waits together do. Sibling zones under one parent
// are shares of their own.
class UpstreamWaits {
 public:
  // At most `limit` slow waits on one address, and as many on one zone's
  // servers, when another starts (0: no limit); room for `slots` waits is
  // made at once.
  explicit UpstreamWaits(size_t limit = 0, size_t slots = 0);

  // Starts a wait on the servers of `zone` at `now_ms`, slow after
  // `slow_after_ms`, and gives its slot: `admitted` receives those of
  // `servers` that do not hold their share. False, and nothing started,
  // when the zone holds its share or none of the servers is left.
  bool enter(const DnsName& zone, std::span<const SocketAddress> servers, int64_t now_ms,
             int64_t slow_after_ms, NameserverSet* admitted, size_t* slot);
  void leave(size_t slot);
  // Blocks until a wait ends (true) or `ms` milliseconds have passed (real
  // time; false).
  bool awaitTurn(int64_t ms);
  // Queries waiting for their turn now.
  size_t inLine() const;
  // Slow waits at `now_ms` on `server`, and on the servers of `zone`.
  size_t slowOn(const SocketAddress& server, int64_t now_ms) const;
  size_t slowIn(const DnsName& zone, int64_t now_ms) const;
  // Waits open now.
  size_t open() const;
  size_t limit() const noexcept { return limit_; }

 private:
  struct Wait {
    DnsName zone;
    std::array<recursor_transport::AddressKey, recursor_nameserver::max_nameservers> servers{};
    uint8_t count = 0;
    int64_t since_ms = 0;
    int64_t slow_after_ms = 0;
    bool open = false;

    bool slowAt(int64_t now_ms) const noexcept { return open && now_ms - since_ms > slow_after_ms; }
    bool on(const recursor_transport::AddressKey& key) const noexcept;
  };
  struct Waits {
    std::vector<Wait> slots;
    uint64_t ended = 0;  // waits ended so far: a turn may have come
    size_t in_line = 0;
  };
  static size_t slowOnIn(const Waits& waits, const recursor_transport::AddressKey& key,
                         int64_t now_ms);
  static size_t slowInIn(const Waits& waits, const DnsName& zone, int64_t now_ms);

  const size_t limit_;
  mutable std::mutex mutex_;
  std::condition_variable ended_;
  Waits waits_;
};

// The worker share of `workers`: worker_share_percent of them, at least
// min_worker_share.
size_t workerShare(size_t workers) noexcept;

}  // namespace recursor
