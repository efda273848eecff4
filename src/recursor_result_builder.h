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
bool belongsToAnswer(const DnsRecord& r, const DnsName& qname,
                     std::span<const DnsRecord> cname_chain) noexcept;

// QR and RA, AD exactly when the verdict is secure, the upstream RCODE; the
// question (qname, qtype, IN); as answers the CNAME chain, then the reply's
// answer records that belong to the answer. The writer's errors
// (OutOfMemory among them).
Result<std::vector<uint8_t>> buildResult(const DnsName& qname, QType qtype, RCode rcode,
                                         Verdict verdict, std::span<const DnsRecord> cname_chain,
                                         std::span<const DnsRecord> records);

// QR, RA and RCODE; the question; the reply's authority records and nothing
// else. The writer's errors.
Result<std::vector<uint8_t>> buildNegativePacket(const DnsName& qname, QType qtype, RCode rcode,
                                                 std::span<const DnsRecord> records);

// The smallest non-zero TTL of the chain and the reply's answer records that
// belong to the answer; 0 (use once, do not keep) when every one is 0 or
// any CNAME among them has TTL 0.
uint32_t extractAnswerTtl(const DnsName& qname, std::span<const DnsRecord> cname_chain,
                          std::span<const DnsRecord> records) noexcept;

// min(TTL, MINIMUM) of the first authority-section SOA; 0 without one.
uint32_t extractNegativeTtl(std::span<const DnsRecord> records) noexcept;

// Some record, in any section, is of a DNSSEC type (DS, RRSIG, NSEC,
// DNSKEY, NSEC3, NSEC3PARAM, CDS, CDNSKEY).
bool responseHasDnssecRecords(std::span<const DnsRecord> records) noexcept;

// The verdict on a reply that nothing proved: insecure when it carries
// DNSSEC records, indeterminate when it carries none.
Verdict unprovenVerdict(std::span<const DnsRecord> records) noexcept;

}  // namespace recursor_result_builder

}  // namespace recursor
