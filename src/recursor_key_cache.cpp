/*
 * Keeps zone keys in 16 shards, each a list ordered by recent use, a hash index from the
 * lower-cased wire name to its list node, and a running byte total. find drops an expired entry it
 * meets and moves a live one to the front. put replaces the zone's entry, then evicts from the
 * back until the new one fits the shard's count and byte limits. Entries are shared pointers, so a
 * caller's copy outlives eviction.
 */
#include "recursor_key_cache.h"

#include <algorithm>

#include "siphash.h"

namespace recursor {

namespace recursor_dnssec {

namespace {

// What an entry costs beyond its name and key octets: the list node, the
// index slot, the shared block and the vector of keys, roughly.
constexpr size_t entry_overhead = 256;

}  // namespace

// Limits are split evenly: 8192 entries and 16 MiB give 512 entries and 1 MiB per shard; at least
// 1 each.
KeyCache::KeyCache(size_t max_entries, size_t max_bytes)
    : shard_entries_(std::max<size_t>(1, max_entries / shard_count)),
      shard_bytes_(std::max<size_t>(1, max_bytes / shard_count)) {}

std::string KeyCache::keyOf(const DnsName& zone) {
  DnsName lower = zone;
  lower.makeLowerCase();
  const auto wire = lower.wireBytes();
  return std::string(wire.begin(), wire.end());
}

size_t KeyCache::KeyHash::operator()(const std::string& key) const noexcept {
  return siphash::hash({reinterpret_cast<const uint8_t*>(key.data()), key.size()},
                       siphash::processKey());
}

size_t KeyCache::costOf(const std::string& key, const ZoneKeys& keys) noexcept {
  // The key is counted twice: once in the list entry, once in the index.
  size_t cost = entry_overhead + 2 * key.size();
  for (const DNSKEY& k : keys.keys.keys) cost += sizeof(DNSKEY) + k.public_key.size();
  return cost;
}

KeyCache::Shard& KeyCache::shardOf(const std::string& key) {
  return shards_[KeyHash{}(key) % shard_count];
}

std::shared_ptr<const ZoneKeys> KeyCache::find(const DnsName& zone, int64_t now) {
  const std::string key = keyOf(zone);
  auto content = shardOf(key).writeLock();
  const auto it = content->index.find(key);
  if (it == content->index.end()) return nullptr;
  const Lru::iterator entry = it->second;
  // Expired at exactly `until`; find holds the write lock, so it erases on the spot.
  if (entry->keys->until <= now) {
    content->bytes -= entry->cost;
    content->lru.erase(entry);
    content->index.erase(it);
    return nullptr;
  }
  // Splice moves the node without invalidating the iterator the index holds.
  content->lru.splice(content->lru.begin(), content->lru, entry);
  return entry->keys;
}

void KeyCache::put(const DnsName& zone, const ZoneKeys& keys, int64_t now) {
  if (keys.until <= now) return;
  std::string key = keyOf(zone);
  const size_t cost = costOf(key, keys);
  // An entry larger than its shard may hold is not kept.
  if (cost > shard_bytes_) return;
  auto kept = std::make_shared<const ZoneKeys>(keys);
  auto content = shardOf(key).writeLock();
  if (const auto it = content->index.find(key); it != content->index.end()) {
    const Lru::iterator old = it->second;
    // An expired old verdict of any kind is replaced.
    if (keys.verdict == Verdict::bogus && old->keys->verdict != Verdict::bogus &&
        old->keys->until > now) {
      return;
    }
    content->bytes -= old->cost;
    content->lru.erase(old);
    content->index.erase(it);
  }
  // Ends once both limits fit: the cost check above means an empty shard always fits.
  while (!content->lru.empty() &&
         (content->lru.size() >= shard_entries_ || content->bytes + cost > shard_bytes_)) {
    const Entry& last = content->lru.back();
    content->bytes -= last.cost;
    content->index.erase(last.key);
    content->lru.pop_back();
  }
  content->lru.push_front(Entry{key, std::move(kept), cost});
  try {
    content->index.emplace(std::move(key), content->lru.begin());
  } catch (...) {
    // Keeps list and index in step; bytes not yet added.
    content->lru.pop_front();
    throw;
  }
  content->bytes += cost;
}

size_t KeyCache::entries() const {
  size_t n = 0;
  for (const Shard& shard : shards_) n += shard.readLock()->lru.size();
  return n;
}

size_t KeyCache::bytes() const {
  size_t n = 0;
  for (const Shard& shard : shards_) n += shard.readLock()->bytes;
  return n;
}

}  // namespace recursor_dnssec

}  // namespace recursor
