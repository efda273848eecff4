#pragma once

// Where a resolution starts, which referrals it follows, and how a learnt
// delegation is stored and turned into the servers of the next step.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "header.h"
#include "name.h"
#include "record.h"
#include "recursor_cache.h"
#include "recursor_nameserver.h"
#include "recursor_policy.h"
#include "recursor_scope.h"
#include "recursor_transport.h"
#include "result.h"

namespace recursor {

// Servers and the zone they serve: the zone bounds which referrals the
// servers may hand out.
struct Delegation {
  NameserverSet nameservers;
  DnsName zone;
};

namespace recursor_delegation {

// NS names without glue looked up per group for one referral; a further
// group only when none of the group before gave an address.
inline constexpr size_t max_glueless_lookups = 4;

// The closest fresh cached delegation of the name or an ancestor; else the
// root hints at `port`, for the root zone.
Delegation initialNameservers(Cache& cache, const DnsName& name, uint16_t port);

// As initialNameservers, but a DS question (other than for the root) starts
// at the parent of the name: DS records live in the parent zone.
Delegation initialNameserversFor(Cache& cache, const DnsName& name, QType qtype, uint16_t port);

// The zone of a referral that the servers of `servers_zone` may hand out
// while `name` is resolved: strictly below their own zone and at or above
// the name (for DS strictly above it, the DS living in the parent). None
// otherwise, or when the referral names no zone.
std::optional<DnsName> followableZone(std::span<const DnsRecord> records,
                                      const DnsName& servers_zone, const DnsName& name,
                                      QType qtype);

// The referral's glue for `zone`, at the recursor's nameserver port.
NameserverSet collectGlueNameservers(const QueryScope& scope, std::span<const DnsRecord> records,
                                     const DnsName& zone);

// Stores the addresses for the zone the referral names, kept for its NS
// TTL. Nothing without a zone. OutOfMemory.
Status cacheDelegation(QueryScope& scope, std::span<const DnsRecord> records,
                       const NameserverSet& addresses);

// The servers of a followed referral to `zone`: its glue, else the addresses
// its NS names resolve to one level deeper. None when it yields no address.
// OutOfMemory.
Result<std::optional<NameserverSet>> lookupDelegationNameservers(QueryScope& scope,
                                                                 const QueryResult& referral,
                                                                 const DnsName& zone,
                                                                 const ResolutionPolicy& policy);

// The addresses of the referral's NS names, each resolved for A then AAAA,
// in groups of max_glueless_lookups names until a group ends with an
// address or 13 are held. A name whose lookups fail is skipped. OutOfMemory.
Result<NameserverSet> resolveAuthorityNameservers(QueryScope& scope,
                                                  std::span<const DnsRecord> records,
                                                  const ResolutionPolicy& policy);

// Appends the answer-section records whose data is an address of type
// `qtype` (A or AAAA) at `port`, until 13 are held.
void appendAnswerAddresses(std::span<const DnsRecord> records, QType qtype, uint16_t port,
                           NameserverSet& set) noexcept;

}  // namespace recursor_delegation

}  // namespace recursor
