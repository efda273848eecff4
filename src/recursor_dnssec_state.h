#pragma once

// State the validator keeps beside the resolution engine: per client query,
// the checks it may still make and the zone keys it has authenticated; per
// process, the questions recently found bogus and what it has said about
// the trust anchor (the zone keys kept across queries: recursor_key_cache).

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "dnssec/canonical.h"
#include "log_limit.h"
#include "name.h"
#include "rdata/dnssec.h"
#include "record.h"
#include "recursor_verdict.h"
#include "result.h"
#include "rw_lock.h"
#include "socket_address.h"

namespace recursor {

namespace recursor_dnssec {

// Signature checks one client query may cause, its answer and every link
// of every chain included; a query needing more is bogus.
inline constexpr uint32_t max_signature_checks = 64;
// Seconds a question found bogus is answered SERVFAIL without validating
// again (RFC 4035 section 4.7).
inline constexpr int64_t bad_cache_seconds = 60;
// Questions the bad cache holds at most.
inline constexpr size_t bad_cache_capacity = 4096;
// Seconds between two warnings of one kind that the anchor zone's keys
// are not authenticated.
inline constexpr int64_t anchor_warning_interval = 60;

// One signature check: the RRset, the RRSIG, one key's public octets, now.
using SignatureCheck = std::function<Result<bool>(dnssec::canonical::CanonicalRRset&, const RRSIG&,
                                                  std::span<const uint8_t>, int64_t)>;

// Keys of one zone that chain to an anchor; each owns its octets.
struct AuthenticatedKeys {
  DnsName zone;
  std::vector<DNSKEY> keys;
};

// A zone's place on the chain of trust: secure with its keys, insecure (no
// chain reaches it), or bogus (a link that had to verify did not).
struct ZoneKeys {
  Verdict verdict = Verdict::insecure;
  AuthenticatedKeys keys;  // a secure zone's
  // Other queries may use it while the wall clock is before this second:
  // no later than any TTL or signature expiry on its chain allows. Not
  // after the query's own second: this query's alone.
  int64_t until = 0;
};

// The validator's state for one client query. Nothing of it outlives the
// query.
class Validation {
 public:
  // `check` (null: the real one) and `visits` (null: not counted) must
  // outlive the validation.
  explicit Validation(const SignatureCheck* check = nullptr,
                      std::atomic<uint64_t>* visits = nullptr) noexcept
      : check_(check), visits_(visits) {}

  // One check paid from the query's budget: secure when the signature
  // verifies with the key, indeterminate when it does not (for whatever
  // reason), bogus once the budget is spent. The RRset comes in canonical
  // form, made once for all the signatures over it; the records the check
  // writes into signed data count as examined. OutOfMemory.
  Result<Verdict> check(dnssec::canonical::CanonicalRRset& rrset, const RRSIG& rrsig,
                        std::span<const uint8_t> public_key, int64_t now);
  uint32_t checksLeft() const noexcept { return checks_left_; }

  // Counts records the validator looked at, so that tests can bound its
  // work by the size of what it was given.
  void examined(size_t records) noexcept {
    if (visits_ != nullptr) visits_->fetch_add(records, std::memory_order_relaxed);
  }

  // A server whose data made a verdict bogus: a signature that did not
  // verify, a broken link of a chain, a reply too large to look at.
  void blame(const SocketAddress& server);
  // The servers blamed since the last call are asked nothing more by this
  // query. False when none was blamed.
  bool distrustBlamed();
  bool distrusts(const SocketAddress& server) const noexcept;
  // The query asks again without servers it distrusts: zones whose keys
  // failed a moment ago are looked at afresh.
  bool retrying() const noexcept { return !distrusted_.empty(); }

  // What was found for `zone` earlier in this query: null when it was not
  // looked at. Only secure and insecure zones are remembered.
  const ZoneKeys* knownKeys(const DnsName& zone) const noexcept;
  void rememberKeys(const DnsName& zone, ZoneKeys keys);

 private:
  const SignatureCheck* check_;
  std::atomic<uint64_t>* visits_;
  uint32_t checks_left_ = max_signature_checks;
  std::vector<std::pair<DnsName, ZoneKeys>> zone_keys_;
  // A few at most: each is a retry of the query.
  std::vector<SocketAddress> blamed_;
  std::vector<SocketAddress> distrusted_;
};

// Questions recently found bogus, shared by every worker.
class BadCache {
 public:
  // True while (name, type) was put less than bad_cache_seconds before `now`.
  bool contains(const DnsName& name, QType type, int64_t now);
  void put(const DnsName& name, QType type, int64_t now);

 private:
  // The lower-cased name's wire octets, then the type.
  static std::string keyOf(const DnsName& name, QType type);
  // Keyed with the process's secret: the names come from outside.
  struct KeyHash {
    size_t operator()(const std::string& key) const noexcept;
  };
  // Until when each question is answered as bogus.
  RwGuarded<std::unordered_map<std::string, int64_t, KeyHash>, BriefSharedMutex> until_;
};

// Why the anchor zone's key set is not authenticated.
enum class AnchorProblem : uint8_t { fetch_failed, empty, too_many_keys, no_key_verifies };

// Lets one warning of each kind through per interval, whichever thread
// asks first.
class WarningGate {
 public:
  // True when a warning of `kind` may be written at `now` (seconds).
  bool due(AnchorProblem kind, int64_t now) noexcept;

 private:
  std::array<diag::IntervalGate, 4> gates_;
};

}  // namespace recursor_dnssec

}  // namespace recursor
