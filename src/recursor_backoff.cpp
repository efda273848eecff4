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

NameserverSet ServerBackoff::toAsk(std::span<const SocketAddress> servers, int64_t now_ms) {
  NameserverSet ask;
  std::lock_guard lock(mutex_);
  for (const SocketAddress& server : servers) {
    if (!entries_.contains(keyOf(server))) ask.append(server);
  }
  if (!ask.empty()) return ask;
  // One probe per period for the set, whichever worker comes first: the
  // others whose period has passed too wait for another one.
  for (const SocketAddress& server : servers) {
    Entry& e = entries_.find(keyOf(server))->second;
    if (now_ms < e.until_ms) continue;
    e.until_ms = now_ms + e.period_ms;
    if (ask.empty()) {
      e.probing = true;
      ask.append(server);
    }
  }
  return ask;
}

void ServerBackoff::timedOut(std::span<const SocketAddress> servers, int64_t now_ms) {
  std::lock_guard lock(mutex_);
  for (const SocketAddress& server : servers) timedOutLocked(keyOf(server), now_ms);
}

void ServerBackoff::timedOutLocked(const Key& key, int64_t now_ms) {
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    if (entries_.size() >= capacity_) {
      entries_.erase(order_.front());
      order_.pop_front();
    }
    order_.push_back(key);
    Entry e;
    e.until_ms = now_ms + e.period_ms;
    e.order = std::prev(order_.end());
    entries_.emplace(key, e);
    return;
  }
  Entry& e = it->second;
  // Exchanges sent before the address was backed off say nothing new; only
  // a probe, or a query after the period, doubles it.
  if (!e.probing && now_ms < e.until_ms) return;
  e.period_ms = std::min(e.period_ms * 2, max_backoff_ms);
  e.until_ms = now_ms + e.period_ms;
  e.probing = false;
  order_.splice(order_.end(), order_, e.order);
}

void ServerBackoff::replied(const SocketAddress& server) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(keyOf(server));
  if (it == entries_.end()) return;
  order_.erase(it->second.order);
  entries_.erase(it);
}

bool ServerBackoff::backedOff(const SocketAddress& server) const {
  std::lock_guard lock(mutex_);
  return entries_.contains(keyOf(server));
}

size_t ServerBackoff::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace recursor
