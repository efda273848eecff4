/*
 * Exercises verifyRRSIG, which takes an RRset, an RRSIG, raw public key octets and a clock value
 * and gives true, false or an error. Signed fixture zones for five algorithms supply real RRsets,
 * signatures and keys. Tests alter records, signature fields, keys or the clock and compare the
 * outcome as the string from describe. handSignedData and handSign build signed data octet by
 * octet, so the test decides exactly what was signed. Published examples, RSA size limits, keys
 * kept between calls and threads, and Ed25519 encodings complete the checks.
 */
#include "dnssec/validator.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cases.h"
#include "dnssec/keytag.h"
#include "dnssec_records.h"
#include "packet.h"

namespace {

using test_support::base64;
using test_support::Bytes;
using test_support::cat;
using test_support::dn;
using test_support::hex;
using test_support::RawRecord;
using test_support::RecordSet;
using test_support::wireName;

// The fixture zones are signed from 2024-01-01 to 2034-01-01.
constexpr int64_t kInception = 1704067200;
constexpr int64_t kExpiration = 2019686400;
// kNow lies strictly between kInception and kExpiration, so the fixture signatures are valid at it
// unless a test moves the clock.
constexpr int64_t kNow = 1735689600;  // 2025-01-01

// Each zone loads once, on first use, into a function-local static. Any algorithm other than 8,
// 10, 13 and 14 gets the Ed25519 zone.
const RecordSet& zone(int algorithm) {
  static const RecordSet z8 = RecordSet::fromFixture("dnssec/example-alg8.zone");
  static const RecordSet z10 = RecordSet::fromFixture("dnssec/example-alg10.zone");
  static const RecordSet z13 = RecordSet::fromFixture("dnssec/example-alg13.zone");
  static const RecordSet z14 = RecordSet::fromFixture("dnssec/example-alg14.zone");
  static const RecordSet z15 = RecordSet::fromFixture("dnssec/example-alg15.zone");
  switch (algorithm) {
    case 8: return z8;
    case 10: return z10;
    case 13: return z13;
    case 14: return z14;
    default: return z15;
  }
}

Result<bool> verify(const std::vector<DnsRecord>& rrset, const RRSIG& sig, const DNSKEY& key,
                    int64_t now = kNow) {
  // Only the key's public_key is passed, so the DNSKEY's flags and protocol play no part in these
  // checks.
  return dnssec::validator::verifyRRSIG(rrset, sig, key.public_key, now);
}

std::string describe(const Result<bool>& r) {
  // Errors become their names and results "true" or "false", so each case needs one string
  // comparison.
  if (!r) return std::string(errorName(r.error()));
  return *r ? "true" : "false";
}

// Every signed RRset of every fixture zone verifies with the zone's key; the
// zone holds names in capitals inside SOA and MX data, NSEC chains, a
// wildcard owner and a three-record address set out of canonical order.
struct ZoneCase {
  const char* name;
  int algorithm;
};

class SignedZone : public testing::TestWithParam<ZoneCase> {};

constexpr ZoneCase kZoneCases[] = {
    {"RsaSha256", 8}, {"RsaSha512", 10}, {"EcdsaP256", 13}, {"EcdsaP384", 14}, {"Ed25519", 15},
};

struct Owned {
  const char* owner;
  QType type;
};
// Ten RRsets, covering names in capitals inside SOA and MX data, NSEC records, the DNSKEY set
// itself and a wildcard owner.
constexpr Owned kSigned[] = {
    {"example.", QType::soa},        {"example.", QType::ns},       {"example.", QType::mx},
    {"example.", QType::dnskey},     {"example.", QType::nsec},     {"ns1.example.", QType::a},
    {"www.example.", QType::a},      {"www.example.", QType::nsec}, {"txt.example.", QType::txt},
    {"*.wild.example.", QType::txt},
};

TEST_P(SignedZone, EverySignedRRsetVerifiesWithTheZoneKey) {
  const RecordSet& z = zone(GetParam().algorithm);
  const DNSKEY key = z.dnskey("example.");
  for (const Owned& o : kSigned) {
    SCOPED_TRACE(std::string(o.owner) + " type " + std::to_string(static_cast<int>(o.type)));
    auto rrset = z.rrset(o.owner, o.type);
    ASSERT_FALSE(rrset.empty());
    EXPECT_EQ(describe(verify(rrset, z.rrsig(o.owner, o.type), key)), "true");
  }
}

TEST_P(SignedZone, RecordTtlAndOwnerCaseDoNotMatterButRecordOrderDoesNot) {
  const RecordSet& z = zone(GetParam().algorithm);
  const DNSKEY key = z.dnskey("example.");
  const RRSIG sig = z.rrsig("www.example.", QType::a);
  auto rrset = z.rrset("www.example.", QType::a);
  ASSERT_EQ(rrset.size(), 3u);
  // Arrival order, TTLs and the owner's case are not signed.
  std::swap(rrset[0], rrset[2]);
  for (auto& r : rrset) {
    r.ttl = 17;
    r.name = dn("WWW.Example.");
  }
  EXPECT_EQ(describe(verify(rrset, sig, key)), "true");
}

TEST_P(SignedZone, TamperedDataOrSignatureDoesNotVerify) {
  const RecordSet& z = zone(GetParam().algorithm);
  const DNSKEY key = z.dnskey("example.");
  const RRSIG sig = z.rrsig("www.example.", QType::a);
  const auto rrset = z.rrset("www.example.", QType::a);

  // Each alteration starts from an unchanged copy. The result must be false, not an error, because
  // the records still form one RRset and the checks before the signature still pass.
  auto changed_address = rrset;
  changed_address[1].data = A{{192, 0, 2, 99}};
  EXPECT_EQ(describe(verify(changed_address, sig, key)), "false");

  auto missing_record = rrset;
  missing_record.pop_back();
  EXPECT_EQ(describe(verify(missing_record, sig, key)), "false");

  auto moved = rrset;
  for (auto& r : moved) r.name = dn("www2.example.");
  EXPECT_EQ(describe(verify(moved, sig, key)), "false");

  RRSIG other_ttl = sig;
  // The original TTL is part of the signed prefix, so changing it by one changes the data signed.
  other_ttl.original_ttl += 1;
  EXPECT_EQ(describe(verify(rrset, other_ttl, key)), "false");

  Bytes flipped(sig.signature.begin(), sig.signature.end());
  // Flips one bit in the middle of the signature.
  flipped[flipped.size() / 2] ^= 0x01;
  RRSIG bad_sig = sig;
  bad_sig.signature = flipped;
  EXPECT_EQ(describe(verify(rrset, bad_sig, key)), "false");

  // A good signature of another RRset.
  const RRSIG other_zone_sig = z.rrsig("ns1.example.", QType::a);
  // ns1.example. has its own valid signature, but over other data, so it does not fit the www set.
  EXPECT_EQ(describe(verify(rrset, other_zone_sig, key)), "false");
}

TEST_P(SignedZone, DuplicateRecordsAreSignedOnce) {
  const RecordSet& z = zone(GetParam().algorithm);
  auto rrset = z.rrset("www.example.", QType::a);
  // Three records become five: copies of two are added, one at each end. They still verify,
  // because repeats are dropped before the data is signed.
  rrset.push_back(rrset[1]);
  rrset.insert(rrset.begin(), rrset[2]);
  EXPECT_EQ(describe(verify(rrset, z.rrsig("www.example.", QType::a), z.dnskey("example."))),
            "true");
}

TEST_P(SignedZone, WildcardExpansionIsCheckedAgainstTheWildcardOwner) {
  const RecordSet& z = zone(GetParam().algorithm);
  const DNSKEY key = z.dnskey("example.");
  const RRSIG sig = z.rrsig("*.wild.example.", QType::txt);
  auto rrset = z.rrset("*.wild.example.", QType::txt);
  // The wildcard's own owner is not an expansion, because its label count matches the labels
  // field.
  EXPECT_FALSE(dnssec::validator::isWildcardExpansion(rrset[0].name, sig));

  // Expansions one and two labels deep, one in mixed case, verify against the signature made for
  // *.wild.example.
  for (const char* expanded : {"host.wild.example.", "a.b.Wild.example."}) {
    SCOPED_TRACE(expanded);
    auto answer = rrset;
    for (auto& r : answer) r.name = dn(expanded);
    EXPECT_EQ(describe(verify(answer, sig, key)), "true");
    EXPECT_TRUE(dnssec::validator::isWildcardExpansion(answer[0].name, sig));
  }
  // Expanded under another parent, the signature does not fit.
  auto elsewhere = rrset;
  // The labels field picks *.other.example. here, which is not the signed owner.
  for (auto& r : elsewhere) r.name = dn("host.other.example.");
  EXPECT_EQ(describe(verify(elsewhere, sig, key)), "false");
}

INSTANTIATE_TEST_SUITE_P(Algorithms, SignedZone, testing::ValuesIn(kZoneCases),
                         test_support::CaseName());

// Checks that come before any cryptography.
struct PreCheckCase {
  const char* name;
  int64_t now;
  // Fields of zero or -1 leave the fixture signature's values alone, so the first two cases check
  // the real signature at both ends of its window.
  int algorithm;       // replaces the RRSIG's algorithm when non-zero
  uint32_t inception;  // replaces the RRSIG's times when non-zero
  uint32_t expiration;
  int labels;         // replaces the labels field when non-negative
  const char* owner;  // re-owns the RRset when non-null
  const char* expect;
};

class PreChecks : public testing::TestWithParam<PreCheckCase> {};

// Inception above expiration: a clock before inception reports SignatureNotYetValid, and one after
// both reports SignatureExpired. The clock values -1 and 2^32 lie outside the 32-bit signature
// times. Algorithm 5 with an expired clock still reports AlgorithmNotSupported, so the algorithm
// is checked before the times.
constexpr PreCheckCase kPreChecks[] = {
    {"ValidAtInception", kInception, 0, 0, 0, -1, nullptr, "true"},
    {"ValidAtExpiration", kExpiration, 0, 0, 0, -1, nullptr, "true"},
    {"OneSecondBeforeInception", kInception - 1, 0, 0, 0, -1, nullptr, "SignatureNotYetValid"},
    {"OneSecondAfterExpiration", kExpiration + 1, 0, 0, 0, -1, nullptr, "SignatureExpired"},
    {"ExpirationBelowInception", 1800000000, 0, 1900000000, 1700000000, -1, nullptr,
     "SignatureNotYetValid"},
    {"ExpirationBelowInceptionLater", 1950000000, 0, 1900000000, 1700000000, -1, nullptr,
     "SignatureExpired"},
    {"ClockBefore1970", -1, 0, 0, 0, -1, nullptr, "SignatureNotYetValid"},
    {"ClockPast2106", int64_t{1} << 32, 0, 0, 0, -1, nullptr, "SignatureExpired"},
    {"RsaSha1EvenWhenExpired", kExpiration + 1, 5, 0, 0, -1, nullptr, "AlgorithmNotSupported"},
    {"Ed448", kNow, 16, 0, 0, -1, nullptr, "AlgorithmNotSupported"},
    {"UnassignedAlgorithm", kNow, 200, 0, 0, -1, nullptr, "AlgorithmNotSupported"},
    {"OwnerOutsideSigner", kNow, 0, 0, 0, -1, "www.other.", "InvalidRRSIG"},
    {"OwnerAboveSigner", kNow, 0, 0, 0, 0, ".", "InvalidRRSIG"},
    {"LabelsAboveOwnerCount", kNow, 0, 0, 0, 3, nullptr, "InvalidRRSIG"},
};

TEST_P(PreChecks, DecideBeforeTheSignature) {
  const PreCheckCase& c = GetParam();
  const RecordSet& z = zone(15);
  RRSIG sig = z.rrsig("www.example.", QType::a);
  auto rrset = z.rrset("www.example.", QType::a);
  // Changing the algorithm or times breaks the signature, so each such case passes only if a check
  // before the cryptography decides it.
  if (c.algorithm != 0) sig.algorithm = static_cast<uint8_t>(c.algorithm);
  if (c.inception != 0) {
    sig.sig_inception = c.inception;
    sig.sig_expiration = c.expiration;
  }
  if (c.labels >= 0) sig.labels = static_cast<uint8_t>(c.labels);
  if (c.owner != nullptr) {
    for (auto& r : rrset) r.name = dn(c.owner);
  }
  EXPECT_EQ(describe(verify(rrset, sig, z.dnskey("example."), c.now)), c.expect);
}

INSTANTIATE_TEST_SUITE_P(Table, PreChecks, testing::ValuesIn(kPreChecks), test_support::CaseName());

// verifyRRSIG gives the same set errors as CanonicalRRset::init.
TEST(Rrset, RecordsThatAreNotOneRRsetAreRefused) {
  const RecordSet& z = zone(15);
  const DNSKEY key = z.dnskey("example.");
  const RRSIG sig = z.rrsig("www.example.", QType::a);
  auto www = z.rrset("www.example.", QType::a);

  auto names = www;
  names[2].name = dn("ns1.example.");
  EXPECT_EQ(describe(verify(names, sig, key)), "MixedNames");
  auto types = www;
  types[1] = z.rrset("example.", QType::mx)[0];
  // The MX record is moved to www's owner, so only its type differs.
  types[1].name = www[0].name;
  EXPECT_EQ(describe(verify(types, sig, key)), "MixedTypes");
  auto classes = www;
  classes[1].rclass = QClass::chaos;
  EXPECT_EQ(describe(verify(classes, sig, key)), "MixedClasses");
  // Owner and type both differ: the owner is reported.
  auto both = www;
  both[1] = z.rrset("example.", QType::mx)[0];
  // Owner and type both differ here, and the name check decides.
  EXPECT_EQ(describe(verify(both, sig, key)), "MixedNames");
}

// Keys and signatures that no algorithm can use.
struct MalformedCase {
  const char* name;
  int algorithm;
  // Both hooks are plain function pointers, so captureless lambdas can fill the constexpr table.
  Bytes (*key)(const DNSKEY& good);
  Bytes (*signature)(const RRSIG& good);
  const char* expect;
};

Bytes same(const DNSKEY& k) { return Bytes(k.public_key.begin(), k.public_key.end()); }
Bytes sameSig(const RRSIG& s) { return Bytes(s.signature.begin(), s.signature.end()); }

// An ECDSA signature in the DER form of X9.62 instead of r and s.
Bytes derSig(const RRSIG& s) {
  Bytes r(s.signature.begin(), s.signature.begin() + 32);
  Bytes v(s.signature.begin() + 32, s.signature.end());
  auto integer = [](const Bytes& x) {
    Bytes out = {0x02};
    Bytes body = x;
    if (body[0] & 0x80) body.insert(body.begin(), 0x00);
    out.push_back(static_cast<uint8_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
  };
  Bytes seq = integer(r);
  Bytes sv = integer(v);
  seq.insert(seq.end(), sv.begin(), sv.end());
  Bytes der = {0x30, static_cast<uint8_t>(seq.size())};
  der.insert(der.end(), seq.begin(), seq.end());
  return der;
}

// A key that cannot be read gives InvalidPublicKey, and an EC or Ed25519 signature of the wrong
// length gives InvalidSignature. A cut RSA signature, an empty one, a zero r or an s of all 0xFF
// octets gives false. In 0001000101 the leading zero selects a two-octet exponent length, 0x0100 =
// 256, with only two octets after it.
constexpr MalformedCase kMalformed[] = {
    {"RsaKeyOfTwoOctets", 8, [](const DNSKEY&) { return hex("0301"); }, sameSig,
     "InvalidPublicKey"},
    {"RsaExponentReachingTheEnd", 8, [](const DNSKEY&) { return hex("03010001"); }, sameSig,
     "InvalidPublicKey"},
    {"RsaLongExponentLengthPastTheEnd", 8, [](const DNSKEY&) { return hex("0001000101"); }, sameSig,
     "InvalidPublicKey"},
    {"RsaSignatureCut", 8, same,
     [](const RRSIG& s) { return Bytes(s.signature.begin(), s.signature.end() - 1); }, "false"},
    {"RsaSha512EmptySignature", 10, same, [](const RRSIG&) { return Bytes{}; }, "false"},
    {"P256KeyWithPointPrefix", 13,
     [](const DNSKEY& k) {
       // The key must be bare x and y, 64 octets, without the 04 point prefix.
       return cat({hex("04"), same(k)});
     },
     sameSig, "InvalidPublicKey"},
    {"P256KeyOffTheCurve", 13,
     [](const DNSKEY& k) {
       Bytes b = same(k);
       // Flipping a bit in the last octet changes y, leaving the point off the curve.
       b[63] ^= 0x01;
       return b;
     },
     sameSig, "InvalidPublicKey"},
    {"P256KeyCoordinateAbovePrime", 13,
     [](const DNSKEY& k) {
       Bytes b = same(k);
       // An x of 32 octets of 0xFF is above the field prime.
       std::fill(b.begin(), b.begin() + 32, 0xFF);
       return b;
     },
     sameSig, "InvalidPublicKey"},
    {"P256SignatureInDerForm", 13, same, derSig, "InvalidSignature"},
    {"P256ZeroR", 13, same,
     [](const RRSIG& s) {
       Bytes b = sameSig(s);
       std::fill(b.begin(), b.begin() + 32, 0x00);
       return b;
     },
     "false"},
    {"P256SAboveOrder", 13, same,
     [](const RRSIG& s) {
       Bytes b = sameSig(s);
       std::fill(b.begin() + 32, b.end(), 0xFF);
       return b;
     },
     "false"},
    {"P384KeyOfP256Length", 14,
     [](const DNSKEY& k) { return Bytes(k.public_key.begin(), k.public_key.begin() + 64); },
     sameSig, "InvalidPublicKey"},
    {"P384SignatureOfP256Length", 14, same,
     [](const RRSIG& s) { return Bytes(s.signature.begin(), s.signature.begin() + 64); },
     "InvalidSignature"},
    {"Ed25519KeyOf31Octets", 15,
     [](const DNSKEY& k) { return Bytes(k.public_key.begin(), k.public_key.end() - 1); }, sameSig,
     "InvalidPublicKey"},
    {"Ed25519SignatureOf63Octets", 15, same,
     [](const RRSIG& s) { return Bytes(s.signature.begin(), s.signature.end() - 1); },
     "InvalidSignature"},
};

class Malformed : public testing::TestWithParam<MalformedCase> {};

TEST_P(Malformed, IsAnErrorOrFalseNeverTrue) {
  const MalformedCase& c = GetParam();
  const RecordSet& z = zone(c.algorithm);
  const RRSIG good = z.rrsig("www.example.", QType::a);
  // The key is passed as raw octets, not as a DNSKEY.
  const Bytes key = c.key(z.dnskey("example."));
  const Bytes signature = c.signature(good);
  RRSIG sig = good;
  sig.signature = signature;
  EXPECT_EQ(
      describe(dnssec::validator::verifyRRSIG(z.rrset("www.example.", QType::a), sig, key, kNow)),
      c.expect);
}

INSTANTIATE_TEST_SUITE_P(Table, Malformed, testing::ValuesIn(kMalformed), test_support::CaseName());

// Signed data made by hand for a key the test holds: the RRSIG prefix
// (signer lower-cased) and one record with the given owner and RDATA.
struct HandSigned {
  RecordSet records;
  RRSIG sig;
  Bytes key;
  Bytes signature;
};

constexpr uint8_t kSeed[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                               17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

// The signed data of one record of `type` with `signed_owner` and
// `signed_rdata` exactly as given, under an RRSIG by `signer` of
// `algorithm` (labels from `labels`, key tag 0x1234).
Bytes handSignedData(uint16_t type, uint8_t algorithm, const char* signer, uint8_t labels,
                     const char* signed_owner, const Bytes& signed_rdata) {
  std::string lower_signer = signer;
  for (char& ch : lower_signer)
    ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  const Bytes prefix =
      cat({hex("00"), Bytes{static_cast<uint8_t>(type)}, Bytes{algorithm}, Bytes{labels},
           hex("00000e10 78af3200 65920080 1234"), wireName(lower_signer)});
  // RDLENGTH is written high octet first, from the RDATA's size.
  const Bytes rr = cat({wireName(signed_owner), hex("00"), Bytes{static_cast<uint8_t>(type)},
                        hex("0001 00000e10"),
                        Bytes{static_cast<uint8_t>(signed_rdata.size() >> 8),
                              static_cast<uint8_t>(signed_rdata.size())},
                        signed_rdata});
  return cat({prefix, rr});
}

// One record of `type` at `owner` with `rdata`, signed by `signer` (labels
// from `labels`) over `signed_owner` and `signed_rdata` exactly as given:
// with the Ed25519 key of `seed`, or, for algorithm 8, with `sign`.
HandSigned handSign(const char* owner, uint16_t type, const Bytes& rdata, const char* signer,
                    uint8_t labels, const char* signed_owner, const Bytes& signed_rdata,
                    std::span<const uint8_t> seed = kSeed, uint8_t algorithm = 15,
                    const std::function<Bytes(const Bytes&)>& sign = {}) {
  // The record itself carries TTL 300 while the signed data says 3600, so a verifier that used the
  // record's TTL would fail.
  const Bytes message = handSignedData(type, algorithm, signer, labels, signed_owner, signed_rdata);
  HandSigned h{RecordSet({RawRecord{owner, type, 1, 300, rdata}}), {}, {}, {}};
  // With sign given, the seed is not used and h.key stays empty for the caller to set.
  if (sign) {
    h.signature = sign(message);
  } else {
    h.key = test_support::ed25519Public(seed);
    h.signature = test_support::ed25519Sign(seed, message);
  }
  h.sig.type_covered = type;
  h.sig.algorithm = algorithm;
  h.sig.labels = labels;
  h.sig.original_ttl = 3600;
  h.sig.sig_expiration = 0x78af3200;
  h.sig.sig_inception = 0x65920080;
  h.sig.keytag = 0x1234;
  h.sig.signer_name = dn(signer);
  h.sig.signature = h.signature;
  return h;
}

Result<bool> verifyHand(const HandSigned& h) {
  return dnssec::validator::verifyRRSIG(h.records.all(), h.sig, h.key, kNow);
}

TEST(HandSigned, NsecNextNameKeepsItsCaseOtherNamesAreLowerCased) {
  // NSEC: next name "Next.Example." as it stands, type bitmap A RRSIG NSEC.
  const Bytes nsec = cat({wireName("Next.Example."), hex("000662000000 0003")});
  // The NSEC record verifies only if its next name is signed in the case it arrived in.
  EXPECT_EQ(
      describe(verifyHand(handSign("a.example.", 47, nsec, "example.", 2, "a.example.", nsec))),
      "true");
  // NS: the target is signed lower-cased whatever case it arrives in.
  EXPECT_EQ(describe(verifyHand(handSign("example.", 2, wireName("NS1.Example."), "Example.", 1,
                                         "example.", wireName("ns1.example.")))),
            "true");
}

TEST(HandSigned, SignerMustEncloseTheOwner) {
  const Bytes a = hex("c0000201");
  struct Case {
    const char* owner;
    const char* signer;
    const char* expect;
  };
  for (const Case& c :
       {Case{"www.example.", "example.", "true"}, Case{"www.example.", ".", "true"},
        Case{"host.b.test.", "b.test.", "true"}, Case{"host.b.test.", "test.", "true"},
        Case{"host.b.test.", "a.test.", "InvalidRRSIG"},
        Case{"www.other.", "example.", "InvalidRRSIG"},
        Case{"example.", "www.example.", "InvalidRRSIG"},
        Case{"notexample.", "example.", "InvalidRRSIG"}}) {
    SCOPED_TRACE(std::string(c.owner) + " by " + c.signer);
    // Labels equal to the owner's count, so no wildcard is involved.
    const uint8_t labels = dnssec::canonical::labelCount(dn(c.owner));
    EXPECT_EQ(describe(verifyHand(handSign(c.owner, 1, a, c.signer, labels, c.owner, a))),
              c.expect);
  }
}

TEST(HandSigned, WildcardLabelsNameTheSignedOwner) {
  const Bytes a = hex("c0000201");
  // labels 1: the owner signed is "*." and the last label.
  auto h = handSign("a.b.example.", 1, a, "example.", 1, "*.example.", a);
  EXPECT_EQ(describe(verifyHand(h)), "true");
  EXPECT_TRUE(dnssec::validator::isWildcardExpansion(dn("a.b.example."), h.sig));
  // A signature over the expanded name itself does not pass as one over
  // the wildcard.
  auto literal = handSign("a.b.example.", 1, a, "example.", 1, "a.b.example.", a);
  // The same labels field over the literal owner fails, because the verifier builds *.example.
  // whatever the record's own name.
  EXPECT_EQ(describe(verifyHand(literal)), "false");
}

// RSA keys whose exponent or modulus runs past what any zone needs are
// never a match, even with a signature they made: checking with them costs
// as much as signing.
struct RsaBoundCase {
  const char* name;
  const char* key;
  const char* expect;
};

// Exponents of four octets pass and five do not. Moduli of 4096 bits pass, and one octet more
// (4104 bits) does not.
const RsaBoundCase kRsaBounds[] = {
    {"ExponentOfFourOctets", "dnssec/keys/rsa-1024-e4octets.pem", "true"},
    {"ExponentOfFiveOctets", "dnssec/keys/rsa-1024-e5octets.pem", "false"},
    {"ModulusOf4096Bits", "dnssec/keys/rsa-4096.pem", "true"},
    {"ModulusOf4104Bits", "dnssec/keys/rsa-4104.pem", "false"},
};

class RsaBounds : public testing::TestWithParam<RsaBoundCase> {};

TEST_P(RsaBounds, KeyBeyondTheBoundsNeverMatches) {
  const std::string file = GetParam().key;
  const Bytes a = hex("c0000201");
  // Algorithm 8 is signed through the callback, so kSeed is not used.
  auto h =
      handSign("www.example.", 1, a, "example.", 2, "www.example.", a, kSeed, 8,
               [&](const Bytes& message) { return test_support::rsaSha256Sign(file, message); });
  h.key = test_support::rsaPublicDnskey(file);
  const Result<bool> r = verifyHand(h);
  // Only a true result counts, so for the refused keys an error and false are treated alike.
  EXPECT_EQ(r.ok() && *r ? "true" : "false", std::string(GetParam().expect)) << describe(r);
}

INSTANTIATE_TEST_SUITE_P(Table, RsaBounds, testing::ValuesIn(kRsaBounds), test_support::CaseName());

// Keys are kept ready between checks; a kept key must answer exactly as
// one made afresh from the same octets, and never for other octets.
class KeptKeys : public testing::TestWithParam<ZoneCase> {};

// Trials alternate the good key and signature with altered keys, a cut signature and another
// zone's key. Each trial is first run alone on a new thread for a reference result. Two rounds on
// this thread then run them in order and must match, so a key kept from one trial cannot answer
// for the next.
TEST_P(KeptKeys, AnswerAsKeysMadeAfresh) {
  const int algorithm = GetParam().algorithm;
  const RecordSet& z = zone(algorithm);
  const auto rrset = z.rrset("www.example.", QType::a);
  const RRSIG good = z.rrsig("www.example.", QType::a);
  const Bytes key = same(z.dnskey("example."));
  auto changed = [&key](size_t at) {
    Bytes b = key;
    // Flips one bit of the key at the given octet.
    b[at] ^= 0x02;
    return b;
  };
  // Another zone's key of the same family: RSA of the other digest, ECDSA
  // of the other curve, Ed25519 of the hand-signing seed.
  const int other_algorithm = algorithm == 8 ? 10 : algorithm == 10 ? 8 : algorithm == 13 ? 14 : 13;
  const Bytes other = algorithm == 15 ? test_support::ed25519Public(kSeed)
                                      : same(zone(other_algorithm).dnskey("example."));
  const Bytes cut(good.signature.begin(), good.signature.end() - 1);
  const Bytes full(good.signature.begin(), good.signature.end());
  struct Trial {
    const Bytes* key;
    const Bytes* signature;
  };
  // Octet 2 lies in the exponent of the fixture RSA keys; the others in the
  // modulus, the point or the encoding.
  const Bytes near_start = changed(2);
  const Bytes middle = changed(key.size() / 2);
  const Bytes last = changed(key.size() - 1);
  const std::vector<Trial> trials = {
      {&key, &full}, {&near_start, &full}, {&key, &full},   {&middle, &full}, {&last, &full},
      {&key, &cut},  {&key, &full},        {&other, &full}, {&key, &full},
  };
  auto check = [&](const Trial& t) {
    RRSIG sig = good;
    sig.signature = *t.signature;
    return describe(dnssec::validator::verifyRRSIG(rrset, sig, *t.key, kNow));
  };
  // Each alone on a new thread, whose kept keys start empty.
  std::vector<std::string> fresh(trials.size());
  for (size_t i = 0; i < trials.size(); ++i) {
    // Each thread is joined before the next iteration, so the references to fresh and trials it
    // captures stay valid while it runs.
    std::thread([&, i] { fresh[i] = check(trials[i]); }).join();
  }
  ASSERT_EQ(fresh[0], "true");
  // Indices 1, 3, 4, 5 and 7 use an altered key or signature. Indices 2, 6 and 8 repeat the good
  // pair and are checked by the rounds below against their reference results.
  for (const std::string& f : {fresh[1], fresh[3], fresh[4], fresh[5], fresh[7]}) {
    EXPECT_NE(f, "true");
  }
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < trials.size(); ++i) {
      EXPECT_EQ(check(trials[i]), fresh[i]) << "round " << round << " trial " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Algorithms, KeptKeys, testing::ValuesIn(kZoneCases),
                         test_support::CaseName());

TEST(KeptKeyTurnover, ManyKeysInTurnEachVerifyOnlyTheirOwn) {
  // More keys than a thread keeps, so keys are dropped and made again.
  constexpr size_t kKeys = 80;
  const Bytes a = hex("c0000201");
  std::vector<HandSigned> signed_by;
  signed_by.reserve(kKeys);
  for (size_t i = 0; i < kKeys; ++i) {
    uint8_t seed[32] = {};
    seed[0] = static_cast<uint8_t>(i);
    seed[31] = 0x5A;
    signed_by.push_back(handSign("a.example.", 1, a, "example.", 2, "a.example.", a, seed));
  }
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < kKeys; ++i) {
      SCOPED_TRACE("round " + std::to_string(round) + " key " + std::to_string(i));
      const HandSigned& h = signed_by[i];
      EXPECT_EQ(describe(verifyHand(h)), "true");
      // The same signature under the next key, then this key once more.
      RRSIG theirs = h.sig;
      // The last key's neighbour wraps around to the first. The second round rebuilds keys dropped
      // during the first.
      const HandSigned& next = signed_by[(i + 1) % kKeys];
      EXPECT_EQ(describe(dnssec::validator::verifyRRSIG(h.records.all(), theirs, next.key, kNow)),
                "false");
      EXPECT_EQ(describe(verifyHand(h)), "true");
    }
  }
}

// Ed25519 encodings that let one signature fit any message or that spell a
// value twice; libcrypto leaves some of them to the caller.
Bytes y(const char* hex_le, bool sign) {
  Bytes b = hex(hex_le);
  b.resize(32, 0);
  if (sign) b[31] |= 0x80;
  return b;
}

TEST(Ed25519, SmallOrderAndNonCanonicalEncodingsAreRejected) {
  const RecordSet& z = zone(15);
  const auto rrset = z.rrset("www.example.", QType::a);
  const RRSIG good = z.rrsig("www.example.", QType::a);
  const Bytes identity = y("01", false);
  const Bytes zero_s(32, 0);
  // R is the identity encoding and S is zero.
  const Bytes forged = cat({identity, zero_s});

  const char* small_order[] = {
      "01",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "00",
      "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
      "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
  };
  // Five encodings, each with and without the sign bit, give ten keys, each tried both as a key
  // and as R.
  for (const char* point : small_order) {
    for (bool sign : {false, true}) {
      SCOPED_TRACE(std::string(point) + (sign ? " negative" : ""));
      const Bytes key = y(point, sign);
      // R + [k]A = [S]B holds for R = identity, S = 0 with such a key.
      RRSIG sig = good;
      sig.signature = forged;
      auto r = dnssec::validator::verifyRRSIG(rrset, sig, key, kNow);
      // Either an error or false is accepted for such a key. A small-order R under the real key
      // must give false, not an error.
      EXPECT_TRUE(!r || !*r) << describe(r);
      // A small-order R with the real key.
      Bytes with_r =
          cat({y(point, sign), Bytes(good.signature.begin() + 32, good.signature.end())});
      sig.signature = with_r;
      EXPECT_EQ(describe(dnssec::validator::verifyRRSIG(rrset, sig, z.dnskey("example.").public_key,
                                                        kNow)),
                "false");
    }
  }

  // Keys spelling y = p + 1 (which reduces to the identity) or y = 2^255 - 1.
  for (const char* key_hex : {"eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
                              "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
                              "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"}) {
    SCOPED_TRACE(key_hex);
    RRSIG sig = good;
    sig.signature = forged;
    // These three encodings must be named NonCanonical, not just fail to verify.
    EXPECT_EQ(describe(dnssec::validator::verifyRRSIG(rrset, sig, hex(key_hex), kNow)),
              "NonCanonical");
  }

  // R spelled with y >= p, and S pushed up by the group order L: other
  // spellings of a valid signature.
  const DNSKEY key = z.dnskey("example.");
  Bytes big_r = cat({hex("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
                     Bytes(good.signature.begin() + 32, good.signature.end())});
  RRSIG sig = good;
  sig.signature = big_r;
  EXPECT_EQ(describe(verify(rrset, sig, key)), "false");

  Bytes s_plus_l(good.signature.begin(), good.signature.end());
  // The group order L in little-endian octets. The loop adds it to S, the second 32 octets, with a
  // carry from octet to octet.
  const Bytes order = hex("edd3f55c1a631258d69cf7a2def9de14 00000000000000000000000000000010");
  unsigned carry = 0;
  for (size_t i = 0; i < 32; ++i) {
    const unsigned v = s_plus_l[32 + i] + order[i] + carry;
    s_plus_l[32 + i] = static_cast<uint8_t>(v);
    carry = v >> 8;
  }
  // A final carry of zero means S + L still fits 32 octets, so the altered signature is exactly
  // the original S plus L.
  ASSERT_EQ(carry, 0u);
  sig.signature = s_plus_l;
  EXPECT_EQ(describe(verify(rrset, sig, key)), "false");
}

// Published examples whose octets are reproduced here.
struct VectorCase {
  const char* name;
  const char* owner;
  uint16_t type;
  const char* rdata_hex;
  const char* key_b64;
  uint16_t flags;
  uint8_t algorithm;
  uint8_t labels;
  uint32_t expiration;
  uint32_t inception;
  uint16_t keytag;
  const char* signer;
  const char* signature_b64;
  // A clock value inside each example's validity window.
  int64_t now;
};

// RFC 5702 section 6.1 (RSA/SHA-256), RFC 6605 section 6.1 (P-256),
// RFC 8080 section 6 (Ed25519, with the corrected second example of
// erratum 4935).
constexpr VectorCase kVectors[] = {
    {"Rfc5702RsaSha256", "www.example.net.", 1, "c000025b",
     "AwEAAcFcGsaxxdgiuuGmCkVImy4h99CqT7jwY3pexPGcnUFtR2Fh36BponcwtkZ4cAgtvd4Qs8PkxUdp6p/"
     "DlUmObdk=",
     256, 8, 3, 1893456000, 946684800, 9033, "example.net.",
     "kRCOH6u7l0QGy9qpC9l1sLncJcOKFLJ7GhiUOibu4teYp5VE9RncriShZNz85mwlMgNEacFYK/lPtPiVYP4bwg==",
     1735689600},
    {"Rfc6605P256", "www.example.net.", 1, "c0000201",
     "GojIhhXUN/u4v54ZQqGSnyhWJwaubCvTmeexv7bR6edbkrSqQpF64cYbcB7wNcP+e+MAnLr+Wi9xMWyQLc8NAA==",
     257, 13, 3, 1284026679, 1281607479, 55648, "example.net.",
     "qx6wLYqmh+l9oCKTN6qIc+bw6ya+KJ8oMz0YP107epXAyGmt+3SNruPFKG7tZoLBLlUzGGus7ZwmwWep666VCw==",
     1283000000},
    {"Rfc8080Example1", "example.com.", 15, "000a 046d61696c 076578616d706c65 03636f6d 00",
     "l02Woi0iS8Aa25FQkUd9RMzZHJpBoRQwAQEX1SxZJA4=", 257, 15, 2, 1440021600, 1438207200, 3613,
     "example.com.",
     "oL9krJun7xfBOIWcGHi7mag5/hdZrKWw15jPGrHpjQeRAvTdszaPD+QLs3fx8A4M3e23mRZ9VrbpMngwcrqNAg==",
     1439000000},
    {"Rfc8080Example2", "example.com.", 15, "000a 046d61696c 076578616d706c65 03636f6d 00",
     "zPnZ/QwEe7S8C5SPz2OfS5RR40ATk2/rYnE9xHIEijs=", 257, 15, 2, 1440021600, 1438207200, 35217,
     "example.com.",
     "zXQ0bkYgQTEFyfLyi9QoiY6D8ZdYo4wyUhVioYZXFdT410QPRITQSqJSnzQoSm5poJ7gD7AQR0O7KuI5k2pcBg==",
     1439000000},
};

class Vectors : public testing::TestWithParam<VectorCase> {};

TEST_P(Vectors, VerifyAndFailWhenTouched) {
  const VectorCase& c = GetParam();
  RecordSet records({RawRecord{c.owner, c.type, 1, 3600, hex(c.rdata_hex)}});
  const Bytes key = base64(c.key_b64);
  const Bytes signature = base64(c.signature_b64);
  RRSIG sig;
  sig.type_covered = c.type;
  sig.algorithm = c.algorithm;
  sig.labels = c.labels;
  sig.original_ttl = 3600;
  sig.sig_expiration = c.expiration;
  sig.sig_inception = c.inception;
  sig.keytag = c.keytag;
  sig.signer_name = dn(c.signer);
  sig.signature = signature;
  // Both the record and the RRSIG use TTL 3600, so the record's TTL and the original TTL agree.
  EXPECT_EQ(describe(dnssec::validator::verifyRRSIG(records.all(), sig, key, c.now)), "true");
  DNSKEY as_key{c.flags, 3, c.algorithm, key, {}};
  // The key tag recomputed from the key, with the example's flags, must equal the one in the
  // example, which checks the copied octets.
  EXPECT_EQ(dnssec::keytag::computeKeytag(as_key), c.keytag);

  RRSIG later = sig;
  later.sig_expiration += 1;
  // Moving the expiration by one second changes the signed prefix, so the result is false.
  EXPECT_EQ(describe(dnssec::validator::verifyRRSIG(records.all(), later, key, c.now)), "false");
}

INSTANTIATE_TEST_SUITE_P(Published, Vectors, testing::ValuesIn(kVectors), test_support::CaseName());

}  // namespace
