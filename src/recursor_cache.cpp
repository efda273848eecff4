#include "recursor_cache.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <new>
#include <unordered_map>
#include <utility>

#include "dns_name_context.h"
#include "rw_lock.h"

namespace {

// A lookup's key with the name borrowed and the hash already taken (it also
// picked the shard), so a lookup neither copies the name nor hashes it twice.
struct KeyProbe {
  const DnsName& name;
  uint16_t qtype;
  uint64_t hash;
};

struct AnswerKeyHash {
  using is_transparent = void;
  size_t operator()(const CacheKey& key) const noexcept { return CacheKeyContext::hash(key); }
  size_t operator()(const KeyProbe& probe) const noexcept { return probe.hash; }
};

struct AnswerKeyEqual {
  using is_transparent = void;
  bool operator()(const CacheKey& a, const CacheKey& b) const noexcept {
    return CacheKeyContext::eql(a, b);
  }
  bool operator()(const KeyProbe& a, const CacheKey& b) const noexcept {
    return a.qtype == b.qtype && a.name.eql(b.name);
  }
  bool operator()(const CacheKey& a, const KeyProbe& b) const noexcept { return (*this)(b, a); }
};

struct CachedAnswer {
  CacheEntry meta;
  std::vector<uint8_t> packet;
};

struct CachedDelegation {
  NameserverSet nameservers;
  int64_t expires_at = 0;
};

bool isStale(int64_t expires_at, int64_t now) noexcept { return expires_at < now; }

int64_t expiryAfter(int64_t now, uint32_t ttl) noexcept { return now + static_cast<int64_t>(ttl); }

// Moves past a name in a packet the cache built: labels up to the root or a
// compression pointer. False when it runs off the end.
bool skipName(std::span<const uint8_t> packet, size_t& pos) noexcept {
  while (pos < packet.size()) {
    const uint8_t len = packet[pos];
    if (len == 0) {
      pos += 1;
      return true;
    }
    if ((len & 0xC0) == 0xC0) {
      pos += 2;
      return pos <= packet.size();
    }
    pos += 1 + static_cast<size_t>(len);
  }
  return false;
}

// Calls `at` with the offset of every record's TTL field; false, before any
// call, when the packet does not walk cleanly to its end.
template <typename At>
bool forEachTtl(std::span<const uint8_t> packet, At at) {
  if (packet.size() < header::header_size) return false;
  const Header h = Header::fromSlice(packet);
  const size_t records = size_t{h.anCount()} + h.nsCount() + h.arCount();
  // The first pass only checks, the second calls.
  for (bool calling : {false, true}) {
    size_t pos = header::header_size;
    for (uint16_t i = 0; i < h.qdCount(); ++i) {
      if (!skipName(packet, pos)) return false;
      pos += 4;
    }
    for (size_t i = 0; i < records; ++i) {
      if (!skipName(packet, pos) || pos + header::record_header_size > packet.size()) return false;
      // An OPT record's TTL field holds flags, not a lifetime.
      const bool opt = header::readU16(packet, pos) == static_cast<uint16_t>(QType::opt);
      if (calling && !opt) at(pos + 4);
      pos += header::record_header_size + header::readU16(packet, pos + 8);
    }
    if (pos != packet.size()) return false;
  }
  return true;
}

// Each TTL less the seconds held, and at most what the entry has left.
void countDownTtls(std::span<uint8_t> packet, int64_t held, int64_t left) noexcept {
  forEachTtl(packet, [&](size_t at) {
    const int64_t ttl = header::readU32(packet, at);
    const auto v = static_cast<uint32_t>(std::max<int64_t>(0, std::min(ttl - held, left)));
    packet[at] = static_cast<uint8_t>(v >> 24);
    packet[at + 1] = static_cast<uint8_t>(v >> 16);
    packet[at + 2] = static_cast<uint8_t>(v >> 8);
    packet[at + 3] = static_cast<uint8_t>(v);
  });
}

// A map that drops its stale entries before it grows past twice what its
// last sweep left (and never below its starting size). A sweep walks the
// whole map, but it comes only after at least half as many insertions of new
// keys, so its cost spread over them stays constant; and the map holds at
// most about twice the entries that were fresh at its last sweep.
template <typename Map>
struct SweptMap {
  Map map;
  size_t start_size;
  size_t sweep_at;

