#include "server.h"

#include <cstring>
#include <mutex>
#include <new>

// ---------------------------------------------------------------------------
// Wyhash
// ---------------------------------------------------------------------------

namespace {

constexpr uint64_t kWyp[4] = {0xa0761d6478bd642full, 0xe7037ed1a0b428dbull, 0x8ebc6af09c88c6e3ull,
                              0x589965cc75374cc3ull};

inline void wymum(uint64_t& a, uint64_t& b) noexcept {
  const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  a = static_cast<uint64_t>(r);
  b = static_cast<uint64_t>(r >> 64);
}

inline uint64_t wymix(uint64_t a, uint64_t b) noexcept {
  wymum(a, b);
  return a ^ b;
}

inline uint64_t wyr8(const uint8_t* p) noexcept {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

inline uint64_t wyr4(const uint8_t* p) noexcept {
  return uint64_t{p[0]} | uint64_t{p[1]} << 8 | uint64_t{p[2]} << 16 | uint64_t{p[3]} << 24;
}

inline uint64_t wyr3(const uint8_t* p, size_t k) noexcept {
  return (uint64_t{p[0]} << 16) | (uint64_t{p[k >> 1]} << 8) | p[k - 1];
}

inline void putLe(uint8_t* out, uint64_t v, size_t n) noexcept {
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

uint64_t wyhash(std::span<const uint8_t> data, uint64_t seed) noexcept {
  const uint8_t* p = data.data();
  const size_t len = data.size();
  seed ^= wymix(seed ^ kWyp[0], kWyp[1]);
  uint64_t a = 0;
  uint64_t b = 0;
  if (len <= 16) {
    if (len >= 4) {
      a = (wyr4(p) << 32) | wyr4(p + ((len >> 3) << 2));
      b = (wyr4(p + len - 4) << 32) | wyr4(p + len - 4 - ((len >> 3) << 2));
    } else if (len > 0) {
      a = wyr3(p, len);
    }
  } else {
    size_t i = len;
    if (i >= 48) {
      uint64_t see1 = seed;
      uint64_t see2 = seed;
      do {
        seed = wymix(wyr8(p) ^ kWyp[1], wyr8(p + 8) ^ seed);
        see1 = wymix(wyr8(p + 16) ^ kWyp[2], wyr8(p + 24) ^ see1);
        see2 = wymix(wyr8(p + 32) ^ kWyp[3], wyr8(p + 40) ^ see2);
        p += 48;
        i -= 48;
      } while (i >= 48);
      seed ^= see1 ^ see2;
    }
    while (i > 16) {
      seed = wymix(wyr8(p) ^ kWyp[1], wyr8(p + 8) ^ seed);
      i -= 16;
      p += 16;
    }
    a = wyr8(p + i - 16);
    b = wyr8(p + i - 8);
  }
  a ^= kWyp[1];
  b ^= seed;
  wymum(a, b);
  return wymix(a ^ kWyp[0] ^ len, b ^ kWyp[1]);
}

// ---------------------------------------------------------------------------
// ResponseCache
// ---------------------------------------------------------------------------

uint64_t ResponseCacheContext::hash(const ResponseCacheKey& key) noexcept {
  uint8_t buf[24];
  putLe(buf, key.zone.hash(), 8);
  putLe(buf + 8, key.qname.hash(), 8);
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

ResponseCache::ResponseCache(size_t max_entries) : max_entries_(max_entries) {
  entries_.max_load_factor(0.8f);
}

Result<std::optional<ResponseCacheHit>> ResponseCache::get(const ResponseCacheKey& key,
                                                           uint16_t query_id,
                                                           int64_t now_us) const {
  std::shared_lock guard(lock_);
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.expires_at <= now_us) {
    return std::optional<ResponseCacheHit>();
  }
  ResponseCacheHit hit;
  try {
    hit.packet = it->second.packet;
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  hit.rcode = it->second.rcode;
  guard.unlock();

  auto& p = hit.packet;
  if (p.size() >= 2) {
    p[0] = static_cast<uint8_t>(query_id >> 8);
    p[1] = static_cast<uint8_t>(query_id);
  }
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
  std::unique_lock guard(lock_);
  if (max_entries_ == 0) return {};
  if (entries_.size() >= max_entries_) evictOne();
  try {
    std::vector<uint8_t> copy(packet.begin(), packet.end());
    const int64_t expires_at = now_us + static_cast<int64_t>(ttl) * 1'000'000;
    auto [it, inserted] = entries_.try_emplace(key);
    it->second.packet = std::move(copy);
    it->second.expires_at = expires_at;
    it->second.rcode = rcode;
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  return {};
}

void ResponseCache::evictOne() {
  if (!entries_.empty()) entries_.erase(entries_.begin());
}

void ResponseCache::invalidateZone(const DnsName& zone) {
  std::unique_lock guard(lock_);
  std::erase_if(entries_, [&](const auto& kv) { return kv.first.zone.eql(zone); });
}

size_t ResponseCache::size() const {
  std::shared_lock guard(lock_);
  return entries_.size();
}
