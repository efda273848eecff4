/*
 * Picks the servers a resolution starts from and turns a referral into the servers of its next
 * step. initialNameservers takes the closest fresh delegation from the cache and falls back to the
 * root hints. followableZone decides whether a referral may be followed.
 * lookupDelegationNameservers then takes the referral's glue; without glue, it resolves the NS
 * names through the scope one level deeper, in bounded groups. When the policy allows, it stores
 * the addresses in the cache. Every append is preceded by a `full` check, so a NameserverSet never
 * grows past max_nameservers.
 */
#include "recursor_delegation.h"

#include "recursor_referral.h"

namespace recursor {

namespace recursor_delegation {

namespace {

// Loops test this before appending, so no address is added past the cap.
bool full(const NameserverSet& set) noexcept {
  return set.count == recursor_nameserver::max_nameservers;
}

// Resolves (target, qtype) one level deeper and appends its addresses.
// OutOfMemory.
Status appendResolvedNameserverAddresses(QueryScope& scope, const DnsName& target, QType qtype,
                                         const ResolutionPolicy& policy, NameserverSet& set) {
  // Any error other than OutOfMemory only drops this type for this name.
  auto reply = scope.lookup(target, qtype, policy);
  if (!reply) {
    if (reply.error() == Error::OutOfMemory) return Error::OutOfMemory;
    return {};  // this type failed; the other may still resolve
  }
  appendAnswerAddresses(reply->response.records, qtype, scope.nameserverPort(), set);
  return {};
}

}  // namespace

Delegation initialNameservers(Cache& cache, const DnsName& name, uint16_t port) {
  // A cached entry with no servers falls back to the roots rather than leaving nothing to ask.
  if (auto entry = cache.findDelegation(name); entry && !entry->nameservers.empty()) {
    return Delegation{entry->nameservers, entry->zone};
  }
  Delegation roots{{}, DnsName::root()};
  roots.nameservers.loadRoots(port);
  return roots;
}

Delegation initialNameserversFor(Cache& cache, const DnsName& name, QType qtype, uint16_t port) {
  DnsName start = name;
  // A DS question for "example.com." starts from the delegation of "com.", whose servers hold that
  // DS.
  if (qtype == QType::ds) start.chopOff();
  return initialNameservers(cache, start, port);
}

std::optional<DnsName> followableZone(std::span<const DnsRecord> records,
                                      const DnsName& servers_zone, const DnsName& name,
                                      QType qtype) {
  auto zone = recursor_referral::extractDelegationName(records);
  if (!zone) return std::nullopt;
  const bool below_servers = zone->isPartOf(servers_zone) && !zone->eql(servers_zone);
  // For a DS question at "example.com.", a referral to "example.com." is refused: it would lead
  // away from the parent that holds the DS.
  const bool above_name = name.isPartOf(*zone) && !(qtype == QType::ds && name.eql(*zone));
  if (!below_servers || !above_name) return std::nullopt;
  return zone;
}

NameserverSet collectGlueNameservers(const QueryScope& scope, std::span<const DnsRecord> records,
                                     const DnsName& zone) {
  return recursor_referral::extractGlueNameservers(records, zone, scope.nameserverPort());
}

Status cacheDelegation(QueryScope& scope, std::span<const DnsRecord> records,
                       const NameserverSet& addresses) {
  auto zone = recursor_referral::extractDelegationName(records);
  if (!zone) return {};
  // The cache caps the NS TTL at max_delegation_ttl.
  return scope.cache().putDelegation(*zone, addresses.slice(),
                                     recursor_referral::extractDelegationTtl(records));
}

Result<std::optional<NameserverSet>> lookupDelegationNameservers(QueryScope& scope,
                                                                 const QueryResult& referral,
                                                                 const DnsName& zone,
                                                                 const ResolutionPolicy& policy) {
  const std::span<const DnsRecord> records = referral.response.records;
  NameserverSet set = collectGlueNameservers(scope, records, zone);
  // Glue costs no lookups, so names are resolved only when the referral carries none.
  if (set.empty()) {
    auto resolved = resolveAuthorityNameservers(scope, records, policy);
    if (!resolved) return resolved.error();
    set = *resolved;
  }
  // An empty set is neither returned nor cached, so no delegation without servers is stored.
  if (set.empty()) return std::optional<NameserverSet>{};
  if (policy.cache_delegations) DNS_TRY(cacheDelegation(scope, records, set));
  return std::optional<NameserverSet>{set};
}

Result<NameserverSet> resolveAuthorityNameservers(QueryScope& scope,
                                                  std::span<const DnsRecord> records,
                                                  const ResolutionPolicy& policy) {
  NameserverSet set;
  size_t looked_up = 0;
  for (const DnsRecord& r : records) {
    if (full(set)) break;
    if (r.section != Section::authority || r.rtype != QType::ns) continue;
    const auto* ns = r.data.getIf<RDataTag::ns>();
    if (ns == nullptr) continue;
    // A referral may list hundreds of names, each costing lookups that the
    // referral's author aims where it likes: the next group of names is
    // looked up only when the ones before gave no address.
    if (looked_up % max_glueless_lookups == 0 && !set.empty()) break;
    ++looked_up;
    for (QType qtype : {QType::a, QType::aaaa}) {
      if (full(set)) break;
      DNS_TRY(appendResolvedNameserverAddresses(scope, ns->nsdname, qtype, policy, set));
    }
  }
  return set;
}

void appendAnswerAddresses(std::span<const DnsRecord> records, QType qtype, uint16_t port,
                           NameserverSet& set) noexcept {
  for (const DnsRecord& r : records) {
    if (full(set)) break;
    if (r.section != Section::answer || r.data.type() != qtype) continue;
    // Data that addressOf cannot turn into an address is skipped.
    if (auto address = recursor_referral::addressOf(r.data, port)) set.append(*address);
  }
}

}  // namespace recursor_delegation

}  // namespace recursor