  explicit SweptMap(size_t start) : start_size(start), sweep_at(start) {
    map.max_load_factor(0.8f);
    map.reserve(start);
  }

  // Called under the exclusive lock before a new key goes in.
  template <typename ExpiresAt>
  void sweepBeforeGrowth(int64_t now, ExpiresAt expires_at) noexcept {
    if (map.size() < sweep_at) return;
    for (auto it = map.begin(); it != map.end();) {
      it = isStale(expires_at(it->second), now) ? map.erase(it) : std::next(it);
    }
    sweep_at = map.size() * 2 > start_size ? map.size() * 2 : start_size;
  }
};

using AnswerMap = std::unordered_map<CacheKey, CachedAnswer, AnswerKeyHash, AnswerKeyEqual>;
using DelegationMap =
    std::unordered_map<DnsName, CachedDelegation, DnsNameContext, DnsNameContext>;

int64_t answerExpiry(const CachedAnswer& a) noexcept { return a.meta.expires_at; }
int64_t delegationExpiry(const CachedDelegation& d) noexcept { return d.expires_at; }

struct AnswerShard {
  SweptMap<AnswerMap> answers{recursor_cache::answer_shard_capacity};
};

// Own cache line each, so that one shard's lock traffic does not slow its
// neighbours.
struct alignas(64) LockedAnswerShard {
  RwGuarded<AnswerShard, BriefSharedMutex> data;
};

struct DelegationCache {
  SweptMap<DelegationMap> delegations{recursor_cache::delegation_capacity};
};

}  // namespace

struct Cache::Impl {
  explicit Impl(wall_clock::Source c) : clock(std::move(c)) {}

  wall_clock::Source clock;
  std::array<LockedAnswerShard, recursor_cache::answer_shard_count> shards;
  RwGuarded<DelegationCache, BriefSharedMutex> delegations;

  RwGuarded<AnswerShard, BriefSharedMutex>& shardFor(uint64_t hash) noexcept {
    return shards[hash & (recursor_cache::answer_shard_count - 1)].data;
  }
};

Cache::Cache(wall_clock::Source clock) : impl_(std::make_unique<Impl>(std::move(clock))) {}

Cache::~Cache() = default;

int64_t Cache::now() const { return impl_->clock(); }

size_t Cache::answerShardIndex(const CacheKey& key) noexcept {
  return CacheKeyContext::hash(key) & (recursor_cache::answer_shard_count - 1);
}

Result<std::optional<CacheHit>> Cache::getAnswerCopy(const DnsName& qname, QType qtype) {
  const KeyProbe probe{qname, static_cast<uint16_t>(qtype),
                       qname.hash() ^ static_cast<uint16_t>(qtype)};
  auto& shard = impl_->shardFor(probe.hash);
  const int64_t now = this->now();
  const auto removeStale = [&] {
    removeExpiredAnswer(CacheKey{probe.qtype, qname});
    return std::optional<CacheHit>();
  };

  // The buffer is allocated with no lock held: learn the length under the
  // lock, allocate, then copy under the lock again if the entry still fits.
  CacheHit hit;
  size_t needed = 0;
  bool stale = false;
  for (;;) {
    {
      auto locked = shard.readLock();
      auto it = locked->answers.map.find(probe);
      if (it == locked->answers.map.end()) return std::optional<CacheHit>();
      if (isStale(it->second.meta.expires_at, now)) {
        stale = true;
        break;
      }
      const std::vector<uint8_t>& stored = it->second.packet;
      if (stored.size() <= hit.packet.capacity()) {
        // Within the capacity, assign does not allocate.
        hit.packet.assign(stored.begin(), stored.end());
        hit.meta = it->second.meta;
        break;
      }
      needed = stored.size();
    }
    try {
      hit.packet.reserve(needed);
    } catch (const std::bad_alloc&) {
      return Error::OutOfMemory;
    }
  }
  if (stale) return removeStale();
  countDownTtls(hit.packet, now - hit.meta.stored_at, hit.meta.expires_at - now);
  return std::optional<CacheHit>(std::move(hit));
}

