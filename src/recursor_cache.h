#pragma once

// The recursor's answer cache (finished client responses by question name
// and type, in 16 locked shards) and delegation cache (nameserver addresses
// by zone). Both hand out copies; expiry is in wall-clock seconds.
//
// Entries leave when a lookup finds them stale or when they are replaced;
// besides, before a map would grow past what its last sweep left fresh, its
// stale entries are dropped, so names that are asked once and never again
// cannot make the caches grow without bound. Together the two caches hold
// at most `memory_bound` octets: when an entry would take its part past its
// share, stale entries go first, then the least recently used. Lifetimes are
// capped as common resolvers cap them by default.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "header.h"
#include "name.h"
#include "recursor_nameserver.h"
#include "recursor_verdict.h"
#include "result.h"
#include "wall_clock.h"

namespace recursor {

namespace recursor_cache {

inline constexpr size_t answer_shard_count = 16;
inline constexpr size_t answer_shard_capacity = 64;
inline constexpr size_t delegation_capacity = 100;

// What the answer and delegation caches may hold together, packets, keys and
// the maps' own overhead counted. Each answer shard has an equal part of
// seven eighths of it, the delegation cache the last eighth.
inline constexpr size_t memory_bound = size_t{100} * 1024 * 1024;

// The longest an answer, a denial (an answer with no answer records) and a
// delegation are kept, whatever their TTLs say.
inline constexpr uint32_t max_answer_ttl = 86400;
inline constexpr uint32_t max_denial_ttl = 3600;
inline constexpr uint32_t max_delegation_ttl = 86400;

// Octets a hit's copy holds beyond the stored response: a client's reply
// adds an OPT record (11 octets) to it.
inline constexpr size_t reply_spare = 16;

// How long an answer with `answer_count` answer records and the lifetime
// `ttl` is kept: `ttl`, capped as an answer or as a denial.
uint32_t keptTtl(uint16_t answer_count, uint32_t ttl) noexcept;
// Every record's TTL in the response at most `ttl`, as a cache hit serves
// it the second it was stored: the reply sent when the answer arrives is the
// one the cache goes on to serve.
void capTtls(std::span<uint8_t> packet, uint32_t ttl) noexcept;

}  // namespace recursor_cache

struct CacheKey {
  uint16_t qtype = 0;
  DnsName name;
};

// Hash and equality of answer keys: the name's case-blind hash XOR the type;
// names compared ignoring ASCII case.
struct CacheKeyContext {
  static uint64_t hash(const CacheKey& key) noexcept { return key.name.hash() ^ key.qtype; }
  static bool eql(const CacheKey& a, const CacheKey& b) noexcept {
    return a.qtype == b.qtype && a.name.eql(b.name);
  }
};

struct CacheEntry {
  int64_t expires_at = 0;  // stale once the current second is greater
  int64_t stored_at = 0;   // the second it was stored
  uint16_t answer_count = 0;
  RCode rcode = RCode::no_error;
  Verdict verdict = Verdict::indeterminate;  // never bogus
};

struct CacheHit {
  CacheEntry meta;
  std::vector<uint8_t> packet;  // the caller's copy
};

struct DelegationEntry {
  NameserverSet nameservers;
  int64_t expires_at = 0;
  DnsName zone;  // the zone the entry was stored for
};

class Cache {
 public:
  explicit Cache(wall_clock::Source clock = wall_clock::nowSeconds,
                 size_t memory_bound = recursor_cache::memory_bound);
  ~Cache();
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  int64_t now() const;
  static size_t answerShardIndex(const CacheKey& key) noexcept;

  // A fresh copy of the stored response, none on a miss or a stale entry
  // (which is removed), or OutOfMemory. Every record's TTL in the copy is
  // counted down by the time the entry has been held, and is never more than
  // the entry has left. Without `with_dnssec`, the plain form when one was
  // stored.
  Result<std::optional<CacheHit>> getAnswerCopy(const DnsName& qname, QType qtype,
                                                bool with_dnssec = true);
  // `plain`: the response without the records only clients that set DO
  // get; empty when it would be the same.
  Status putAnswer(const DnsName& qname, QType qtype, RCode rcode, uint16_t answer_count,
                   Verdict verdict, uint32_t ttl, std::span<const uint8_t> packet,
                   std::span<const uint8_t> plain = {});
  void removeExpiredAnswer(const CacheKey& key);

  // The closest fresh delegation of the name or an ancestor, the root
  // included; stale entries met on the way are removed.
  std::optional<DelegationEntry> findDelegation(const DnsName& qname);
  Status putDelegation(const DnsName& zone, std::span<const SocketAddress> addresses, uint32_t ttl);
  void removeExpiredDelegation(const DnsName& zone);

  // Entries held now, stale ones included.
  size_t answerEntries() const;
  size_t delegationEntries() const;
  // Octets the two caches hold now, as counted against the bound.
  size_t memoryBytes() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace recursor
