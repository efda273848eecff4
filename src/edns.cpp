/*
 * Reads the single OPT pseudo-record of a parsed message, strictly for queries and leniently for
 * replies. It also writes one OPT record through a PacketWriter, rolling the record back if any
 * part fails.
 */
#include "edns.h"

#include "record.h"

namespace edns {

Result<std::optional<EdnsInfo>> EdnsInfo::parseEdnsInfo(const DnsMessage& msg,
                                                        bool strict) noexcept {
  std::optional<EdnsInfo> found;
  for (const DnsRecord& rec : msg.records) {
    if (rec.rtype != QType::opt) continue;
    // A misplaced OPT, one not owned by the root, or a second OPT ends the scan. In lenient mode
    // the result is then no EDNS at all.
    if (rec.section != Section::additional || !rec.name.isRoot() || found) {
      if (strict) return Error::MalformedEdns;
      return std::optional<EdnsInfo>();
    }
    EdnsInfo info;
    info.udp_payload_size = static_cast<uint16_t>(rec.rclass);
    // The TTL packs ext_rcode in bits 31-24, the version in bits 23-16 and DO as 0x8000. A TTL of
    // 0x00008000 reads as version 0 with DNSSEC OK.
    info.ext_rcode = static_cast<uint8_t>(rec.ttl >> 24);
    info.version = static_cast<uint8_t>(rec.ttl >> 16);
    info.dnssec_ok = (rec.ttl & 0x8000u) != 0;
    if (const auto* u = rec.data.getIf<RData::Unknown>()) info.options_data = u->data;
    found = info;
  }
  return found;
}

Result<std::optional<EdnsInfo>> EdnsInfo::fromQuery(const DnsMessage& msg) noexcept {
  return parseEdnsInfo(msg, true);
}

std::optional<EdnsInfo> EdnsInfo::fromResponse(const DnsMessage& msg) noexcept {
  auto r = parseEdnsInfo(msg, false);
  return r.ok() ? *r : std::nullopt;
}

Status addOpt(PacketWriter& pw, uint16_t udp_payload_size, const AddOptOptions& options) noexcept {
  const uint16_t rclass = clampUdpPayloadSize(udp_payload_size);
  const uint32_t ttl = (uint32_t{options.ext_rcode} << 24) | (uint32_t{options.version} << 16) |
                       (options.dnssec_ok ? 0x8000u : 0u);
  DNS_TRY(pw.startRecord(DnsName::root(), QType::opt, static_cast<QClass>(rclass), ttl,
                         Section::additional));
  auto fail = [&pw](Error e) {
    pw.rollback();
    return e;
  };
  for (const EdnsOption& opt : options.options) {
    if (auto s = pw.writeU16(opt.code); !s) return fail(s.error());
    // Each option is written as code, 16-bit length, then data. Data over 0xFFFF octets cannot be
    // framed, so the begun record is rolled back.
    if (opt.data.size() > 0xFFFF) return fail(Error::RdataTooLong);
    if (auto s = pw.writeU16(static_cast<uint16_t>(opt.data.size())); !s) return fail(s.error());
    if (auto s = pw.writeBlob(opt.data); !s) return fail(s.error());
  }
  if (auto s = pw.commit(); !s) return fail(s.error());
  return {};
}

}  // namespace edns
