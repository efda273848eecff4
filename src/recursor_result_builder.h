#pragma once

// The response packets a resolution hands its client, and the TTLs they are
// cached for.

#include <cstdint>
#include <span>
#include <vector>

#include "header.h"
#include "name.h"
#include "record.h"
#include "recursor_verdict.h"
#include "result.h"

namespace recursor {

namespace recursor_result_builder {

// An answer record of a reply is part of the answer only when it is owned
// by the question name or by a name the CNAME chain leads to (letter case
// ignored): a server must not slip records for other names to the client.
bool belongsToAnswer(const DnsName& owner, const DnsName& qname,
                     std::span<const DnsRecord> cname_chain) noexcept;

// The two forms of a reply: with every record kept, for clients that set DO,
// and without the DNSSEC records the others must not get.
enum class Form : uint8_t { with_dnssec, plain };

// An RRSIG, NSEC or NSEC3 record that is not itself what the question asked
// for: it goes only to clients that set DO.
bool onlyForDnssec(const DnsRecord& r, QType qtype) noexcept;

// The plain form would differ: some record of the chain or the reply (in
// the sections the builders copy) is onlyForDnssec.
bool hasDnssecOnlyRecords(QType qtype, std::span<const DnsRecord> cname_chain,
                          std::span<const DnsRecord> records) noexcept;

// QR and RA, AD exactly when the verdict is secure, the upstream RCODE; the
// question (qname, qtype, IN); as answers the CNAME chain (each CNAME with
// its signatures), then the reply's answer records that belong to the
// answer; in the authority section the reply's NSEC and NSEC3 records with
// their signatures, which prove a wildcard answer. The writer's errors
// (OutOfMemory among them).
Result<std::vector<uint8_t>> buildResult(const DnsName& qname, QType qtype, RCode rcode,
                                         Verdict verdict, std::span<const DnsRecord> cname_chain,
                                         std::span<const DnsRecord> records,
                                         Form form = Form::with_dnssec);

// QR, RA and RCODE; the question; as answers the CNAME chain that led to the
// name that does not exist or has no data of the type; the reply's authority
// records. The writer's errors.
Result<std::vector<uint8_t>> buildNegativePacket(const DnsName& qname, QType qtype, RCode rcode,
                                                 std::span<const DnsRecord> cname_chain,
                                                 std::span<const DnsRecord> records,
                                                 Form form = Form::with_dnssec);

// The smallest non-zero TTL of the chain and the reply's answer records that
// belong to the answer; 0 (use once, do not keep) when every one is 0 or
// any CNAME among them has TTL 0.
uint32_t extractAnswerTtl(const DnsName& qname, std::span<const DnsRecord> cname_chain,
                          std::span<const DnsRecord> records) noexcept;

// min(TTL, MINIMUM) of the first authority-section SOA; 0 without one.
uint32_t extractNegativeTtl(std::span<const DnsRecord> records) noexcept;
// The same, at most the smallest TTL of the CNAME chain that led to the
// denial; 0 when a CNAME of it has TTL 0.
uint32_t extractNegativeTtl(std::span<const DnsRecord> cname_chain,
                            std::span<const DnsRecord> records) noexcept;

// The record is of a DNSSEC type (DS, RRSIG, NSEC, DNSKEY, NSEC3,
// NSEC3PARAM, CDS, CDNSKEY).
bool isDnssecRecord(const DnsRecord& r) noexcept;
// Some record, in any section, is of a DNSSEC type.
bool responseHasDnssecRecords(std::span<const DnsRecord> records) noexcept;

// The verdict on a reply that nothing proved: insecure when it carries
// DNSSEC records, indeterminate when it carries none.
Verdict unprovenVerdict(std::span<const DnsRecord> records) noexcept;

}  // namespace recursor_result_builder

}  // namespace recursor
