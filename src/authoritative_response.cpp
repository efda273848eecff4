#include "authoritative_response.h"

#include <array>
#include <new>

#include "authoritative_protocol.h"
#include "backends/memory.h"
#include "log.h"
#include "writer.h"

namespace authoritative_response {

namespace {

// The type of the owner's records that answer `qtype`: the type itself, or
// CNAME for an alias that has no record of the type.
QType answerType(std::span<const ZoneRecord> records, QType qtype) {
  if (qtype == QType::any) return qtype;
  for (const ZoneRecord& record : records) {
    if (record.rtype == qtype) return qtype;
  }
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
  void append(const DnsName& name) { names_[count_++] = name; }
  std::span<const DnsName> names() const { return {names_.data(), count_}; }

 private:
  std::array<DnsName, max_additional_targets> names_;
  size_t count_ = 0;
};

// A zone record as written into `section`, for the reply's cache lifetime.
void noteRecord(authoritative_protocol::ReplyLifetime* lifetime, const ZoneRecord& record,
                Section section) noexcept {
  if (lifetime) lifetime->add(section, record.rtype, record.ttl, record.typed());
}

// The apex SOA into the authority section, TTL as stored.
Status writeNegativeResponseRecord(PacketWriter& pw, const ZoneRecord& soa) {
  return soa.writeTo(pw, Section::authority);
}

bool containsWrittenRecord(std::span<const AdditionalRecordKey> written, const ZoneRecord& record) {
  for (const AdditionalRecordKey& key : written) {
    if (key.rtype == record.rtype && key.name.eql(record.name) && key.text == record.text()) {
      return true;
    }
  }
  return false;
}

// The owner's records of `rtype` into the additional section, each at most
// once per reply. Names outside the zone, or without such records, add
// nothing.
Status appendAdditionalLookupResults(PacketWriter& pw, const AdditionalLookup& session,
                                     const DnsName& target, QType rtype,
                                     std::vector<AdditionalRecordKey>& written,
                                     authoritative_protocol::ReplyLifetime* lifetime) {
  LookupResult found = session(target, rtype);
  if (!found.isFound()) return {};
  for (const ZoneRecord& record : found.records) {
    if (record.rtype != rtype || containsWrittenRecord(written, record)) continue;
    DNS_TRY(record.writeTo(pw, Section::additional));
    noteRecord(lifetime, record, Section::additional);
    try {
      written.push_back(AdditionalRecordKey{record.text(), record.rtype, record.name});
    } catch (const std::bad_alloc&) {
      return Error::OutOfMemory;
    }
  }
  return {};
}

// A and AAAA records of the first 8 distinct NS/MX targets among the
// selected answer records.
Status addPositiveAdditionalRecords(PacketWriter& pw, std::span<const ZoneRecord> records,
                                    QType answer_type, const AdditionalLookup& session,
                                    authoritative_protocol::ReplyLifetime* lifetime) {
  TargetList targets;
  for (const ZoneRecord& record : records) {
    if (!selected(record, answer_type)) continue;
    std::optional<DnsName> target = recordAdditionalTarget(record);
    if (!target || targets.containsDnsName(*target)) continue;
    targets.append(*target);
    if (targets.full()) break;
  }
  std::vector<AdditionalRecordKey> written;
  for (const DnsName& target : targets.names()) {
    DNS_TRY(appendAdditionalLookupResults(pw, session, target, QType::a, written, lifetime));
    DNS_TRY(appendAdditionalLookupResults(pw, session, target, QType::aaaa, written, lifetime));
  }
  return {};
}

}  // namespace

Result<Octets> buildPositiveResponse(uint16_t query_id, const DnsName& qname, QType qtype,
                                     QClass qclass, std::span<const ZoneRecord> records,
                                     AdditionalLookup session,
                                     const std::optional<edns::EdnsInfo>& edns_info,
                                     std::span<const edns::EdnsOption> options,
                                     authoritative_protocol::ReplyLifetime* lifetime) {
  auto pw = PacketWriter::init(qname, qtype, qclass);
  if (!pw) return pw.error();
  authoritative_protocol::setAnswerHeader(*pw, query_id, RCode::no_error);

  const QType answer_type = answerType(records, qtype);
  bool any_selected = false;
  for (const ZoneRecord& record : records) {
    if (!selected(record, answer_type)) continue;
    any_selected = true;
    DNS_TRY(record.writeTo(*pw, Section::answer));
    noteRecord(lifetime, record, Section::answer);
  }
  if (!any_selected) {
    std::array<char, 256> buf;
    auto text = qname.toStr(buf);
    diag::error("All records in answer section failed to serialize for ",
                text.ok() ? *text : std::string_view("<invalid>"));
    return Error::InvalidZoneData;
  }

  DNS_TRY(addPositiveAdditionalRecords(*pw, records, answer_type, session, lifetime));
  DNS_TRY(authoritative_protocol::addAnswerOpt(*pw, edns_info, options));
  return pw->finish();
}

Result<Octets> buildNegativeResponse(uint16_t query_id, const DnsName& qname, QType qtype,
                                     QClass qclass, const ZoneData& zone_data,
                                     const std::optional<edns::EdnsInfo>& edns_info, RCode rcode,
                                     std::span<const edns::EdnsOption> options,
                                     authoritative_protocol::ReplyLifetime* lifetime) {
  auto pw = PacketWriter::init(qname, qtype, qclass);
  if (!pw) return pw.error();
  authoritative_protocol::setAnswerHeader(*pw, query_id, rcode);
  if (zone_data.soa) {
    DNS_TRY(writeNegativeResponseRecord(*pw, *zone_data.soa));
    noteRecord(lifetime, *zone_data.soa, Section::authority);
  }
  DNS_TRY(authoritative_protocol::addAnswerOpt(*pw, edns_info, options));
  return pw->finish();
}

}  // namespace authoritative_response
