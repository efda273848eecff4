#include "rdata/dnssec.h"

#include <new>

DNS_RDATA_DEFINE_CODEC(DNSKEY)
DNS_RDATA_DEFINE_CODEC(DS)
DNS_RDATA_DEFINE_CODEC(RRSIG)
DNS_RDATA_DEFINE_CODEC(NSEC)
DNS_RDATA_DEFINE_CODEC(NSEC3)
DNS_RDATA_DEFINE_CODEC(NSEC3PARAM)

Result<DNSKEY> DNSKEY::copyOwned() const noexcept {
  try {
    DNSKEY copy = *this;
    copy.owned = rdata::ownOctets(copy);
    return copy;
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
}
