/*
 * Checks the trust-anchor side of validation: the key tag checksum over DNSKEY RDATA, the built-in
 * root key and its DS digest, digests per digest type, the rules under which a DS designates a
 * key, anchor lookup by zone in TrustAnchorStore, and two readers of anchor key files.
 * parseTrustAnchors and readTrustAnchorFile read keys at run time and report the line and reason
 * of a refusal or of a key set aside. The TrustAnchor.cmake script turns a key file into generated
 * source at configure time and accepts less. DNSKEY values are built inline or from the base64
 * constants and compared with fixed numbers.
 */
#include "dnssec/trust_anchor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "cases.h"
#include "dnssec/keytag.h"
#include "dnssec_records.h"
#include "packet.h"
#include "process.h"

namespace {

using test_support::base64;
using test_support::Bytes;
using test_support::dn;
using test_support::hex;
using test_support::toHex;

// RFC 4034 section 5.4: the DNSKEY of dskey.example.com, key tag 60485.
const Bytes kDskey = base64(
    "AQOeiiR0GOMYkDshWoSKz9XzfwJr1AYtsmx3TGkJaNXVbfi/2pHm822aJ5iI9BMzNXxeYCmZDRD99WYwYqUSdjMmmAph"
    "XdvxegXd/M5+X7OrzKBaMbCVdFLUUh6DhweJBjEVv5f2wwjM9XzcnOf+EPbtG9DMBmADjFDc2w/rljwvFw==");
// RFC 6605 section 6.2: a P-384 key (digest type 4 computed by ldns-key2ds).
const Bytes kP384 = base64(
    "xKYaNhWdGOfJ+nPrL8/arkwf2EY3MDJ+SErKivBVSum1w/egsXvSADtNJhyem5RCOpgQ6K8X1DRSEkrbYQ+OB+v8/"
    "uX45NBwY8rp65F6Glur8I/mlVNgF6W/qTI37m40");

TEST(KeyTag, ChecksumOfTheRdata) {
  struct Case {
    const char* name;
    DNSKEY key;
    uint16_t expect;
  };
  // One odd trailing octet, and two octets chosen so that the 16-bit sum carries.
  const Bytes odd = hex("01");
  const Bytes carry = hex("ffff 0001");
  // Flags 257 (0x0101) plus protocol 3 and algorithm 8 as the word 0x0308 give 0x0409. One more
  // octet 01 counts as the high half of a word, giving 0x0509. Changing algorithm 5 to 1 lowers
  // the sum by 4, from 60485 to 60481, so algorithm 1 gets no rule of its own.
  const Case cases[] = {
      {"Rfc4034Example", DNSKEY{256, 3, 5, kDskey, {}}, 60485},
      {"RootKsk", dnssec::trust_anchor::ROOT_KSK_2024, 38696},
      {"EmptyKeyIsFlagsPlusProtocolAndAlgorithm", DNSKEY{257, 3, 8, {}, {}}, 0x0409},
      {"OddLastOctetIsTheHighHalf", DNSKEY{257, 3, 8, odd, {}}, 0x0509},
      // 0xffff + 0xffff + 0x0001 = 0x1ffff; the carry folded in once gives
      // 0x20000, whose low half is 0 (folding twice would give 2).
      {"CarryFoldedOnce", DNSKEY{0xffff, 0, 0, carry, {}}, 0x0000},
      {"AlgorithmOneGetsTheSumToo", DNSKEY{256, 3, 1, kDskey, {}}, 60481},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dnssec::keytag::computeKeytag(c.key), c.expect);
  }
}

TEST(RootKsk, IsThePublishedKeyOf2024) {
  const DNSKEY& k = dnssec::trust_anchor::ROOT_KSK_2024;
  EXPECT_EQ(k.flags, 257);
  EXPECT_EQ(k.protocol, 3);
  EXPECT_EQ(k.algorithm, 8);
  ASSERT_EQ(k.public_key.size(), 260u);
  EXPECT_EQ(toHex(k.public_key.first(4)), "03010001");
  EXPECT_EQ(dnssec::keytag::computeKeytag(k), 38696);
  // The root zone's DS for it (Debian's dns-root-data, root.ds).
  const Bytes ds = hex("683D2D0ACB8C9B712A1948B27F741219298D0A450D612C483AF444A4C0FB2B16");
  // Digest type 2 is taken over the root owner and this key. validateDS below then needs the tag,
  // algorithm, digest type and digest all to agree.
  auto digest = dnssec::trust_anchor::computeDNSKEYDigest(DnsName::root(), k, 2);
  ASSERT_TRUE(digest.has_value());
  EXPECT_EQ(toHex(*digest), toHex(ds));
  EXPECT_TRUE(dnssec::trust_anchor::validateDS(DS{38696, 8, 2, ds}, k, DnsName::root()));
}

