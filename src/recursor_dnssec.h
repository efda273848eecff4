#pragma once

// DNSSEC validation of authoritative answers, from the trust anchor down
// through DS records. A zone's keys, once authenticated, are kept across
// queries as long as their TTLs and signatures allow (a zone whose keys
// failed, for a short while); the signature checks of each client query
// are counted against its budget.

#include <cstdint>
#include <span>
#include <vector>

#include "name.h"
#include "record.h"
#include "recursor_dnssec_state.h"
#include "recursor_policy.h"
#include "recursor_scope.h"
#include "resolver.h"
#include "result.h"

namespace recursor {

namespace recursor_dnssec {

// A zone's position on its chain of trust: 0 at the signer, one more for
// each label on the way up to the anchor. A name has at most 127 labels, so
// every chain fits; the query's datagrams and signature checks bound the
// work of a long one. The nesting of the fetches is the stack's, not this.
inline constexpr uint8_t max_chain_position = 127;
// Keys sharing an RRSIG's key tag and algorithm that are tried on it; real
// zones rarely have two, and colliding tags are a way to multiply checks.
inline constexpr size_t max_keys_per_keytag = 4;
// A DNSKEY RRset with more keys than this is not used: rollovers and
// several signers need a handful, never dozens.
inline constexpr size_t max_zone_keys = 32;
// Signed RRsets one reply's answer may hold for the validator to look at:
// more than any zone serves at the names one step uses. A reply with more
// is not used. An unsigned RRset has no signature to check and is not
// counted.
inline constexpr size_t max_rrsets_per_reply = 256;

// The answer section is sorted into RRsets once. Bogus, and not used,
// when more than max_rrsets_per_reply of them are signed. Otherwise secure
// when every RRset of the answer section (RRSIGs aside) verified
// with authenticated keys and none was expanded from a wildcard; bogus when
// a signature of a zone with authenticated keys does not verify, the chain
// to it is broken, or the query's checks are spent; otherwise insecure, or
// indeterminate when the reply carries no DNSSEC records at all. ServFail
// when a fetch fails or the chain is too deep; OutOfMemory.
// The TTLs of each verified RRset (and of its RRSIGs) are lowered to the
// verifying RRSIG's original TTL and to the seconds left until it expires.
Result<Verdict> validateResponseWithTransport(QueryScope& scope, QueryResult& reply);

// The answer-section records of the owner (ASCII case ignored), class and
// type, in message order: their indices into `records`, or copies whose
// RDATA still views the message.
std::vector<size_t> answerIndices(std::span<const DnsRecord> records, const DnsName& owner,
                                  QClass rclass, QType rtype);
std::vector<DnsRecord> collectAnswerRrset(std::span<const DnsRecord> records, const DnsName& owner,
                                          QClass rclass, QType rtype);

// Secure when some answer RRSIG among records[i], i in `rrsigs`, over the
// RRset records[i], i in `rrset`, whose signer is `keys.zone` verifies with
// one of the keys (a zone key of the RRSIG's algorithm and key tag; the
// first max_keys_per_keytag of them), each check paid from `validation`;
// indeterminate when none does (the caller knows whether that is bogus);
// bogus once the query's checks are spent. `verified_by`, when given, is
// set to the RRSIG that verified. OutOfMemory.
Result<Verdict> validateRrsetWithKeys(Validation& validation, std::span<const DnsRecord> records,
                                      std::span<const size_t> rrset, std::span<const size_t> rrsigs,
                                      const AuthenticatedKeys& keys, int64_t now,
                                      const RRSIG** verified_by = nullptr);

// The zone's place on a chain from a trust anchor: secure with its keys,
// insecure without such a chain, or bogus. Taken from the query's
// validation, else from the key cache, else found through the network and
// kept in both (a bogus verdict in the cache alone, and only when data was
// to blame). ServFail (also past max_chain_position), OutOfMemory.
Result<ZoneKeys> authenticateZoneKeys(QueryScope& scope, const DnsName& zone, uint8_t position);

// The zone's keys given its parent's authenticated keys: the DS RRset from
// the parent must verify; DS records of algorithms or digest types this
// validator cannot check are then set aside, and with none left the zone
// is insecure. Their `until` is what the DS and DNSKEY RRsets allow (a
// negative DS reply's TTL for a zone without a DS). ServFail, OutOfMemory.
Result<ZoneKeys> authenticateZoneWithParentKeys(QueryScope& scope, const DnsName& zone,
                                                const AuthenticatedKeys& parent);

// Copies of every DNSKEY among the records, owning their octets. OutOfMemory.
Result<std::vector<DNSKEY>> copyOwnedDnskeys(std::span<const DnsRecord> records);

// Resolves (name, type) as a helper (no validation, no caching), nested in
// the query's resolution: the reply whose answers are the records.
// ServFail for any failure but OutOfMemory.
Result<QueryResult> fetchMessage(QueryScope& scope, const DnsName& name, QType type);

}  // namespace recursor_dnssec

}  // namespace recursor
