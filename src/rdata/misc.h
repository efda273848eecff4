/*
 * Describes the wire layout of each remaining record type as one static fields template that a
 * codec object runs in every mode (read, write or walk), so a single sequence of calls both parses
 * and emits the RDATA. Fixed-size fields come first, usually guarded by one atLeast check, so a
 * short RDATA fails with PacketTooShort before any field is taken. A trailing rest view takes
 * whatever octets remain, possibly none. Names here are always uncompressed, and where a view
 * follows a name or a length-prefixed string, within first rejects one that runs past the RDATA.
 */
#pragma once

// Further record types in current use: LOC, CERT, IPSECKEY, APL, CSYNC,
// ZONEMD, CAA, TLSA, SSHFP, HINFO, DNAME, RP, AFSDB, KX, NAPTR, URI,
// OPENPGPKEY, DHCID, SMIMEA.

#include <variant>

#include "rdata/common.h"

namespace rdata::layout {

// Three u8 and the rest (TLSA, SMIMEA).
template <typename C>
Status u8x3Rest(C& c, auto& a, auto& b, auto& d, auto& rest) {
  // All three fixed octets are checked at once, so a two-octet RDATA fails here rather than
  // midway; an RDATA of exactly 3 octets gives an empty `rest`.
  DNS_TRY(c.atLeast(3, Error::PacketTooShort));
  DNS_TRY(c.u8(a));
  DNS_TRY(c.u8(b));
  DNS_TRY(c.u8(d));
  return c.rest(rest);
}

}  // namespace rdata::layout

// Only version 0 is understood, and it is exactly 16 octets long.
struct LOC {
  uint8_t version = 0;
  uint8_t size = 0;
  uint8_t horiz_pre = 0;
  uint8_t vert_pre = 0;
  uint32_t latitude = 0;
  uint32_t longitude = 0;
  uint32_t altitude = 0;
  template <typename S, typename C>
  static Status fields(S& s, C& c) {
    DNS_TRY(c.u8(s.version));
    // Checked straight after the version octet, so any other version stops with UnsupportedVersion
    // before the remaining 15 octets are touched.
    DNS_TRY(c.check(s.version == 0, Error::UnsupportedVersion));
    DNS_TRY(c.u8(s.size));
    DNS_TRY(c.u8(s.horiz_pre));
    DNS_TRY(c.u8(s.vert_pre));
    DNS_TRY(c.u32(s.latitude));
    DNS_TRY(c.u32(s.longitude));
    DNS_TRY(c.u32(s.altitude));
    // 4 × 1 + 3 × 4 = 16 octets; anything after them is a LengthMismatch.
    return c.exact(Error::LengthMismatch);
  }
  DNS_RDATA_CODEC(LOC)
};

struct CERT {
  uint16_t cert_type = 0;
  uint16_t key_tag = 0;
  uint8_t algorithm = 0;
  OctetView certificate;
  template <typename S, typename C>
  static Status fields(S& s, C& c) {
    // 2 + 2 + 1 = 5 fixed octets; the certificate may be empty.
    DNS_TRY(c.atLeast(5, Error::PacketTooShort));
    DNS_TRY(c.u16(s.cert_type));
    DNS_TRY(c.u16(s.key_tag));
    DNS_TRY(c.u8(s.algorithm));
    return c.rest(s.certificate);
  }
  DNS_RDATA_CODEC(CERT)
};

struct IPSECKEY {
  // Selected by `gateway_type`: none (0), IPv4 (1), IPv6 (2), a name (3);
  // the alternative index is the gateway type.
  using Gateway =
      std::variant<std::monostate, std::array<uint8_t, 4>, std::array<uint8_t, 16>, DnsName>;

  uint8_t precedence = 0;
  uint8_t gateway_type = 0;
  uint8_t algorithm = 0;
  Gateway gateway;
  OctetView public_key;

