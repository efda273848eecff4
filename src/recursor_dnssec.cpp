#include "recursor_dnssec.h"

#include <algorithm>
#include <array>
#include <new>
#include <optional>
#include <string>

#include "constants.h"
#include "dnssec/keytag.h"
#include "dnssec/rsa.h"
#include "dnssec/trust_anchor.h"
#include "dnssec/validator.h"
#include "log.h"
#include "log_limit.h"
#include "recursor_key_cache.h"
#include "recursor_result_builder.h"

namespace recursor {

namespace recursor_dnssec {

namespace {

constexpr uint16_t zone_key_flag = 256;

bool isZoneKey(const DNSKEY& key) noexcept {
  return key.protocol == 3 && (key.flags & zone_key_flag) != 0;
}

// Copies of the records at `indices`, whose RDATA still views the message.
std::vector<DnsRecord> copiesOf(std::span<const DnsRecord> records,
                                std::span<const size_t> indices) {
  std::vector<DnsRecord> out;
  out.reserve(indices.size());
  for (size_t i : indices) out.push_back(records[i]);
  return out;
}

// The answer RRSIGs at `zone`, as indices into `records`.
std::vector<size_t> signaturesAt(std::span<const DnsRecord> records, const DnsName& zone) {
  return answerIndices(records, zone, QClass::in, QType::rrsig);
}

// A DS this validator can check: a supported signing algorithm and a digest
// type it computes. Others say nothing about the zone (RFC 4035 5.2).
bool usableDs(const DS& ds) noexcept {
  return dnssec_algorithm::isSupported(ds.algorithm) &&
         (ds.digest_type == static_cast<uint8_t>(DigestType::sha1) ||
          ds.digest_type == static_cast<uint8_t>(DigestType::sha256) ||
          ds.digest_type == static_cast<uint8_t>(DigestType::sha384));
}

Result<AuthenticatedKeys> keysOf(const DnsName& zone, std::span<const DNSKEY> keys) {
  AuthenticatedKeys out{zone, {}};
  for (const DNSKEY& key : keys) {
    auto owned = key.copyOwned();
    if (!owned) return owned.error();
    out.keys.push_back(std::move(*owned));
  }
  return out;
}

// `until` of ZoneKeys: 0 for what only this query may use.
Result<ZoneKeys> secureZone(const DnsName& zone, std::span<const DnsRecord> dnskeys,
                            int64_t until) {
  auto keys = copyOwnedDnskeys(dnskeys);
  if (!keys) return keys.error();
  return ZoneKeys{Verdict::secure, AuthenticatedKeys{zone, std::move(*keys)}, until};
}

Result<ZoneKeys> secureZone(AuthenticatedKeys keys, int64_t until) {
  return ZoneKeys{Verdict::secure, std::move(keys), until};
}

ZoneKeys zoneWithout(Verdict verdict, int64_t until = 0) { return ZoneKeys{verdict, {}, until}; }

// Until when what a verified RRset says may be used: its records' TTL, the
// verifying signature's original TTL and the cache's longest time from
// now, and never past the signature's expiry.
int64_t keptUntil(std::span<const DnsRecord> records, std::span<const size_t> rrset,
                  const RRSIG& by, int64_t now) {
  uint32_t ttl = by.original_ttl;
  for (size_t i : rrset) ttl = std::min(ttl, records[i].ttl);
  return std::min<int64_t>(now + std::min<int64_t>(ttl, key_cache_max_seconds), by.sig_expiration);
}

// Until when a negative reply's verdict may be used: its SOA's negative
// TTL, at most the cache's longest time; none without an SOA.
int64_t negativeUntil(const QueryResult& reply, int64_t now) {
  const uint32_t ttl = recursor_result_builder::extractNegativeTtl(reply.response.records);
  return now + std::min<int64_t>(ttl, key_cache_max_seconds);
}

// A link that had to verify did not: `signed_by` is the verdict of its
// check, indeterminate when the signature matched no key (the data of
// `server` is to blame: the zone is kept as failed for a while), bogus when
// the query's checks ran out (this query's alone: others have their own).
ZoneKeys bogusFrom(QueryScope& scope, Verdict signed_by, const SocketAddress& server) {
  if (signed_by != Verdict::indeterminate) return zoneWithout(Verdict::bogus);
  scope.validation().blame(server);
  return zoneWithout(Verdict::bogus, scope.now() + bad_cache_seconds);
}

// Says, once per interval for each kind, why the anchor zone's key set is
// not authenticated and what follows: only the anchors are trusted, so
// what they sign still validates and what the zone's other keys sign fails.
void warnAnchorZone(QueryScope& scope, AnchorProblem problem, const DnsName& zone,
                    std::span<const DNSKEY> anchors, size_t keys = 0) {
  if (!scope.anchorWarning().due(problem, scope.now())) return;
  std::array<char, 256> buf;
  const auto text = zone.toStr(buf);
  const std::string_view name = text ? *text : std::string_view("?");
  std::string tags = anchors.size() == 1 ? "key tag " : "key tags ";
  for (size_t i = 0; i < anchors.size(); ++i) {
    if (i != 0) tags += ", ";
    tags += std::to_string(dnssec::keytag::computeKeytag(anchors[i]));
  }
  const std::string then = ": only the trust anchor (" + tags +
                           ") is trusted for it; what it signs validates, what other keys of " +
                           std::string(name) + " sign fails validation";
  switch (problem) {
    case AnchorProblem::fetch_failed:
      diag::warning("the DNSKEY RRset of ", name, " could not be fetched", then);
      break;
    case AnchorProblem::empty:
      diag::warning("the DNSKEY RRset of ", name, " came back empty", then);
      break;
    case AnchorProblem::too_many_keys:
      diag::warning("the DNSKEY RRset of ", name, " holds ", keys, " keys, more than the ",
                    max_zone_keys, " a zone may have", then);
      break;
    case AnchorProblem::no_key_verifies:
      diag::warning("the DNSKEY RRset of ", name, " does not verify with the trust anchor (", tags,
                    ")", then);
      break;
  }
}

// Keys a bound refuses make zones bogus; an operator learns which bound.
diag::LineLimit& boundLines() {
  static diag::LineLimit lines("validator: keys refused by a bound");
  return lines;
}

// True, and said rate-limited, when an RSA bound refuses the key.
bool refusedByBound(const DNSKEY& key, const DnsName& zone) {
  if (key.algorithm != static_cast<uint8_t>(DnssecAlgorithm::rsasha256) &&
      key.algorithm != static_cast<uint8_t>(DnssecAlgorithm::rsasha512)) {
    return false;
  }
  const std::string_view bound = dnssec::rsa::boundPassed(key.public_key);
  if (bound.empty()) return false;
  std::array<char, 256> buf;
  const auto name = zone.toStr(buf);
  boundLines().warning("the DNSKEY of ", name ? *name : std::string_view("?"), " with key tag ",
                       dnssec::keytag::computeKeytag(key), " is not used: its RSA key has ", bound);
  return true;
}

// The anchor zone's keys: its DNSKEY RRset when an anchor signs it, else
// the anchors alone. A fetch that fails leaves the anchors alone too, for
// this query only; a key set that fails leaves them alone for as long as a
// failed zone is kept.
Result<ZoneKeys> authenticateTrustedZoneKeys(QueryScope& scope, const DnsName& zone,
                                             std::span<const DNSKEY> anchors) {
  const int64_t now = scope.now();
  auto anchor_keys = keysOf(zone, anchors);
  if (!anchor_keys) return anchor_keys.error();
  auto fetched = fetchMessage(scope, zone, QType::dnskey);
  if (!fetched) {
    if (fetched.error() == Error::OutOfMemory) return Error::OutOfMemory;
    warnAnchorZone(scope, AnchorProblem::fetch_failed, zone, anchors);
    return secureZone(std::move(*anchor_keys), 0);
  }
  const int64_t failed_until = now + bad_cache_seconds;
  const auto& records = fetched->response.records;
  const auto key_at = answerIndices(records, zone, QClass::in, QType::dnskey);
  const auto dnskeys = copiesOf(records, key_at);
  if (dnskeys.empty()) {
    warnAnchorZone(scope, AnchorProblem::empty, zone, anchors);
    return secureZone(std::move(*anchor_keys), failed_until);
  }
  if (dnskeys.size() > max_zone_keys) {
    warnAnchorZone(scope, AnchorProblem::too_many_keys, zone, anchors, dnskeys.size());
    return secureZone(std::move(*anchor_keys), failed_until);
  }
  const RRSIG* by = nullptr;
  auto signs = validateRrsetWithKeys(scope.validation(), records, key_at,
                                     signaturesAt(records, zone), *anchor_keys, now, &by);
  if (!signs) return signs.error();
  switch (*signs) {
    case Verdict::secure: return secureZone(zone, dnskeys, keptUntil(records, key_at, *by, now));
    case Verdict::bogus: return zoneWithout(Verdict::bogus);
    case Verdict::insecure:
    case Verdict::indeterminate: break;
  }
  warnAnchorZone(scope, AnchorProblem::no_key_verifies, zone, anchors);
  return secureZone(std::move(*anchor_keys), failed_until);
}

// The zone's keys, found afresh: from an anchor, or through its parent.
// What is found through the parent is kept no longer than the parent's.
Result<ZoneKeys> authenticateUnknownZoneKeys(QueryScope& scope, const DnsName& zone,
                                             uint8_t position) {
  if (const auto anchors = scope.trustStore().trustedKeys(zone); !anchors.empty()) {
    return authenticateTrustedZoneKeys(scope, zone, anchors);
  }
  DnsName parent = zone;
  if (zone.isEmpty() || !parent.chopOff()) {
    return zoneWithout(Verdict::insecure, scope.now() + key_cache_max_seconds);
  }
  auto parent_keys = authenticateZoneKeys(scope, parent, static_cast<uint8_t>(position + 1));
  if (!parent_keys) return parent_keys.error();
  // An insecure parent makes its child the same; a bogus one too, and that
  // is kept as the parent's.
  switch (parent_keys->verdict) {
    case Verdict::secure: break;
    case Verdict::insecure: return zoneWithout(Verdict::insecure, parent_keys->until);
    case Verdict::bogus:
    case Verdict::indeterminate: return zoneWithout(parent_keys->verdict);
  }
  auto keys = authenticateZoneWithParentKeys(scope, zone, parent_keys->keys);
  if (keys && keys->verdict != Verdict::bogus) {
    keys->until = std::min(keys->until, parent_keys->until);
  }
  return keys;
}

// One RRset of a reply's answer section and the RRSIGs over it, as
// indices into the reply's records in message order.
struct AnswerRrset {
  std::vector<size_t> rrset;
  std::vector<size_t> rrsigs;  // those whose type covered is the RRset's
  bool verified = false;
  bool expanded = false;
  uint32_t ttl_limit = UINT32_MAX;  // what the verifying signatures allow
};

// Orders names as eql compares them: ASCII case folded.
int compareFolded(const DnsName& a, const DnsName& b) noexcept {
  const auto x = a.wireBytes();
  const auto y = b.wireBytes();
  const size_t common = std::min(x.size(), y.size());
  for (size_t i = 0; i < common; ++i) {
    const uint8_t p = name::dnsToLower(x[i]);
    const uint8_t q = name::dnsToLower(y[i]);
    if (p != q) return p < q ? -1 : 1;
  }
  if (x.size() == y.size()) return 0;
  return x.size() < y.size() ? -1 : 1;
}

// The type an answer record stands for: an RRSIG its type covered.
std::optional<QType> rrsetType(const DnsRecord& r) noexcept {
  if (r.rtype != QType::rrsig) return r.rtype;
  const RRSIG* sig = r.data.getIf<RRSIG>();
  if (sig == nullptr) return std::nullopt;
  return static_cast<QType>(sig->type_covered);
}

// The reply's answer RRsets in the order their first records come, or
// none when more than max_rrsets_per_reply of them are signed. One sort of
// the records: O(N log N). Throws std::bad_alloc.
std::optional<std::vector<AnswerRrset>> groupAnswer(Validation& validation,
                                                    std::span<const DnsRecord> records) {
  struct Entry {
    size_t index;
    QType type;
  };
  std::vector<Entry> entries;
  for (size_t i = 0; i < records.size(); ++i) {
    const DnsRecord& r = records[i];
    if (r.section != Section::answer) continue;
    if (auto type = rrsetType(r)) entries.push_back({i, *type});
  }
  validation.examined(records.size());
  std::sort(entries.begin(), entries.end(), [&](const Entry& a, const Entry& b) {
    if (a.type != b.type) return a.type < b.type;
    const DnsRecord& x = records[a.index];
    const DnsRecord& y = records[b.index];
    if (x.rclass != y.rclass) return x.rclass < y.rclass;
    if (int c = compareFolded(x.name, y.name); c != 0) return c < 0;
    return a.index < b.index;
  });
  std::vector<AnswerRrset> out;
  size_t signed_rrsets = 0;
  for (size_t at = 0; at < entries.size();) {
    size_t end = at + 1;
    const DnsRecord& head = records[entries[at].index];
    while (end < entries.size() && entries[end].type == entries[at].type &&
           records[entries[end].index].rclass == head.rclass &&
           records[entries[end].index].name.eql(head.name)) {
      ++end;
    }
    AnswerRrset group;
    for (size_t k = at; k < end; ++k) {
      const size_t i = entries[k].index;
      (records[i].rtype == QType::rrsig ? group.rrsigs : group.rrset).push_back(i);
    }
    validation.examined(end - at);
    at = end;
    // Signatures over nothing here say nothing.
    if (group.rrset.empty()) continue;
    // Only signatures cost checks; an unsigned RRset is looked at once.
    if (!group.rrsigs.empty() && ++signed_rrsets > max_rrsets_per_reply) return std::nullopt;
    out.push_back(std::move(group));
  }
  std::sort(out.begin(), out.end(), [](const AnswerRrset& a, const AnswerRrset& b) {
    return a.rrset.front() < b.rrset.front();
  });
  return out;
}

// The distinct signer names of the RRSIGs, in the order they first come.
std::vector<DnsName> signersOf(std::span<const DnsRecord> records, std::vector<size_t> rrsigs) {
  const auto signer = [&](size_t i) -> const DnsName& {
    return records[i].data.getIf<RRSIG>()->signer_name;
  };
  std::stable_sort(rrsigs.begin(), rrsigs.end(),
                   [&](size_t a, size_t b) { return compareFolded(signer(a), signer(b)) < 0; });
  rrsigs.erase(std::unique(rrsigs.begin(), rrsigs.end(),
                           [&](size_t a, size_t b) { return signer(a).eql(signer(b)); }),
               rrsigs.end());
  std::sort(rrsigs.begin(), rrsigs.end());
  std::vector<DnsName> out;
  out.reserve(rrsigs.size());
  for (size_t i : rrsigs) out.push_back(signer(i));
  return out;
}

// The owner of the first authority-section SOA of a negative reply; none
// without one.
const DnsName* negativeSoaOwner(const QueryResult& reply) noexcept {
  for (const DnsRecord& r : reply.response.records) {
    if (r.section == Section::authority && r.rtype == QType::soa) return &r.name;
  }
  return nullptr;
}

// True when `zone`, whose DS reply was negative, is no zone cut: that reply
// came from an enclosing zone (its SOA is another zone's) and the name has
// no NS RRset, its own NS query being negative too. Anything less certain
// counts as a cut.
Result<bool> insideEnclosingZone(QueryScope& scope, const DnsName& zone,
                                 const QueryResult& ds_reply) {
  const DnsName* ds_soa = negativeSoaOwner(ds_reply);
  if (ds_soa == nullptr || ds_soa->eql(zone)) return false;
  auto ns = fetchMessage(scope, zone, QType::ns);
  if (!ns) {
    if (ns.error() == Error::OutOfMemory) return Error::OutOfMemory;
    return false;
  }
  if (!collectAnswerRrset(ns->response.records, zone, QClass::in, QType::ns).empty()) {
    return false;
  }
  const DnsName* ns_soa = negativeSoaOwner(*ns);
  return ns_soa != nullptr && !ns_soa->eql(zone);
}

}  // namespace

std::vector<size_t> answerIndices(std::span<const DnsRecord> records, const DnsName& owner,
                                  QClass rclass, QType rtype) {
  std::vector<size_t> out;
  for (size_t i = 0; i < records.size(); ++i) {
    const DnsRecord& r = records[i];
    if (r.section == Section::answer && r.rtype == rtype && r.rclass == rclass &&
        r.name.eql(owner)) {
      out.push_back(i);
    }
  }
  return out;
}

std::vector<DnsRecord> collectAnswerRrset(std::span<const DnsRecord> records, const DnsName& owner,
                                          QClass rclass, QType rtype) {
  return copiesOf(records, answerIndices(records, owner, rclass, rtype));
}

Result<Verdict> validateRrsetWithKeys(Validation& validation, std::span<const DnsRecord> records,
                                      std::span<const size_t> rrset, std::span<const size_t> rrsigs,
                                      const AuthenticatedKeys& keys, int64_t now,
                                      const RRSIG** verified_by) {
  if (rrset.empty() || keys.keys.empty()) return Verdict::indeterminate;
  const DnsRecord& first = records[rrset.front()];
  std::optional<dnssec::canonical::CanonicalRRset> canonical;
  validation.examined(rrsigs.size());
  for (size_t at : rrsigs) {
    const DnsRecord& r = records[at];
    if (r.section != Section::answer || r.rtype != QType::rrsig || r.rclass != first.rclass ||
        !r.name.eql(first.name)) {
      continue;
    }
    const RRSIG* sig = r.data.getIf<RRSIG>();
    // A key vouches only for signatures made in the name of its own zone.
    if (sig == nullptr || sig->type_covered != static_cast<uint16_t>(first.rtype) ||
        !sig->signer_name.eql(keys.zone)) {
      continue;
    }
    size_t tried = 0;
    for (const DNSKEY& key : keys.keys) {
      if (!isZoneKey(key) || key.algorithm != sig->algorithm ||
          dnssec::keytag::computeKeytag(key) != sig->keytag) {
        continue;
      }
      if (refusedByBound(key, keys.zone)) continue;
      if (++tried > max_keys_per_keytag) break;
      // The canonical form is made once, for the first check that needs it.
      if (!canonical) {
        auto set = dnssec::canonical::CanonicalRRset::init(records, rrset);
        if (!set) {
          if (set.error() == Error::OutOfMemory) return Error::OutOfMemory;
          return Verdict::indeterminate;
        }
        canonical.emplace(std::move(*set));
      }
      auto ok = validation.check(*canonical, *sig, key.public_key, now);
      if (!ok) return ok.error();
      // A spent budget ends the validation; a key that does not verify
      // only this try.
      if (*ok == Verdict::bogus) return Verdict::bogus;
      if (*ok == Verdict::secure) {
        if (verified_by != nullptr) *verified_by = sig;
        return Verdict::secure;
      }
    }
  }
  return Verdict::indeterminate;
}

Result<std::vector<DNSKEY>> copyOwnedDnskeys(std::span<const DnsRecord> records) {
  return guardAllocation([&]() -> Result<std::vector<DNSKEY>> {
    std::vector<DNSKEY> out;
    for (const DnsRecord& r : records) {
      const DNSKEY* key = r.data.getIf<RDataTag::dnskey>();
      if (key == nullptr) continue;
      auto owned = key->copyOwned();
      if (!owned) return owned.error();
      out.push_back(std::move(*owned));
    }
    return out;
  });
}

Result<QueryResult> fetchMessage(QueryScope& scope, const DnsName& name, QType type) {
  auto reply = scope.lookup(name, type, ResolutionPolicy::helper());
  if (!reply) return outOfMemoryOr(reply.error(), Error::ServFail);
  return reply;
}

Result<ZoneKeys> authenticateZoneKeys(QueryScope& scope, const DnsName& zone, uint8_t position) {
  if (position > max_chain_position) return Error::ServFail;
  Validation& validation = scope.validation();
  // Each zone's keys are looked at once per client query, and found once
  // for as long as they may be kept; a zone that failed is looked at again
  // when the query asks again without the servers it distrusts.
  if (const ZoneKeys* known = validation.knownKeys(zone)) return *known;
  if (auto kept = scope.keyCache().find(zone, scope.now())) {
    if (kept->verdict != Verdict::bogus) {
      validation.rememberKeys(zone, *kept);
      return *kept;
    }
    if (!validation.retrying()) return *kept;
  }
  auto keys = authenticateUnknownZoneKeys(scope, zone, position);
  if (!keys) return keys;
  scope.keyCache().put(zone, *keys, scope.now());
  if (keys->verdict != Verdict::bogus) validation.rememberKeys(zone, *keys);
  return keys;
}

Result<ZoneKeys> authenticateZoneWithParentKeys(QueryScope& scope, const DnsName& zone,
                                                const AuthenticatedKeys& parent) {
  const int64_t now = scope.now();
  auto ds_msg = fetchMessage(scope, zone, QType::ds);
  if (!ds_msg) return ds_msg.error();
  const auto& ds_records = ds_msg->response.records;
  const auto ds_at = answerIndices(ds_records, zone, QClass::in, QType::ds);
  const auto ds_rrset = copiesOf(ds_records, ds_at);
  if (ds_rrset.empty()) {
    // Without a DS only a zone cut starts an unsigned zone; a name inside
    // the parent's zone (an empty name on the way down) keeps its keys.
    // Either holds for the negative reply's TTL.
    auto inside = insideEnclosingZone(scope, zone, *ds_msg);
    if (!inside) return inside.error();
    const int64_t until = negativeUntil(*ds_msg, now);
    if (!*inside) return zoneWithout(Verdict::insecure, until);
    return secureZone(parent, until);
  }
  const RRSIG* ds_by = nullptr;
  auto ds_ok = validateRrsetWithKeys(scope.validation(), ds_records, ds_at,
                                     signaturesAt(ds_records, zone), parent, now, &ds_by);
  if (!ds_ok) return ds_ok.error();
  if (*ds_ok != Verdict::secure) return bogusFrom(scope, *ds_ok, ds_msg->server);
  const int64_t ds_until = keptUntil(ds_records, ds_at, *ds_by, now);

  std::vector<const DS*> usable;
  for (const DnsRecord& r : ds_rrset) {
    const DS* ds = r.data.getIf<RDataTag::ds>();
    if (ds != nullptr && usableDs(*ds)) usable.push_back(ds);
  }
  if (usable.empty()) return zoneWithout(Verdict::insecure, ds_until);

  auto key_msg = fetchMessage(scope, zone, QType::dnskey);
  if (!key_msg) return key_msg.error();
  const auto& records = key_msg->response.records;
  const auto key_at = answerIndices(records, zone, QClass::in, QType::dnskey);
  const auto dnskeys = copiesOf(records, key_at);
  const auto key_sigs = signaturesAt(records, zone);
  if (dnskeys.size() > max_zone_keys) {
    std::array<char, 256> buf;
    const auto name = zone.toStr(buf);
    boundLines().warning("the DNSKEY RRset of ", name ? *name : std::string_view("?"), " holds ",
                         dnskeys.size(), " keys, more than the ", max_zone_keys,
                         " a zone may have: the zone is bogus");
  }
  if (dnskeys.empty() || dnskeys.size() > max_zone_keys) {
    return bogusFrom(scope, Verdict::indeterminate, key_msg->server);
  }
  for (const DnsRecord& r : dnskeys) {
    const DNSKEY* key = r.data.getIf<RDataTag::dnskey>();
    if (key == nullptr) continue;
    const bool designated = std::any_of(usable.begin(), usable.end(), [&](const DS* ds) {
      return dnssec::trust_anchor::validateDS(*ds, *key, zone);
    });
    if (!designated) continue;
    auto one = keysOf(zone, std::span<const DNSKEY>(key, 1));
    if (!one) return one.error();
    const RRSIG* by = nullptr;
    auto signs =
        validateRrsetWithKeys(scope.validation(), records, key_at, key_sigs, *one, now, &by);
    if (!signs) return signs.error();
    if (*signs == Verdict::secure) {
      return secureZone(zone, dnskeys, std::min(ds_until, keptUntil(records, key_at, *by, now)));
    }
    if (*signs == Verdict::bogus) return zoneWithout(Verdict::bogus);
  }
  return bogusFrom(scope, Verdict::indeterminate, key_msg->server);
}

Result<Verdict> validateResponseWithTransport(QueryScope& scope, QueryResult& reply) {
  return guardAllocation([&]() -> Result<Verdict> {
    const int64_t now = scope.now();
    Validation& validation = scope.validation();
    auto grouped = groupAnswer(validation, reply.response.records);
    // More signed RRsets than any zone serves: nothing of the reply is used.
    if (!grouped) {
      validation.blame(reply.server);
      return Verdict::bogus;
    }
    std::vector<AnswerRrset>& rrsets = *grouped;
    const auto& records = reply.response.records;
    for (AnswerRrset& s : rrsets) {
      // Each RRset is checked once per signer zone, however many RRSIGs
      // that zone put over it.
      for (const DnsName& signer : signersOf(records, s.rrsigs)) {
        auto keys = authenticateZoneKeys(scope, signer, 0);
        if (!keys) return keys.error();
        if (keys->verdict == Verdict::bogus) return Verdict::bogus;
        if (keys->verdict != Verdict::secure) continue;
        const RRSIG* by = nullptr;
        auto ok =
            validateRrsetWithKeys(validation, records, s.rrset, s.rrsigs, keys->keys, now, &by);
        if (!ok) return ok.error();
        if (*ok != Verdict::secure) return bogusFrom(scope, *ok, reply.server).verdict;
        s.verified = true;
        s.expanded =
            s.expanded || dnssec::validator::isWildcardExpansion(records[s.rrset[0]].name, *by);
        // RFC 4035 section 5.3.3; a signature expiring this second still
        // allows one.
        const int64_t left = std::max<int64_t>(1, int64_t{by->sig_expiration} - now);
        s.ttl_limit = std::min({s.ttl_limit, by->original_ttl,
                                static_cast<uint32_t>(std::min<int64_t>(left, UINT32_MAX))});
      }
    }
    for (const AnswerRrset& s : rrsets) {
      if (s.ttl_limit == UINT32_MAX) continue;
      const auto lower = [&](size_t i) {
        uint32_t& ttl = reply.response.records[i].ttl;
        ttl = std::min(ttl, s.ttl_limit);
      };
      std::for_each(s.rrset.begin(), s.rrset.end(), lower);
      std::for_each(s.rrsigs.begin(), s.rrsigs.end(), lower);
    }
    // Authenticated data: every RRset verified, none only as a wildcard
    // expansion (whose non-existence proof is not checked here).
    const bool proved =
        !rrsets.empty() && std::all_of(rrsets.begin(), rrsets.end(),
                                       [](const auto& s) { return s.verified && !s.expanded; });
    return proved ? Verdict::secure
                  : recursor_result_builder::unprovenVerdict(reply.response.records);
  });
}

}  // namespace recursor_dnssec

}  // namespace recursor
