// Signature checks, the canonical RRset form, key tags and DS digests on
// fuzzed records. The input is
//   octet 0     options: bits 0-1 the clock (0 the middle of each RRSIG's
//               validity period, 1 its inception, 2 its expiration, 3 the
//               clock of octets 1-8); bits 2-4 the RRSIG algorithm (0 as
//               written, 1-5 replaced by 8, 10, 13, 14, 15, 6 the key's)
//   octets 1-8  a clock, signed 64-bit seconds, big-endian
//   the rest    a DNS message: the RRset and its RRSIGs in the answer
//               section, DNSKEYs and DS records in the authority section
// so the input chooses the algorithm, the key and the signature octets.
// Seeds come from zones signed by an independent signer
// (fuzz/make_seeds.py), so valid signatures are reached.
//
// Every RRSIG is checked with every DNSKEY; invariants:
// - the outcome does not depend on the records' order, duplicates, TTLs
//   or the owner's ASCII case, and neither do the signed octets;
// - a signature found valid is inside its validity period, of a supported
//   algorithm, by a signer at or above the owner, over one owner, type and
//   class, and no longer valid with one signature octet or the original
//   TTL changed;
// - the canonical order holds each distinct RDATA once, sorted;
// - a key tag is the checksum of the DNSKEY RDATA as it is written;
// - a DS digest is the digest of the owner and DNSKEY RDATA as written; a
//   DS made from it designates every zone key, and a DS that designates a
//   key agrees with it in tag, algorithm and digest.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "constants.h"
#include "dnssec/canonical.h"
#include "dnssec/crypto.h"
#include "dnssec/keytag.h"
#include "dnssec/trust_anchor.h"
#include "dnssec/validator.h"
#include "record.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

// Enough to meet every pairing, few enough to keep each input quick.
constexpr size_t max_each = 4;
constexpr std::array<uint8_t, 5> kAlgorithms = {8, 10, 13, 14, 15};

struct Input {
  uint8_t options = 0;
  int64_t clock = 0;
  std::vector<DnsRecord> rrset;
  std::vector<RRSIG> rrsigs;
  std::vector<const DnsRecord*> keys;
  std::vector<DS> ds;
};

std::optional<Input> read(const uint8_t* data, size_t size, DnsMessage& msg) {
  if (size < 9) return std::nullopt;
  Input in;
  in.options = data[0];
  uint64_t clock = 0;
  for (size_t i = 1; i < 9; ++i) clock = (clock << 8) | data[i];
  in.clock = static_cast<int64_t>(clock);
  auto parsed = DnsMessage::parse(OctetView(data + 9, size - 9));
  if (!parsed) return std::nullopt;
  msg = std::move(*parsed);
  for (const DnsRecord& r : msg.records) {
    if (r.section == Section::answer) {
      if (const auto* sig = r.data.getIf<RDataTag::rrsig>()) {
        if (in.rrsigs.size() < max_each) in.rrsigs.push_back(*sig);
      } else {
        in.rrset.push_back(r);
      }
    } else if (r.section == Section::authority) {
      if (r.data.getIf<RDataTag::dnskey>() != nullptr && in.keys.size() < max_each) {
        in.keys.push_back(&r);
      } else if (const auto* ds = r.data.getIf<RDataTag::ds>(); ds && in.ds.size() < max_each) {
        in.ds.push_back(*ds);
      }
    }
  }
  return in;
}

DnsName swapCase(const DnsName& name) {
  DnsName out = name;
  for (size_t at = 0; at < out.len && out.storage[at] != 0; at += out.storage[at] + 1u) {
    for (size_t i = at + 1; i <= at + out.storage[at]; ++i) {
      const uint8_t c = out.storage[i];
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) out.storage[i] = c ^ 0x20;
    }
  }
  return out;
}

// The same RRset as a signer would not tell apart: reversed, its first
// record repeated, other TTLs, the owner's case swapped.
std::vector<DnsRecord> shuffled(const std::vector<DnsRecord>& rrset) {
  std::vector<DnsRecord> out(rrset.rbegin(), rrset.rend());
  out.push_back(rrset.front());
  for (DnsRecord& r : out) {
    r.ttl ^= 0x5A5A;
    r.name = swapCase(r.name);
  }
  return out;
}