  // `gateway_type` is written as stored and the gateway by its own
  // alternative. A domain gateway is never compressed (RFC 4025) but is
  // remembered as a target for later names.
  template <typename S, typename C>
  static Status fields(S& s, C& c) {
    DNS_TRY(c.u8(s.precedence));
    DNS_TRY(c.u8(s.gateway_type));
    DNS_TRY(c.u8(s.algorithm));
    // Runs before the gateway is touched, so a type of 4 or more fails with InvalidGatewayType and
    // the variant is never chosen from it.
    DNS_TRY(c.check(s.gateway_type <= 3, Error::InvalidGatewayType));
    // On read, the variant is reset to the alternative the type selects, so the visit below reads
    // the right form: type 1 gives a 4-octet array, and only type 3 reaches the default after the
    // check above.
    if constexpr (C::mode == rdata::codec::Mode::read) {
      switch (s.gateway_type) {
        case 0: s.gateway.template emplace<0>(); break;
        case 1: s.gateway.template emplace<1>(); break;
        case 2: s.gateway.template emplace<2>(); break;
        default: s.gateway.template emplace<3>(); break;
      }
    }
    if constexpr (C::mode == rdata::codec::Mode::walk) {
      // Walks tell gateways apart by kind too, not only by their octets.
      uint8_t kind = static_cast<uint8_t>(s.gateway.index());
      DNS_TRY(c.u8(kind));
    }
    // Dispatches on the held alternative: monostate uses no octets, the arrays exactly 4 or 16
    // octets through octets, and a name its uncompressed form.
    DNS_TRY(std::visit(
        [&c](auto& g) -> Status {
          using G = std::remove_cvref_t<decltype(g)>;
          if constexpr (std::is_same_v<G, std::monostate>) {
            return {};
          } else if constexpr (std::is_same_v<G, DnsName>) {
            return c.name(g, NameForm::uncompressed);
          } else {
            return c.octets(g);
          }
        },
        s.gateway));
    // A gateway name running past the RDATA fails here, before the remaining octets are taken as
    // the key.
    DNS_TRY(c.within(Error::PacketTooShort));
    return c.rest(s.public_key);
  }
  DNS_RDATA_CODEC(IPSECKEY)
};

// Address prefix lists, kept as the raw RDATA.
struct APL {
  OctetView data;
  template <typename S, typename C>
  static Status fields(S& s, C& c) {
    return rdata::layout::whole(c, s.data);
  }
  DNS_RDATA_CODEC(APL)
};

struct CSYNC {
  uint32_t soa_serial = 0;
  uint16_t flags = 0;
  OctetView type_bitmaps;
  template <typename S, typename C>
  static Status fields(S& s, C& c) {
    // 4 + 2 = 6 fixed octets; the bitmaps take the rest unparsed.
    DNS_TRY(c.atLeast(6, Error::PacketTooShort));
    DNS_TRY(c.u32(s.soa_serial));
    DNS_TRY(c.u16(s.flags));
    return c.rest(s.type_bitmaps);
  }
  DNS_RDATA_CODEC(CSYNC)
};

struct ZONEMD {
  uint32_t serial = 0;
  uint8_t scheme = 0;
  uint8_t hash_algorithm = 0;
  OctetView digest;
  template <typename S, typename C>
  static Status fields(S& s, C& c) {
    // 4 + 1 + 1 = 6 fixed octets before the digest.
    DNS_TRY(c.atLeast(6, Error::PacketTooShort));
    DNS_TRY(c.u32(s.serial));
    DNS_TRY(c.u8(s.scheme));
    DNS_TRY(c.u8(s.hash_algorithm));
    return c.rest(s.digest);
  }
  DNS_RDATA_CODEC(ZONEMD)
};

struct CAA {
  uint8_t flags = 0;
  OctetView tag;
  OctetView value;
  template <typename S, typename C>
  static Status fields(S& s, C& c) {
    // Two octets are the flags and the tag's length octet. The tag is length-prefixed, while the
    // value is the unprefixed rest; for example, flags 0, then 5 and "issue", then the value.
    DNS_TRY(c.atLeast(2, Error::PacketTooShort));
    DNS_TRY(c.u8(s.flags));
    DNS_TRY(c.str8(s.tag));
    DNS_TRY(c.within(Error::PacketTooShort));
    return c.rest(s.value);
  }
  DNS_RDATA_CODEC(CAA)
};

struct TLSA {
  uint8_t usage = 0;
  uint8_t selector = 0;
  uint8_t matching_type = 0;
  OctetView cert_data;
  template <typename S, typename C>
  static Status fields(S& s, C& c) {
    return rdata::layout::u8x3Rest(c, s.usage, s.selector, s.matching_type, s.cert_data);
  }
  DNS_RDATA_CODEC(TLSA)
};