TEST(DnskeyDigest, PerDigestTypeOverTheLowerCasedOwner) {
  struct Case {
    const char* name;
    const char* owner;
    const Bytes* key;
    uint16_t flags;
    uint8_t algorithm;
    uint8_t type;
    const char* expect;  // hex, or "" for none
  };
  // 1020 and 1021 key octets bracket the largest key that is digested. With the four fixed octets
  // of flags, protocol and algorithm, these are DNSKEY RDATA of 1024 and 1025 octets.
  const Bytes long_key(1021, 7);
  const Bytes longest_key(1020, 7);
  const Case cases[] = {
      {"Sha1Rfc4034", "dskey.example.com.", &kDskey, 256, 5, 1,
       "2bb183af5f22588179a53b0a98631fad1a292118"},
      {"Sha1OwnerInCapitals", "DSKEY.Example.COM.", &kDskey, 256, 5, 1,
       "2bb183af5f22588179a53b0a98631fad1a292118"},
      {"Sha256", "dskey.example.com.", &kDskey, 256, 5, 2,
       "d4b7d520e7bb5f0f67674a0cceb1e3e0614b93c4f9e99b8383f6a1e4469da50a"},
      {"Sha384", "x.example.", &kP384, 257, 14, 4,
       "227f27a6c3e4c513320e9d222c32c0d93ee39482a1725d0873140803cba04fb45a6afbc77d81ec28263f1190e"
       "baf146e"},
      {"GostIsNotComputed", "dskey.example.com.", &kDskey, 256, 5, 3, ""},
      {"UnknownType", "dskey.example.com.", &kDskey, 256, 5, 5, ""},
      {"KeyOf1021Octets", "x.example.", &long_key, 257, 8, 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = dnssec::trust_anchor::computeDNSKEYDigest(
        dn(c.owner), DNSKEY{c.flags, 3, c.algorithm, *c.key, {}}, c.type);
    // A missing digest shows as the empty string, matching the "" expectations.
    EXPECT_EQ(d ? toHex(*d) : std::string(), c.expect);
  }
  EXPECT_TRUE(
      dnssec::trust_anchor::computeDNSKEYDigest(dn("x."), DNSKEY{257, 3, 8, longest_key, {}}, 2)
          .has_value());
}

TEST(ValidateDs, EveryFieldMustDesignateTheKey) {
  const DNSKEY key{256, 3, 5, kDskey, {}};
  const Bytes sha1 = hex("2bb183af5f22588179a53b0a98631fad1a292118");
  const Bytes gost(32, 0);
  struct Case {
    const char* name;
    DS ds;
    DNSKEY key;
    const char* owner;
    bool expect;
  };
  // Each failing case changes one thing from Matches. A 20-octet SHA-1 digest under type 2 has the
  // wrong length. Type 3, even with 32 octets, is never computed and so never matches.
  const Case cases[] = {
      {"Matches", DS{60485, 5, 1, sha1}, key, "dskey.example.com.", true},
      {"OwnerCaseIgnored", DS{60485, 5, 1, sha1}, key, "DSKey.Example.com.", true},
      {"OtherOwner", DS{60485, 5, 1, sha1}, key, "dskey.example.net.", false},
      {"OtherKeyTag", DS{60486, 5, 1, sha1}, key, "dskey.example.com.", false},
      {"OtherAlgorithm", DS{60485, 8, 1, sha1}, key, "dskey.example.com.", false},
      {"DigestLengthOfAnotherType", DS{60485, 5, 2, sha1}, key, "dskey.example.com.", false},
      {"GostNeverMatches", DS{60485, 5, 3, gost}, key, "dskey.example.com.", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dnssec::trust_anchor::validateDS(c.ds, c.key, dn(c.owner)), c.expect);
  }
}

TEST(ValidateDs, ZoneKeyRuleRefusesADigestThatFits) {
  // Keys with the zone-key flag clear or another protocol, each designated
  // by a DS whose tag and digest are computed for exactly that key.
  for (const DNSKEY& plain : {DNSKEY{1, 3, 5, kDskey, {}}, DNSKEY{257, 2, 5, kDskey, {}}}) {
    auto digest = dnssec::trust_anchor::computeDNSKEYDigest(dn("z.example."), plain, 2);
    ASSERT_TRUE(digest.has_value());
    const DS ds{dnssec::keytag::computeKeytag(plain), 5, 2, *digest};
    EXPECT_FALSE(dnssec::trust_anchor::validateDS(ds, plain, dn("z.example.")));
  }
  // The same key with flags 257 and protocol 3 passes, which shows the refusals above came from
  // the flag and protocol.
  const DNSKEY zone{257, 3, 5, kDskey, {}};
  auto zone_digest = dnssec::trust_anchor::computeDNSKEYDigest(dn("z.example."), zone, 2);
  EXPECT_TRUE(dnssec::trust_anchor::validateDS(
      DS{dnssec::keytag::computeKeytag(zone), 5, 2, *zone_digest}, zone, dn("z.example.")));
}

TEST(TrustAnchorStore, RootKeyForTheRootOnly) {
  TrustAnchorStore store;
  // A default store holds only the built-in root key, and no zone gets it by enclosure.
  ASSERT_EQ(store.trustedKeys(DnsName::root()).size(), 1u);
  EXPECT_EQ(dnssec::keytag::computeKeytag(store.trustedKeys(DnsName::root())[0]), 38696);
  EXPECT_TRUE(store.trustedKeys(dn("example.")).empty());
  // anchors is a public map keyed by DnsName. A key stored under "Example." is found for
  // "example.", so lookup ignores case.
  store.anchors.emplace(dn("Example."), DNSKEY{257, 3, 15, kP384, {}});
  ASSERT_EQ(store.trustedKeys(dn("example.")).size(), 1u);
  EXPECT_EQ(store.trustedKeys(dn("example."))[0].algorithm, 15);
}

// An anchor is found for its own zone only, even when another name shares
// its hash.
TEST(TrustAnchorStore, NamesSharingAHashAreToldApart) {
  TrustAnchorStore store;
  // Eight buckets and a hash of 7 for every name put all anchors in one bucket, so lookup must
  // compare names. sub.example. gets no key from example.
  store.anchors = TrustAnchorStore::Anchors(
      8, AnchorNameHash{[](const DnsName&) noexcept -> uint64_t { return 7; }});
  store.anchors.emplace(dn("example."), DNSKEY{257, 3, 15, kP384, {}});
  EXPECT_TRUE(store.trustedKeys(dn("other.")).empty());
  EXPECT_TRUE(store.trustedKeys(dn("sub.example.")).empty());
  ASSERT_EQ(store.trustedKeys(dn("EXAMPLE.")).size(), 1u);
  // A second anchor in the same bucket: each zone still gets its own key, told apart by algorithm
  // 13 and 15.
  store.anchors.emplace(dn("other."), DNSKEY{257, 3, 13, kP384, {}});
  ASSERT_EQ(store.trustedKeys(dn("other.")).size(), 1u);
  EXPECT_EQ(store.trustedKeys(dn("other."))[0].algorithm, 13);
  EXPECT_EQ(store.trustedKeys(dn("example."))[0].algorithm, 15);
}

// The run-time key file: the build's format, one record or several; a file
// that does not read names the line it went wrong on. A key that can never
// validate is set aside with its line and why; with none left the file is
// refused.
struct AnchorFileCase {
  const char* name;
  const char* text;
  size_t keys;                // keys kept; 0: refused
  size_t error_line;          // when refused
  const char* reason = "";    // in the refusal's reason, or the key set aside's
  size_t set_aside_line = 0;  // the line of the one key set aside; 0: none
};

const AnchorFileCase kAnchorFiles[] = {
    {"OneRecord", ". IN DNSKEY 257 3 8 AwEAAa8= ; keytag 1\n", 1, 0},
    {"WithTtlAndTabs", ".\t172800\tIN\tDNSKEY\t257 3 8 AwEAAa8=\n", 1, 0},
    {"LowerCaseClassAndType", ". in dnskey 257 3 15 AwEAAa8=", 1, 0},
    {"KeySplitAcrossLines", "; the root\n. 3600 IN DNSKEY 257 3 15 ( AwEA\n Aa8= )\n", 1, 0},
    {"TwoRecords", ". IN DNSKEY 257 3 8 AwEAAa8=\n\n. IN DNSKEY 257 3 8 AwEAAb8=\n", 2, 0},
    {"Empty", "", 0, 1},
    {"OnlyComments", "; nothing\n;\n", 0, 2},
    {"NotTheRootOnLineTwo", ". IN DNSKEY 257 3 8 AwEAAa8=\nexample. IN DNSKEY 257 3 8 AwEAAa8=\n",
     0, 2},
    {"DsFormRefusedSayingWhy", ". IN DS 38696 8 2 683D2D0A\n", 0, 1, "only the DNSKEY form"},
    {"RevokedKeySetAside", ". IN DNSKEY 385 3 8 AwEAAb8=\n. IN DNSKEY 257 3 8 AwEAAa8=\n", 1, 0,
     "revoke bit", 1},
    {"NoZoneKeyFlagSetAside", ". IN DNSKEY 257 3 8 AwEAAa8=\n;\n. IN DNSKEY 1 3 8 AwEAAb8=\n", 1, 0,
     "zone-key flag", 3},
    {"ProtocolTwoSetAside", ". IN DNSKEY 257 2 8 AwEAAb8=\n. IN DNSKEY 257 3 8 AwEAAa8=\n", 1, 0,
     "protocol 2", 1},
    {"UnverifiableAlgorithmSetAside",
     ". IN DNSKEY 257 3 5 AwEAAb8=\n. IN DNSKEY 257 3 8 AwEAAa8=\n", 1, 0, "algorithm 5", 1},
    {"NoUsableKeyLeft", ". IN DNSKEY 385 3 8 AwEAAb8=\n", 0, 0, "no usable key", 1},
    {"NotBase64OnLineThree", "\n\n. IN DNSKEY 257 3 8 AwEA*a8=\n", 0, 3},
    {"Base64CutShort", ". IN DNSKEY 257 3 8 AwEAAa8\n", 0, 1},
    {"FlagsTooLarge", ". IN DNSKEY 65536 3 8 AwEAAa8=\n", 0, 1},
    {"UnclosedParenthesis", ". IN DNSKEY 257 3 8 ( AwEA\nAa8=\n", 0, 1},
    {"NoKey", ". IN DNSKEY 257 3 8\n", 0, 1},
};

class AnchorFile : public testing::TestWithParam<AnchorFileCase> {};

TEST_P(AnchorFile, ReadsRootKeysOrNamesTheLine) {
  const AnchorFileCase& c = GetParam();
  dnssec::trust_anchor::FileProblem problem;
  // problem is an out-parameter. On refusal it gets the line and reason, and every key set aside
  // adds an entry with its line and reason, kept or refused.
  auto keys = dnssec::trust_anchor::parseTrustAnchors(c.text, problem);
  if (c.set_aside_line == 0) {
    EXPECT_TRUE(problem.set_aside.empty());
  } else {
    ASSERT_EQ(problem.set_aside.size(), 1u);
    EXPECT_EQ(problem.set_aside[0].line, c.set_aside_line);
  }
  if (c.keys == 0) {
    ASSERT_FALSE(keys.ok());
    EXPECT_EQ(keys.error(), Error::InvalidTrustAnchor);
    EXPECT_EQ(problem.line, c.error_line);
    // The reason is matched as a substring, so wording around it may change. Cases with reason ""
    // match any reason.
    EXPECT_NE(std::string(problem.reason).find(c.reason), std::string::npos) << problem.reason;
    return;
  }
  if (c.set_aside_line != 0) {
    EXPECT_NE(problem.set_aside[0].reason.find(c.reason), std::string::npos)
        << problem.set_aside[0].reason;
  }
  ASSERT_TRUE(keys.ok()) << errorName(keys.error()) << " line " << problem.line;
  ASSERT_EQ(keys->size(), c.keys);
  // The tables put the set-aside key first where there is one, so the first kept key is always the
  // AwEAAa8= one.
  EXPECT_EQ((*keys)[0].flags, 257);
  EXPECT_EQ((*keys)[0].protocol, 3);
  EXPECT_EQ(toHex((*keys)[0].public_key), "03010001af");
  if (c.keys == 2) {
    EXPECT_EQ(toHex((*keys)[1].public_key), "03010001bf");
  }
}

INSTANTIATE_TEST_SUITE_P(Table, AnchorFile, testing::ValuesIn(kAnchorFiles),
                         test_support::CaseName());

TEST(AnchorFileOnDisk, TheCompiledKeyFileReadsAsTheCompiledKey) {
  dnssec::trust_anchor::FileProblem problem;
  auto keys = dnssec::trust_anchor::readTrustAnchorFile(
      std::string(DNS_SOURCE_DIR) + "/src/dnssec/root.key", problem);
  ASSERT_TRUE(keys.ok()) << errorName(keys.error()) << " line " << problem.line;
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_EQ(dnssec::keytag::computeKeytag((*keys)[0]), 38696);
  auto missing = dnssec::trust_anchor::readTrustAnchorFile("/nonexistent/root.key", problem);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), Error::FileNotFound);
  EXPECT_EQ(problem.line, 0u);
}

