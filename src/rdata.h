#pragma once

// The typed RDATA of a resource record: one variant per supported type and
// RData::Unknown (type number and raw octets) for every other type, OPT
// included.
//
// Octet-string fields read from a packet are views into it (the packet must
// outlive the record); names are held by value. A record can instead carry
// its octets itself (copyOwned): they then live in `owned`, shared by every
// copy of the record.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>
#include <variant>
#include <vector>

#include "header.h"
#include "rdata/common.h"
#include "rdata/dnssec.h"
#include "rdata/extra.h"
#include "rdata/misc.h"
#include "rdata/obsolete.h"
#include "rdata/tsig.h"
#include "reader.h"
#include "result.h"
#include "writer.h"

// Every typed variant in its fixed tag order: the tag (also the QType
// enumerator of its wire type) and the struct that holds its fields.
#define DNS_RDATA_TYPES(X)  \
  X(a, A)                   \
  X(aaaa, AAAA)             \
  X(ns, NS)                 \
  X(cname, CNAME)           \
  X(ptr, PTR)               \
  X(mx, MX)                 \
  X(soa, SOA)               \
  X(srv, SRV)               \
  X(loc, LOC)               \
  X(cert, CERT)             \
  X(ipseckey, IPSECKEY)     \
  X(apl, APL)               \
  X(csync, CSYNC)           \
  X(zonemd, ZONEMD)         \
  X(txt, TXT)               \
  X(dnskey, DNSKEY)         \
  X(cdnskey, DNSKEY)        \
  X(ds, DS)                 \
  X(cds, DS)                \
  X(rrsig, RRSIG)           \
  X(nsec, NSEC)             \
  X(caa, CAA)               \
  X(tlsa, TLSA)             \
  X(sshfp, SSHFP)           \
  X(hinfo, HINFO)           \
  X(nsec3, NSEC3)           \
  X(nsec3param, NSEC3PARAM) \
  X(dname, DNAME)           \
  X(rp, RP)                 \
  X(afsdb, AFSDB)           \
  X(kx, KX)                 \
  X(naptr, NAPTR)           \
  X(uri, URI)               \
  X(openpgpkey, OPENPGPKEY) \
  X(dhcid, DHCID)           \
  X(smimea, SMIMEA)         \
  X(mb, MB)                 \
  X(mg, MG)                 \
  X(mr, MR)                 \
  X(minfo, MINFO)           \
  X(svcb, SVCB)             \
  X(https, SVCB)            \
  X(tsig, TSIG)             \
  X(alias, ALIAS)           \
  X(lua, LUA)               \
  X(ent, ENT)               \
  X(sig, SIG)               \
  X(key, KEY)               \
  X(a6, A6)                 \
  X(dlv, DLV)               \
  X(spf, SPF)

// Variant tags, in the fixed variant order of RData::Variant.
enum class RDataTag : uint8_t {
#define DNS_RDATA_TAG(tag, Struct) tag,
  DNS_RDATA_TYPES(DNS_RDATA_TAG)
#undef DNS_RDATA_TAG
      unknown,
};

namespace rdata {

inline constexpr size_t tag_count = static_cast<size_t>(RDataTag::unknown) + 1;

// The wire type of every typed tag (all but `unknown`), in tag order.
inline constexpr std::array<QType, tag_count - 1> tag_types = {
#define DNS_RDATA_TAG_TYPE(tag, Struct) QType::tag,
    DNS_RDATA_TYPES(DNS_RDATA_TAG_TYPE)
#undef DNS_RDATA_TAG_TYPE
};

// The variant a wire type is read into; `unknown` for every type without one.
RDataTag tagOf(QType type) noexcept;

}  // namespace rdata

struct RData {
  // Any type without a variant of its own: the type number and the RDATA
  // octets unchanged.
  struct Unknown {
    QType rtype = QType::ent;
    OctetView data;
    template <typename S, typename C>
    static Status fields(S& s, C& c) {
      return rdata::layout::whole(c, s.data);
    }
    friend bool operator==(const Unknown& a, const Unknown& b) noexcept {
      return a.rtype == b.rtype && rdata::sameFields(a, b);
    }
  };

  // One alternative per tag, in tag order: index() is the tag. DNSKEY, DS and
  // SVCB stand twice (dnskey/cdnskey, ds/cds, svcb/https); reach those by
  // tag (get<RDataTag::https>()), the others by tag or by type.
  using Variant = std::variant<
#define DNS_RDATA_ALTERNATIVE(tag, Struct) Struct,
      DNS_RDATA_TYPES(DNS_RDATA_ALTERNATIVE)
#undef DNS_RDATA_ALTERNATIVE
          Unknown>;
  static_assert(std::variant_size_v<Variant> == rdata::tag_count);

  template <RDataTag tag>
  using TypeOf = std::variant_alternative_t<static_cast<size_t>(tag), Variant>;

  Variant value;
  // Octets that spans inside `value` may point into (see copyOwned); null for
  // records read from a packet.
  rdata::OwnedOctets owned;

  RData() = default;
  // From any variant whose type stands once in Variant. The requires clause
  // keeps RData itself out, so the copy and move constructors are not hidden.
  // NOLINTBEGIN(bugprone-forwarding-reference-overload)
  template <typename T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, RData> && std::is_constructible_v<Variant, T&&>)
      RData(T&& v)
      : value(std::forward<T>(v)) {}
  // NOLINTEND(bugprone-forwarding-reference-overload)

  // The variant of `tag`, for the types that stand twice.
  template <RDataTag tag>
  static RData make(TypeOf<tag> v) {
    RData d;
    d.value.template emplace<static_cast<size_t>(tag)>(std::move(v));
    return d;
  }

  RDataTag tag() const noexcept { return static_cast<RDataTag>(value.index()); }
  // The wire type: the tag's type, or Unknown's `rtype`.
  QType type() const noexcept;

  template <RDataTag tag>
  const TypeOf<tag>* getIf() const noexcept {
    return std::get_if<static_cast<size_t>(tag)>(&value);
  }
  template <RDataTag tag>
  TypeOf<tag>* getIf() noexcept {
    return std::get_if<static_cast<size_t>(tag)>(&value);
  }
  template <typename T>
  const T* getIf() const noexcept {
    return std::get_if<T>(&value);
  }
  template <typename T>
  T* getIf() noexcept {
    return std::get_if<T>(&value);
  }

  // Reads the RDATA of a record of `type` whose RDATA (`rdlength` octets)
  // starts at the reader's position, leaving the reader after what was read.
  // Reads are bounded by the packet; the caller compares what was consumed
  // with `rdlength`. PacketTooShort, RdataLengthMismatch, LengthMismatch,
  // UnsupportedVersion, InvalidGatewayType and the name decoding errors.
  [[nodiscard]] static Result<RData> readFrom(PacketReader& r, QType type,
                                              uint16_t rdlength) noexcept;

  // Appends the RDATA to the writer's pending record. FieldTooLong (a field
  // longer than its length prefix allows), InvalidRdata (an A6 whose fields
  // disagree), OutOfMemory. On failure part of the RDATA may have been
  // appended; the caller rolls the record back.
  [[nodiscard]] Status writeTo(PacketWriter& w) const noexcept;

  // The same record holding its own copy of every octet string, so that it
  // outlives the packet (or buffer) its views pointed into. OutOfMemory.
  [[nodiscard]] Result<RData> copyOwned() const noexcept;

  // Same variant and equal fields (names octet for octet); owned storage
  // does not take part.
  friend bool operator==(const RData& a, const RData& b) noexcept { return a.value == b.value; }
};
