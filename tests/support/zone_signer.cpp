/*
 * Builds DNSSEC material for resolver tests: Ed25519 zone keys derived from a repeated seed octet,
 * DNSKEY, DS and RRSIG records, and key tags computed or forced to a chosen value. rrsigFields
 * lays out the RRSIG fields shared by the signed data and the record, rrsigOver appends the
 * canonical RRset and signs it, and delegateSigned wires a parent and a child server of a
 * FakeUpstream with a signed DS and a signed DNSKEY set.
 */
#include "zone_signer.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "dnssec_records.h"
#include "packet.h"

namespace test_support {

namespace {

void put16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void put32(Bytes& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v >> 16));
  put16(out, static_cast<uint16_t>(v));
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Labels of the owner as an RRSIG counts them (no root, no leading "*").
uint8_t labelsOf(std::string_view owner) {
  std::string name = lower(owner);
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty()) return 0;
  uint8_t n = static_cast<uint8_t>(std::count(name.begin(), name.end(), '.') + 1);
  // A leading wildcard label is not counted: "*.a.example." becomes "*.a.example", 3 labels, then
  // 2.
  if (name.rfind("*.", 0) == 0) --n;
  return n;
}

Bytes rrsigFields(const std::vector<Rr>& rrset, std::string_view signer, uint16_t keytag,
                  const Validity& v) {
  Bytes out;
  put16(out, rrset.front().type);
  // The same algorithm octet that ed25519ZoneKey writes into each key.
  out.push_back(15);
  out.push_back(labelsOf(rrset.front().owner));
  put32(out, v.original_ttl);
  put32(out, v.expiration);
  put32(out, v.inception);
  put16(out, keytag);
  const Bytes name = wireName(lower(signer));
  out.insert(out.end(), name.begin(), name.end());
  return out;
}

Rr rrsigRecord(const std::vector<Rr>& rrset, Bytes rdata) {
  if (rrset.empty()) std::abort();
  return rawRr(rrset.front().section, rrset.front().owner, 46, rrset.front().ttl, std::move(rdata));
}

}  // namespace

uint16_t keytagOf(const Bytes& rdata) {
  uint32_t ac = 0;
  // Octets at even offsets add as high octets and odd ones as low, then the carry above 16 bits is
  // folded in once; for {0x01, 0x02, 0x03} the sum is 0x0100 + 0x02 + 0x0300 = 0x0402.
  for (size_t i = 0; i < rdata.size(); ++i) ac += (i & 1) ? rdata[i] : uint32_t{rdata[i]} << 8;
  ac += (ac >> 16) & 0xFFFF;
  return static_cast<uint16_t>(ac & 0xFFFF);
}

ZoneKey ed25519ZoneKey(uint8_t seed_byte, uint16_t flags) {
  ZoneKey k;
  // The seed is 32 copies of one octet, so the same seed octet always gives the same key and the
  // same signatures.
  k.seed.assign(32, seed_byte);
  put16(k.rdata, flags);
  k.rdata.push_back(3);
  k.rdata.push_back(15);
  const Bytes pub = ed25519Public(k.seed);
  k.rdata.insert(k.rdata.end(), pub.begin(), pub.end());
  k.keytag = keytagOf(k.rdata);
  return k;
}

void tuneKeytag(Bytes& rdata, size_t pos, uint16_t keytag) {
  // Octets at an even and an odd offset move the high and the low half of
  // the sum independently.
  if (pos % 2 != 0 || pos + 1 >= rdata.size()) std::abort();
  rdata[pos] = 0;
  rdata[pos + 1] = 0;
  uint32_t base = 0;
  for (size_t i = 0; i < rdata.size(); ++i) base += (i & 1) ? rdata[i] : uint32_t{rdata[i]} << 8;
  // Tries all 65536 pairs against a base computed with the two octets zeroed, and aborts if none
  // yields keytag.
  for (uint32_t hi = 0; hi < 256; ++hi) {
    for (uint32_t lo = 0; lo < 256; ++lo) {
      uint32_t ac = base + (hi << 8) + lo;
      ac += (ac >> 16) & 0xFFFF;
      if ((ac & 0xFFFF) == keytag) {
        rdata[pos] = static_cast<uint8_t>(hi);
        rdata[pos + 1] = static_cast<uint8_t>(lo);
        return;
      }
    }
  }
  std::abort();
}

