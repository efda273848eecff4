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

// The caller's record list, emptied, as the message's, with room for `room`
// records: a list kept from an earlier message allocates nothing again.
Status takeRecordList(DnsMessage& m, std::vector<DnsRecord>&& records, size_t room) noexcept {
  m.records = std::move(records);
  m.records.clear();
  try {
    m.records.reserve(room);
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  } catch (const std::length_error&) {
    return Error::OutOfMemory;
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

namespace {

// Reads every record the header announces, in wire order, with all the
// checks of DnsMessage::parse; `sink` says where each record is read to
// (slot) and is told when it is complete (done).
template <typename Sink>
Status readRecords(std::span<const uint8_t> packet, PacketReader& r, const Header& h,
                   Sink& sink) noexcept {
  // Announced counts are not trusted: a small packet claiming 65535 records
  // is read only as far as it could hold them.
  const size_t total = h.totalRecordCount();
  const size_t capacity = std::min(total, (packet.size() - header::header_size) / kMinRecordSize);
  const struct {
    Section section;
    uint16_t count;
  } sections[] = {{Section::answer, h.anCount()},
                  {Section::authority, h.nsCount()},
                  {Section::additional, h.arCount()}};
  size_t read = 0;
  for (const auto& s : sections) {
    for (uint16_t i = 0; i < s.count && read < capacity && !r.atEnd(); ++i) {
      DNS_TRY(readRecord(r, s.section, sink.slot()));
      DNS_TRY(sink.done());
      ++read;
    }
    if (s.count > 0 && read < capacity && r.atEnd()) return Error::TruncatedRecord;
  }
  if (read < total) return Error::TruncatedRecord;
  if (!r.atEnd()) return Error::LengthMismatch;
  return {};
}

}  // namespace

Result<DnsMessage> DnsMessage::parse(std::span<const uint8_t> packet) noexcept {
  return parse(packet, {});
}

Result<DnsMessage> DnsMessage::parse(std::span<const uint8_t> packet,
                                     std::vector<DnsRecord>&& records) noexcept {
  DnsMessage m;
  PacketReader r;
  DNS_TRY(readHeaderAndQuestion(packet, r, m));
  // One allocation at most, for as many records as the packet can hold.
  const size_t capacity = std::min<size_t>(m.header.totalRecordCount(),
                                           (packet.size() - header::header_size) / kMinRecordSize);
  DNS_TRY(takeRecordList(m, std::move(records), capacity));
  struct {
    std::vector<DnsRecord>& records;
    DnsRecord& slot() noexcept { return records.emplace_back(); }  // within capacity
    Status done() noexcept { return {}; }
  } all{m.records};
  DNS_TRY(readRecords(packet, r, m.header, all));
  return m;
}

Result<DnsMessage> DnsMessage::parseKeepingOpt(std::span<const uint8_t> packet) noexcept {
  return parseKeepingOpt(packet, {});
}

Result<DnsMessage> DnsMessage::parseKeepingOpt(std::span<const uint8_t> packet,
                                               std::vector<DnsRecord>&& records) noexcept {
  DnsMessage m;
  PacketReader r;
  DNS_TRY(readHeaderAndQuestion(packet, r, m));
  DNS_TRY(takeRecordList(m, std::move(records), max_kept_opt_records));
  struct {
    std::vector<DnsRecord>& records;
    DnsRecord scratch;
    DnsRecord& slot() noexcept { return scratch; }
    Status done() noexcept {
      if (scratch.rtype == QType::opt && records.size() < max_kept_opt_records) {
        records.push_back(scratch);  // within the reserved room
      }
      return {};
    }
  } opt_only{m.records, {}};
  DNS_TRY(readRecords(packet, r, m.header, opt_only));
  return m;
}

Result<DnsMessage> DnsMessage::parseKeeping(std::span<const uint8_t> packet,
                                            const KeepRecord& keep) noexcept {
  DnsMessage m;
  PacketReader r;
  DNS_TRY(readHeaderAndQuestion(packet, r, m));
  // Room for a few records first, so that a large message of which little
  // is kept takes little memory; past them, room for as many as the packet
  // can hold, at most one more allocation.
  const size_t capacity = std::min<size_t>(m.header.totalRecordCount(),
                                           (packet.size() - header::header_size) / kMinRecordSize);
  DNS_TRY(takeRecordList(m, {}, std::min(capacity, first_kept_room)));
  struct {
    std::vector<DnsRecord>& records;
    const KeepRecord& keep;
    size_t capacity;
    DnsRecord scratch;
    DnsRecord& slot() noexcept { return scratch; }
    Status done() noexcept {
      if (!keep(scratch)) return {};
      if (records.size() == records.capacity()) {
        try {
          records.reserve(capacity);
        } catch (const std::bad_alloc&) {
          return Error::OutOfMemory;
        } catch (const std::length_error&) {
          return Error::OutOfMemory;
        }
      }
      records.push_back(std::move(scratch));  // within the room
      return {};
    }
  } kept{m.records, keep, capacity, {}};
  DNS_TRY(readRecords(packet, r, m.header, kept));
  return m;
}
