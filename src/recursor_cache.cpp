#include "recursor_cache.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <iterator>
#include <new>
#include <unordered_map>
#include <utility>

#include "dns_name_context.h"
#include "rw_lock.h"

namespace recursor {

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

// When an entry was last used, as a count of its map's uses. Readers mark
// it under the shared lock, so it is atomic; copies take the value.
struct LastUse {
  mutable std::atomic<uint64_t> tick{0};

  LastUse() = default;
  LastUse(const LastUse& other) noexcept : tick(other.get()) {}
  LastUse& operator=(const LastUse& other) noexcept {
    mark(other.get());
    return *this;
  }
  uint64_t get() const noexcept { return tick.load(std::memory_order_relaxed); }
  void mark(uint64_t use) const noexcept { tick.store(use, std::memory_order_relaxed); }
};

struct CachedAnswer {
  CacheEntry meta;
  // The full response, then its plain form from `plain_at` (0: none), in
  // one buffer so that a hit copies one range either way.
  std::vector<uint8_t> packet;
  size_t plain_at = 0;
  LastUse last_use;
};

struct CachedDelegation {
  NameserverSet nameservers;
  int64_t expires_at = 0;
  LastUse last_use;
};

// What an entry costs besides its key and value: the map node's link, its
// share of the bucket array and the allocator's headers of the node and of
// the packet.
constexpr size_t entry_overhead = 64;

size_t costOf(const std::pair<const CacheKey, CachedAnswer>& entry) noexcept {
  return sizeof entry + entry_overhead + entry.second.packet.capacity();
}

size_t costOf(const std::pair<const DnsName, CachedDelegation>& entry) noexcept {
  return sizeof entry + entry_overhead;
}

int64_t expiresAt(const CachedAnswer& a) noexcept { return a.meta.expires_at; }
int64_t expiresAt(const CachedDelegation& d) noexcept { return d.expires_at; }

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

}  // namespace

namespace recursor_cache {

uint32_t keptTtl(uint16_t answer_count, uint32_t ttl) noexcept {
  return std::min(ttl, answer_count == 0 ? max_denial_ttl : max_answer_ttl);
}

void capTtls(std::span<uint8_t> packet, uint32_t ttl) noexcept { countDownTtls(packet, 0, ttl); }

}  // namespace recursor_cache

namespace {

// A map with a budget of octets. It drops its stale entries before it grows
// past twice what its last sweep left (and never below its starting size): a
// sweep walks the whole map, but it comes only after at least half as many
// insertions of new keys, so its cost spread over them stays constant. And
// when an entry would take it past its budget, its stale entries go, then
// the least recently used until it is an eighth below the budget, so that the
// next eviction is again many insertions away.
template <typename Map>
struct BoundedMap {
  Map map;
  size_t start_size;
  size_t sweep_at;
  size_t budget;
  size_t bytes = 0;
  mutable std::atomic<uint64_t> uses{0};

  BoundedMap(size_t start, size_t budget_octets)
      : start_size(start), sweep_at(start), budget(budget_octets) {
    map.max_load_factor(0.8f);
    map.reserve(start);
  }

  void markUsed(const LastUse& last_use) const noexcept {
    last_use.mark(uses.fetch_add(1, std::memory_order_relaxed) + 1);
  }

  void erase(typename Map::iterator it) noexcept {
    bytes -= costOf(*it);
    map.erase(it);
  }

  // Replaces the value of a key held, or inserts a new key. Under the
  // exclusive lock. OutOfMemory leaves the map as it was.
  template <typename Key, typename Value>
  Status put(const Key& probe, const auto& make_key, Value&& value, int64_t now) {
    markUsed(value.last_use);
    if (auto it = map.find(probe); it != map.end()) {
      bytes -= costOf(*it);
      it->second = std::forward<Value>(value);
      bytes += costOf(*it);
      makeRoom(now, 0);
      return {};
    }
    const size_t cost = sizeof(typename Map::value_type) + entry_overhead + packetCost(value);
    // An entry that would crowd out much of the rest is not worth keeping.
    if (cost > budget / 4) return {};
    sweepBeforeGrowth(now);
    makeRoom(now, cost);
    return guardAllocation([&] {
      auto [it, inserted] = map.try_emplace(make_key(), std::forward<Value>(value));
      if (inserted) bytes += costOf(*it);
    });
  }

 private:
  static size_t packetCost(const CachedAnswer& a) noexcept { return a.packet.capacity(); }
  static size_t packetCost(const CachedDelegation&) noexcept { return 0; }

  void dropStale(int64_t now) noexcept {
    for (auto it = map.begin(); it != map.end();) {
      auto next = std::next(it);
      if (isStale(expiresAt(it->second), now)) erase(it);
      it = next;
    }
  }

  void sweepBeforeGrowth(int64_t now) noexcept {
    if (map.size() < sweep_at) return;
    dropStale(now);
    sweep_at = map.size() * 2 > start_size ? map.size() * 2 : start_size;
  }

