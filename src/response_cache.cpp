#include "response_cache.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

#include "reply_buffers.h"
#include "wyhash.h"

namespace {

// The low `n` octets of `v`, least significant first.
inline void putLe(uint8_t* out, uint64_t v, size_t n) noexcept {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out, &v, n);
  } else {
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
  }
}

}  // namespace

uint64_t ResponseCacheContext::hash(const ResponseCacheKey& key) noexcept {
  return hashWith(key.zone.hash(), key.qname.hash(), key);
}

uint64_t ResponseCacheContext::hashWith(uint64_t zone_hash, uint64_t qname_hash,
                                        const ResponseCacheKey& key) noexcept {
  uint8_t buf[24];
  putLe(buf, zone_hash, 8);
  putLe(buf + 8, qname_hash, 8);
  putLe(buf + 16, static_cast<uint16_t>(key.qtype), 2);
  putLe(buf + 18, static_cast<uint16_t>(key.qclass), 2);
  putLe(buf + 20, key.edns_payload_size, 2);
  buf[22] = key.edns_dnssec_ok ? 1 : 0;
  buf[23] = key.has_edns ? 1 : 0;
  return wyhash(buf, 0);
}

bool ResponseCacheContext::eql(const ResponseCacheKey& a, const ResponseCacheKey& b) noexcept {
  return a.qtype == b.qtype && a.qclass == b.qclass &&
         a.edns_payload_size == b.edns_payload_size && a.edns_dnssec_ok == b.edns_dnssec_ok &&
         a.has_edns == b.has_edns && a.qname.eql(b.qname) && a.zone.eql(b.zone);
}

namespace {

// The most shards, a power of two, that leaves each at least the minimum share.
size_t shardCountFor(size_t max_entries) {
  size_t count = 1;
  while (count < ResponseCache::max_shards &&
         max_entries / (count * 2) >= ResponseCache::min_shard_entries) {
    count *= 2;
  }
  return count;
}

// Buckets made up front per shard, so that stores do not rehash under the
// lock; beyond this a very large shard grows as it fills.
constexpr size_t kMaxReservedPerShard = size_t{1} << 16;

}  // namespace

ResponseCache::ResponseCache(size_t max_entries)
    : max_entries_(max_entries),
      shard_count_(shardCountFor(max_entries)),
      shards_(new Shard[shard_count_]) {
  for (size_t i = 0; i < shard_count_; ++i) {
    auto shard = shards_[i].data.writeLock();
    // The shares add up to max_entries exactly.
    shard->max_entries = max_entries / shard_count_ + (i < max_entries % shard_count_ ? 1 : 0);
    shard->entries.max_load_factor(0.8f);
    shard->entries.reserve(std::min(shard->max_entries, kMaxReservedPerShard));
    shard->by_expiry.reserve(shard->max_entries);
  }
}

ResponseCache::Shard& ResponseCache::shardFor(uint64_t hash) const noexcept {
  // High bits: the table inside the shard places keys by the hash modulo its
  // bucket count, so the two choices stay independent.
  return shards_[(hash >> 40) & (shard_count_ - 1)];
}

Result<std::optional<ResponseCacheHit>> ResponseCache::get(const ResponseCacheKey& key,
                                                           uint16_t query_id,
                                                           int64_t now_us) const {
  ResponseCacheHit hit;
  {
    auto shard = shardFor(ResponseCacheContext{}(key)).data.readLock();
    auto it = shard->entries.find(key);
    if (it == shard->entries.end() || it->second.expires_at <= now_us) {
      return std::optional<ResponseCacheHit>();
    }
    try {
      hit.packet = reply_buffers::take();
      hit.packet.assign(it->second.packet.begin(), it->second.packet.end());
    } catch (const std::bad_alloc&) {
      return Error::OutOfMemory;
    }
    hit.rcode = it->second.rcode;
  }

  auto& p = hit.packet;
  if (p.size() >= header::header_size) HeaderView::of(p).setId(query_id);
  // The stored question holds the case of whichever query filled the entry;
  // answer with the asking client's spelling (names equal ignoring case have
  // equal length, and the question name always stands uncompressed at 12).
  const auto qname = key.qname.wireBytes();
  if (p.size() >= header::header_size + qname.size()) {
    std::memcpy(p.data() + header::header_size, qname.data(), qname.size());
  }
  return std::optional<ResponseCacheHit>(std::move(hit));
}

