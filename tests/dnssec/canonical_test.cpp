/*
 * Pins the canonical form the signing code builds from received records: which names inside each
 * type's RDATA are lower-cased, the octet-string order of an RRset with repeats removed, the
 * refusal of records from several RRsets, and the signed data made from an RRSIG prefix followed
 * by each record. Records are built with RecordSet from RawRecord values (owner, type, class, TTL,
 * RDATA octets). They are passed through CanonicalRRset::init, and the test then reads order and
 * rdata_wire or calls signedData with a prefix. signedOwner and labelCount are tested on their own
 * for the owner that the labels field selects.
 */
#include "dnssec/canonical.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cases.h"
#include "dnssec_records.h"
#include "packet.h"

namespace {

using test_support::Bytes;
using test_support::cat;
using test_support::dn;
using test_support::hex;
using test_support::RawRecord;
using test_support::RecordSet;
using test_support::toHex;
using test_support::wireName;

// Canonical RDATA of one record received with `rdata` (names in capitals,
// uncompressed), pinned octet for octet.
struct RdataCase {
  const char* name;
  // Type number given to the record; the same RDATA gives different output under different types,
  // as the cases that reuse kUpper under types 2 and 65280 show.
  uint16_t type;
  Bytes rdata;
  Bytes expect;
};

class CanonicalRdata : public testing::TestWithParam<RdataCase> {};

// One name in mixed case and its lower-cased form. Each is used as the whole RDATA of the
// single-name types and as the name part of MX, SOA and SRV data.
const Bytes kUpper = wireName("NS1.Example.");
const Bytes kLower = wireName("ns1.example.");

// Where expect equals rdata, nothing may be lowered: the NSEC next name, TXT and CAA text, key and
// digest octets, an address, and a name inside the RDATA of type 65280, which is in no list here.
const RdataCase kRdataCases[] = {
    {"NsLowerCased", 2, kUpper, kLower},
    {"CnameLowerCased", 5, kUpper, kLower},
    {"PtrLowerCased", 12, kUpper, kLower},
    {"MxLowerCased", 15, cat({hex("000a"), kUpper}), cat({hex("000a"), kLower})},
    {"SoaBothNamesLowerCased", 6,
     cat({kUpper, wireName("HostMaster.Example."),
          hex("00000001 00001c20 00000e10 00127500 00000e10")}),
     cat({kLower, wireName("hostmaster.example."),
          hex("00000001 00001c20 00000e10 00127500 00000e10")})},
    {"SrvTargetLowerCased", 33, cat({hex("0001 0002 0035"), kUpper}),
     cat({hex("0001 0002 0035"), kLower})},
    {"DnameLowerCased", 39, kUpper, kLower},
    {"RpBothNamesLowerCased", 17, cat({kUpper, wireName("TXT.Example.")}),
     cat({kLower, wireName("txt.example.")})},
    {"RrsigSignerLowerCased", 46,
     cat({hex("0001 08 02 00000e10 78af3200 65920080 1234"), wireName("Example."), hex("a1b2c3")}),
     cat({hex("0001 08 02 00000e10 78af3200 65920080 1234"), wireName("example."), hex("a1b2c3")})},
    {"NsecNextNameKeepsItsCase", 47, cat({wireName("Next.Example."), hex("000662000000 0003")}),
     cat({wireName("Next.Example."), hex("000662000000 0003")})},
    {"TxtUnchanged", 16, cat({hex("04"), test_support::text("UPPR")}),
     cat({hex("04"), test_support::text("UPPR")})},
    {"CaaUnchanged", 257, cat({hex("00 05"), test_support::text("issueCA.Example")}),
     cat({hex("00 05"), test_support::text("issueCA.Example")})},
    {"DnskeyAsReceived", 48, hex("0101 03 0f 00112233"), hex("0101 03 0f 00112233")},
    {"DsAsReceived", 43, hex("1234 08 02 aabbccdd"), hex("1234 08 02 aabbccdd")},
    {"AddressAsReceived", 1, hex("c0000201"), hex("c0000201")},
    {"UnknownTypeAsReceived", 65280, cat({hex("00"), kUpper}), cat({hex("00"), kUpper})},
};

TEST_P(CanonicalRdata, IsPinned) {
  const RdataCase& c = GetParam();
  // The owner is already lower-case and the class and TTL are fixed, so only the type and the
  // RDATA can change the output.
  RecordSet set({RawRecord{"owner.example.", c.type, 1, 300, c.rdata}});
  ASSERT_EQ(set.all().size(), 1u);
  // serializeRData works on one record, without the RRset around it.
  auto wire = dnssec::canonical::serializeRData(set.all()[0]);
  ASSERT_TRUE(wire.ok()) << errorName(wire.error());
  // Both sides are compared as spaced hex, so a mismatch shows the octet where the two part.
  EXPECT_EQ(toHex(*wire, " "), toHex(c.expect, " "));
}

INSTANTIATE_TEST_SUITE_P(Table, CanonicalRdata, testing::ValuesIn(kRdataCases),
                         test_support::CaseName());

// Returns each RDATA as hex in the order the canonical set gives. A refused set fails the calling
// test through EXPECT_TRUE and then yields an empty list.
std::vector<std::string> orderOf(const RecordSet& set) {
  auto c = dnssec::canonical::CanonicalRRset::init(set.all());
  EXPECT_TRUE(c.ok());
  std::vector<std::string> out;
  if (!c) return out;
  // The loop reads rdata_wire through the indices in order, so the test checks order, not the
  // sequence in which rdata_wire stores the records.
  for (size_t i : c->order) out.push_back(toHex(c->rdata_wire[i]));
  return out;
}

// A record at h.example., class 1, TTL 300, whose four address octets are given as eight hex
// digits.
RawRecord a(const char* hex_addr) { return RawRecord{"h.example.", 1, 1, 300, hex(hex_addr)}; }

TEST(CanonicalOrder, AddressesSortAsOctetStringsWhateverTheSetSize) {
  // 10.0.0.2 before 10.0.0.10, 9.255.255.255 before 10.0.0.0.
  const std::vector<std::string> expect = {"09ffffff", "0a000000", "0a000002", "0a00000a"};
  // Arrival order is neither numeric nor sorted. Octet comparison puts 09ffffff first because its
  // first octet 09 is below 0a.
  std::vector<RawRecord> eight = {a("0a00000a"), a("0a000002"), a("09ffffff"), a("0a000000")};
  EXPECT_EQ(orderOf(RecordSet(eight)), expect);
  // Nine records, three of them repeats: sorted the same, repeats dropped.
  for (const char* extra : {"0a00000a", "09ffffff", "0a00000a", "0a000002", "0a000000"}) {
    eight.push_back(a(extra));
  }
  // Five more records are appended, nine in all, and each repeats an address already present. The
  // output is still the same four addresses, so repeats are dropped after sorting.
  EXPECT_EQ(orderOf(RecordSet(eight)), expect);
}

TEST(CanonicalOrder, ShorterPrefixSortsFirstAndRepeatsCountOnce) {
  // 0161 is a prefix of 016100 and so sorts before it. 0162 is larger at its second octet and
  // comes after both. Four records give three entries because the second 0161 is a repeat.
  const std::vector<RawRecord> txt = {
      {"t.example.", 16, 1, 300, hex("016100")},
      {"t.example.", 16, 1, 300, hex("0161")},
      {"t.example.", 16, 1, 300, hex("0162")},
      {"t.example.", 16, 1, 300, hex("0161")},
  };
  EXPECT_EQ(orderOf(RecordSet(txt)), (std::vector<std::string>{"0161", "016100", "0162"}));
  // Names that differ only in case are one record once lower-cased.
  const std::vector<RawRecord> ns = {
      {"example.", 2, 1, 300, wireName("NS.example.")},
      {"example.", 2, 1, 300, wireName("ns.example.")},
  };
  // The two NS targets differ only in case, so their canonical RDATA is the same octets and they
  // count once.
  EXPECT_EQ(orderOf(RecordSet(ns)).size(), 1u);
}

TEST(CanonicalOrder, RecordsOfSeveralRRsetsAreRefused) {
  struct Case {
    std::vector<RawRecord> records;
    Error expect;
  };
  // Each case pairs an A record with one that differs in type (28), in class (3), or in both owner
  // and type. The last case expects MixedNames, so when owner and type both differ the owner is
  // reported.
  const Case cases[] = {
      {{a("01020304"), {"h.example.", 28, 1, 300, Bytes(16, 1)}}, Error::MixedTypes},
      {{a("01020304"), {"h.example.", 1, 3, 300, hex("01020305")}}, Error::MixedClasses},
      {{a("01020304"), {"g.example.", 28, 1, 300, Bytes(16, 1)}}, Error::MixedNames},
  };
  for (const Case& c : cases) {
    auto set = dnssec::canonical::CanonicalRRset::init(RecordSet(c.records).all());
    ASSERT_FALSE(set.ok());
    // Errors are compared by name, so a failure prints readable names instead of enum values.
    EXPECT_EQ(errorName(set.error()), errorName(c.expect));
  }
  // Owner names differing in case are one owner.
  auto same = dnssec::canonical::CanonicalRRset::init(
      RecordSet({a("01020304"), RawRecord{"H.Example.", 1, 1, 300, hex("01020305")}}).all());
  EXPECT_TRUE(same.ok());
}

// The signed data as octets, or the error's name.
std::string signedHex(dnssec::canonical::CanonicalRRset& set, const Bytes& prefix) {
  auto data = set.signedData(prefix);
  if (!data) return std::string(errorName(data.error()));
  return toHex(*data, " ");
}

TEST(SignedData, PrefixThenEachRecordLowerCasedWithTheOriginalTtl) {
  // The two records differ in owner case and TTL (77 and 99). Neither difference may reach the
  // signed data.
  RecordSet set({RawRecord{"Host.Example.", 1, 1, 77, hex("c0000202")},
                 RawRecord{"host.example.", 1, 1, 99, hex("c0000201")}});
  auto c = dnssec::canonical::CanonicalRRset::init(set.all());
  ASSERT_TRUE(c.ok());
  // Labels 2, original TTL 3600; octets after the signer's name are not fed.
  const Bytes prefix =
      cat({hex("0001 0d 02 00000e10 78af3200 65920080 1234"), wireName("example."), hex("ffff")});
  // Each record is fed as lower-cased owner, type 1, class 1, the prefix's original TTL 3600 in
  // place of 77 or 99, and RDLENGTH 4.
  const Bytes record_head = cat({wireName("host.example."), hex("0001 0001 00000e10 0004")});
  const Bytes expect = cat({hex("0001 0d 02 00000e10 78af3200 65920080 1234"), wireName("example."),
                            record_head, hex("c0000201"), record_head, hex("c0000202")});
  EXPECT_EQ(signedHex(*c, prefix), toHex(expect, " "));

  // Labels 1: the owner fed is the wildcard the records came from.
  Bytes wild_prefix = prefix;
  // Octet 3 is the labels field, after two octets of type covered and one of algorithm. A value of
  // 1 against the two-label owner turns host into the asterisk.
  wild_prefix[3] = 1;
  const Bytes wild_head = cat({wireName("*.example."), hex("0001 0001 00000e10 0004")});
  EXPECT_EQ(signedHex(*c, wild_prefix),
            toHex(cat({hex("0001 0d 01 00000e10 78af3200 65920080 1234"), wireName("example."),
                       wild_head, hex("c0000201"), wild_head, hex("c0000202")}),
                  " "));
}

// The records part is kept while the labels field and original TTL stay
// the same, and each prefix still gets exactly the data a fresh set gives.
TEST(SignedData, RecordsWrittenAgainOnlyForAnotherLabelsOrTtl) {
  RecordSet set({RawRecord{"host.example.", 1, 1, 300, hex("c0000202")},
                 RawRecord{"host.example.", 1, 1, 300, hex("c0000201")}});
  const Bytes signer = wireName("example.");
  const Bytes ttl_3600 = cat({hex("0001 0d 02 00000e10 78af3200 65920080 1234"), signer});
  const Bytes other_tag = cat({hex("0001 0d 02 00000e10 78af3200 65920080 4321"), signer});
  const Bytes ttl_7200 = cat({hex("0001 0d 02 00001c20 78af3200 65920080 1234"), signer});
  const Bytes wildcard = cat({hex("0001 0d 01 00000e10 78af3200 65920080 1234"), signer});
  struct Step {
    const Bytes* prefix;
    uint64_t written;  // records written so far
  };
  // recordsWritten counts records written so far, two per write. The first prefix writes 2. A new
  // key tag only keeps 2. TTL 7200 writes again (4), and its repeat keeps 4. Labels 1 gives 6.
  // Going back to TTL 3600 gives 8, so only the last labels and TTL pair is kept, not every one
  // seen.
  const Step steps[] = {{&ttl_3600, 2}, {&other_tag, 2}, {&ttl_7200, 4},
                        {&ttl_7200, 4}, {&wildcard, 6},  {&ttl_3600, 8}};
  auto kept = dnssec::canonical::CanonicalRRset::init(set.all());
  ASSERT_TRUE(kept.ok());
  for (const Step& step : steps) {
    // A new set for each step gives the reference output, made without anything kept from earlier
    // calls.
    auto fresh = dnssec::canonical::CanonicalRRset::init(set.all());
    ASSERT_TRUE(fresh.ok());
    EXPECT_EQ(signedHex(*kept, *step.prefix), signedHex(*fresh, *step.prefix));
    EXPECT_EQ(kept->recordsWritten(), step.written);
  }
}

TEST(SignedData, MalformedPrefixIsRefused) {
  RecordSet set({a("01020304")});
  auto c = dnssec::canonical::CanonicalRRset::init(set.all());
  ASSERT_TRUE(c.ok());
  const Bytes head = hex("0001 0d 02 00000e10 78af3200 65920080 1234");
  struct Case {
    const char* name;
    Bytes prefix;
  };
  // Each case must end in InvalidRRSIG. Eighteen octets stop before any signer name. 0x40 is a
  // label length of 64, above 63. A length of 7 has only 4 octets after it. A name has no zero
  // root label. Labels 3 exceeds the two labels of the owner. The last name is 4×64 + 4 + 1 = 261
  // octets, over 255.
  const Case cases[] = {
      {"EighteenOctets", head},
      {"LabelOf64", cat({head, hex("40"), Bytes(64, 'a'), hex("00")})},
      {"LabelPastTheEnd", cat({head, hex("07 6578616d")})},
      {"NoRootLabel", cat({head, hex("01 61")})},
      {"LabelsAboveTheOwner",
       cat({hex("0001 0d 03 00000e10 78af3200 65920080 1234"), wireName("example.")})},
      {"NameOverTheLongestName",
       cat({head, hex("3f"), Bytes(63, 'a'), hex("3f"), Bytes(63, 'b'), hex("3f"), Bytes(63, 'c'),
            hex("3f"), Bytes(63, 'd'), hex("03"), Bytes(3, 'e'), hex("00")})},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Every malformed prefix gives the same error name, so the test tells the cases apart only by
    // SCOPED_TRACE.
    EXPECT_EQ(signedHex(*c, k.prefix), "InvalidRRSIG");
  }
}

TEST(SignedOwner, LabelsFieldPicksTheWildcard) {
  struct Case {
    const char* owner;
    uint8_t labels;
    const char* expect;  // dotted, or the error's name
  };
  // Labels equal to the owner's count keep the owner, lower-cased. A smaller count keeps that many
  // rightmost labels under an asterisk. A larger count is refused. *.example. counts one label, so
  // labels 2 is above it and refused.
  const Case cases[] = {
      {"a.b.example.", 3, "a.b.example."},
      {"A.B.Example.", 3, "a.b.example."},
      {"a.b.example.", 2, "*.b.example."},
      {"a.B.example.", 1, "*.example."},
      {"a.b.example.", 0, "*."},
      {"*.example.", 1, "*.example."},
      {".", 0, "."},
      {"a.b.example.", 4, "InvalidRRSIG"},
      {"*.example.", 2, "InvalidRRSIG"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.owner) + " labels " + std::to_string(c.labels));
    auto n = dnssec::canonical::signedOwner(dn(c.owner), c.labels);
    EXPECT_EQ(n ? test_support::str(*n) : std::string(errorName(n.error())), c.expect);
  }
  // Only a leftmost asterisk goes uncounted: a.*.example. counts 3 and *. counts 0.
  EXPECT_EQ(dnssec::canonical::labelCount(dn("a.*.example.")), 3);
  EXPECT_EQ(dnssec::canonical::labelCount(dn("*.")), 0);
}

}  // namespace