Bytes collidingDnskey(uint16_t keytag, uint16_t variant) {
  Bytes rdata = {0x01, 0x01, 3, 15};
  // 36 octets: four fixed octets, then 32 filler octets; variant overwrites offsets 4 and 5 so
  // different variants give different keys, and offsets 34 and 35 are then tuned so each still has
  // the requested key tag.
  for (int i = 0; i < 32; ++i) rdata.push_back(static_cast<uint8_t>(0x40 + i));
  rdata[4] = static_cast<uint8_t>(variant >> 8);
  rdata[5] = static_cast<uint8_t>(variant);
  tuneKeytag(rdata, 34, keytag);
  return rdata;
}

Rr rrsigOver(const std::vector<Rr>& rrset, std::string_view signer, const ZoneKey& key,
             const Validity& validity) {
  const Bytes fields = rrsigFields(rrset, signer, key.keytag, validity);
  std::vector<Bytes> rdatas;
  for (const Rr& r : rrset) rdatas.push_back(r.rdata);
  // Sorted octet by octet and deduplicated, so the signed data does not depend on the RRset's
  // order or repeats.
  std::sort(rdatas.begin(), rdatas.end());
  rdatas.erase(std::unique(rdatas.begin(), rdatas.end()), rdatas.end());
  Bytes data = fields;
  const Bytes owner = wireName(lower(rrset.front().owner));
  for (const Bytes& rdata : rdatas) {
    data.insert(data.end(), owner.begin(), owner.end());
    put16(data, rrset.front().type);
    put16(data, 1);
    // Each record in the signed data carries the validity's original TTL and class 1, not the
    // record's own TTL.
    put32(data, validity.original_ttl);
    put16(data, static_cast<uint16_t>(rdata.size()));
    data.insert(data.end(), rdata.begin(), rdata.end());
  }
  return rrsigRecord(rrset, cat({fields, ed25519Sign(key.seed, data)}));
}

Rr junkRrsigOver(const std::vector<Rr>& rrset, std::string_view signer, uint16_t keytag,
                 uint8_t variant, const Validity& validity) {
  Bytes signature(64, variant);
  // A signature of the right length that no signing produced, so junk signatures differ only by
  // variant and fields.
  signature[63] = 0x01;
  return rrsigRecord(rrset, cat({rrsigFields(rrset, signer, keytag, validity), signature}));
}

Rr dnskeyRr(std::string_view owner, const Bytes& rdata, uint32_t ttl) {
  return rawRr(1, owner, 48, ttl, rdata);
}

Rr dsRr(std::string_view owner, const Bytes& dnskey_rdata, uint32_t ttl) {
  const Bytes input = cat({wireName(lower(owner)), dnskey_rdata});
  Bytes digest(32);
  unsigned int len = 0;
  if (EVP_Digest(input.data(), input.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1) {
    std::abort();
  }
  Bytes rdata;
  put16(rdata, keytagOf(dnskey_rdata));
  // Needs at least four octets of DNSKEY rdata: offset 3 is copied as the algorithm, then digest
  // type octet 2, then the SHA-256 digest of the lower-cased owner name followed by the key's
  // rdata.
  rdata.push_back(dnskey_rdata[3]);
  rdata.push_back(2);
  return rawRr(1, owner, 43, ttl, cat({rdata, digest}));
}

std::vector<Rr> signedRrset(std::vector<Rr> rrset, std::string_view signer, const ZoneKey& key,
                            const Validity& validity) {
  Rr sig = rrsigOver(rrset, signer, key, validity);
  rrset.push_back(std::move(sig));
  return rrset;
}

void delegateSigned(FakeUpstream& net, std::string_view parent_ip, std::string_view parent,
                    const ZoneKey& parent_key, const std::string& child, std::string_view ip,
                    const ZoneKey& key, std::vector<Bytes> keys) {
  // The DS always comes from key, and the DNSKEY set is always signed by key, even when keys lists
  // other rdatas without it.
  if (keys.empty()) keys.push_back(key.rdata);
  std::vector<Rr> dnskeys;
  for (const Bytes& k : keys) dnskeys.push_back(dnskeyRr(child, k));
  net.server(parent_ip)
      .on(child, QType::ds, answer(signedRrset({dsRr(child, key.rdata)}, parent, parent_key)))
      .delegate(child, {"ns." + child}, {{"ns." + child, std::string(ip)}});
  net.server(ip).on(child, QType::dnskey, answer(signedRrset(dnskeys, child, key)));
}

}  // namespace test_support
