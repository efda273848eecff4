/*
 * Keeps the per-query DNSSEC validation state and a shared cache of names found bogus. Validation
 * spends a budget of signature checks, collects blamed servers until they are moved into a
 * distrusted list, and remembers authenticated zone keys for the query. BadCache maps a lowercased
 * wire name plus type to an expiry time behind a write lock, sweeping expired entries only when
 * full. WarningGate rate-limits anchor warnings separately for each problem kind.
 */
#include "recursor_dnssec_state.h"

#include <algorithm>
#include <iterator>

#include "dnssec/validator.h"
#include "siphash.h"

namespace recursor {

namespace recursor_dnssec {

Result<Verdict> Validation::check(dnssec::canonical::CanonicalRRset& rrset, const RRSIG& rrsig,
                                  std::span<const uint8_t> public_key, int64_t now) {
  // Once the budget is spent, every later check is bogus without verifying; a check that fails
  // still costs one.
  if (checks_left_ == 0) return Verdict::bogus;
  --checks_left_;
  // The growth in records written during the check is passed to examined, so canonicalisation work
  // is counted too.
  const uint64_t written = rrset.recordsWritten();
  // A set check_ callback replaces the library verifier.
  auto ok = check_ != nullptr && *check_
                ? (*check_)(rrset, rrsig, public_key, now)
                : dnssec::validator::verifyRRSIG(rrset, rrsig, public_key, now);
  examined(rrset.recordsWritten() - written);
  // The one place a failed check becomes no match: any failure but
  // OutOfMemory (an unusable key or signature, a failing library call).
  if (!ok)
    return ok.error() == Error::OutOfMemory ? Result<Verdict>(Error::OutOfMemory)
                                            : Verdict::indeterminate;
  return *ok ? Verdict::secure : Verdict::indeterminate;
}

void Validation::blame(const SocketAddress& server) {
  if (std::find(blamed_.begin(), blamed_.end(), server) == blamed_.end()) {
    blamed_.push_back(server);
  }
}

// Returns false when nothing was blamed; otherwise all blamed servers become distrusted and
// blamed_ starts over.
bool Validation::distrustBlamed() {
  if (blamed_.empty()) return false;
  distrusted_.insert(distrusted_.end(), blamed_.begin(), blamed_.end());
  blamed_.clear();
  return true;
}

bool Validation::distrusts(const SocketAddress& server) const noexcept {
  return std::find(distrusted_.begin(), distrusted_.end(), server) != distrusted_.end();
}

// Linear scan, first match wins; rememberKeys appends without looking, so an earlier entry for a
// zone shadows later ones.
const ZoneKeys* Validation::knownKeys(const DnsName& zone) const noexcept {
  for (const auto& [name, keys] : zone_keys_) {
    if (name.eql(zone)) return &keys;
  }
  return nullptr;
}

void Validation::rememberKeys(const DnsName& zone, ZoneKeys keys) {
  zone_keys_.emplace_back(zone, std::move(keys));
}

// E.g. type 1 appends the bytes 0x00 0x01 after the name.
std::string BadCache::keyOf(const DnsName& name, QType type) {
  DnsName lower = name;
  lower.makeLowerCase();
  const auto wire = lower.wireBytes();
  std::string key(wire.begin(), wire.end());
  const auto t = static_cast<uint16_t>(type);
  key.push_back(static_cast<char>(t >> 8));
  key.push_back(static_cast<char>(t));
  return key;
}

size_t BadCache::KeyHash::operator()(const std::string& key) const noexcept {
  return siphash::hash({reinterpret_cast<const uint8_t*>(key.data()), key.size()},
                       siphash::processKey());
}

// An expired entry is erased here, hence the write lock; expiring exactly at now counts as
// expired.
bool BadCache::contains(const DnsName& name, QType type, int64_t now) {
  const std::string key = keyOf(name, type);
  auto until = until_.writeLock();
  auto it = until->find(key);
  if (it == until->end()) return false;
  if (it->second > now) return true;
  until->erase(it);
  return false;
}

// A key already present is refreshed even when the cache is full.
void BadCache::put(const DnsName& name, QType type, int64_t now) {
  std::string key = keyOf(name, type);
  auto until = until_.writeLock();
  if (until->size() >= bad_cache_capacity) {
    std::erase_if(*until, [now](const auto& entry) { return entry.second <= now; });
  }
  // Full of live entries: this one goes unremembered rather than grow.
  if (until->size() >= bad_cache_capacity && !until->contains(key)) return;
  (*until)[std::move(key)] = now + bad_cache_seconds;
}

bool WarningGate::due(AnchorProblem kind, int64_t now) noexcept {
  return gates_[static_cast<size_t>(kind)].due(now, anchor_warning_interval);
}

}  // namespace recursor_dnssec

}  // namespace recursor
