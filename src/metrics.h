#pragma once

#include <atomic>
#include <cstdint>
#include <type_traits>

// Query counters shared by every serving thread of a program. Additions are
// lock-free atomic increments; readers see each counter on its own, never one
// consistent instant across counters.
namespace metrics {

enum class DnssecValidationResult : uint8_t { secure = 0, bogus = 1, insecure = 2 };

// Plain copies of the counters, plus the uptime.
struct Snapshot {
  uint64_t queries_total = 0;
  uint64_t queries_success = 0;
  uint64_t queries_nxdomain = 0;
  uint64_t queries_formerr = 0;
  uint64_t queries_servfail = 0;
  uint64_t queries_refused = 0;
  uint64_t queries_timeout = 0;
  uint64_t cache_hits = 0;
  uint64_t cache_misses = 0;
  uint64_t dnssec_validations_total = 0;
  uint64_t dnssec_validations_success = 0;
  uint64_t dnssec_validations_bogus = 0;
  uint64_t dnssec_validations_insecure = 0;
  uint64_t uptime_seconds = 0;
};

// Wall-clock time in whole seconds.
int64_t wallClockSeconds();

class Metrics {
 public:
  // All counters 0; start_time is the wall clock now.
  Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  std::atomic<uint64_t> queries_total{0};
  std::atomic<uint64_t> queries_success{0};
  std::atomic<uint64_t> queries_nxdomain{0};
  std::atomic<uint64_t> queries_formerr{0};
  std::atomic<uint64_t> queries_servfail{0};
  std::atomic<uint64_t> queries_refused{0};
  std::atomic<uint64_t> queries_timeout{0};
  std::atomic<uint64_t> cache_hits{0};
  std::atomic<uint64_t> cache_misses{0};
  std::atomic<uint64_t> dnssec_validations_total{0};
  std::atomic<uint64_t> dnssec_validations_success{0};
  std::atomic<uint64_t> dnssec_validations_bogus{0};
  std::atomic<uint64_t> dnssec_validations_insecure{0};
  // Written before any serving thread starts, only read afterwards.
  int64_t start_time;

  // Counts one answered query: the total, then the counter of its response
  // code (0 success, 1 formerr, 2 servfail, 3 nxdomain, 5 refused); any
  // other code counts in the total only.
  void recordQuery(unsigned rcode);
  template <typename E>
    requires std::is_enum_v<E>
  void recordQuery(E rcode) {
    recordQuery(static_cast<unsigned>(rcode));
  }

  void recordDnssecValidation(DnssecValidationResult result);

  // Wall-clock seconds since start_time; 0 when the clock was set back.
  uint64_t uptimeAt(int64_t now_seconds) const;

  Snapshot snapshot() const { return snapshotAt(wallClockSeconds()); }
  Snapshot snapshotAt(int64_t now_seconds) const;
};

}  // namespace metrics