  // Makes room for `incoming` more octets; the entry used last goes last.
  void makeRoom(int64_t now, size_t incoming) noexcept {
    if (bytes + incoming <= budget) return;
    dropStale(now);
    const size_t low_water = budget - budget / 8;
    if (bytes + incoming <= low_water) return;
    std::vector<std::pair<uint64_t, typename Map::iterator>> by_use;
    try {
      by_use.reserve(map.size());
    } catch (const std::bad_alloc&) {
      // No room to sort: any entries will do.
      while (!map.empty() && bytes + incoming > low_water) erase(map.begin());
      return;
    }
    for (auto it = map.begin(); it != map.end(); ++it) {
      by_use.emplace_back(it->second.last_use.get(), it);
    }
    std::sort(by_use.begin(), by_use.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [use, it] : by_use) {
      if (bytes + incoming <= low_water) break;
      erase(it);
    }
  }
};

using AnswerMap = std::unordered_map<CacheKey, CachedAnswer, AnswerKeyHash, AnswerKeyEqual>;
using DelegationMap = std::unordered_map<DnsName, CachedDelegation, DnsNameContext, DnsNameContext>;

// The parts of the bound: seven eighths shared by the answer shards, an
// eighth for the delegations.
size_t delegationBudget(size_t bound) noexcept { return bound / 8; }
size_t answerShardBudget(size_t bound) noexcept {
  return (bound - delegationBudget(bound)) / recursor_cache::answer_shard_count;
}

struct AnswerShard {
  BoundedMap<AnswerMap> answers{recursor_cache::answer_shard_capacity, 0};
};

// Own cache line each, so that one shard's lock traffic does not slow its
// neighbours.
struct alignas(64) LockedAnswerShard {
  RwGuarded<AnswerShard, BriefSharedMutex> data;
};

struct DelegationCache {
  BoundedMap<DelegationMap> delegations{recursor_cache::delegation_capacity, 0};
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

Cache::Cache(wall_clock::Source clock, size_t memory_bound)
    : impl_(std::make_unique<Impl>(std::move(clock))) {
  for (auto& shard : impl_->shards) {
    shard.data.writeLock()->answers.budget = answerShardBudget(memory_bound);
  }
  impl_->delegations.writeLock()->delegations.budget = delegationBudget(memory_bound);
}

Cache::~Cache() = default;

int64_t Cache::now() const { return impl_->clock(); }

size_t Cache::answerShardIndex(const CacheKey& key) noexcept {
  return CacheKeyContext::hash(key) & (recursor_cache::answer_shard_count - 1);
}

Result<std::optional<CacheHit>> Cache::getAnswerCopy(const DnsName& qname, QType qtype,
                                                     bool with_dnssec) {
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
      const std::vector<uint8_t>& packet = it->second.packet;
      const size_t plain_at = it->second.plain_at;
      const std::span<const uint8_t> stored =
          plain_at == 0 ? std::span<const uint8_t>(packet)
          : with_dnssec ? std::span<const uint8_t>(packet).first(plain_at)
                        : std::span<const uint8_t>(packet).subspan(plain_at);
      if (stored.size() <= hit.packet.capacity()) {
        // Within the capacity, assign does not allocate.
        hit.packet.assign(stored.begin(), stored.end());
        hit.meta = it->second.meta;
        locked->answers.markUsed(it->second.last_use);
        break;
      }
      needed = stored.size();
    }
    // Room for the OPT record a client's reply adds, so that adding it does
    // not allocate again.
    DNS_TRY(guardAllocation([&] { hit.packet.reserve(needed + recursor_cache::reply_spare); }));
  }
  if (stale) return removeStale();
  countDownTtls(hit.packet, now - hit.meta.stored_at, hit.meta.expires_at - now);
  return std::optional<CacheHit>(std::move(hit));
}

Status Cache::putAnswer(const DnsName& qname, QType qtype, RCode rcode, uint16_t answer_count,
                        Verdict verdict, uint32_t ttl, std::span<const uint8_t> packet,
                        std::span<const uint8_t> plain) {
  CachedAnswer entry;
  DNS_TRY(guardAllocation([&] {
    entry.packet.reserve(packet.size() + plain.size());
    entry.packet.assign(packet.begin(), packet.end());
    entry.packet.insert(entry.packet.end(), plain.begin(), plain.end());
  }));
  entry.plain_at = plain.empty() ? 0 : packet.size();
  const int64_t now = this->now();
  entry.meta = CacheEntry{expiryAfter(now, recursor_cache::keptTtl(answer_count, ttl)), now,
                          answer_count, rcode, verdict};
  const KeyProbe probe{qname, static_cast<uint16_t>(qtype),
                       qname.hash() ^ static_cast<uint16_t>(qtype)};
  auto shard = impl_->shardFor(probe.hash).writeLock();
  // A replaced entry keeps the key, and the letter case, it was first stored with.
  return shard->answers.put(
      probe,
      [&] {
        return CacheKey{probe.qtype, qname};
      },
      std::move(entry), now);
}

void Cache::removeExpiredAnswer(const CacheKey& key) {
  const KeyProbe probe{key.name, key.qtype, CacheKeyContext::hash(key)};
  const int64_t now = this->now();
  auto shard = impl_->shardFor(probe.hash).writeLock();
  auto& answers = shard->answers;
  // Another thread may have stored a fresh entry since the caller saw it stale.
  if (auto it = answers.map.find(probe);
      it != answers.map.end() && isStale(it->second.meta.expires_at, now)) {
    answers.erase(it);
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
            locked->delegations.markUsed(it->second.last_use);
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
  entry.expires_at = expiryAfter(now, std::min(ttl, recursor_cache::max_delegation_ttl));
  auto locked = impl_->delegations.writeLock();
  return locked->delegations.put(
      zone, [&] { return zone; }, std::move(entry), now);
}

void Cache::removeExpiredDelegation(const DnsName& zone) {
  const int64_t now = this->now();
  auto locked = impl_->delegations.writeLock();
  auto& delegations = locked->delegations;
  if (auto it = delegations.map.find(zone);
      it != delegations.map.end() && isStale(it->second.expires_at, now)) {
    delegations.erase(it);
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

size_t Cache::memoryBytes() const {
  size_t total = impl_->delegations.readLock()->delegations.bytes;
  for (const auto& shard : impl_->shards) total += shard.data.readLock()->answers.bytes;
  return total;
}

}  // namespace recursor
