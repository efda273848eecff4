#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>
#include <type_traits>

#include "wall_clock.h"

// Query counters shared by every serving thread of a program. Additions are
// lock-free atomic increments; readers see each counter on its own, never one
// consistent instant across counters.
namespace metrics {

enum class DnssecValidationResult : uint8_t { secure = 0, bogus = 1, insecure = 2 };

// Every counter, in order: its name (also its key in the statistics JSON and,
// after "dns_", its Prometheus name) and its Prometheus help text. A counter
// without help text is counted but shown by no output.
#define DNS_METRICS_COUNTERS(X)                      \
  X(queries_total, "Total DNS queries received")     \
  X(queries_success, "Successful queries (NOERROR)") \
  X(queries_nxdomain, "NXDOMAIN responses")          \
  X(queries_formerr, "")                             \
  X(queries_servfail, "SERVFAIL responses")          \
  X(queries_refused, "REFUSED responses")            \
  X(queries_timeout, "Query timeouts")               \
  X(cache_hits, "Cache hits")                        \
  X(cache_misses, "Cache misses")                    \
  X(dnssec_validations_total, "")                    \
  X(dnssec_validations_success, "")                  \
  X(dnssec_validations_bogus, "")                    \
  X(dnssec_validations_insecure, "")

// Plain copies of the counters, plus the uptime.
struct Snapshot {
#define DNS_METRICS_SNAPSHOT_FIELD(name, help) uint64_t name = 0;
  DNS_METRICS_COUNTERS(DNS_METRICS_SNAPSHOT_FIELD)
#undef DNS_METRICS_SNAPSHOT_FIELD
  uint64_t uptime_seconds = 0;
};

struct CounterInfo {
  std::string_view name;
  std::string_view help;  // empty: shown nowhere
  uint64_t Snapshot::*value;
  bool shown() const noexcept { return !help.empty(); }
};

// The counters in order, for the outputs that list them.
inline constexpr CounterInfo counters[] = {
#define DNS_METRICS_COUNTER_INFO(name, help) {#name, help, &Snapshot::name},
    DNS_METRICS_COUNTERS(DNS_METRICS_COUNTER_INFO)
#undef DNS_METRICS_COUNTER_INFO
};

class Metrics {
 public:
  // All counters 0; start_time is the wall clock now.
  Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

// NOLINTNEXTLINE(bugprone-macro-parentheses): `name` is the member declared, not an expression.
#define DNS_METRICS_ATOMIC(name, help) std::atomic<uint64_t> name{0};
  DNS_METRICS_COUNTERS(DNS_METRICS_ATOMIC)
#undef DNS_METRICS_ATOMIC
  // Written before any serving thread starts, only read afterwards.
  int64_t start_time;

  // Counts one answered query: the total, then the counter of its response
  // code (0 success, 1 formerr, 2 servfail, 3 nxdomain, 5 refused); any
  // other code counts in the total only.
  void recordQuery(unsigned rcode);
  template <typename E>
  requires std::is_enum_v<E>
  void recordQuery(E rcode) { recordQuery(static_cast<unsigned>(rcode)); }

  void recordDnssecValidation(DnssecValidationResult result);

  // Wall-clock seconds since start_time; 0 when the clock was set back.
  uint64_t uptimeAt(int64_t now_seconds) const;

  Snapshot snapshot() const { return snapshotAt(wall_clock::nowSeconds()); }
  Snapshot snapshotAt(int64_t now_seconds) const;
};

}  // namespace metrics