bool oneKind(const std::vector<DnsRecord>& rrset) {
  return !rrset.empty() && std::all_of(rrset.begin(), rrset.end(), [&](const DnsRecord& r) {
    return r.name.eql(rrset[0].name) && r.rtype == rrset[0].rtype && r.rclass == rrset[0].rclass;
  });
}

bool sameOutcome(const Result<bool>& a, const Result<bool>& b) {
  if (a.ok() != b.ok()) return false;
  return a.ok() ? *a == *b : a.error() == b.error();
}

bool valid(const Result<bool>& r) { return r.ok() && *r; }

int64_t clockFor(const Input& in, const RRSIG& sig) {
  switch (in.options & 3) {
    case 0: return (int64_t{sig.sig_inception} + int64_t{sig.sig_expiration}) / 2;
    case 1: return sig.sig_inception;
    case 2: return sig.sig_expiration;
    default: return in.clock;
  }
}

RRSIG withAlgorithm(const Input& in, RRSIG sig, const DNSKEY& key) {
  const unsigned pick = (in.options >> 2) & 7;
  if (pick >= 1 && pick <= kAlgorithms.size()) sig.algorithm = kAlgorithms[pick - 1];
  if (pick == 6) sig.algorithm = key.algorithm;
  return sig;
}

// The octets a signature covers, or the error that stops them.
Result<std::vector<uint8_t>> signedData(const RRSIG& sig, const std::vector<DnsRecord>& rrset) {
  auto prefix = dnssec::validator::serializeRRSIG(sig);
  if (!prefix) return prefix.error();
  auto set = dnssec::canonical::CanonicalRRset::init(rrset);
  if (!set) return set.error();
  auto data = set->signedData(*prefix);
  if (!data) return data.error();
  return std::vector<uint8_t>(data->begin(), data->end());
}

void checkCanonicalForm(const std::vector<DnsRecord>& rrset) {
  auto set = dnssec::canonical::CanonicalRRset::init(rrset);
  if (!set) return;
  const auto& wire = set->rdata_wire;
  if (wire.size() != rrset.size()) fail("one canonical RDATA per record");
  for (size_t i = 1; i < set->order.size(); ++i) {
    if (!std::lexicographical_compare(wire[set->order[i - 1]].begin(),
                                      wire[set->order[i - 1]].end(), wire[set->order[i]].begin(),
                                      wire[set->order[i]].end())) {
      fail("canonical order sorted and without repeats");
    }
  }
  for (size_t i = 0; i < rrset.size(); ++i) {
    if (std::none_of(set->order.begin(), set->order.end(),
                     [&](size_t j) { return wire[j] == wire[i]; })) {
      fail("every record's RDATA in the canonical order");
    }
  }
}

void checkSignature(const Input& in, const RRSIG& written, const DnsRecord& key_record) {
  const DNSKEY& key = *key_record.data.getIf<RDataTag::dnskey>();
  const RRSIG sig = withAlgorithm(in, written, key);
  const int64_t now = clockFor(in, sig);
  const auto outcome = dnssec::validator::verifyRRSIG(in.rrset, sig, key.public_key, now);
  if (oneKind(in.rrset)) {
    const auto again = dnssec::validator::verifyRRSIG(shuffled(in.rrset), sig, key.public_key, now);
    if (!sameOutcome(outcome, again)) fail("record order, repeats, TTLs or owner case matter");
  }
  if (!valid(outcome)) return;

  if (!dnssec_algorithm::isSupported(sig.algorithm)) fail("valid with an unsupported algorithm");
  if (now < int64_t{sig.sig_inception} || now > int64_t{sig.sig_expiration}) {
    fail("valid outside the validity period");
  }
  const DnsName& owner = in.rrset[0].name;
  if (!owner.isPartOf(sig.signer_name) || sig.labels > dnssec::canonical::labelCount(owner)) {
    fail("valid for an owner outside the signer or with too many labels");
  }
  if (!oneKind(in.rrset)) fail("valid over records of several owners, types or classes");

  std::vector<uint8_t> changed_octets(sig.signature.begin(), sig.signature.end());
  if (!changed_octets.empty()) {
    changed_octets.back() ^= 1;
    RRSIG changed = sig;
    changed.signature = changed_octets;
    if (valid(dnssec::validator::verifyRRSIG(in.rrset, changed, key.public_key, now))) {
      fail("valid with a signature octet changed");
    }
  }
  RRSIG other_ttl = sig;
  other_ttl.original_ttl ^= 1;
  if (valid(dnssec::validator::verifyRRSIG(in.rrset, other_ttl, key.public_key, now))) {
    fail("valid with the original TTL changed");
  }
}

