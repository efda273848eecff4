/*
 * Defines the packet reader and writer of each DNSSEC RDATA struct from its field list, and
 * DNSKEY's owned copy.
 */
#include "rdata/dnssec.h"

DNS_RDATA_DEFINE_CODEC(DNSKEY)
DNS_RDATA_DEFINE_CODEC(DS)
DNS_RDATA_DEFINE_CODEC(RRSIG)
DNS_RDATA_DEFINE_CODEC(NSEC)
DNS_RDATA_DEFINE_CODEC(NSEC3)
DNS_RDATA_DEFINE_CODEC(NSEC3PARAM)

Result<DNSKEY> DNSKEY::copyOwned() const noexcept {
  return guardAllocation([&]() -> Result<DNSKEY> {
    DNSKEY copy = *this;
    copy.owned = rdata::ownOctets(copy);
    return copy;
  });
}
