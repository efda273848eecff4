/*
 * Helpers that read a referral's record list: the delegated zone name, the glue addresses for its
 * nameservers, and the TTL for caching the delegation. To find glue, the NS targets are collected
 * into a vector sorted by name hash, so that each additional-section record costs a binary search
 * rather than a scan of the authority section. If memory runs out while building that vector, a
 * linear scan is used instead. Addresses that would reach the host itself are never returned as
 * glue.
 */
#include "recursor_referral.h"

#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

namespace recursor {

namespace recursor_referral {

namespace {

bool isAuthorityNs(const DnsRecord& r) noexcept {
  return r.section == Section::authority && r.rtype == QType::ns;
}

}  // namespace

std::optional<DnsName> extractDelegationName(std::span<const DnsRecord> records) noexcept {
  for (const DnsRecord& r : records) {
    if (isAuthorityNs(r)) return r.name;
  }
  return std::nullopt;
}

bool authorityContainsNameserver(std::span<const DnsRecord> records, const DnsName& name) noexcept {
  return std::any_of(records.begin(), records.end(), [&](const DnsRecord& r) {
    if (!isAuthorityNs(r)) return false;
    const auto* ns = r.data.getIf<RDataTag::ns>();
    return ns != nullptr && ns->nsdname.eql(name);
  });
}

std::optional<SocketAddress> addressOf(const RData& data, uint16_t port) noexcept {
  // A datagram to the unspecified address is delivered to this host: such
  // an address would have the recursor query itself.
  if (const auto* a = data.getIf<RDataTag::a>()) {
    // An all-zero IPv4 address is rejected.
    if (a->addr == std::array<uint8_t, 4>{}) return std::nullopt;
    return SocketAddress::v4(a->addr[0], a->addr[1], a->addr[2], a->addr[3], port);
  }
  if (const auto* aaaa = data.getIf<RDataTag::aaaa>()) {
    static constexpr std::array<uint8_t, 16> unspecified{};
    static constexpr std::array<uint8_t, 16> mapped_unspecified{0, 0, 0,    0,    0, 0, 0, 0,
                                                                0, 0, 0xFF, 0xFF, 0, 0, 0, 0};
    if (aaaa->addr == unspecified || aaaa->addr == mapped_unspecified) return std::nullopt;
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(port);
    std::memcpy(&sin6.sin6_addr, aaaa->addr.data(), aaaa->addr.size());
    return SocketAddress::fromSockaddr(reinterpret_cast<const sockaddr*>(&sin6), sizeof sin6);
  }
  return std::nullopt;
}

NameserverSet extractGlueNameservers(std::span<const DnsRecord> records, const DnsName& zone,
                                     uint16_t port) noexcept {
  NameserverSet glue;
  // An empty zone name yields no glue.
  if (zone.isEmpty()) return glue;
  // The NS names by hash, so that a referral stuffed with thousands of
  // additional records costs one look-up for each, not a scan of the
  // authority section for each; without room for the table, the scan.
  using Server = std::pair<uint64_t, const DnsName*>;
  const auto by_hash = [](const Server& a, const Server& b) { return a.first < b.first; };
  std::vector<Server> servers;
  bool table = true;
  try {
    for (const DnsRecord& r : records) {
      const auto* ns = isAuthorityNs(r) ? r.data.getIf<RDataTag::ns>() : nullptr;
      if (ns != nullptr) servers.emplace_back(ns->nsdname.hash(), &ns->nsdname);
    }
    std::sort(servers.begin(), servers.end(), by_hash);
  } catch (const std::bad_alloc&) {
    table = false;
  }
  const auto named = [&](const DnsName& name) {
    if (!table) return authorityContainsNameserver(records, name);
    auto [at, end] =
        std::equal_range(servers.begin(), servers.end(), Server{name.hash(), nullptr}, by_hash);
    // Different names can share a hash, so each hash match is confirmed by comparing the names.
    return std::any_of(at, end, [&](const Server& s) { return s.second->eql(name); });
  };
  for (const DnsRecord& r : records) {
    // Scanning stops once 13 addresses are held, the most a NameserverSet can store.
    if (glue.count == recursor_nameserver::max_nameservers) break;
    // Additional records outside the delegated zone are skipped, so glue can only come from inside
    // the zone being delegated.
    if (r.section != Section::additional || !r.name.isPartOf(zone)) continue;
    if (!named(r.name)) continue;
    if (auto address = addressOf(r.data, port)) glue.append(*address);
  }
  return glue;
}

uint32_t extractDelegationTtl(std::span<const DnsRecord> records) noexcept {
  std::optional<uint32_t> smallest;
  for (const DnsRecord& r : records) {
    // A TTL of 0 is skipped: NS TTLs of 0, 3600 and 86400 give 3600, and all zeros give
    // default_delegation_ttl (300).
    if (!isAuthorityNs(r) || r.ttl == 0) continue;
    if (!smallest || r.ttl < *smallest) smallest = r.ttl;
  }
  return smallest.value_or(default_delegation_ttl);
}

}  // namespace recursor_referral

}  // namespace recursor
