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
    auto buf = std::make_shared<const std::vector<uint8_t>>(public_key.begin(), public_key.end());
    copy.public_key = Octets(buf->data(), buf->size());
    copy.storage = std::move(buf);
    return copy;
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
}