struct SSHFP {
  uint8_t algorithm = 0;
  uint8_t fp_type = 0;
  OctetView fingerprint;
  template <typename S, typename C>
  static Status fields(S& s, C& c) {
    // Two fixed octets; the fingerprint may be empty.
    DNS_TRY(c.atLeast(2, Error::PacketTooShort));
    DNS_TRY(c.u8(s.algorithm));
    DNS_TRY(c.u8(s.fp_type));
    return c.rest(s.fingerprint);
  }
  DNS_RDATA_CODEC(SSHFP)
};

struct HINFO {
  OctetView cpu;
  OctetView os;
  template <typename S, typename C>
  static Status fields(S& s, C& c) {
    // Two octets are the smallest RDATA, both strings empty; each string carries its own length
    // octet.
    DNS_TRY(c.atLeast(2, Error::PacketTooShort));
    DNS_TRY(c.str8(s.cpu));
    return c.str8(s.os);
  }
  DNS_RDATA_CODEC(HINFO)
};

struct DNAME {
  DnsName target;
  template <typename S, typename C>
  static Status fields(S& s, C& c) {
    return rdata::layout::oneName(c, s.target, NameForm::uncompressed);
  }
  DNS_RDATA_CODEC(DNAME)
};

struct RP {
  DnsName mbox;
  DnsName txt_dname;
  template <typename S, typename C>
  static Status fields(S& s, C& c) {
    DNS_TRY(c.name(s.mbox, NameForm::uncompressed));
    return c.name(s.txt_dname, NameForm::uncompressed);
  }
  DNS_RDATA_CODEC(RP)
};

struct AFSDB {
  uint16_t subtype = 0;
  DnsName hostname;
  template <typename S, typename C>
  static Status fields(S& s, C& c) {
    return rdata::layout::u16Name(c, s.subtype, s.hostname, NameForm::uncompressed);
  }
  DNS_RDATA_CODEC(AFSDB)
};

struct KX {
  uint16_t preference = 0;
  DnsName exchanger;
  template <typename S, typename C>
  static Status fields(S& s, C& c) {
    return rdata::layout::u16Name(c, s.preference, s.exchanger, NameForm::uncompressed);
  }
  DNS_RDATA_CODEC(KX)
};

struct NAPTR {
  uint16_t order = 0;
  uint16_t preference = 0;
  OctetView flags;
  OctetView services;
  OctetView regexp;
  DnsName replacement;
  template <typename S, typename C>
  static Status fields(S& s, C& c) {
    // No up-front minimum; each read fails on its own when octets run out. The three
    // length-prefixed strings come in this order before the replacement name.
    DNS_TRY(c.u16(s.order));
    DNS_TRY(c.u16(s.preference));
    DNS_TRY(c.str8(s.flags));
    DNS_TRY(c.str8(s.services));
    DNS_TRY(c.str8(s.regexp));
    return c.name(s.replacement, NameForm::uncompressed);
  }
  DNS_RDATA_CODEC(NAPTR)
};

struct URI {
  uint16_t priority = 0;
  uint16_t weight = 0;
  OctetView target;
  template <typename S, typename C>
  static Status fields(S& s, C& c) {
    // 2 + 2 fixed octets; the target has no length prefix and runs to the end of the RDATA.
    DNS_TRY(c.atLeast(4, Error::PacketTooShort));
    DNS_TRY(c.u16(s.priority));
    DNS_TRY(c.u16(s.weight));
    return c.rest(s.target);
  }
  DNS_RDATA_CODEC(URI)
};

struct OPENPGPKEY {
  OctetView public_key;
  template <typename S, typename C>
  static Status fields(S& s, C& c) {
    return rdata::layout::whole(c, s.public_key);
  }
  DNS_RDATA_CODEC(OPENPGPKEY)
};

struct DHCID {
  OctetView data;
  template <typename S, typename C>
  static Status fields(S& s, C& c) {
    return rdata::layout::whole(c, s.data);
  }
  DNS_RDATA_CODEC(DHCID)
};

struct SMIMEA {
  uint8_t usage = 0;
  uint8_t selector = 0;
  uint8_t matching_type = 0;
  OctetView cert_data;
  template <typename S, typename C>
  static Status fields(S& s, C& c) {
    // Same layout and helper as TLSA.
    return rdata::layout::u8x3Rest(c, s.usage, s.selector, s.matching_type, s.cert_data);
  }
  DNS_RDATA_CODEC(SMIMEA)
};
