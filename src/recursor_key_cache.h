#pragma once

// Zone keys the validator found, kept across client queries so that a new
// name under a known signed zone costs its own answer and not the whole
// chain of trust again: a secure zone's authenticated DNSKEYs, an insecure
// zone's verdict, and for a short while a zone whose keys failed.

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>

#include "name.h"
#include "recursor_dnssec_state.h"
#include "rw_lock.h"

namespace recursor {

namespace recursor_dnssec {

// Seconds a zone's keys are kept at most, whatever their TTL.
inline constexpr int64_t key_cache_max_seconds = 86400;
// Zones and octets the cache holds at most: thousands of zones of a few
// keys each, and never more memory than this however large their keys.
inline constexpr size_t key_cache_entries = 8192;
inline constexpr size_t key_cache_bytes = 16u << 20;

// Shared by every worker; each shard behind a brief lock, the least
// recently used zone of a full shard making room.
class KeyCache {
 public:
  explicit KeyCache(size_t max_entries = key_cache_entries, size_t max_bytes = key_cache_bytes);
  KeyCache(const KeyCache&) = delete;
  KeyCache& operator=(const KeyCache&) = delete;

  // What is kept for `zone` (ASCII case ignored) while `now` is before its
  // `until`; null otherwise.
  std::shared_ptr<const ZoneKeys> find(const DnsName& zone, int64_t now);
  // Keeps `keys` until `keys.until`, not at all when that is not after
  // `now`. A failed zone (bogus) does not push out a live verdict of
  // another kind: one server's bad data must not undo what others proved.
  // Throws std::bad_alloc.
  void put(const DnsName& zone, const ZoneKeys& keys, int64_t now);

  size_t entries() const;
  size_t bytes() const;

 private:
  static constexpr size_t shard_count = 16;
  struct Entry {
    std::string key;
    std::shared_ptr<const ZoneKeys> keys;
    size_t cost = 0;
  };
  // Most recently used first.
  using Lru = std::list<Entry>;
  // Keyed with the process's secret: zone names come from outside.
  struct KeyHash {
    size_t operator()(const std::string& key) const noexcept;
  };
  struct Content {
    Lru lru;
    std::unordered_map<std::string, Lru::iterator, KeyHash> index;
    size_t bytes = 0;
  };
  using Shard = RwGuarded<Content, BriefSharedMutex>;

  static std::string keyOf(const DnsName& zone);
  static size_t costOf(const std::string& key, const ZoneKeys& keys) noexcept;
  Shard& shardOf(const std::string& key);

  const size_t shard_entries_;
  const size_t shard_bytes_;
  std::array<Shard, shard_count> shards_;
};

}  // namespace recursor_dnssec

}  // namespace recursor
