#pragma once

// Service binding and server-specific types: SVCB (also HTTPS), ALIAS, LUA,
// ENT.

#include "rdata/common.h"

// SVCB and HTTPS. The target is never compressed (RFC 9460 section 2.2) but
// is remembered as a target for later names; `params` are not taken apart.
struct SVCB {
  uint16_t priority = 0;
  DnsName target;
  OctetView params;
  template <typename S, typename C>
  static Status fields(S& s, C& c) {
    DNS_TRY(c.u16(s.priority));
    DNS_TRY(c.name(s.target, NameForm::uncompressed));
    DNS_TRY(c.within(Error::PacketTooShort));
    return c.rest(s.params);
  }
  DNS_RDATA_CODEC(SVCB)
};

struct ALIAS {
  DnsName target;
  template <typename S, typename C>
  static Status fields(S& s, C& c) {
    return rdata::layout::oneName(c, s.target, NameForm::uncompressed);
  }
  DNS_RDATA_CODEC(ALIAS)
};

struct LUA {
  uint16_t target_type = 0;
  OctetView script_code;
  template <typename S, typename C>
  static Status fields(S& s, C& c) {
    DNS_TRY(c.atLeast(2, Error::PacketTooShort));
    DNS_TRY(c.u16(s.target_type));
    return c.rest(s.script_code);
  }
  DNS_RDATA_CODEC(LUA)
};

// An empty non-terminal: no RDATA at all.
struct ENT {
  template <typename S, typename C>
  static Status fields(S&, C& c) {
    return c.exact(Error::RdataLengthMismatch);
  }
  DNS_RDATA_CODEC(ENT)
};