Status ResponseCache::put(const ResponseCacheKey& key, std::span<const uint8_t> packet,
                          uint32_t ttl, RCode rcode, int64_t now_us) {
  if (max_entries_ == 0) return {};
  // Copied before the lock is taken, and whatever leaves the table is freed
  // after it is released (these outlive `shard`), so the lock covers only the
  // table's own bookkeeping.
  ResponseCacheEntry entry;
  try {
    entry.packet = reply_buffers::take();
    entry.packet.assign(packet.begin(), packet.end());
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  entry.expires_at = now_us + static_cast<int64_t>(ttl) * 1'000'000;
  entry.rcode = rcode;
  Table::node_type evicted;
  // The packet that leaves the table, kept for this thread's next reply.
  struct GivenBack {
    std::vector<uint8_t> octets;
    ~GivenBack() { reply_buffers::giveBack(std::move(octets)); }
  } replaced_holder;
  std::vector<uint8_t>& replaced = replaced_holder.octets;

  auto shard = shardFor(ResponseCacheContext{}(key)).data.writeLock();
  if (auto it = shard->entries.find(key); it != shard->entries.end()) {
    ResponseCacheEntry& stored = it->second;
    shard->untrack(stored);
    replaced.swap(stored.packet);
    stored.packet = std::move(entry.packet);
    stored.expires_at = entry.expires_at;
    stored.rcode = entry.rcode;
    shard->track(stored);
    return {};
  }
  if (shard->entries.size() >= shard->max_entries) evicted = evictOne(*shard, now_us);
  try {
    Table::iterator it;
    if (!evicted.empty()) {
      // The evicted entry's node takes the new one: no allocation.
      evicted.key() = key;
      replaced.swap(evicted.mapped().packet);
      evicted.mapped() = std::move(entry);
      it = shard->entries.insert(std::move(evicted)).position;
    } else {
      it = shard->entries.try_emplace(key, std::move(entry)).first;
    }
    it->second.key = &it->first;
    shard->track(it->second);
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  return {};
}

ResponseCache::Table::node_type ResponseCache::evictOne(ShardData& shard, int64_t now_us) {
  if (shard.entries.empty()) return {};
  ResponseCacheEntry* victim = shard.by_expiry.front();
  if (victim->expires_at > now_us) victim = shard.oldest;
  shard.untrack(*victim);
  return shard.entries.extract(*victim->key);
}

namespace {

using ExpiryHeap = std::vector<ResponseCacheEntry*>;

void placeAt(ExpiryHeap& heap, size_t slot, ResponseCacheEntry* entry) noexcept {
  heap[slot] = entry;
  entry->expiry_slot = slot;
}

void siftUp(ExpiryHeap& heap, size_t slot) noexcept {
  ResponseCacheEntry* entry = heap[slot];
  while (slot > 0) {
    const size_t parent = (slot - 1) / 2;
    if (heap[parent]->expires_at <= entry->expires_at) break;
    placeAt(heap, slot, heap[parent]);
    slot = parent;
  }
  placeAt(heap, slot, entry);
}

void siftDown(ExpiryHeap& heap, size_t slot) noexcept {
  ResponseCacheEntry* entry = heap[slot];
  const size_t n = heap.size();
  for (;;) {
    size_t child = 2 * slot + 1;
    if (child >= n) break;
    if (child + 1 < n && heap[child + 1]->expires_at < heap[child]->expires_at) ++child;
    if (entry->expires_at <= heap[child]->expires_at) break;
    placeAt(heap, slot, heap[child]);
    slot = child;
  }
  placeAt(heap, slot, entry);
}

}  // namespace

void ResponseCache::ShardData::track(ResponseCacheEntry& entry) noexcept {
  entry.newer = nullptr;
  entry.older = newest;
  if (newest != nullptr) {
    newest->newer = &entry;
  } else {
    oldest = &entry;
  }
  newest = &entry;
  // Within the room reserved at construction: never allocates.
  by_expiry.push_back(&entry);
  siftUp(by_expiry, by_expiry.size() - 1);
}

void ResponseCache::ShardData::untrack(ResponseCacheEntry& entry) noexcept {
  (entry.older != nullptr ? entry.older->newer : oldest) = entry.newer;
  (entry.newer != nullptr ? entry.newer->older : newest) = entry.older;
  entry.older = entry.newer = nullptr;

  const size_t slot = entry.expiry_slot;
  ResponseCacheEntry* last = by_expiry.back();
  by_expiry.pop_back();
  if (last != &entry) {
    placeAt(by_expiry, slot, last);
    siftDown(by_expiry, slot);
    siftUp(by_expiry, last->expiry_slot);
  }
}

void ResponseCache::invalidateZone(const DnsName& zone) {
  for (size_t i = 0; i < shard_count_; ++i) {
    auto shard = shards_[i].data.writeLock();
    for (auto it = shard->entries.begin(); it != shard->entries.end();) {
      if (it->first.zone.eql(zone)) {
        shard->untrack(it->second);
        it = shard->entries.erase(it);
      } else {
        ++it;
      }
    }
  }
}

size_t ResponseCache::size() const {
  size_t total = 0;
  for (size_t i = 0; i < shard_count_; ++i) {
    total += shards_[i].data.readLock()->entries.size();
  }
  return total;
}
