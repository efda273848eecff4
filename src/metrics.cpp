/*
 * Implements the shared counters. Each record call adds one to its total and then to at most one
 * result counter, all with relaxed atomic adds. snapshotAt copies every counter named in
 * DNS_METRICS_COUNTERS into a Snapshot, one load at a time, and then adds the uptime.
 */
#include "metrics.h"

namespace metrics {

namespace {
constexpr auto relaxed = std::memory_order_relaxed;
}

Metrics::Metrics() : start_time(wall_clock::nowSeconds()) {}

void Metrics::recordQuery(unsigned rcode) {
  queries_total.fetch_add(1, relaxed);
  // Code 4 and every code above 5 reach the default branch, so they count in queries_total only.
  switch (rcode) {
    case 0: queries_success.fetch_add(1, relaxed); break;
    case 1: queries_formerr.fetch_add(1, relaxed); break;
    case 2: queries_servfail.fetch_add(1, relaxed); break;
    case 3: queries_nxdomain.fetch_add(1, relaxed); break;
    case 5: queries_refused.fetch_add(1, relaxed); break;
    default: break;
  }
}

void Metrics::recordDnssecValidation(DnssecValidationResult result) {
  dnssec_validations_total.fetch_add(1, relaxed);
  switch (result) {
    case DnssecValidationResult::secure: dnssec_validations_success.fetch_add(1, relaxed); break;
    case DnssecValidationResult::bogus: dnssec_validations_bogus.fetch_add(1, relaxed); break;
    case DnssecValidationResult::insecure: dnssec_validations_insecure.fetch_add(1, relaxed); break;
  }
}

// The signed comparison comes first, so a clock set back before start_time gives 0 rather than a
// wrapped unsigned difference. For example, with start 100, now 90 gives 0 and now 130 gives 30.
uint64_t Metrics::uptimeAt(int64_t now_seconds) const {
  return now_seconds > start_time
             ? static_cast<uint64_t>(now_seconds) - static_cast<uint64_t>(start_time)
             : 0;
}

Snapshot Metrics::snapshotAt(int64_t now_seconds) const {
  Snapshot s;
// NOLINTNEXTLINE(bugprone-macro-parentheses): `name` is a member name, not an expression.
#define DNS_METRICS_LOAD(name, help) s.name = name.load(relaxed);
  DNS_METRICS_COUNTERS(DNS_METRICS_LOAD)
#undef DNS_METRICS_LOAD
  s.uptime_seconds = uptimeAt(now_seconds);
  return s;
}

}  // namespace metrics
