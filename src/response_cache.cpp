#include "response_cache.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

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
      hit.packet = it->second.packet;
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
    entry.packet.assign(packet.begin(), packet.end());
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  entry.expires_at = now_us + static_cast<int64_t>(ttl) * 1'000'000;
  entry.rcode = rcode;
  Table::node_type evicted;
  std::vector<uint8_t> replaced;

  auto shard = shardFor(ResponseCacheContext{}(key)).data.writeLock();
  // At its share the shard gives up an entry, also when the key is present.
  if (shard->entries.size() >= shard->max_entries) evicted = evictOne(*shard);
  if (auto it = shard->entries.find(key); it != shard->entries.end()) {
    replaced.swap(it->second.packet);
    it->second = std::move(entry);
    return {};
  }
  try {
    if (!evicted.empty()) {
      // The evicted entry's node takes the new one: no allocation.
      evicted.key() = key;
      replaced.swap(evicted.mapped().packet);
      evicted.mapped() = std::move(entry);
      shard->entries.insert(std::move(evicted));
    } else {
      shard->entries.try_emplace(key, std::move(entry));
    }
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  return {};
}

ResponseCache::Table::node_type ResponseCache::evictOne(ShardData& shard) {
  if (shard.entries.empty()) return {};
  return shard.entries.extract(shard.entries.begin());
}

void ResponseCache::invalidateZone(const DnsName& zone) {
  for (size_t i = 0; i < shard_count_; ++i) {
    auto shard = shards_[i].data.writeLock();
    std::erase_if(shard->entries, [&](const auto& kv) { return kv.first.zone.eql(zone); });
  }
}

size_t ResponseCache::size() const {
  size_t total = 0;
  for (size_t i = 0; i < shard_count_; ++i) {
    total += shards_[i].data.readLock()->entries.size();
  }
  return total;
}
