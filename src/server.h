#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "header.h"
#include "name.h"
#include "result.h"

// ---------------------------------------------------------------------------
// Response cache: finished replies of the query engine, keyed by everything of
// a query that shapes its reply. Shared by every serving thread.
// ---------------------------------------------------------------------------

// What makes two queries get the same reply. `qname` keeps the case it was
// received in (a hit writes it back into the reply's question); equality and
// hashing ignore ASCII case.
struct ResponseCacheKey {
  QType qtype = QType::a;
  QClass qclass = QClass::in;
  // The query's advertised UDP payload size clamped to 512..4096 (the reply's
  // OPT record carries the clamped size); 0 without an OPT record.
  uint16_t edns_payload_size = 0;
  DnsName zone;
  DnsName qname;
  bool edns_dnssec_ok = false;
  // Whether the query had an OPT record at all, so that a query without EDNS
  // is never served a reply that carries one.
  bool has_edns = false;
};

struct ResponseCacheContext {
  // Wyhash (final version, default secret, seed 0) of the two name hashes and
  // the scalar fields, little-endian.
  static uint64_t hash(const ResponseCacheKey& key) noexcept;
  static bool eql(const ResponseCacheKey& a, const ResponseCacheKey& b) noexcept;

  size_t operator()(const ResponseCacheKey& key) const noexcept { return hash(key); }
  bool operator()(const ResponseCacheKey& a, const ResponseCacheKey& b) const noexcept {
    return eql(a, b);
  }
};

struct ResponseCacheEntry {
  std::vector<uint8_t> packet;
  int64_t expires_at = 0;  // wall clock, microseconds since the epoch
  RCode rcode = RCode::no_error;
};

// A fresh copy of a stored reply, owned by the caller.
struct ResponseCacheHit {
  std::vector<uint8_t> packet;
  RCode rcode = RCode::no_error;
};

// Wyhash, final version, with its default secret.
uint64_t wyhash(std::span<const uint8_t> data, uint64_t seed) noexcept;

class ResponseCache {
 public:
  explicit ResponseCache(size_t max_entries);
  ResponseCache(const ResponseCache&) = delete;
  ResponseCache& operator=(const ResponseCache&) = delete;

  // A copy of a live entry with the query's ID in octets 0-1 and the query's
  // question name (same length, the case the key holds) at offset 12. An
  // expired entry is a miss and stays stored. OutOfMemory when the copy fails.
  Result<std::optional<ResponseCacheHit>> get(const ResponseCacheKey& key, uint16_t query_id,
                                              int64_t now_us) const;

  // Stores a copy for `ttl` seconds. At capacity one entry is evicted first,
  // also when the key is already present. Replacing keeps the stored key.
  // OutOfMemory leaves the cache without the reply.
  Status put(const ResponseCacheKey& key, std::span<const uint8_t> packet, uint32_t ttl,
             RCode rcode, int64_t now_us);

  // Removes every entry whose zone equals `zone` (ASCII case ignored).
  void invalidateZone(const DnsName& zone);

  size_t size() const;
  size_t maxEntries() const { return max_entries_; }

 private:
  // Removes the first entry iteration yields; the caller holds the lock.
  void evictOne();

  mutable std::shared_mutex lock_;
  std::unordered_map<ResponseCacheKey, ResponseCacheEntry, ResponseCacheContext,
                     ResponseCacheContext>
      entries_;
  size_t max_entries_;
};
