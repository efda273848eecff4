/*
 * Builds the client response packets from a resolution's CNAME chain and its last reply's records,
 * in a form with DNSSEC records or a plain one, and works out how long positive and negative
 * results may be cached. Both builders share one header setup and one record writer. The filters
 * onlyForDnssec and belongsToAnswer decide which records are copied, so hasDnssecOnlyRecords, the
 * builders and extractAnswerTtl stay consistent only while they all use them.
 */
#include "recursor_result_builder.h"

#include <algorithm>
#include <optional>

#include "writer.h"

namespace recursor {

namespace recursor_result_builder {

namespace {

// Null for an SOA outside the authority section or one whose data did not parse;
// extractNegativeTtl then passes over it.
const SOA* negativeSoa(const DnsRecord& r) noexcept {
  if (r.section != Section::authority || r.rtype != QType::soa) return nullptr;
  return r.data.getIf<RDataTag::soa>();
}

// An NSEC or NSEC3 record, or a signature over one.
bool isDenialRecord(const DnsRecord& r) noexcept {
  if (r.rtype == QType::nsec || r.rtype == QType::nsec3) return true;
  const auto* sig = r.data.getIf<RDataTag::rrsig>();
  return sig != nullptr && (sig->type_covered == static_cast<uint16_t>(QType::nsec) ||
                            sig->type_covered == static_cast<uint16_t>(QType::nsec3));
}

// The record goes into `section`, not into `r.section`, so chain CNAMEs always land among the
// answers. On an error, DNS_TRY returns before commit.
Status writeRecord(PacketWriter& w, const DnsRecord& r, Section section) noexcept {
  DNS_TRY(w.startRecord(r.name, r.rtype, r.rclass, r.ttl, section));
  DNS_TRY(r.data.writeTo(w));
  return w.commit();
}

Result<PacketWriter> start(const DnsName& qname, QType qtype, RCode rcode, bool ad) noexcept {
  auto w = PacketWriter::init(qname, qtype, QClass::in);
  if (!w) return w.error();
  // Every other bit (opcode, AA, TC, RD, Z, CD) stays clear.
  HeaderView h = w->getHeader();
  h.setFlags(0);
  h.setQr(true);
  h.setRa(true);
  h.setAd(ad);
  h.setRcode(rcode);
  return w;
}

}  // namespace

bool belongsToAnswer(const DnsName& owner, const DnsName& qname,
                     std::span<const DnsRecord> cname_chain) noexcept {
  if (owner.eql(qname)) return true;
  return std::any_of(cname_chain.begin(), cname_chain.end(), [&](const DnsRecord& c) {
    const auto* cname = c.data.getIf<RDataTag::cname>();
    return cname != nullptr && owner.eql(cname->target);
  });
}

bool onlyForDnssec(const DnsRecord& r, QType qtype) noexcept {
  switch (r.rtype) {
    case QType::rrsig:
    case QType::nsec:
    // Only a record that is itself the asked type in the answer section stays in the plain form:
    // for an RRSIG question, the answer RRSIGs stay, but an authority RRSIG does not. DS and
    // DNSKEY are never DNSSEC-only.
    case QType::nsec3: return !(r.section == Section::answer && r.rtype == qtype);
    default: return false;
  }
}

bool hasDnssecOnlyRecords(QType qtype, std::span<const DnsRecord> cname_chain,
                          std::span<const DnsRecord> records) noexcept {
  // Additional records are skipped because neither builder copies any.
  const auto only = [qtype](const DnsRecord& r) {
    return r.section != Section::additional && onlyForDnssec(r, qtype);
  };
  return std::any_of(cname_chain.begin(), cname_chain.end(), only) ||
         std::any_of(records.begin(), records.end(), only);
}

Result<std::vector<uint8_t>> buildResult(const DnsName& qname, QType qtype, RCode rcode,
                                         Verdict verdict, std::span<const DnsRecord> cname_chain,
                                         std::span<const DnsRecord> records, Form form) {
  // AD is set here only; buildNegativePacket always clears it.
  auto w = start(qname, qtype, rcode, verdict == Verdict::secure);
  if (!w) return w.error();
  const auto kept = [&](const DnsRecord& r) {
    return form == Form::with_dnssec || !onlyForDnssec(r, qtype);
  };
  // The chain is written first, in its own order, so the answer section reads from the question
  // name to the final records.
  for (const DnsRecord& r : cname_chain) {
    if (kept(r)) DNS_TRY(writeRecord(*w, r, Section::answer));
  }
  for (const DnsRecord& r : records) {
    if (r.section == Section::answer && belongsToAnswer(r.name, qname, cname_chain) && kept(r)) {
      DNS_TRY(writeRecord(*w, r, Section::answer));
    }
  }
  if (form == Form::with_dnssec) {
    for (const DnsRecord& r : records) {
      // Only denial records and their signatures are copied; a positive answer gets no SOA or NS.
      // In the plain form every one of them would be DNSSEC-only anyway.
      if (r.section == Section::authority && isDenialRecord(r)) {
        DNS_TRY(writeRecord(*w, r, Section::authority));
      }
    }
  }
  return w->finish();
}

Result<std::vector<uint8_t>> buildNegativePacket(const DnsName& qname, QType qtype, RCode rcode,
                                                 std::span<const DnsRecord> cname_chain,
                                                 std::span<const DnsRecord> records, Form form) {
  auto w = start(qname, qtype, rcode, false);
  if (!w) return w.error();
  const auto kept = [&](const DnsRecord& r) {
    return form == Form::with_dnssec || !onlyForDnssec(r, qtype);
  };
  for (const DnsRecord& r : cname_chain) {
    if (kept(r)) DNS_TRY(writeRecord(*w, r, Section::answer));
  }
  // Every authority record (SOA, NS, denial records) is copied. The reply's answer records are not
  // copied; only the chain supplies answers here.
  for (const DnsRecord& r : records) {
    if (r.section == Section::authority && kept(r)) {
      DNS_TRY(writeRecord(*w, r, Section::authority));
    }
  }
  return w->finish();
}

uint32_t extractAnswerTtl(const DnsName& qname, std::span<const DnsRecord> cname_chain,
                          std::span<const DnsRecord> records) noexcept {
  std::optional<uint32_t> smallest;
  bool zero_cname = false;
  // For example, a CNAME with TTL 300, an A with TTL 60 and an A with TTL 0 give 60, because zero
  // TTLs are skipped. A CNAME with TTL 0 gives 0.
  auto take = [&](const DnsRecord& r) {
    // An alias that may not be kept makes the whole answer one that may
    // not: served later, it would outlive the alias.
    if (r.rtype == QType::cname && r.ttl == 0) zero_cname = true;
    if (r.ttl != 0 && (!smallest || r.ttl < *smallest)) smallest = r.ttl;
  };
  for (const DnsRecord& r : cname_chain) take(r);
  for (const DnsRecord& r : records) {
    if (r.section == Section::answer && belongsToAnswer(r.name, qname, cname_chain)) take(r);
  }
  return zero_cname ? 0 : smallest.value_or(0);
}

uint32_t extractNegativeTtl(std::span<const DnsRecord> records) noexcept {
  for (const DnsRecord& r : records) {
    // For example, an SOA with TTL 3600 and MINIMUM 900 gives 900.
    if (const SOA* soa = negativeSoa(r)) return std::min(r.ttl, soa->minimum);
  }
  return 0;
}

uint32_t extractNegativeTtl(std::span<const DnsRecord> cname_chain,
                            std::span<const DnsRecord> records) noexcept {
  uint32_t ttl = extractNegativeTtl(records);
  for (const DnsRecord& r : cname_chain) {
    // Only CNAMEs count, not their signatures. With the 900 above and a CNAME TTL of 60, the
    // result is 60. Without an SOA the result stays 0.
    if (r.rtype == QType::cname) ttl = std::min(ttl, r.ttl);
  }
  return ttl;
}

bool isDnssecRecord(const DnsRecord& r) noexcept {
  switch (r.rtype) {
    case QType::ds:
    case QType::rrsig:
    case QType::nsec:
    case QType::dnskey:
    case QType::nsec3:
    case QType::nsec3param:
    case QType::cds:
    case QType::cdnskey: return true;
    default: return false;
  }
}

// Additional records count too, so one RRSIG there makes unprovenVerdict return insecure.
bool responseHasDnssecRecords(std::span<const DnsRecord> records) noexcept {
  return std::any_of(records.begin(), records.end(), isDnssecRecord);
}

Verdict unprovenVerdict(std::span<const DnsRecord> records) noexcept {
  return responseHasDnssecRecords(records) ? Verdict::insecure : Verdict::indeterminate;
}

}  // namespace recursor_result_builder

}  // namespace recursor
