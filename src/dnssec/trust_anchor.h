#pragma once

// The trust anchors and the check that a DS record designates a DNSKEY.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "name.h"
#include "rdata/dnssec.h"
#include "result.h"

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

// A key of a trust anchor file that can never validate anything, left
// out: its line, its key tag and why.
struct SetAsideKey {
  size_t line = 0;
  uint16_t keytag = 0;
  std::string reason;
};

// Where a trust anchor file stopped making sense: the error and its line
// (1 for the first; 0 when the file could not be read at all, or when it
// read but left no usable key), with a word on why when the error's name
// says too little; and the keys it read but set aside.
struct FileProblem {
  Error error = Error::InvalidTrustAnchor;
  size_t line = 0;
  std::string_view reason;
  std::vector<SetAsideKey> set_aside;
};

// The root keys of a trust anchor file: one record or several, each
// ". [TTL] IN DNSKEY FLAGS PROTOCOL ALGORITHM BASE64" with ";" comments,
// the key split by blanks and, across lines, parentheses. Each key owns its
// octets. A key with the revoke bit, without the zone-key flag, with a
// protocol other than 3 or an algorithm this validator cannot verify is
// set aside (listed in `problem`). InvalidTrustAnchor (a record of another
// owner, class or type, a number out of range, a key that is not base64,
// no record at all) with the line; InvalidTrustAnchor with line 0 when
// every key was set aside; or OutOfMemory.
Result<std::vector<DNSKEY>> parseTrustAnchors(std::string_view text, FileProblem& problem);
// The same from a file; the file's own read errors with line 0.
Result<std::vector<DNSKEY>> readTrustAnchorFile(const std::string& path, FileProblem& problem);

}  // namespace dnssec::trust_anchor

// The hash trust anchors are found by: DnsName::hash unless a test puts
// another in, to make names share one. Names are compared besides.
struct AnchorNameHash {
  uint64_t (*of)(const DnsName&) noexcept = nullptr;
  size_t operator()(const DnsName& name) const noexcept {
    return of != nullptr ? of(name) : name.hash();
  }
};

// The keys trusted without a parent: the root's keys (the compiled-in key
// unless a trust anchor file names others) and, for other zones, any
// further anchors (none are added today). Built once at start-up and only
// read afterwards, so any thread may read it unlocked.
struct TrustAnchorStore {
  using Anchors = std::unordered_map<DnsName, DNSKEY, AnchorNameHash>;

  std::vector<DNSKEY> root_keys{dnssec::trust_anchor::ROOT_KSK_2024};
  // Keyed by zone name (ASCII case ignored); each key owns its octets.
  Anchors anchors;

  // The zone's anchor if there is one, else the root keys for the root,
  // else none (empty). The keys live as long as the store.
  std::span<const DNSKEY> trustedKeys(const DnsName& zone) const noexcept;
};