// The build's key file: the same script configure runs, on files of our own.
struct KeyFileCase {
  const char* name;
  const char* text;
  bool ok;
};

// The configure script is stricter than the run-time reader: two records, accepted at run time,
// are refused here, as is anything but exactly one root DNSKEY.
const KeyFileCase kKeyFiles[] = {
    {"DebianLine", ". IN DNSKEY 257 3 8 AwEAAa8= ; keytag 1\n", true},
    {"WithTtl", ".\t172800\tIN\tDNSKEY\t257 3 8 AwEAAa8=\n", true},
    {"SplitKeyInParentheses", "; the root\n. 3600 IN DNSKEY 257 3 15 ( AwEA\n Aa8= )\n", true},
    {"Empty", "", false},
    {"NotTheRoot", "example. IN DNSKEY 257 3 8 AwEAAa8=\n", false},
    {"NotADnskey", ". IN DS 38696 8 2 683D2D0A\n", false},
    {"NotBase64", ". IN DNSKEY 257 3 8 AwEA*a8=\n", false},
    {"Base64CutShort", ". IN DNSKEY 257 3 8 AwEAAa8\n", false},
    {"TwoRecords", ". IN DNSKEY 257 3 8 AwEAAa8=\n. IN DNSKEY 257 3 8 AwEAAa8=\n", false},
    {"FlagsTooLarge", ". IN DNSKEY 65536 3 8 AwEAAa8=\n", false},
};

