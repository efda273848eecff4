#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fake_upstream.h"
#include "hex.h"

// Zones signed inside a test with Ed25519 keys made from seeds: DNSKEY,
// RRSIG and DS records as canned-reply records, built from the RFCs alone
// (canonical order, signed data, key tags, SHA-256 DS digests).
namespace test_support {

struct ZoneKey {
  Bytes seed;   // 32 octets
  Bytes rdata;  // DNSKEY RDATA: flags, protocol 3, algorithm 15, public key
  uint16_t keytag = 0;
};

// The key of `seed_byte` (repeated into 32 octets); flags 257 by default.
ZoneKey ed25519ZoneKey(uint8_t seed_byte, uint16_t flags = 257);

// RFC 4034 Appendix B over any DNSKEY RDATA.
uint16_t keytagOf(const Bytes& dnskey_rdata);

// DNSKEY RDATA for algorithm 15 that is no key of anyone's, tuned to carry
// `keytag`; `variant` makes each one different.
Bytes collidingDnskey(uint16_t keytag, uint16_t variant);

// Sets the octets at `pos` (even) and `pos` + 1 of DNSKEY RDATA so that
// its key tag is `keytag`.
void tuneKeytag(Bytes& rdata, size_t pos, uint16_t keytag);

struct Validity {
  uint32_t inception = 1704067200;   // 2024-01-01
  uint32_t expiration = 2019686400;  // 2034-01-01
  uint32_t original_ttl = 3600;
};

// An RRSIG (answer section, TTL of the first record) over `rrset` (one
// owner and type, names inside RDATA already lower-case) made by `key` in
// the name of `signer`.
Rr rrsigOver(const std::vector<Rr>& rrset, std::string_view signer, const ZoneKey& key,
             const Validity& validity = {});
// The same fields with a signature of 64 octets that verifies nothing.
Rr junkRrsigOver(const std::vector<Rr>& rrset, std::string_view signer, uint16_t keytag,
                 uint8_t variant, const Validity& validity = {});

Rr dnskeyRr(std::string_view owner, const Bytes& rdata, uint32_t ttl = 3600);
// A DS of digest type 2 for the key at `owner`.
Rr dsRr(std::string_view owner, const Bytes& dnskey_rdata, uint32_t ttl = 3600);

// `rrset` followed by its RRSIG by `key`.
std::vector<Rr> signedRrset(std::vector<Rr> rrset, std::string_view signer, const ZoneKey& key,
                            const Validity& validity = {});

// `child` served at `ip`, signed by `key`: at `parent_ip` a referral to it
// with glue and its DS signed by `parent_key` in the name of `parent`; at
// `ip` its DNSKEY RRset (`keys`, its own key alone when empty) signed by
// `key`.
void delegateSigned(FakeUpstream& net, std::string_view parent_ip, std::string_view parent,
                    const ZoneKey& parent_key, const std::string& child, std::string_view ip,
                    const ZoneKey& key, std::vector<Bytes> keys = {});

}  // namespace test_support
