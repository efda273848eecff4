#include "record.h"

#include <algorithm>
#include <new>
#include <stdexcept>

#include "reader.h"

namespace {

// A root owner and the 10 fixed octets: the smallest record there is.
constexpr size_t kMinRecordSize = 1 + header::record_header_size;

Status readRecord(PacketReader& r, Section section, DnsRecord& rec) noexcept {
  DNS_TRY(r.readNameInto(rec.name));
  auto rh = r.readRecordHeader();
  if (!rh) return rh.error();
  const size_t start = r.pos;
  auto data = RData::readFrom(r, rh->rtype, rh->rdlength);
  if (!data) return data.error();
  const size_t consumed = r.pos - start;
  if (consumed > rh->rdlength) return Error::RdataLengthMismatch;
  DNS_TRY(r.skip(rh->rdlength - consumed));
  rec.rtype = rh->rtype;
  rec.rclass = rh->rclass;
  rec.ttl = rh->ttl;
  rec.data = std::move(data).value();
  rec.section = section;
  return {};
}

}  // namespace

namespace {

// Header and question into `m`, leaving `r` after the question.
Status readHeaderAndQuestion(std::span<const uint8_t> packet, PacketReader& r,
                             DnsMessage& m) noexcept {
  if (packet.size() < header::header_size) return Error::PacketTooShort;
  m.header = Header::fromSlice(packet);
  r = PacketReader(packet, header::header_size, header::header_size);

  const uint16_t qd = m.header.qdCount();
  if (qd >= 2) return Error::InvalidQuestion;
  if (qd == 1) {
    DNS_TRY(r.readNameInto(m.question_name));
    auto qtype = r.readU16();
    if (!qtype) return qtype.error();
    auto qclass = r.readU16();
    if (!qclass) return qclass.error();
    m.question_type = static_cast<QType>(*qtype);
    m.question_class = static_cast<QClass>(*qclass);
  }
  return {};
}

}  // namespace

Result<DnsMessage> DnsMessage::parseQuestion(std::span<const uint8_t> packet) noexcept {
  DnsMessage m;
  PacketReader r;
  DNS_TRY(readHeaderAndQuestion(packet, r, m));
  return m;
}

Result<DnsMessage> DnsMessage::parse(std::span<const uint8_t> packet) noexcept {
  DnsMessage m;
  PacketReader r;
  DNS_TRY(readHeaderAndQuestion(packet, r, m));

  // Announced counts are not trusted for the allocation: a small packet
  // claiming 65535 records costs only what it could hold.
  const size_t total = m.header.totalRecordCount();
  const size_t capacity =
      std::min(total, (packet.size() - header::header_size) / kMinRecordSize);
  try {
    m.records.reserve(capacity);
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  } catch (const std::length_error&) {
    return Error::OutOfMemory;
  }

  const struct {
    Section section;
    uint16_t count;
  } sections[] = {{Section::answer, m.header.anCount()},
                  {Section::authority, m.header.nsCount()},
                  {Section::additional, m.header.arCount()}};
  for (const auto& s : sections) {
    for (uint16_t i = 0; i < s.count && m.records.size() < capacity && !r.atEnd(); ++i) {
      DNS_TRY(readRecord(r, s.section, m.records.emplace_back()));  // within capacity
    }
    if (s.count > 0 && m.records.size() < capacity && r.atEnd()) return Error::TruncatedRecord;
  }
  if (m.records.size() < total) return Error::TruncatedRecord;
  if (!r.atEnd()) return Error::LengthMismatch;
  return m;
}