Status Cache::putAnswer(const DnsName& qname, QType qtype, RCode rcode, uint16_t answer_count,
                        bool validated, bool has_dnssec_records, uint32_t ttl,
                        std::span<const uint8_t> packet) {
  CachedAnswer entry;
  try {
    entry.packet.assign(packet.begin(), packet.end());
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  const int64_t now = this->now();
  entry.meta = CacheEntry{expiryAfter(now, ttl), now, answer_count, rcode, validated,
                          has_dnssec_records};
  const KeyProbe probe{qname, static_cast<uint16_t>(qtype),
                       qname.hash() ^ static_cast<uint16_t>(qtype)};
  // Whatever leaves the map is freed after the lock is released.
  std::vector<uint8_t> replaced;

  auto shard = impl_->shardFor(probe.hash).writeLock();
  auto& answers = shard->answers;
  if (auto it = answers.map.find(probe); it != answers.map.end()) {
    // The stored key keeps the letter case it was first stored with.
    replaced.swap(it->second.packet);
    it->second = std::move(entry);
    return {};
  }
  answers.sweepBeforeGrowth(now, answerExpiry);
  try {
    answers.map.try_emplace(CacheKey{probe.qtype, qname}, std::move(entry));
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  return {};
}

void Cache::removeExpiredAnswer(const CacheKey& key) {
  const KeyProbe probe{key.name, key.qtype, CacheKeyContext::hash(key)};
  const int64_t now = this->now();
  AnswerMap::node_type removed;
  auto shard = impl_->shardFor(probe.hash).writeLock();
  auto& map = shard->answers.map;
  // Another thread may have stored a fresh entry since the caller saw it stale.
  if (auto it = map.find(probe); it != map.end() && isStale(it->second.meta.expires_at, now)) {
    removed = map.extract(it);
  }
}

std::optional<DelegationEntry> Cache::findDelegation(const DnsName& qname) {
  DnsName name = qname;
  const int64_t now = this->now();
  for (;;) {
    bool stale = false;
    {
      auto locked = impl_->delegations.readLock();
      const auto& map = locked->delegations.map;
      for (;;) {
        if (auto it = map.find(name); it != map.end()) {
          if (!isStale(it->second.expires_at, now)) {
            return DelegationEntry{it->second.nameservers, it->second.expires_at, it->first};
          }
          stale = true;
          break;
        }
        if (!name.chopOff()) return std::nullopt;
      }
    }
    if (stale) {
      removeExpiredDelegation(name);
      if (!name.chopOff()) return std::nullopt;
    }
  }
}

Status Cache::putDelegation(const DnsName& zone, std::span<const SocketAddress> addresses,
                            uint32_t ttl) {
  CachedDelegation entry;
  entry.nameservers.replace(addresses);
  const int64_t now = this->now();
  entry.expires_at = expiryAfter(now, ttl);

  auto locked = impl_->delegations.writeLock();
  auto& delegations = locked->delegations;
  if (auto it = delegations.map.find(zone); it != delegations.map.end()) {
    it->second = entry;
    return {};
  }
  delegations.sweepBeforeGrowth(now, delegationExpiry);
  try {
    delegations.map.try_emplace(zone, entry);
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  return {};
}

void Cache::removeExpiredDelegation(const DnsName& zone) {
  const int64_t now = this->now();
  auto locked = impl_->delegations.writeLock();
  auto& map = locked->delegations.map;
  if (auto it = map.find(zone); it != map.end() && isStale(it->second.expires_at, now)) {
    map.erase(it);
  }
}

size_t Cache::answerEntries() const {
  size_t total = 0;
  for (const auto& shard : impl_->shards) total += shard.data.readLock()->answers.map.size();
  return total;
}

size_t Cache::delegationEntries() const {
  return impl_->delegations.readLock()->delegations.map.size();
}
