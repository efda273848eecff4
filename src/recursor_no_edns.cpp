/*
 * Remembers upstream addresses for no_edns_remembered_ms after they reject EDNS, using a map keyed
 * by address bytes together with a list in insertion order that lets the oldest entry be evicted
 * at capacity. Lookups take the read lock and remember takes the write lock. An expired entry
 * stays in the table until its address is remembered again or the entry is evicted.
 */
#include "recursor_no_edns.h"

#include <algorithm>
#include <iterator>
#include <type_traits>
#include <utility>

#include "recursor_transport.h"
#include "result.h"

namespace recursor {

NoEdnsServers::NoEdnsServers(std::function<int64_t()> monotonic_ms, size_t capacity)
    : monotonic_ms_(std::move(monotonic_ms)), capacity_(std::max<size_t>(capacity, 1)) {}

NoEdnsServers::Key NoEdnsServers::keyOf(const SocketAddress& server) noexcept {
  static_assert(std::is_same_v<Key, recursor_transport::AddressKey>);
  return recursor_transport::serverKey(server);
}

bool NoEdnsServers::wantsNoEdns(const SocketAddress& server) const {
  const Key key = keyOf(server);
  const int64_t now_ms = monotonic_ms_();
  auto table = table_.readLock();
  auto it = table->entries.find(key);
  return it != table->entries.end() && now_ms < it->second.until_ms;
}

void NoEdnsServers::remember(const SocketAddress& server) {
  const Key key = keyOf(server);
  const int64_t now_ms = monotonic_ms_();
  // Without memory for it the address is forgotten: its next query costs a
  // refused try again, nothing more.
  (void)guardAllocation([&] { rememberAt(key, now_ms); });
}

void NoEdnsServers::rememberAt(const Key& key, int64_t now_ms) {
  auto table = table_.writeLock();
  auto it = table->entries.find(key);
  if (it != table->entries.end()) {
    // An entry that has not yet expired is left alone: its expiry is not extended.
    if (now_ms < it->second.until_ms) return;
    table->order.erase(it->second.order);
    table->entries.erase(it);
  }
  while (table->entries.size() >= capacity_) {
    table->entries.erase(table->order.front());
    table->order.pop_front();
  }
  table->order.push_back(key);
  // If emplace throws, the key just pushed onto the list is removed, so the list and the map keep
  // the same keys.
  try {
    table->entries.emplace(key,
                           Entry{now_ms + no_edns_remembered_ms, std::prev(table->order.end())});
  } catch (...) {
    table->order.pop_back();
    throw;
  }
}

size_t NoEdnsServers::size() const { return table_.readLock()->entries.size(); }

}  // namespace recursor
