#pragma once

// Readers of a referral: the delegated zone, its glue and the TTL to keep it.

#include <cstdint>
#include <optional>
#include <span>

#include "name.h"
#include "record.h"
#include "recursor_nameserver.h"

namespace recursor {

namespace recursor_referral {

// Kept this long when no NS record of the referral carries a TTL above 0.
inline constexpr uint32_t default_delegation_ttl = 300;

// The owner of the first authority-section NS record; none without one.
std::optional<DnsName> extractDelegationName(std::span<const DnsRecord> records) noexcept;

// Additional-section A and AAAA records at or below `zone` whose owner is the
// target of some authority-section NS record, in message order, at `port`;
// the first 13.
NameserverSet extractGlueNameservers(std::span<const DnsRecord> records, const DnsName& zone,
                                     uint16_t port) noexcept;

// Some authority-section NS record names `name` as its server.
bool authorityContainsNameserver(std::span<const DnsRecord> records, const DnsName& name) noexcept;

// The smallest non-zero TTL of the authority-section NS records.
uint32_t extractDelegationTtl(std::span<const DnsRecord> records) noexcept;

// The address of an A or AAAA record at `port`; none for any other data and
// for the unspecified address, which would reach this host itself.
std::optional<SocketAddress> addressOf(const RData& data, uint16_t port) noexcept;

}  // namespace recursor_referral

}  // namespace recursor
