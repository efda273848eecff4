#include "response_cache.h"

#include <algorithm>
#include <bit>
#include <cstring>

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
  return a.qtype == b.qtype && a.qclass == b.qclass && a.edns_payload_size == b.edns_payload_size &&
         a.edns_dnssec_ok == b.edns_dnssec_ok && a.has_edns == b.has_edns && a.qname.eql(b.qname) &&
         a.zone.eql(b.zone);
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

// Entries made room for up front per shard, so that stores do not allocate
// under the lock; beyond this a very large shard grows as it fills.
constexpr size_t kMaxReservedPerShard = 1024;

// An octet buffer that goes back to the thread's reply buffers when it is
// destroyed: declared before a shard's lock, it outlives the lock, so that
// the packet that leaves the table is handled outside it.
struct GivenBack {
  std::vector<uint8_t> octets;
  GivenBack() = default;
  GivenBack(const GivenBack&) = delete;
  GivenBack& operator=(const GivenBack&) = delete;
  ~GivenBack() { reply_buffers::giveBack(std::move(octets)); }
};

}  // namespace

ResponseCache::ResponseCache(size_t max_entries)
    : max_entries_(max_entries),
      shard_count_(shardCountFor(max_entries)),
      shards_(new Shard[shard_count_]) {
  for (size_t i = 0; i < shard_count_; ++i) {
    auto shard = shards_[i].data.writeLock();
    // The shares add up to max_entries exactly.
    shard->max_entries = max_entries / shard_count_ + (i < max_entries % shard_count_ ? 1 : 0);
    const size_t reserved = std::min(shard->max_entries, kMaxReservedPerShard);
    shard->slots.reserve(reserved);
    shard->entries.reserve(reserved);
    shard->links.reserve(reserved);
    shard->free_entries.reserve(reserved);
    shard->by_expiry.reserve(reserved);
  }
}

ResponseCache::Shard& ResponseCache::shardFor(uint64_t hash) const noexcept {
  // High bits: the table inside the shard places keys by the low bits, so
  // the two choices stay independent.
  return shards_[(hash >> 40) & (shard_count_ - 1)];
}

