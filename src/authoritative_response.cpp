/*
 * Writes authoritative DNS replies from zone lookups. A positive reply holds the answer records
 * chosen by answerType, then A/AAAA records for up to 8 distinct NS/MX targets, looked up through
 * the borrowed read session, then OPT. A negative reply holds the apex SOA, then OPT. Every
 * written record can be fed to ReplyLifetime, which derives the cache lifetime. The two map
 * functions turn backend and builder failures into counted, rate-limited logged REFUSED or
 * SERVFAIL replies, while OutOfMemory passes through untouched.
 */
#include "authoritative_response.h"

#include <algorithm>
#include <array>

#include "backends/memory.h"
#include "log.h"
#include "log_limit.h"
#include "metrics.h"
#include "text.h"
#include "writer.h"

namespace authoritative_response {

namespace {

// The type of the owner's records that answer `qtype`: the type itself, or
// CNAME for an alias that has no record of the type.
QType answerType(std::span<const ZoneRecord> records, QType qtype) {
  // ANY keeps every record of the owner.
  if (qtype == QType::any) return qtype;
  for (const ZoneRecord& record : records) {
    if (record.rtype == qtype) return qtype;
  }
  // CNAME is chosen even when the owner has none. buildPositiveResponse then selects nothing and
  // fails with InvalidZoneData.
  return QType::cname;
}

bool selected(const ZoneRecord& record, QType answer_type) {
  return answer_type == QType::any || record.rtype == answer_type;
}

// The NS host or mail exchange of a record; none for other types and for
// records without typed RDATA.
std::optional<DnsName> recordAdditionalTarget(const ZoneRecord& record) {
  const RData* data = record.typed();
  if (data == nullptr) return std::nullopt;
  if (const NS* ns = data->getIf<NS>()) return ns->nsdname;
  if (const MX* mx = data->getIf<MX>()) return mx->exchange;
  return std::nullopt;
}

// Distinct target names in order of first appearance; bounded, so collecting
// them never allocates.
class TargetList {
 public:
  bool full() const { return count_ == max_additional_targets; }
  bool containsDnsName(const DnsName& name) const {
    for (size_t i = 0; i < count_; ++i) {
      if (names_[i].eql(name)) return true;
    }
    return false;
  }
  // There is no bound check here. The caller tests full() after each append and stops at
  // max_additional_targets.
  void append(const DnsName& name) { names_[count_++] = name; }
  std::span<const DnsName> names() const { return {names_.data(), count_}; }

