#include "edns.h"

namespace edns {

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
    if (opt.data.size() > 0xFFFF) return fail(Error::RdataTooLong);
    if (auto s = pw.writeU16(static_cast<uint16_t>(opt.data.size())); !s) return fail(s.error());
    if (auto s = pw.writeBlob(opt.data); !s) return fail(s.error());
  }
  if (auto s = pw.commit(); !s) return fail(s.error());
  return {};
}

}  // namespace edns