Result<std::optional<ResponseCacheHit>> ResponseCache::get(const ResponseCacheKey& key,
                                                           uint16_t query_id,
                                                           int64_t now_us) const {
  const uint64_t hash = ResponseCacheContext{}(key);
  ResponseCacheHit hit;
  {
    auto shard = shardFor(hash).data.readLock();
    const auto found = shard->find(key, hash);
    if (!found) return std::optional<ResponseCacheHit>();
    const Stored& stored = shard->entries[*found];
    if (stored.expires_at <= now_us) return std::optional<ResponseCacheHit>();
    DNS_TRY(guardAllocation([&] {
      hit.packet = reply_buffers::take();
      hit.packet.assign(stored.packet.begin(), stored.packet.end());
    }));
    hit.rcode = stored.rcode;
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
  // Copied before the lock is taken, and the packet that leaves the table is
  // handed back after it is released (`replaced` outlives `shard`), so the
  // lock covers only the table's own bookkeeping.
  std::vector<uint8_t> copy;
  DNS_TRY(guardAllocation([&] {
    copy = reply_buffers::take();
    copy.assign(packet.begin(), packet.end());
  }));
  const uint64_t hash = ResponseCacheContext{}(key);
  const int64_t expires_at = now_us + static_cast<int64_t>(ttl) * 1'000'000;
  GivenBack replaced;

  auto shard = shardFor(hash).data.writeLock();
  EntryIndex at;
  size_t equal_hashes = 0;
  if (const auto found = shard->find(key, hash, &equal_hashes)) {
    // Replaced in place: the stored key stays as first inserted.
    at = *found;
    shard->untrack(at);
  } else {
    // Different keys share a hash only when someone made them to: more of
    // them would make every lookup of that hash compare each one.
    if (equal_hashes >= max_equal_hashes) return {};
    if (shard->live() >= shard->max_entries) {
      at = evictOne(*shard, now_us);
    } else {
      DNS_TRY(shard->reserveOneMore());
      at = shard->takeUnused();
    }
    Stored& stored = shard->entries[at];
    stored.key = key;
    stored.hash = hash;
    shard->slots.insert(hash, at);
  }
  Stored& stored = shard->entries[at];
  replaced.octets.swap(stored.packet);
  stored.packet = std::move(copy);
  stored.expires_at = expires_at;
  stored.rcode = rcode;
  shard->track(at);
  return {};
}

ResponseCache::EntryIndex ResponseCache::evictOne(ShardData& shard, int64_t now_us) noexcept {
  EntryIndex victim = shard.by_expiry.front().entry;
  if (shard.by_expiry.front().at > now_us) victim = shard.oldest;
  shard.untrack(victim);
  shard.slots.erase(shard.entries[victim].hash, victim);
  return victim;
}

std::optional<ResponseCache::EntryIndex> ResponseCache::ShardData::find(
    const ResponseCacheKey& key, uint64_t hash, size_t* equal_hashes) const noexcept {
  size_t compared = 0;
  const auto found = slots.find(hash, [&](EntryIndex e) {
    ++compared;
    return ResponseCacheContext::eql(entries[e].key, key);
  });
  if (equal_hashes != nullptr) *equal_hashes = compared;
  return found;
}

Status ResponseCache::ShardData::reserveOneMore() noexcept {
  if (!free_entries.empty()) return {};
  const size_t n = entries.size() + 1;
  return guardAllocation([&] {
    if (n > entries.capacity()) {
      const size_t more = std::min(std::max(2 * entries.capacity(), size_t{8}), max_entries);
      entries.reserve(more);
      links.reserve(more);
      free_entries.reserve(more);
      by_expiry.reserve(more);
    }
    slots.reserve(n);
  });
}

ResponseCache::EntryIndex ResponseCache::ShardData::takeUnused() noexcept {
  if (!free_entries.empty()) {
    const EntryIndex e = free_entries.back();
    free_entries.pop_back();
    return e;
  }
  // Within the room reserveOneMore made.
  entries.emplace_back();
  links.emplace_back();
  return static_cast<EntryIndex>(entries.size() - 1);
}

void ResponseCache::ShardData::track(EntryIndex entry) noexcept {
  Links& l = links[entry];
  l.live = true;
  l.newer = no_entry;
  l.older = newest;
  if (newest != no_entry) {
    links[newest].newer = entry;
  } else {
    oldest = entry;
  }
  newest = entry;
  // Within the room reserved for the entries: never allocates.
  by_expiry.push_back(Expiry{entries[entry].expires_at, entry});
  siftUp(static_cast<uint32_t>(by_expiry.size() - 1));
}

void ResponseCache::ShardData::untrack(EntryIndex entry) noexcept {
  Links& l = links[entry];
  (l.older != no_entry ? links[l.older].newer : oldest) = l.newer;
  (l.newer != no_entry ? links[l.newer].older : newest) = l.older;
  l.older = l.newer = no_entry;
  l.live = false;

  const uint32_t slot = l.expiry_slot;
  const Expiry last = by_expiry.back();
  by_expiry.pop_back();
  if (last.entry != entry) {
    by_expiry[slot] = last;
    links[last.entry].expiry_slot = slot;
    siftDown(slot);
    siftUp(links[last.entry].expiry_slot);
  }
}

void ResponseCache::ShardData::siftUp(uint32_t slot) noexcept {
  const Expiry item = by_expiry[slot];
  while (slot > 0) {
    const uint32_t parent = (slot - 1) / 2;
    if (by_expiry[parent].at <= item.at) break;
    by_expiry[slot] = by_expiry[parent];
    links[by_expiry[slot].entry].expiry_slot = slot;
    slot = parent;
  }
  by_expiry[slot] = item;
  links[item.entry].expiry_slot = slot;
}

void ResponseCache::ShardData::siftDown(uint32_t slot) noexcept {
  const Expiry item = by_expiry[slot];
  const size_t n = by_expiry.size();
  for (;;) {
    size_t child = 2 * size_t{slot} + 1;
    if (child >= n) break;
    if (child + 1 < n && by_expiry[child + 1].at < by_expiry[child].at) ++child;
    if (item.at <= by_expiry[child].at) break;
    by_expiry[slot] = by_expiry[child];
    links[by_expiry[slot].entry].expiry_slot = slot;
    slot = static_cast<uint32_t>(child);
  }
  by_expiry[slot] = item;
  links[item.entry].expiry_slot = slot;
}

void ResponseCache::invalidateZone(const DnsName& zone) {
  for (size_t i = 0; i < shard_count_; ++i) {
    auto shard = shards_[i].data.writeLock();
    for (EntryIndex e = 0; e < shard->entries.size(); ++e) {
      if (!shard->links[e].live || !shard->entries[e].key.zone.eql(zone)) continue;
      shard->untrack(e);
      shard->slots.erase(shard->entries[e].hash, e);
      std::vector<uint8_t>().swap(shard->entries[e].packet);
      // Within the room reserved with the entries.
      shard->free_entries.push_back(e);
    }
  }
}

size_t ResponseCache::size() const {
  size_t total = 0;
  for (size_t i = 0; i < shard_count_; ++i) total += shards_[i].data.readLock()->live();
  return total;
}
