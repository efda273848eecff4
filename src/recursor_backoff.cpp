/*
 * Keeps one locked table of upstream addresses, holding each one's round-trip estimate and
 * back-off state. The table is bounded by a capacity, past which the address touched longest ago
 * is forgotten. toAsk picks which addresses to query, and timedOut and replied feed the outcome
 * back into the table. UpstreamWaits tracks open waits in reusable slots under a mutex and refuses
 * a new wait when its zone or addresses already hold `limit` slow ones. A refused caller may block
 * in awaitTurn until some leave ends a wait; every successful enter needs a matching leave with
 * its slot.
 */
#include "recursor_backoff.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

namespace recursor {

namespace {

// The smoothed time-out kept within its bounds: srtt 20 with rttvar 5 gives 40, raised to 100.
uint32_t clampTimeout(int64_t ms) noexcept {
  return static_cast<uint32_t>(
      std::clamp<int64_t>(ms, int64_t{min_timeout_ms}, int64_t{max_timeout_ms}));
}

}  // namespace

// At least 1, so touch's eviction always finds a front of the order to pop.
ServerBackoff::ServerBackoff(size_t capacity) : capacity_(std::max<size_t>(capacity, 1)) {}

bool ServerBackoff::backedOffIn(const Table& table, const Key& key) {
  auto it = table.entries.find(key);
  return it != table.entries.end() && it->second.backedOff();
}

// Each entry keeps its own iterator into the order list; splicing moves the node without
// invalidating it.
ServerBackoff::Entry& ServerBackoff::touch(Table& table, const Key& key) const {
  auto it = table.entries.find(key);
  if (it == table.entries.end()) {
    if (table.entries.size() >= capacity_) {
      table.entries.erase(table.order.front());
      table.order.pop_front();
    }
    table.order.push_back(key);
    Entry e;
    e.order = std::prev(table.order.end());
    return table.entries.emplace(key, e).first->second;
  }
  // Splice only relinks the node: no allocation and no copy of the key.
  table.order.splice(table.order.end(), table.order, it->second.order);
  return it->second;
}

NameserverSet ServerBackoff::toAsk(std::span<const SocketAddress> servers, int64_t now_ms,
                                   bool* one_try, uint32_t* wait_ms) {
  NameserverSet ask;
  uint32_t wait = 0;
  // Taken for writing because the probe branch changes entries.
  auto table = table_.writeLock();
  auto timeoutIn = [&table](const SocketAddress& server) {
    auto it = table->entries.find(recursor_transport::serverKey(server));
    return it == table->entries.end() ? unknown_timeout_ms : it->second.timeout_ms;
  };
  for (const SocketAddress& server : servers) {
    // Addresses not backed off are all asked, and the wait is the longest of their time-outs.
    if (backedOffIn(*table, recursor_transport::serverKey(server))) continue;
    ask.append(server);
    wait = std::max(wait, timeoutIn(server));
  }
  if (ask.empty() && !servers.empty()) {
    // One probe per period for the set, whichever worker comes first: the
    // others whose period has passed too wait for another one.
    const SocketAddress* soonest = nullptr;
    int64_t soonest_until = 0;
    for (const SocketAddress& server : servers) {
      // Every server here is backed off, so each one has an entry.
      Entry& e = table->entries.find(recursor_transport::serverKey(server))->second;
      if (soonest == nullptr || e.until_ms < soonest_until) {
        soonest = &server;
        soonest_until = e.until_ms;
      }
      // Every due address starts a fresh period, but only the first becomes the probe: with A and
      // B both due, both wait a new period and only A is asked.
      if (now_ms < e.until_ms) continue;
      e.until_ms = now_ms + e.period_ms;
      if (ask.empty()) {
        e.probing = true;
        ask.append(server);
      }
    }
    if (!ask.empty()) {
      wait = timeoutIn(ask.slice().front());
    } else if (one_try != nullptr && *one_try) {
      // The probe waits out the address's whole time-out; a query's own try
      // only as long as for an address never heard from: a server back from
      // an outage answers in that time, and a silent one costs no more.
      ask.append(*soonest);
      *one_try = false;
      // The wait is capped: an address whose time-out is 3000 gets 376 here.
      wait = std::min(timeoutIn(*soonest), unknown_timeout_ms);
    }
  }
  if (wait_ms != nullptr) *wait_ms = wait;
  return ask;
}

void ServerBackoff::timedOut(std::span<const SocketAddress> servers, int64_t now_ms) {
  auto table = table_.writeLock();
  for (const SocketAddress& server : servers) {
    // touch creates the entry for an address never heard from, so its first time-out is
    // remembered.
    timedOutIn(touch(*table, recursor_transport::serverKey(server)), now_ms);
  }
}

void ServerBackoff::timedOutIn(Entry& e, int64_t now_ms) {
  if (!e.backedOff()) {
    // Doubling from 376 gives 752, then 1504, then the 3000 cap; the third time-out in a row
    // starts the first 5000 ms period.
    e.timeout_ms = std::min(e.timeout_ms * 2, max_timeout_ms);
    if (++e.timeouts == timeouts_before_backoff) e.until_ms = now_ms + e.period_ms;
    return;
  }
  // Exchanges sent before the address was backed off say nothing new; only
  // a probe, or a query after the period, doubles it.
  if (!e.probing && now_ms < e.until_ms) return;
  e.timeout_ms = std::min(e.timeout_ms * 2, max_timeout_ms);
  // Period doubling goes 5000, 10000, 20000 and so on, up to 240000.
  e.period_ms = std::min(e.period_ms * 2, max_backoff_ms);
  e.until_ms = now_ms + e.period_ms;
  e.probing = false;
}

void ServerBackoff::replied(const SocketAddress& server, int64_t rtt_ms, bool usable) {
  auto table = table_.writeLock();
  Entry& e = touch(*table, recursor_transport::serverKey(server));
  if (rtt_ms >= 0) {
    // The smoothing of TCP's retransmission timer (RFC 6298).
    if (e.srtt_ms < 0) {
      e.srtt_ms = rtt_ms;
      // The first measurement sets the variation to half the round trip.
      e.rttvar_ms = rtt_ms / 2;
    } else {
      // With srtt 100 and rttvar 50, a 200 ms reply gives rttvar (150+100)/4 = 62 and srtt
      // (700+200)/8 = 112, so the time-out becomes 112+248 = 360.
      e.rttvar_ms = (3 * e.rttvar_ms + std::abs(e.srtt_ms - rtt_ms)) / 4;
      e.srtt_ms = (7 * e.srtt_ms + rtt_ms) / 8;
    }
    e.timeout_ms = clampTimeout(e.srtt_ms + 4 * e.rttvar_ms);
  }
  // An unusable reply updates timing only and leaves the back-off state as it was.
  if (!usable) return;
  e.timeouts = 0;
  e.period_ms = first_backoff_ms;
  e.until_ms = 0;
  e.probing = false;
  // Known only as silent: asked again as an address never heard from.
  if (e.srtt_ms < 0) e.timeout_ms = unknown_timeout_ms;
}

bool ServerBackoff::backedOff(const SocketAddress& server) const {
  return backedOffIn(*table_.readLock(), recursor_transport::serverKey(server));
}

uint32_t ServerBackoff::timeoutOf(const SocketAddress& server) const {
  auto table = table_.readLock();
  auto it = table->entries.find(recursor_transport::serverKey(server));
  return it == table->entries.end() ? unknown_timeout_ms : it->second.timeout_ms;
}

size_t ServerBackoff::size() const { return table_.readLock()->entries.size(); }

// A limit of 0 means no limit.
UpstreamWaits::UpstreamWaits(size_t limit, size_t slots) : limit_(limit) {
  waits_.slots.reserve(slots);
}

bool UpstreamWaits::Wait::on(const recursor_transport::AddressKey& key) const noexcept {
  // Only the first `count` keys are filled in and compared.
  return std::find(servers.begin(), servers.begin() + count, key) != servers.begin() + count;
}

size_t UpstreamWaits::slowOnIn(const Waits& waits, const recursor_transport::AddressKey& key,
                               int64_t now_ms) {
  return static_cast<size_t>(
      std::count_if(waits.slots.begin(), waits.slots.end(),
                    [&](const Wait& w) { return w.slowAt(now_ms) && w.on(key); }));
}

size_t UpstreamWaits::slowInIn(const Waits& waits, const DnsName& zone, int64_t now_ms) {
  return static_cast<size_t>(
      std::count_if(waits.slots.begin(), waits.slots.end(),
                    [&](const Wait& w) { return w.slowAt(now_ms) && w.zone.eql(zone); }));
}

bool UpstreamWaits::enter(const DnsName& zone, std::span<const SocketAddress> servers,
                          int64_t now_ms, int64_t slow_after_ms, NameserverSet* admitted,
                          size_t* slot) {
  // The keys are built on the stack before the lock is taken, so admitting costs no allocation.
  std::array<recursor_transport::AddressKey, recursor_nameserver::max_nameservers> keys{};
  *admitted = NameserverSet{};
  std::lock_guard lock(mutex_);
  if (limit_ != 0 && slowInIn(waits_, zone, now_ms) >= limit_) return false;
  uint8_t count = 0;
  for (const SocketAddress& server : servers) {
    // Servers beyond the array's size are never admitted.
    if (count == keys.size()) break;
    const auto key = recursor_transport::addressKey(server);
    // An address over its share is left out while the others are still admitted.
    if (limit_ != 0 && slowOnIn(waits_, key, now_ms) >= limit_) continue;
    keys[count++] = key;
    admitted->append(server);
  }
  if (count == 0) return false;
  auto& slots = waits_.slots;
  // A closed slot is reused; otherwise one is appended. Slots are never removed, so a returned
  // index stays valid.
  auto free = std::find_if(slots.begin(), slots.end(), [](const Wait& w) { return !w.open; });
  if (free == slots.end()) free = slots.insert(free, Wait{});
  free->zone = zone;
  free->servers = keys;
  free->count = count;
  free->since_ms = now_ms;
  free->slow_after_ms = slow_after_ms;
  free->open = true;
  *slot = static_cast<size_t>(free - slots.begin());
  return true;
}

void UpstreamWaits::leave(size_t slot) {
  {
    std::lock_guard lock(mutex_);
    // An index out of range changes no slot, but it still counts as an ended wait and wakes
    // waiters.
    if (slot < waits_.slots.size()) waits_.slots[slot].open = false;
    ++waits_.ended;
  }
  // Notified after the lock is released, so woken waiters do not block on it at once.
  ended_.notify_all();
}

bool UpstreamWaits::awaitTurn(int64_t ms) {
  std::unique_lock lock(mutex_);
  // The count is taken as it stands now, so only a wait ending after this point gives a turn;
  // spurious wakeups do not. A negative `ms` waits zero.
  const uint64_t ended = waits_.ended;
  ++waits_.in_line;
  const bool turn = ended_.wait_for(lock, std::chrono::milliseconds(std::max<int64_t>(ms, 0)),
                                    [&] { return waits_.ended != ended; });
  --waits_.in_line;
  return turn;
}

size_t UpstreamWaits::inLine() const {
  std::lock_guard lock(mutex_);
  return waits_.in_line;
}

size_t UpstreamWaits::slowOn(const SocketAddress& server, int64_t now_ms) const {
  std::lock_guard lock(mutex_);
  return slowOnIn(waits_, recursor_transport::addressKey(server), now_ms);
}

size_t UpstreamWaits::slowIn(const DnsName& zone, int64_t now_ms) const {
  std::lock_guard lock(mutex_);
  return slowInIn(waits_, zone, now_ms);
}

size_t UpstreamWaits::open() const {
  std::lock_guard lock(mutex_);
  return static_cast<size_t>(std::count_if(waits_.slots.begin(), waits_.slots.end(),
                                           [](const Wait& w) { return w.open; }));
}

size_t workerShare(size_t workers) noexcept {
  // 40 workers give 10; 8 workers give 2, raised to 4.
  return std::max<size_t>(workers * worker_share_percent / 100, min_worker_share);
}

}  // namespace recursor
