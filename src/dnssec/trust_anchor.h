#pragma once

// The trust anchors and the check that a DS record designates a DNSKEY.

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "name.h"
#include "rdata/dnssec.h"

namespace dnssec::trust_anchor {

// The root zone's key-signing key, compiled in from the key file the build
// names (by default the root KSK of 2024, key tag 38696).
extern const DNSKEY ROOT_KSK_2024;

// The digest of RFC 4034 section 5.1.4 over the owner (lower-cased,
// uncompressed) and the DNSKEY RDATA: digest type 1 SHA-1, 2 SHA-256,
// 4 SHA-384. None for any other type, a public key longer than 1020 octets,
// or a failing digest.
std::optional<std::vector<uint8_t>> computeDNSKEYDigest(const DnsName& owner, const DNSKEY& key,
                                                        uint8_t digest_type) noexcept;

// True when `ds` designates `key` at `owner`: a zone key (protocol 3, flag
// 256), the DS's key tag and algorithm, a digest of its type's length that
// equals the computed one.
bool validateDS(const DS& ds, const DNSKEY& key, const DnsName& owner) noexcept;

}  // namespace dnssec::trust_anchor

// The keys trusted without a parent: the root's compiled-in key and, for
// other zones, any further anchors (none are added today). Built once at
// start-up and only read afterwards, so any thread may read it unlocked.
struct TrustAnchorStore {
  DNSKEY root_ksk = dnssec::trust_anchor::ROOT_KSK_2024;
  // Keyed by the zone name's hash (DnsName::hash); each key owns its octets.
  std::unordered_map<uint64_t, DNSKEY> anchors;

  // The zone's anchor if there is one, else the root key for the root,
  // else none. The pointer lives as long as the store.
  const DNSKEY* trustedKey(const DnsName& zone) const noexcept;
};