class KeyFile : public testing::TestWithParam<KeyFileCase> {};

TEST_P(KeyFile, ConfigureAcceptsOnlyOneRootDnskey) {
  const KeyFileCase& c = GetParam();
  // mkdtemp fills in the XXXXXX in place, so each case gets its own directory and the path is read
  // back from the array.
  char dir_template[] = "/tmp/dnssec_key_XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string key = dir + "/root.key";
  const std::string out = dir + "/key.inc";
  // The temporary ofstream is flushed and closed at the end of this statement, before cmake reads
  // the file.
  std::ofstream(key) << c.text;
  // In script mode the -D definitions must come before -P for the script to see them.
  test_support::Process cmake({"/usr/bin/env", "cmake", "-DDNS_TRUST_ANCHOR_FILE=" + key,
                               "-DOUTPUT=" + out, "-P",
                               std::string(DNS_SOURCE_DIR) + "/cmake/TrustAnchor.cmake"});
  ASSERT_TRUE(cmake.started());
  auto status = cmake.waitExit(60000);
  ASSERT_TRUE(status.has_value());
  // The exit status is compared only as zero or not, because the script is checked only for
  // accepting or refusing.
  EXPECT_EQ(*status == 0, c.ok) << cmake.log();
  if (c.ok) {
    std::ifstream in(out);
    std::string generated((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The generated source carries the key as base64 text, exactly as written in the key file.
    EXPECT_NE(generated.find("public_key_base64 = \"AwEAAa8=\""), std::string::npos) << generated;
  } else {
    // Every refusal must mention the trust anchor file in the cmake output.
    EXPECT_NE(cmake.log().find("trust anchor file"), std::string::npos) << cmake.log();
  }
  std::remove(out.c_str());
  std::remove(key.c_str());
  rmdir(dir.c_str());
}

INSTANTIATE_TEST_SUITE_P(Table, KeyFile, testing::ValuesIn(kKeyFiles), test_support::CaseName());

}  // namespace
