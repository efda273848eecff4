#pragma once

// DNSSEC record types: DNSKEY (also CDNSKEY), DS (also CDS), RRSIG, NSEC,
// NSEC3, NSEC3PARAM.

#include <memory>
#include <vector>

#include "rdata/common.h"

namespace rdata::layout {

// A u16, two u8 and the rest (DNSKEY, CDNSKEY, KEY, DS, CDS, DLV).
template <typename C>
Status u16u8u8Rest(C& c, auto& a, auto& b, auto& d, auto& rest) {
  DNS_TRY(c.atLeast(4, Error::PacketTooShort));
  DNS_TRY(c.u16(a));
  DNS_TRY(c.u8(b));
  DNS_TRY(c.u8(d));
  return c.rest(rest);
}

// RRSIG and SIG. `overrun` is the error for a signer name that runs past
// the RDATA.
template <typename C>
Status signature(C& c, auto& type_covered, auto& algorithm, auto& labels, auto& original_ttl,
                 auto& expiration, auto& inception, auto& key_tag, auto& signer_name, auto& sig,
                 Error overrun) {
  DNS_TRY(c.u16(type_covered));
  DNS_TRY(c.u8(algorithm));
  DNS_TRY(c.u8(labels));
  DNS_TRY(c.u32(original_ttl));
  DNS_TRY(c.u32(expiration));
  DNS_TRY(c.u32(inception));
  DNS_TRY(c.u16(key_tag));
  DNS_TRY(c.name(signer_name, NameForm::uncompressed));
  DNS_TRY(c.within(overrun));
  return c.rest(sig);
}

}  // namespace rdata::layout

// DNSKEY and CDNSKEY.
struct DNSKEY {
  uint16_t flags = 0;
  uint8_t protocol = 0;
  uint8_t algorithm = 0;
  OctetView public_key;
  // Holds `public_key` for a key made by copyOwned; null for one read from
  // a packet.
  rdata::OwnedOctets owned;

  template <typename S, typename C>
  static Status fields(S& s, C& c) {
    return rdata::layout::u16u8u8Rest(c, s.flags, s.protocol, s.algorithm, s.public_key);
  }
  DNS_RDATA_CODEC(DNSKEY)

  // The same key holding its own copy of `public_key`, so that it can
  // outlive the packet it was read from. OutOfMemory.
  [[nodiscard]] Result<DNSKEY> copyOwned() const noexcept;
};

// DS and CDS.
struct DS {
  uint16_t keytag = 0;
  uint8_t algorithm = 0;
  uint8_t digest_type = 0;
  OctetView digest;
  template <typename S, typename C>
  static Status fields(S& s, C& c) {
    return rdata::layout::u16u8u8Rest(c, s.keytag, s.algorithm, s.digest_type, s.digest);
  }
  DNS_RDATA_CODEC(DS)
};

struct RRSIG {
  uint16_t type_covered = 0;
  uint8_t algorithm = 0;
  uint8_t labels = 0;
  uint32_t original_ttl = 0;
  uint32_t sig_expiration = 0;
  uint32_t sig_inception = 0;
  uint16_t keytag = 0;
  DnsName signer_name;
  OctetView signature;
  template <typename S, typename C>
  static Status fields(S& s, C& c) {
    DNS_TRY(c.atLeast(19, Error::PacketTooShort));
    return rdata::layout::signature(c, s.type_covered, s.algorithm, s.labels, s.original_ttl,
                                    s.sig_expiration, s.sig_inception, s.keytag, s.signer_name,
                                    s.signature, Error::PacketTooShort);
  }
  DNS_RDATA_CODEC(RRSIG)
};

struct NSEC {
  DnsName next_name;
  OctetView type_bitmaps;
  template <typename S, typename C>
  static Status fields(S& s, C& c) {
    DNS_TRY(c.name(s.next_name, NameForm::uncompressed));
    DNS_TRY(c.within(Error::PacketTooShort));
    return c.rest(s.type_bitmaps);
  }
  DNS_RDATA_CODEC(NSEC)
};

struct NSEC3 {
  uint8_t hash_algorithm = 0;
  uint8_t flags = 0;
  uint16_t iterations = 0;
  OctetView salt;
  OctetView next_hashed;
  OctetView type_bitmaps;
  template <typename S, typename C>
  static Status fields(S& s, C& c) {
    DNS_TRY(c.atLeast(5, Error::PacketTooShort));
    DNS_TRY(c.u8(s.hash_algorithm));
    DNS_TRY(c.u8(s.flags));
    DNS_TRY(c.u16(s.iterations));
    DNS_TRY(c.str8(s.salt));
    DNS_TRY(c.str8(s.next_hashed));
    DNS_TRY(c.within(Error::PacketTooShort));
    return c.rest(s.type_bitmaps);
  }
  DNS_RDATA_CODEC(NSEC3)
};

struct NSEC3PARAM {
  uint8_t hash_algorithm = 0;
  uint8_t flags = 0;
  uint16_t iterations = 0;
  OctetView salt;
  template <typename S, typename C>
  static Status fields(S& s, C& c) {
    DNS_TRY(c.atLeast(5, Error::PacketTooShort));
    DNS_TRY(c.u8(s.hash_algorithm));
    DNS_TRY(c.u8(s.flags));
    DNS_TRY(c.u16(s.iterations));
    return c.str8(s.salt);
  }
  DNS_RDATA_CODEC(NSEC3PARAM)
};
