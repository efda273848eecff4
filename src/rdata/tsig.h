#pragma once

// TSIG (RFC 8945) transaction signatures as records.

#include "rdata/common.h"

struct TSIG {
  DnsName algorithm;
  uint64_t time_signed = 0;  // 48 bits on the wire
  uint16_t fudge = 0;
  OctetView mac;
  uint16_t original_id = 0;
  uint16_t error_code = 0;
  OctetView other_data;

  // `mac` and `other_data` carry u16 lengths: a longer one is not written
  // (FieldTooLong). Only the low 48 bits of `time_signed` are written.
  template <typename S, typename C>
  static Status fields(S& s, C& c) {
    DNS_TRY(c.name(s.algorithm, NameForm::uncompressed));
    DNS_TRY(c.u48(s.time_signed));
    DNS_TRY(c.u16(s.fudge));
    DNS_TRY(c.str16(s.mac));
    DNS_TRY(c.u16(s.original_id));
    DNS_TRY(c.u16(s.error_code));
    DNS_TRY(c.str16(s.other_data));
    return c.exact(Error::RdataLengthMismatch);
  }
  DNS_RDATA_CODEC(TSIG)
};
