#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "backend_types.h"
#include "edns.h"
#include "header.h"
#include "name.h"
#include "octets.h"
#include "query_protocol.h"
#include "result.h"
#include "writer.h"
#include "zone.h"

struct ZoneData;

namespace metrics {
class Metrics;
}

namespace authoritative_response {

// How long a finished reply may be served from the response cache, gathered
// record by record in wire order, as the reply is written or read back: the
// smallest non-zero TTL of its records (OPT records aside), else min(TTL,
// MINIMUM) of the last SOA record of the authority section, else 0 (the reply
// is not stored).
class ReplyLifetime {
 public:
  // One record; `data` is its RDATA when known.
  void add(Section section, QType rtype, uint32_t ttl, const RData* data) noexcept;
  uint32_t seconds() const noexcept;

 private:
  std::optional<uint32_t> smallest_;
  std::optional<uint32_t> negative_;
};

// Where a zone-store failure happened; each site has its own log text.
enum class BackendErrorSite : uint8_t { open, lookup };
// Which answer builder failed; each has its own log text.
enum class ResponseErrorSite : uint8_t { build_positive, build_nodata, build_nxdomain };

// Turns a zone-store failure into a counted, logged REFUSED (ZoneNotFound) or
// SERVFAIL reply; the log lines of each site are limited (diag::LineLimit),
// as queries cause them. OutOfMemory comes back unchanged: no reply, count or
// log.
[[nodiscard]] Result<Octets> mapBackendErrorFromContext(metrics::Metrics& metrics,
                                                        const QueryParseContext& context, Error err,
                                                        BackendErrorSite site);

// Turns an answer-builder failure into a counted, logged SERVFAIL reply, with
// limited log lines per site as above. The line names the owner and type of
// `unwritable`, the record the reply could not carry, when given, else the
// question's. OutOfMemory comes back unchanged: no reply, count or log.
[[nodiscard]] Result<Octets> mapResponseErrorFromContext(metrics::Metrics& metrics,
                                                         const QueryParseContext& context,
                                                         Error err, ResponseErrorSite site,
                                                         const ZoneRecord* unwritable = nullptr);

// The record of `records` that a reply to `qtype` would carry but cannot
// write (its type is kept as text only), or nullptr.
const ZoneRecord* unwritableAnswer(std::span<const ZoneRecord> records, QType qtype) noexcept;

// Header of every reply built from the zone: ID, the query's opcode, QR and
// AA, `rcode`; TC, RD, RA and Z/AD/CD clear (RD is not copied from the query).
void setAnswerHeader(PacketWriter& pw, uint16_t query_id, RCode rcode,
                     Opcode opcode = Opcode::query) noexcept;

// The last record of every reply built from the zone, when the query had
// EDNS: payload size 1232 (edns::reply_udp_payload_size), extended RCODE 0,
// version 0, the query's DO bit, `options`. Without EDNS nothing is written,
// whatever `options` holds.
[[nodiscard]] Status addAnswerOpt(PacketWriter& pw, const std::optional<edns::EdnsInfo>& edns_info,
                                  std::span<const edns::EdnsOption> options);

// Most distinct NS/MX target names whose addresses one reply carries.
inline constexpr size_t max_additional_targets = 8;

// Lookups in the zone the reply is built from: any read session with
// `LookupResult lookup(const DnsName&, QType) const`. Borrows the session,
// which must stay open (pinning the zone's records) while the reply is built.
class AdditionalLookup {
 public:
  template <typename Session>
  requires requires(const Session& s, const DnsName& n, QType t) {
    { s.lookup(n, t) } -> std::same_as<LookupResult>;
  }
  AdditionalLookup(const Session& session)  // NOLINT: implicit by design
      : session_(&session), lookup_([](const void* s, const DnsName& n, QType t) {
          return static_cast<const Session*>(s)->lookup(n, t);
        }) {}

  LookupResult operator()(const DnsName& name, QType qtype) const {
    return lookup_(session_, name, qtype);
  }

 private:
  const void* session_;
  LookupResult (*lookup_)(const void*, const DnsName&, QType);
};

// A record already placed in the additional section: same type, owner
// (ASCII case ignored) and presentation text means the same record. The
// text views the zone's record, pinned by the open read session.
struct AdditionalRecordKey {
  std::string_view text;
  QType rtype;
  DnsName name;
};

// The authoritative answer from a `found` lookup: the owner's records of
// `qtype` (all of them for ANY; its CNAME records when it has none of `qtype`,
// the target not followed) in store order, then in the additional
// section the A and AAAA records of the first 8 distinct NS/MX targets that
// the zone holds, then the OPT record when the query had EDNS. QR and AA
// set, RCODE NOERROR, RD not copied. Fails with InvalidZoneData (logged) when
// no record is of the type, or with the first writer failure. `lifetime`,
// when given, is fed every record written.
[[nodiscard]] Result<Octets> buildPositiveResponse(uint16_t query_id, const DnsName& qname,
                                                   QType qtype, QClass qclass,
                                                   std::span<const ZoneRecord> records,
                                                   AdditionalLookup session,
                                                   const std::optional<edns::EdnsInfo>& edns_info,
                                                   std::span<const edns::EdnsOption> options,
                                                   ReplyLifetime* lifetime = nullptr);

// NODATA (`rcode` NOERROR) or NXDOMAIN: the question, the zone's apex SOA
// with its stored TTL in the authority section (nothing when the zone has
// none), then the OPT record. Writer failures are returned. `lifetime`, when
// given, is fed every record written.
[[nodiscard]] Result<Octets> buildNegativeResponse(
    uint16_t query_id, const DnsName& qname, QType qtype, QClass qclass, const ZoneData& zone_data,
    const std::optional<edns::EdnsInfo>& edns_info, RCode rcode,
    std::span<const edns::EdnsOption> options, ReplyLifetime* lifetime = nullptr);

}  // namespace authoritative_response