// RFC 4034 Appendix B's checksum, over the RDATA as written.
uint16_t checksum(OctetView rdata) {
  uint32_t acc = 0;
  for (size_t i = 0; i < rdata.size(); ++i)
    acc += (i & 1) != 0 ? rdata[i] : uint32_t{rdata[i]} << 8;
  acc += (acc >> 16) & 0xFFFF;
  return static_cast<uint16_t>(acc);
}

std::optional<dnssec::crypto::DigestKind> digestKind(uint8_t digest_type) {
  switch (digest_type) {
    case 1: return dnssec::crypto::DigestKind::sha1;
    case 2: return dnssec::crypto::DigestKind::sha256;
    case 4: return dnssec::crypto::DigestKind::sha384;
    default: return std::nullopt;
  }
}

void checkKey(const Input& in, const DnsRecord& record) {
  namespace ta = dnssec::trust_anchor;
  const DNSKEY& key = *record.data.getIf<RDataTag::dnskey>();
  const DnsName& owner = record.name;
  auto rdata = dnssec::canonical::serializeRData(record);
  if (!rdata) return;
  const uint16_t tag = dnssec::keytag::computeKeytag(key);
  if (tag != checksum(*rdata)) fail("key tag is not the RDATA checksum");

  const bool zone_key = key.protocol == 3 && (key.flags & 0x100) != 0;
  std::vector<uint8_t> digested(owner.wireBytes().begin(), owner.wireBytes().end());
  for (size_t i = 0; i < digested.size();) {
    const size_t len = digested[i];
    for (size_t j = i + 1; j <= i + len; ++j) digested[j] = name::dnsToLower(digested[j]);
    i += len + 1;
  }
  digested.insert(digested.end(), rdata->begin(), rdata->end());
  for (uint8_t type : {uint8_t{1}, uint8_t{2}, uint8_t{4}}) {
    const auto digest = ta::computeDNSKEYDigest(owner, key, type);
    if (!digest) continue;
    const auto expected = dnssec::crypto::digest(*digestKind(type), digested);
    if (!expected || *digest != *expected) fail("DS digest is not the digest of owner and RDATA");
    const DS made{tag, key.algorithm, type, *digest};
    if (ta::validateDS(made, key, swapCase(owner)) != zone_key) {
      fail("a DS made from a key's digest does not designate it");
    }
  }
  for (const DS& ds : in.ds) {
    const bool designates = ta::validateDS(ds, key, owner);
    if (designates != ta::validateDS(ds, key, swapCase(owner))) fail("DS check depends on case");
    if (!designates) continue;
    const auto digest = ta::computeDNSKEYDigest(owner, key, ds.digest_type);
    if (!zone_key || ds.keytag != tag || ds.algorithm != key.algorithm || !digest ||
        !std::equal(digest->begin(), digest->end(), ds.digest.begin(), ds.digest.end())) {
      fail("a DS designates a key it does not match");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  DnsMessage msg;
  const auto in = read(data, size, msg);
  if (!in) return 0;

  if (!in->rrset.empty()) {
    checkCanonicalForm(in->rrset);
    for (const RRSIG& sig : in->rrsigs) {
      if (oneKind(in->rrset)) {
        const auto a = signedData(sig, in->rrset);
        const auto b = signedData(sig, shuffled(in->rrset));
        if (a.ok() != b.ok() || (a.ok() ? *a != *b : a.error() != b.error())) {
          fail("signed octets depend on record order, repeats, TTLs or owner case");
        }
      }
      for (const DnsRecord* key : in->keys) checkSignature(*in, sig, *key);
    }
  }
  for (const DnsRecord* key : in->keys) checkKey(*in, *key);
  return 0;
}
