#pragma once

// What the query engine expects of a zone backend: read sessions that pin one
// zone while a reply is built, and exact-match lookups in it.

#include <cstdint>
#include <span>
#include <utility>

#include "header.h"
#include "name.h"
#include "result.h"
#include "zone.h"

// Outcome of an exact-match lookup of one name and type in one zone.
struct LookupResult {
  enum class Kind : uint8_t {
    found,     // the owner has a record of the type, or a CNAME, or the type is ANY
    nodata,    // the name exists (it owns records or has names below it), but
               // there is no record of the type and no CNAME
    nxdomain,  // no such name
  };

  Kind kind = Kind::nxdomain;
  // For `found`: every record of the owner, all types, in file order. Owned
  // by the zone; valid only while the read session is open.
  std::span<const ZoneRecord> records;

  static LookupResult found(std::span<const ZoneRecord> records) { return {Kind::found, records}; }
  static LookupResult nodata() { return {Kind::nodata, {}}; }
  static LookupResult nxdomain() { return {Kind::nxdomain, {}}; }

  bool isFound() const noexcept { return kind == Kind::found; }
  bool isNodata() const noexcept { return kind == Kind::nodata; }
  bool isNxdomain() const noexcept { return kind == Kind::nxdomain; }
};

// Read access to one zone of a backend. While a session exists the zone it
// opened cannot be swapped or freed; destroying the session releases it.
// `Backend` supplies `Backend::LockedZone` (the zone pinned under the
// backend's lock) and `Result<Backend::LockedZone> Backend::openRead(const DnsName&)`.
template <typename Backend>
class ReadSession {
 public:
  // ZoneNotFound when the backend holds no zone of that origin (ASCII case
  // ignored).
  static Result<ReadSession> open(const Backend& backend, const DnsName& zone_origin) {
    auto s = backend.openRead(zone_origin);
    if (!s) return s.error();
    return ReadSession(std::move(*s));
  }

  LookupResult lookup(const DnsName& qname, QType qtype) const { return zone.lookup(qname, qtype); }

  // The zone of this session (read-only); its `soa` is what negative replies
  // carry.
  const auto& zoneData() const noexcept { return zone.zoneData(); }

  typename Backend::LockedZone zone;

 private:
  explicit ReadSession(typename Backend::LockedZone s) : zone(std::move(s)) {}
};
