#include "recursor_cache.h"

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
  for (;;) {
    {
      auto locked = shard.readLock();
      auto it = locked->answers.map.find(probe);
      if (it == locked->answers.map.end()) return std::optional<CacheHit>();
      if (isStale(it->second.meta.expires_at, now)) break;
      const std::vector<uint8_t>& stored = it->second.packet;
      if (stored.size() <= hit.packet.capacity()) {
        // Within the capacity, assign does not allocate.
        hit.packet.assign(stored.begin(), stored.end());
        hit.meta = it->second.meta;
        return std::optional<CacheHit>(std::move(hit));
      }
      needed = stored.size();
    }
    try {
      hit.packet.reserve(needed);
    } catch (const std::bad_alloc&) {
      return Error::OutOfMemory;
    }
  }
  return removeStale();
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
  entry.meta = CacheEntry{expiryAfter(now, ttl), answer_count, rcode, validated,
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
