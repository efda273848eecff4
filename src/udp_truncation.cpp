#include "udp_truncation.h"

#include <algorithm>

#include "header.h"
#include "writer.h"

namespace udp_truncation {

namespace {

constexpr size_t kMaxRdata = 65535;

std::span<const uint8_t> rawRdata(const DnsRecord& record) {
  if (const auto* u = record.data.getIf<RData::Unknown>()) return u->data;
  return {};
}

// What became of a record offered to the rebuild.
enum class Offer : uint8_t { copied, skipped, no_room };

// Copies one record of the reply into `w`, keeping `reserve` octets below
// `limit` free. A record that cannot be written again, or whose RDATA would
// outgrow its length field, is skipped; one that does not fit, or that the
// writer cannot start, finds no room. Fails only with OutOfMemory.
Result<Offer> copyRecord(PacketWriter& w, const DnsRecord& rec, size_t limit, size_t reserve) {
  if (auto st = w.startRecord(rec.name, rec.rtype, rec.rclass, rec.ttl, rec.section); !st) {
    if (st.error() == Error::OutOfMemory) return st.error();
    return Offer::no_room;
  }
  const size_t rdata_from = w.size();
  // The OPT record goes back as it came; the others from their parsed data.
  auto st = rec.rtype == QType::opt ? w.writeBlob(rawRdata(rec)) : rec.data.writeTo(w);
  if (!st) {
    w.rollback();
    if (st.error() == Error::OutOfMemory) return st.error();
    return Offer::skipped;
  }
  if (w.size() - rdata_from > kMaxRdata) {
    w.rollback();
    return Offer::skipped;
  }
  if (w.size() + reserve > limit) {
    w.rollback();
    return Offer::no_room;
  }
  if (st = w.commit(); !st) {
    w.rollback();
    if (st.error() == Error::OutOfMemory) return st.error();
    return Offer::skipped;
  }
  return Offer::copied;
}

}  // namespace

uint16_t udpLimit(const std::optional<edns::EdnsInfo>& edns_info) noexcept {
  if (!edns_info) return edns::min_udp_payload_size;
  return edns::clampUdpPayloadSize(edns_info->udp_payload_size);
}

uint16_t replyLimit(const std::optional<edns::EdnsInfo>& edns_info) noexcept {
  return std::min(udpLimit(edns_info), edns::reply_udp_payload_size);
}

size_t encodedRecordSize(const DnsRecord& record) {
  return record.name.len + header::record_header_size + rawRdata(record).size();
}

Result<Octets> truncateToLimit(std::span<const uint8_t> reply, size_t udp_limit,
                               const DnsName& fallback_qname) {
  auto parsed = DnsMessage::parse(reply);
  if (!parsed) return parsed.error();
  const DnsMessage& msg = *parsed;

  const DnsName& qname = msg.question_name.isEmpty() ? fallback_qname : msg.question_name;
  auto w = PacketWriter::init(qname, msg.question_type, msg.question_class);
  if (!w) return w.error();
  {
    HeaderView h = w->getHeader();
    h.setId(msg.header.id());
    h.setFlags(msg.header.flags());  // TC is added below when an answer is cut
    // The writer always writes one question, so QDCOUNT stays 1.
  }

  const DnsRecord* opt = nullptr;
  for (const auto& rec : msg.records) {
    if (rec.rtype == QType::opt && rec.section == Section::additional) {
      opt = &rec;
      break;
    }
  }
  const size_t reserve = opt ? encodedRecordSize(*opt) : 0;

  // Answer and authority records of the reply, and those of them kept: TC
  // tells the client that the answer is incomplete, which additional records
  // left out do not make it (RFC 2181 section 9).
  size_t answer_records = 0;
  size_t answer_records_kept = 0;
  for (const auto& rec : msg.records) {
    if (rec.rtype != QType::opt && rec.section != Section::additional) ++answer_records;
  }

  for (const auto& rec : msg.records) {
    if (rec.rtype == QType::opt) continue;
    auto offer = copyRecord(*w, rec, udp_limit, reserve);
    if (!offer) return offer.error();
    if (*offer == Offer::no_room) break;  // no later record is tried, even a smaller one
    if (*offer == Offer::copied && rec.section != Section::additional) ++answer_records_kept;
  }
  if (answer_records_kept < answer_records) w->getHeader().setTc(true);

  if (opt) {
    auto offer = copyRecord(*w, *opt, udp_limit, 0);
    if (!offer) return offer.error();
  }

  auto out = w->finish();
  if (!out) return out.error();
  if (out->size() > udp_limit) return Error::BufferTooSmall;
  return out;
}

}  // namespace udp_truncation
