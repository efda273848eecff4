#pragma once

// Response cache: finished replies of the query engine, keyed by everything of
// a query that shapes its reply. Shared by every serving thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "hash_slots.h"
#include "header.h"
#include "name.h"
#include "result.h"
#include "rw_lock.h"

// What makes two queries get the same reply. `qname` keeps the case it was
// received in (a hit writes it back into the reply's question); equality and
// hashing ignore ASCII case.
struct ResponseCacheKey {
  QType qtype = QType::a;
  QClass qclass = QClass::in;
  // The query's advertised UDP payload size clamped to 512..4096; 0 without
  // an OPT record.
  uint16_t edns_payload_size = 0;
  DnsName zone;
  DnsName qname;
  bool edns_dnssec_ok = false;
  // Whether the query had an OPT record at all, so that a query without EDNS
  // is never served a reply that carries one.
  bool has_edns = false;
  // ResponseCacheContext::hash of the fields above when already known, else 0.
  // Takes no part in equality.
  uint64_t hash_hint = 0;
};

struct ResponseCacheContext {
  // Wyhash (final version, default secret, seed 0) of the two name hashes and
  // the scalar fields, little-endian.
  static uint64_t hash(const ResponseCacheKey& key) noexcept;
  // The same, given DnsName::hash of the zone and of the question name.
  static uint64_t hashWith(uint64_t zone_hash, uint64_t qname_hash,
                           const ResponseCacheKey& key) noexcept;
  static bool eql(const ResponseCacheKey& a, const ResponseCacheKey& b) noexcept;

  size_t operator()(const ResponseCacheKey& key) const noexcept {
    return key.hash_hint != 0 ? key.hash_hint : hash(key);
  }
  bool operator()(const ResponseCacheKey& a, const ResponseCacheKey& b) const noexcept {
    return eql(a, b);
  }
};

// A fresh copy of a stored reply, owned by the caller.
struct ResponseCacheHit {
  std::vector<uint8_t> packet;
  RCode rcode = RCode::no_error;
};

// The table is split into shards chosen by the key's hash, each with its own
// reader-writer lock, so that serving threads storing different replies do not
// wait for one another. Each shard holds at most its share of `max_entries`
// (the shares add up to `max_entries`) and evicts within itself. No code path
// holds two shard locks at once.
class ResponseCache {
 public:
  // Most shards; fewer when `max_entries` is small, so that no shard is left
  // with a share too small to be useful (one shard below 2 * 64 entries).
  static constexpr size_t max_shards = 32;
  static constexpr size_t min_shard_entries = 64;
  // Entries of one hash a shard holds at most: a store that meets this many
  // declines, so that no lookup compares more keys than this.
  static constexpr size_t max_equal_hashes = 4;

  explicit ResponseCache(size_t max_entries);
  ResponseCache(const ResponseCache&) = delete;
  ResponseCache& operator=(const ResponseCache&) = delete;

  // A copy of a live entry with the query's ID in octets 0-1 and the query's
  // question name (same length, the case the key holds) at offset 12. An
  // expired entry is a miss and stays stored. OutOfMemory when the copy fails.
  Result<std::optional<ResponseCacheHit>> get(const ResponseCacheKey& key, uint16_t query_id,
                                              int64_t now_us) const;

  // Stores a copy for `ttl` seconds; a stored entry counts as inserted anew.
  // When the key is new and its shard holds its share, the shard first drops
  // an expired entry if it has one, otherwise its oldest. Replacing keeps the
  // stored key. A new key whose hash `max_equal_hashes` stored keys share is
  // not stored. OutOfMemory leaves the cache without the reply.
  Status put(const ResponseCacheKey& key, std::span<const uint8_t> packet, uint32_t ttl,
             RCode rcode, int64_t now_us);

  // Removes every entry whose zone equals `zone` (ASCII case ignored).
  void invalidateZone(const DnsName& zone);

  // The entries of all shards, each shard counted under its own lock.
  size_t size() const;
  size_t maxEntries() const { return max_entries_; }
  size_t shardCount() const { return shard_count_; }

 private:
  // Index of an entry within its shard; `no_entry` for none.
  using EntryIndex = uint32_t;
  static constexpr EntryIndex no_entry = UINT32_MAX;

  // One stored reply; `hash` is ResponseCacheContext's hash of its key, first
  // so that it shares a cache line with the key's start.
  struct Stored {
    uint64_t hash = 0;
    ResponseCacheKey key;
    std::vector<uint8_t> packet;
    int64_t expires_at = 0;  // wall clock, microseconds since the epoch
    RCode rcode = RCode::no_error;
  };
  // The bookkeeping of the entry of the same index, kept apart from the
  // entries (a few hundred octets each) so that keeping the two orders
  // touches small dense arrays only.
  struct Links {
    EntryIndex older = no_entry;
    EntryIndex newer = no_entry;
    uint32_t expiry_slot = 0;
    bool live = false;
  };
  struct Expiry {
    int64_t at;
    EntryIndex entry;
  };
  struct ShardData {
    HashSlots slots;
    std::vector<Stored> entries;
    std::vector<Links> links;
    // Entries left by invalidation, taken before new ones are made.
    std::vector<EntryIndex> free_entries;
    // Insertion order, threaded through `links`.
    EntryIndex oldest = no_entry;
    EntryIndex newest = no_entry;
    // The live entries as a binary min-heap on their expiry.
    std::vector<Expiry> by_expiry;
    size_t max_entries = 0;

    size_t live() const noexcept { return entries.size() - free_entries.size(); }
    // The entry of `key`; `equal_hashes`, when given, learns how many
    // entries of the same hash were compared on the way.
    std::optional<EntryIndex> find(const ResponseCacheKey& key, uint64_t hash,
                                   size_t* equal_hashes = nullptr) const noexcept;
    // Room for one more entry (within `max_entries`); OutOfMemory leaves the
    // shard as it was.
    Status reserveOneMore() noexcept;
    // An entry not in use: a freed one, else a new one within the reserved room.
    EntryIndex takeUnused() noexcept;
    // Makes a stored entry the newest and files it by its expiry.
    void track(EntryIndex entry) noexcept;
    // Takes an entry out of both orders, before it leaves the table or
    // changes its expiry.
    void untrack(EntryIndex entry) noexcept;
    void siftUp(uint32_t slot) noexcept;
    void siftDown(uint32_t slot) noexcept;
  };
  // Own cache line each, so that one shard's lock traffic does not slow its
  // neighbours.
  struct alignas(64) Shard {
    RwGuarded<ShardData, BriefSharedMutex> data;
  };

  Shard& shardFor(uint64_t hash) const noexcept;
  // Takes out the entry that expired first when one has expired by `now_us`,
  // else the oldest, and gives its index for reuse; its packet stays with it
  // until the caller takes it. The caller holds the shard's lock.
  static EntryIndex evictOne(ShardData& shard, int64_t now_us) noexcept;

  size_t max_entries_;
  size_t shard_count_;
  std::unique_ptr<Shard[]> shards_;
};