 private:
  std::array<DnsName, max_additional_targets> names_;
  size_t count_ = 0;
};

// A zone record as written into `section`, for the reply's cache lifetime.
void noteRecord(ReplyLifetime* lifetime, const ZoneRecord& record, Section section) noexcept {
  // A record without typed RDATA passes null, so a text-only SOA counts as an ordinary record, not
  // as a negative lifetime.
  if (lifetime) lifetime->add(section, record.rtype, record.ttl, record.typed());
}

// The apex SOA into the authority section, TTL as stored.
Status writeNegativeResponseRecord(PacketWriter& pw, const ZoneRecord& soa) {
  return soa.writeTo(pw, Section::authority);
}

bool containsWrittenRecord(std::span<const AdditionalRecordKey> written, const ZoneRecord& record) {
  return std::ranges::any_of(written, [&record](const AdditionalRecordKey& key) {
    return key.rtype == record.rtype && key.name.eql(record.name) && key.text == record.text();
  });
}

// The owner's records of `rtype` into the additional section, each at most
// once per reply. Names outside the zone, or without such records, add
// nothing.
Status appendAdditionalLookupResults(PacketWriter& pw, const AdditionalLookup& session,
                                     const DnsName& target, QType rtype,
                                     std::vector<AdditionalRecordKey>& written,
                                     ReplyLifetime* lifetime) {
  LookupResult found = session(target, rtype);
  // Nodata and nxdomain results add nothing.
  if (!found.isFound()) return {};
  for (const ZoneRecord& record : found.records) {
    // A lookup returns all the owner's records, and also returns a found result when the owner
    // only has a CNAME. This filter keeps just `rtype` and skips anything already placed.
    if (record.rtype != rtype || containsWrittenRecord(written, record)) continue;
    DNS_TRY(record.writeTo(pw, Section::additional));
    noteRecord(lifetime, record, Section::additional);
    // The key is stored only after the record is written. guardAllocation turns a failed push_back
    // into an error Status.
    DNS_TRY(guardAllocation([&] {
      written.push_back(AdditionalRecordKey{record.text(), record.rtype, record.name});
    }));
  }
  return {};
}

// A and AAAA records of the first 8 distinct NS/MX targets among the
// selected answer records.
Status addPositiveAdditionalRecords(PacketWriter& pw, std::span<const ZoneRecord> records,
                                    QType answer_type, const AdditionalLookup& session,
                                    ReplyLifetime* lifetime) {
  TargetList targets;
  for (const ZoneRecord& record : records) {
    if (!selected(record, answer_type)) continue;
    std::optional<DnsName> target = recordAdditionalTarget(record);
    if (!target || targets.containsDnsName(*target)) continue;
    targets.append(*target);
    // The loop stops as soon as the 8th distinct target is taken, so later NS/MX records add no
    // addresses.
    if (targets.full()) break;
  }
  // One list spans every target and both address types.
  std::vector<AdditionalRecordKey> written;
  for (const DnsName& target : targets.names()) {
    // For each target in order, its A records go before its AAAA records.
    DNS_TRY(appendAdditionalLookupResults(pw, session, target, QType::a, written, lifetime));
    DNS_TRY(appendAdditionalLookupResults(pw, session, target, QType::aaaa, written, lifetime));
  }
  return {};
}

std::string_view backendSiteText(BackendErrorSite site) {
  switch (site) {
    case BackendErrorSite::open: return "open";
    case BackendErrorSite::lookup: return "lookup";
  }
  // This covers values outside the enumerators.
  return "?";
}

std::string_view responseSiteText(ResponseErrorSite site) {
  switch (site) {
    case ResponseErrorSite::build_positive: return "build-positive";
    case ResponseErrorSite::build_nodata: return "build-nodata";
    case ResponseErrorSite::build_nxdomain: return "build-nxdomain";
  }
  return "?";
}

}  // namespace

void ReplyLifetime::add(Section section, QType rtype, uint32_t ttl, const RData* data) noexcept {
  // OPT records never affect the lifetime.
  if (rtype == QType::opt) return;
  if (section == Section::authority && data != nullptr) {
    if (const SOA* soa = data->getIf<SOA>()) {
      // The last SOA in the authority section wins. For example, TTL 3600 and MINIMUM 300 give
      // 300. The return keeps the SOA out of smallest_.
      negative_ = std::min(ttl, soa->minimum);
      return;
    }
  }
  // Zero TTLs are skipped. For example, TTLs 300, 0, 60 give 60, and an all-zero reply gives 0
  // unless an SOA set negative_.
  if (ttl != 0) smallest_ = smallest_ ? std::min(*smallest_, ttl) : ttl;
}

uint32_t ReplyLifetime::seconds() const noexcept {
  // Any non-zero record TTL takes precedence over the SOA-derived value.
  if (smallest_) return *smallest_;
  return negative_.value_or(0);
}

Result<Octets> mapBackendErrorFromContext(metrics::Metrics& metrics,
                                          const QueryParseContext& context, Error err,
                                          BackendErrorSite site) {
  // OutOfMemory returns before any count, log or reply.
  if (err == Error::OutOfMemory) return err;
  RCode rcode = err == Error::ZoneNotFound ? RCode::refused : RCode::serv_fail;
  metrics.recordQuery(rcode);
  // There is one limiter per site, created once and indexed by the enum value. The order must stay
  // open, lookup to match BackendErrorSite.
  static diag::LineLimit lines[] = {diag::LineLimit("Backend open error"),
                                    diag::LineLimit("Backend lookup error")};
  lines[static_cast<size_t>(site)].error("Backend ", backendSiteText(site), " error: ", "error.",
                                         err);
  return query_protocol::buildErrorResponseFromContext(context, rcode);
}

Result<Octets> mapResponseErrorFromContext(metrics::Metrics& metrics,
                                           const QueryParseContext& context, Error err,
                                           ResponseErrorSite site, const ZoneRecord* unwritable) {
  if (err == Error::OutOfMemory) return err;
  metrics.recordQuery(RCode::serv_fail);
  // The order must match ResponseErrorSite: build_positive, build_nodata, build_nxdomain.
  static diag::LineLimit lines[] = {diag::LineLimit("Authoritative build-positive error"),
                                    diag::LineLimit("Authoritative build-nodata error"),
                                    diag::LineLimit("Authoritative build-nxdomain error")};
  const DnsName& owner = unwritable ? unwritable->name : context.qname;
  const QType type = unwritable ? unwritable->rtype : context.qtype;
  lines[static_cast<size_t>(site)].error("Authoritative build ", responseSiteText(site),
                                         " error for ", text::nameText(owner), " ",
                                         text::typeText(type), ": error.", err);
  return query_protocol::buildErrorResponseFromContext(context, RCode::serv_fail);
}

const ZoneRecord* unwritableAnswer(std::span<const ZoneRecord> records, QType qtype) noexcept {
  for (const ZoneRecord& r : records) {
    // A null typed() means the record is held only as text and cannot be written. For ANY, the
    // first such record of any type is returned.
    if (r.typed() == nullptr && (qtype == QType::any || r.rtype == qtype)) return &r;
  }
  return nullptr;
}

void setAnswerHeader(PacketWriter& pw, uint16_t query_id, RCode rcode, Opcode opcode) noexcept {
  HeaderView h = pw.getHeader();
  h.setId(query_id);
  // All flags are cleared first, so only QR, AA, opcode and rcode end up set.
  h.setFlags(0);
  h.setOpcode(opcode);
  h.setQr(true);
  h.setAa(true);
  h.setRcode(rcode);
}

Status addAnswerOpt(PacketWriter& pw, const std::optional<edns::EdnsInfo>& edns_info,
                    std::span<const edns::EdnsOption> options) {
  if (!edns_info) return {};
  edns::AddOptOptions opt;
  opt.options = options;
  // The extended RCODE and version are fixed at 0, and only DO is copied from the query.
  opt.ext_rcode = 0;
  opt.version = 0;
  opt.dnssec_ok = edns_info->dnssec_ok;
  return edns::addOpt(pw, edns::reply_udp_payload_size, opt);
}

Result<Octets> buildPositiveResponse(uint16_t query_id, const DnsName& qname, QType qtype,
                                     QClass qclass, std::span<const ZoneRecord> records,
                                     AdditionalLookup session,
                                     const std::optional<edns::EdnsInfo>& edns_info,
                                     std::span<const edns::EdnsOption> options,
                                     ReplyLifetime* lifetime) {
  auto pw = PacketWriter::init(qname, qtype, qclass);
  if (!pw) return pw.error();
  // The opcode defaults to query.
  setAnswerHeader(*pw, query_id, RCode::no_error);

  const QType answer_type = answerType(records, qtype);
  bool any_selected = false;
  for (const ZoneRecord& record : records) {
    if (!selected(record, answer_type)) continue;
    any_selected = true;
    DNS_TRY(record.writeTo(*pw, Section::answer));
    noteRecord(lifetime, record, Section::answer);
  }
  // No record matched answer_type, for example when there is no CNAME fallback to use. The reply
  // is dropped and the name is logged.
  if (!any_selected) {
    std::array<char, 256> buf;
    // A name that does not fit the 256-byte buffer, or fails to print, is logged as "<invalid>".
    auto text = qname.toStr(buf);
    diag::error("All records in answer section failed to serialize for ",
                text.ok() ? *text : std::string_view("<invalid>"));
    return Error::InvalidZoneData;
  }

  // The order is fixed: answers, then additional records, then OPT last.
  DNS_TRY(addPositiveAdditionalRecords(*pw, records, answer_type, session, lifetime));
  DNS_TRY(addAnswerOpt(*pw, edns_info, options));
  return pw->finish();
}

Result<Octets> buildNegativeResponse(uint16_t query_id, const DnsName& qname, QType qtype,
                                     QClass qclass, const ZoneData& zone_data,
                                     const std::optional<edns::EdnsInfo>& edns_info, RCode rcode,
                                     std::span<const edns::EdnsOption> options,
                                     ReplyLifetime* lifetime) {
  auto pw = PacketWriter::init(qname, qtype, qclass);
  if (!pw) return pw.error();
  setAnswerHeader(*pw, query_id, rcode);
  // A zone without an apex SOA gets an empty authority section, and the lifetime gets no negative
  // value.
  if (zone_data.soa) {
    DNS_TRY(writeNegativeResponseRecord(*pw, *zone_data.soa));
    noteRecord(lifetime, *zone_data.soa, Section::authority);
  }
  DNS_TRY(addAnswerOpt(*pw, edns_info, options));
  return pw->finish();
}

}  // namespace authoritative_response
