#include "recursor_backoff.h"

#include <algorithm>
#include <cstring>

namespace recursor {

ServerBackoff::ServerBackoff(size_t capacity) : capacity_(std::max<size_t>(capacity, 1)) {}

ServerBackoff::Key ServerBackoff::keyOf(const SocketAddress& server) noexcept {
  Key key{};
  key[0] = static_cast<uint8_t>(server.family());
  const uint16_t port = server.port();
  key[1] = static_cast<uint8_t>(port >> 8);
  key[2] = static_cast<uint8_t>(port);
  if (server.family() == AF_INET) {
    const auto& sin = reinterpret_cast<const sockaddr_in&>(server.storage);
    std::memcpy(&key[3], &sin.sin_addr, sizeof sin.sin_addr);
  } else if (server.family() == AF_INET6) {
    const auto& sin6 = reinterpret_cast<const sockaddr_in6&>(server.storage);
    std::memcpy(&key[3], &sin6.sin6_addr, sizeof sin6.sin6_addr);
  }
  return key;
}

bool ServerBackoff::backedOffIn(const Table& table, const Key& key) {
  auto it = table.entries.find(key);
  return it != table.entries.end() && it->second.backedOff();
}

NameserverSet ServerBackoff::toAsk(std::span<const SocketAddress> servers, int64_t now_ms,
                                   bool* one_try) {
  NameserverSet ask;
  auto table = table_.writeLock();
  for (const SocketAddress& server : servers) {
    if (!backedOffIn(*table, keyOf(server))) ask.append(server);
  }
  if (!ask.empty() || servers.empty()) return ask;
  // One probe per period for the set, whichever worker comes first: the
  // others whose period has passed too wait for another one.
  const SocketAddress* soonest = nullptr;
  int64_t soonest_until = 0;
  for (const SocketAddress& server : servers) {
    Entry& e = table->entries.find(keyOf(server))->second;
    if (soonest == nullptr || e.until_ms < soonest_until) {
      soonest = &server;
      soonest_until = e.until_ms;
    }
    if (now_ms < e.until_ms) continue;
    e.until_ms = now_ms + e.period_ms;
    if (ask.empty()) {
      e.probing = true;
      ask.append(server);
    }
  }
  if (ask.empty() && one_try != nullptr && *one_try) {
    ask.append(*soonest);
    *one_try = false;
  }
  return ask;
}

void ServerBackoff::timedOut(std::span<const SocketAddress> servers, int64_t now_ms) {
  auto table = table_.writeLock();
  for (const SocketAddress& server : servers) timedOutIn(*table, keyOf(server), now_ms);
}

void ServerBackoff::timedOutIn(Table& table, const Key& key, int64_t now_ms) const {
  auto it = table.entries.find(key);
  if (it == table.entries.end()) {
    if (table.entries.size() >= capacity_) {
      table.entries.erase(table.order.front());
      table.order.pop_front();
    }
    table.order.push_back(key);
    Entry e;
    e.order = std::prev(table.order.end());
    it = table.entries.emplace(key, e).first;
  }
  Entry& e = it->second;
  if (!e.backedOff()) {
    if (++e.timeouts == timeouts_before_backoff) e.until_ms = now_ms + e.period_ms;
    table.order.splice(table.order.end(), table.order, e.order);
    return;
  }
  // Exchanges sent before the address was backed off say nothing new; only
  // a probe, or a query after the period, doubles it.
  if (!e.probing && now_ms < e.until_ms) return;
  e.period_ms = std::min(e.period_ms * 2, max_backoff_ms);
  e.until_ms = now_ms + e.period_ms;
  e.probing = false;
  table.order.splice(table.order.end(), table.order, e.order);
}

void ServerBackoff::replied(const SocketAddress& server) {
  auto table = table_.writeLock();
  auto it = table->entries.find(keyOf(server));
  if (it == table->entries.end()) return;
  table->order.erase(it->second.order);
  table->entries.erase(it);
}

bool ServerBackoff::backedOff(const SocketAddress& server) const {
  return backedOffIn(*table_.readLock(), keyOf(server));
}

size_t ServerBackoff::size() const { return table_.readLock()->entries.size(); }

WaitingWorkers::WaitingWorkers(size_t limit) : limit_(limit) {}

bool WaitingWorkers::enter(const SocketAddress& server) {
  auto waiting = waiting_.writeLock();
  size_t& n = (*waiting)[recursor_transport::addressKey(server)];
  if (limit_ != 0 && n >= limit_) return false;
  ++n;
  return true;
}

void WaitingWorkers::leave(const SocketAddress& server) {
  auto waiting = waiting_.writeLock();
  auto it = waiting->find(recursor_transport::addressKey(server));
  if (it == waiting->end()) return;
  if (--it->second == 0) waiting->erase(it);
}

size_t WaitingWorkers::waiting(const SocketAddress& server) const {
  auto waiting = waiting_.readLock();
  auto it = waiting->find(recursor_transport::addressKey(server));
  return it == waiting->end() ? 0 : it->second;
}

SlowWaits::SlowWaits(size_t limit, size_t slots) : limit_(limit) {
  waits_.writeLock()->reserve(slots);
}

size_t SlowWaits::slowIn(const std::vector<Wait>& waits, const DnsName& referrer, int64_t now_ms) {
  return static_cast<size_t>(std::count_if(waits.begin(), waits.end(), [&](const Wait& w) {
    return w.open && now_ms - w.since_ms > slow_wait_ms && w.referrer.eql(referrer);
  }));
}

bool SlowWaits::enter(const DnsName& referrer, int64_t now_ms, size_t* slot) {
  auto waits = waits_.writeLock();
  if (limit_ != 0 && slowIn(*waits, referrer, now_ms) >= limit_) return false;
  auto free = std::find_if(waits->begin(), waits->end(), [](const Wait& w) { return !w.open; });
  if (free == waits->end()) free = waits->insert(free, Wait{});
  *free = Wait{referrer, now_ms, true};
  *slot = static_cast<size_t>(free - waits->begin());
  return true;
}

void SlowWaits::leave(size_t slot) {
  auto waits = waits_.writeLock();
  if (slot < waits->size()) (*waits)[slot].open = false;
}

size_t SlowWaits::slow(const DnsName& referrer, int64_t now_ms) const {
  return slowIn(*waits_.readLock(), referrer, now_ms);
}

size_t workerShare(size_t workers) noexcept {
  return std::max<size_t>(workers * worker_share_percent / 100, min_worker_share);
}

}  // namespace recursor
