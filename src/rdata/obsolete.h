/*
 * Lays out historic record types with the same fields-template scheme: a codec object runs each
 * type's calls in read, write or walk mode. The mailbox types read their names in compressed form.
 * SIG, KEY and DLV reuse the RRSIG, DNSKEY and DS helpers. A6 alone has a layout whose length
 * depends on a field.
 */
#pragma once

// Obsolete and historic types still met on the wire: MB, MG, MR, MINFO,
// SIG, KEY, A6, DLV, SPF.

#include <optional>

#include "rdata/common.h"
#include "rdata/dnssec.h"

struct MB {
  DnsName madname;
  template <typename S, typename C>
  static Status fields(S& s, C& c) {
    // MB, MG, MR and MINFO are the only types here whose names use NameForm::compressed.
    return rdata::layout::oneName(c, s.madname, NameForm::compressed);
  }
  DNS_RDATA_CODEC(MB)
};

struct MG {
  DnsName mgmname;
  template <typename S, typename C>
  static Status fields(S& s, C& c) {
    return rdata::layout::oneName(c, s.mgmname, NameForm::compressed);
  }
  DNS_RDATA_CODEC(MG)
};

struct MR {
  DnsName newname;
  template <typename S, typename C>
  static Status fields(S& s, C& c) {
    return rdata::layout::oneName(c, s.newname, NameForm::compressed);
  }
  DNS_RDATA_CODEC(MR)
};

struct MINFO {
  DnsName rmailbx;
  DnsName emailbx;
  template <typename S, typename C>
  static Status fields(S& s, C& c) {
    DNS_TRY(c.name(s.rmailbx, NameForm::compressed));
    return c.name(s.emailbx, NameForm::compressed);
  }
  DNS_RDATA_CODEC(MINFO)
};

// The RRSIG layout; a signer name running past the RDATA is a length
// mismatch here, and there is no minimum length.
struct SIG {
  uint16_t type_covered = 0;
  uint8_t algorithm = 0;
  uint8_t labels = 0;
  uint32_t original_ttl = 0;
  uint32_t signature_expiration = 0;
  uint32_t signature_inception = 0;
  uint16_t key_tag = 0;
  DnsName signer_name;
  OctetView signature;
  template <typename S, typename C>
  static Status fields(S& s, C& c) {
    // The overrun error is RdataLengthMismatch, where RRSIG uses PacketTooShort, and no atLeast
    // runs first, so a short RDATA fails at whichever field runs out.
    return rdata::layout::signature(c, s.type_covered, s.algorithm, s.labels, s.original_ttl,
                                    s.signature_expiration, s.signature_inception, s.key_tag,
                                    s.signer_name, s.signature, Error::RdataLengthMismatch);
  }
  DNS_RDATA_CODEC(SIG)
};

// The DNSKEY layout.
struct KEY {
  uint16_t flags = 0;
  uint8_t protocol = 0;
  uint8_t algorithm = 0;
  OctetView public_key;
  template <typename S, typename C>
  static Status fields(S& s, C& c) {
    return rdata::layout::u16u8u8Rest(c, s.flags, s.protocol, s.algorithm, s.public_key);
  }
  DNS_RDATA_CODEC(KEY)
};

// `address_suffix` holds 16 - prefix_len / 8 octets; `prefix_name` is there
// exactly when prefix_len > 0. A value breaking either cannot be written
// (InvalidRdata).
struct A6 {
  uint8_t prefix_len = 0;
  OctetView address_suffix;
  std::optional<DnsName> prefix_name;

  // Keeps every octet the prefix leaves, a partial one included: 0 gives 16, 64 gives 8, 127 gives
  // 1, 128 gives 0.
  static constexpr size_t suffixLength(uint8_t prefix_len) noexcept {
    return prefix_len <= 128 ? 16 - prefix_len / 8 : 0;
  }

  template <typename S, typename C>
  static Status fields(S& s, C& c) {
    DNS_TRY(c.u8(s.prefix_len));
    // Checked in every mode, so a prefix_len of 200 fails here before suffixLength is used.
    DNS_TRY(c.check(s.prefix_len <= 128, Error::RdataLengthMismatch));
    if constexpr (C::mode == rdata::codec::Mode::write) {
      // Refuses, for example, prefix_len 0 with a name or prefix_len 64 without one.
      if (s.prefix_len > 128 || s.prefix_name.has_value() != (s.prefix_len > 0)) {
        return Error::InvalidRdata;
      }
    }
    DNS_TRY(c.fixed(s.address_suffix, suffixLength(s.prefix_len)));
    if constexpr (C::mode == rdata::codec::Mode::read) {
      // An empty name is created only for a nonzero prefix, so the next line reads a name exactly
      // then.
      if (s.prefix_len > 0) s.prefix_name.emplace();
    }
    if (s.prefix_name) DNS_TRY(c.name(*s.prefix_name, NameForm::uncompressed));
    // Any octet after the suffix or the name is an RdataLengthMismatch.
    return c.exact(Error::RdataLengthMismatch);
  }
  DNS_RDATA_CODEC(A6)
};

// The DS layout.
struct DLV {
  uint16_t key_tag = 0;
  uint8_t algorithm = 0;
  uint8_t digest_type = 0;
  OctetView digest;
  template <typename S, typename C>
  static Status fields(S& s, C& c) {
    return rdata::layout::u16u8u8Rest(c, s.key_tag, s.algorithm, s.digest_type, s.digest);
  }
  DNS_RDATA_CODEC(DLV)
};

struct SPF {
  OctetView data;
  template <typename S, typename C>
  static Status fields(S& s, C& c) {
    return rdata::layout::whole(c, s.data);
  }
  DNS_RDATA_CODEC(SPF)
};
