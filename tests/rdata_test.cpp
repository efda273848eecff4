/*
 * Checks that RDATA is read from and written to the wire for every record variant. One table of
 * wire cases drives three parameterized tests: reading yields the expected fields, writing yields
 * the same octets with the RDATA length filled in, and a read, write and re-read through a second
 * message gives back equal fields. Further tables check which variant each type number maps to,
 * how compressed names inside RDATA are decoded, and which error each kind of malformed RDATA
 * produces. The last groups check that a record read from a packet views the packet until
 * copyOwned copies its octets, and that equality compares the variant as well as the fields.
 */
#include "rdata.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "cases.h"
#include "rdata_testing.h"

namespace {

using namespace test_support;

// Casts any 16-bit value to QType so that type numbers with no named enumerator, such as 65280,
// can be used directly in test rows.
constexpr QType typeNo(uint16_t n) { return static_cast<QType>(n); }

// ---------------------------------------------------------------------------
// Wire form of every variant: reading the octets gives the fields, writing
// the fields gives the octets. Names here share no label, so the writer
// emits every one of them in full.

struct WireCase {
  // Printed for failing cases and, with every non-alphanumeric character mapped to '_', used as
  // the generated test name.
  std::string name;
  // Type number handed to readRdata; it must also come back from the decoded record's type().
  QType type;
  // RDATA octets alone, with no owner, type or length fields; the readers place them at offset 12
  // of packetWith's result and pass their size as the RDATA length.
  std::vector<uint8_t> wire;
  RData expected;
};

// Makes gtest print only the case name for a failing parameter instead of dumping the struct's
// bytes.
void PrintTo(const WireCase& c, std::ostream* os) { *os << c.name; }

// Builds the table once, on first call, inside a function-local static, so the parameterized suite
// and CoversEveryTag walk the same cases.
const std::vector<WireCase>& wireCases() {
  static const std::vector<WireCase> cases = [] {
    // Shared octet runs. key is reused by the ipseckey, dnskey and cdnskey rows; soa_ints supplies
    // the integers that follow the two SOA names; rrsig_head supplies the fixed fields before the
    // signer name in the rrsig and sig rows; v6 is reused by the aaaa, ipseckey and a6 rows.
    const auto key = hex("03 01 00 01 ab cd ef");
    const auto soa_ints = hex("01 02 03 04 00 00 0e 10 00 00 03 84 00 09 3a 80 00 00 01 2c");
    const auto rrsig_head = hex("00 01 08 02 00 00 0e 10 65 00 00 00 64 00 00 00 4f 66");
    const auto v6 = hex("20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 01");
    // Variants that share one struct (DNSKEY for dnskey and cdnskey, DS for ds and cds, SVCB for
    // svcb and https) are built with RData::make and an explicit tag; the others convert straight
    // from their struct. The IPSECKEY gateway alternative follows the gateway-type octet (none, 4
    // octets, 16 octets or a name). TXT keeps its character strings as raw octets even when they
    // are malformed. Types without a variant keep their type number and raw octets in
    // RData::Unknown.
    return std::vector<WireCase>{
        {"a", QType::a, hex("c0 00 02 01"), A{{192, 0, 2, 1}}},
        {"aaaa", QType::aaaa, v6,
         AAAA{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}},
        {"ns", QType::ns, wireName("ns1.example.com"), NS{dn("ns1.example.com")}},
        {"cname", QType::cname, wireName("www.example.net"), CNAME{dn("www.example.net")}},
        {"ptr", QType::ptr, wireName("host.example.org"), PTR{dn("host.example.org")}},
        {"mx", QType::mx, cat({hex("00 0a"), wireName("mail.example.com")}),
         MX{10, dn("mail.example.com")}},
        {"soa", QType::soa, cat({wireName("ns1.alpha"), wireName("hostmaster.beta"), soa_ints}),
         SOA{dn("ns1.alpha"), dn("hostmaster.beta"), 0x01020304, 3600, 900, 604800, 300}},
        {"srv", QType::srv, cat({hex("00 01 00 02 01 bb"), wireName("svc.example.com")}),
         SRV{1, 2, 443, dn("svc.example.com")}},
        {"loc", QType::loc, hex("00 12 16 13 89 17 2d d0 70 be 15 f0 00 98 8d 20"),
         LOC{0, 0x12, 0x16, 0x13, 0x89172dd0, 0x70be15f0, 0x00988d20}},
        {"cert", QType::cert, hex("00 01 30 39 08 de ad be ef"),
         CERT{1, 12345, 8, keepHex("de ad be ef")}},
        {"ipseckey without gateway", QType::ipseckey, cat({hex("0a 00 02"), key}),
         IPSECKEY{10, 0, 2, std::monostate{}, keep(key)}},
        {"ipseckey ipv4 gateway", QType::ipseckey, cat({hex("0a 01 02 c0 00 02 26"), key}),
         IPSECKEY{10, 1, 2, std::array<uint8_t, 4>{192, 0, 2, 38}, keep(key)}},
        {"ipseckey ipv6 gateway", QType::ipseckey, cat({hex("0a 02 02"), v6, key}),
         IPSECKEY{
             10, 2, 2,
             std::array<uint8_t, 16>{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
             keep(key)}},
        {"ipseckey domain gateway", QType::ipseckey,
         cat({hex("0a 03 02"), wireName("gw.example.com"), key}),
         IPSECKEY{10, 3, 2, dn("gw.example.com"), keep(key)}},
        {"apl", QType::apl, hex("00 01 18 03 c0 00 02"), APL{keepHex("00 01 18 03 c0 00 02")}},
        {"csync", QType::csync, hex("00 00 00 42 00 03 00 04 60 00 00 08"),
         CSYNC{0x42, 3, keepHex("00 04 60 00 00 08")}},
        {"zonemd", QType::zonemd, hex("00 00 00 07 01 01 aa bb cc"),
         ZONEMD{7, 1, 1, keepHex("aa bb cc")}},
        {"txt", QType::txt, cat({hex("05"), text("hello"), hex("05"), text("world")}),
         TXT{keep(cat({hex("05"), text("hello"), hex("05"), text("world")}))}},
        {"txt with malformed character strings", QType::txt, hex("05 61 62"),
         TXT{keepHex("05 61 62")}},
        {"dnskey", QType::dnskey, cat({hex("01 01 03 08"), key}),
         RData::make<RDataTag::dnskey>(DNSKEY{257, 3, 8, keep(key), nullptr})},
        {"cdnskey", QType::cdnskey, cat({hex("01 00 03 0d"), key}),
         RData::make<RDataTag::cdnskey>(DNSKEY{256, 3, 13, keep(key), nullptr})},
        {"ds", QType::ds, hex("4f 66 08 02 e0 6d 44 b8"),
         RData::make<RDataTag::ds>(DS{0x4f66, 8, 2, keepHex("e0 6d 44 b8")})},
        {"ds with empty digest", QType::ds, hex("4f 66 08 02"),
         RData::make<RDataTag::ds>(DS{0x4f66, 8, 2, {}})},
        {"cds", QType::cds, hex("00 00 00 00"), RData::make<RDataTag::cds>(DS{0, 0, 0, {}})},
        {"rrsig", QType::rrsig, cat({rrsig_head, wireName("example.com"), hex("aa bb cc dd")}),
         RRSIG{1, 8, 2, 3600, 0x65000000, 0x64000000, 0x4f66, dn("example.com"),
               keepHex("aa bb cc dd")}},
        {"nsec", QType::nsec, cat({wireName("b.example.com"), hex("00 06 40 01 00 00 00 03")}),
         NSEC{dn("b.example.com"), keepHex("00 06 40 01 00 00 00 03")}},
        {"caa", QType::caa, cat({hex("00 05"), text("issue"), text("letsencrypt.org")}),
         CAA{0, keep(text("issue")), keep(text("letsencrypt.org"))}},
        {"tlsa", QType::tlsa, hex("03 01 01 12 34 56"), TLSA{3, 1, 1, keepHex("12 34 56")}},
        {"sshfp", QType::sshfp, hex("04 02 ab cd ef"), SSHFP{4, 2, keepHex("ab cd ef")}},
        {"hinfo", QType::hinfo, cat({hex("03"), text("x86"), hex("05"), text("Linux")}),
         HINFO{keep(text("x86")), keep(text("Linux"))}},
        {"nsec3", QType::nsec3, hex("01 01 00 0a 04 aa bb cc dd 03 01 02 03 00 01 40"),
         NSEC3{1, 1, 10, keepHex("aa bb cc dd"), keepHex("01 02 03"), keepHex("00 01 40")}},
        {"nsec3 with empty salt and bitmap", QType::nsec3, hex("01 00 00 00 00 02 01 02"),
         NSEC3{1, 0, 0, {}, keepHex("01 02"), {}}},
        {"nsec3param", QType::nsec3param, hex("01 00 00 0a 02 ab cd"),
         NSEC3PARAM{1, 0, 10, keepHex("ab cd")}},
        {"dname", QType::dname, wireName("target.example.net"), DNAME{dn("target.example.net")}},
        {"rp", QType::rp, cat({wireName("admin.alpha"), wireName("info.beta")}),
         RP{dn("admin.alpha"), dn("info.beta")}},
        {"afsdb", QType::afsdb, cat({hex("00 01"), wireName("afs.example.com")}),
         AFSDB{1, dn("afs.example.com")}},
        {"kx", QType::kx, cat({hex("00 0a"), wireName("kx.example.com")}),
         KX{10, dn("kx.example.com")}},
        {"naptr", QType::naptr,
         cat({hex("00 64 00 0a 01"), text("S"), hex("07"), text("SIP+D2U"), hex("00"),
              wireName("_sip._udp.example.com")}),
         NAPTR{100, 10, keep(text("S")), keep(text("SIP+D2U")), {}, dn("_sip._udp.example.com")}},
        {"uri", QType::uri, cat({hex("00 0a 00 01"), text("https://example.com/")}),
         URI{10, 1, keep(text("https://example.com/"))}},
        {"openpgpkey", QType::openpgpkey, hex("99 01 02 03"), OPENPGPKEY{keepHex("99 01 02 03")}},
        {"dhcid", QType::dhcid, hex("00 01 01 aa bb"), DHCID{keepHex("00 01 01 aa bb")}},
        {"smimea", QType::smimea, hex("03 00 01 aa bb"), SMIMEA{3, 0, 1, keepHex("aa bb")}},
        {"mb", QType::mb, wireName("mb.example.com"), MB{dn("mb.example.com")}},
        {"mg", QType::mg, wireName("mg.example.com"), MG{dn("mg.example.com")}},
        {"mr", QType::mr, wireName("mr.example.com"), MR{dn("mr.example.com")}},
        {"minfo", QType::minfo, cat({wireName("rmail.alpha"), wireName("email.beta")}),
         MINFO{dn("rmail.alpha"), dn("email.beta")}},
        {"svcb", QType::svcb,
         cat({hex("00 01"), wireName("svc.example.com"), hex("00 01 00 03 02 68 32")}),
         RData::make<RDataTag::svcb>(
             SVCB{1, dn("svc.example.com"), keepHex("00 01 00 03 02 68 32")})},
        {"svcb alias form ending after the target", QType::svcb, hex("00 00 00"),
         RData::make<RDataTag::svcb>(SVCB{0, DnsName::root(), {}})},
        {"https", QType::https,
         cat({hex("00 01"), wireName("cdn.example.com"), hex("00 03 00 02 01 bb")}),
         RData::make<RDataTag::https>(
             SVCB{1, dn("cdn.example.com"), keepHex("00 03 00 02 01 bb")})},
        {"tsig", QType::tsig,
         cat({wireName("hmac-sha256"), hex("12 34 56 78 9a bc 01 2c 00 04 aa bb cc dd 12 34 00 00"),
              hex("00 06 00 00 65 00 00 00")}),
         TSIG{dn("hmac-sha256"), 0x123456789abc, 300, keepHex("aa bb cc dd"), 0x1234, 0,
              keepHex("00 00 65 00 00 00")}},
        {"tsig with empty mac and other data", QType::tsig,
         cat({wireName("hmac-sha256"), hex("00 00 65 00 00 00 01 2c 00 00 ab cd 00 12 00 00")}),
         TSIG{dn("hmac-sha256"), 0x65000000, 300, {}, 0xabcd, 18, {}}},
        {"alias", QType::alias, wireName("origin.example.com"), ALIAS{dn("origin.example.com")}},
        {"lua", QType::lua, cat({hex("00 01"), text("return '192.0.2.1'")}),
         LUA{1, keep(text("return '192.0.2.1'"))}},
        {"ent", QType::ent, {}, ENT{}},
        {"sig", QType::sig, cat({rrsig_head, wireName("alpha"), hex("01 02")}),
         SIG{1, 8, 2, 3600, 0x65000000, 0x64000000, 0x4f66, dn("alpha"), keepHex("01 02")}},
        {"key", QType::key, hex("01 00 03 05 01 02"), KEY{256, 3, 5, keepHex("01 02")}},
        {"a6 prefix 0: full suffix, no name", QType::a6, cat({hex("00"), v6}),
         A6{0, keep(v6), std::nullopt}},
        {"a6 prefix 64", QType::a6,
         cat({hex("40 00 00 00 00 00 00 00 01"), wireName("prefix.example.com")}),
         A6{64, keepHex("00 00 00 00 00 00 00 01"), dn("prefix.example.com")}},
        {"a6 prefix 65", QType::a6,
         cat({hex("41 00 00 00 00 00 00 00 01"), wireName("prefix.example.com")}),
         A6{65, keepHex("00 00 00 00 00 00 00 01"), dn("prefix.example.com")}},
        {"a6 prefix 128: no suffix", QType::a6, cat({hex("80"), wireName("p.example.com")}),
         A6{128, {}, dn("p.example.com")}},
        {"dlv", QType::dlv, hex("4f 66 08 01 01 02"), DLV{0x4f66, 8, 1, keepHex("01 02")}},
        {"spf", QType::spf, cat({hex("0b"), text("v=spf1 -all")}),
         SPF{keep(cat({hex("0b"), text("v=spf1 -all")}))}},
        {"opt is unknown", QType::opt, hex("00 0a 00 08 01 02 03 04 05 06 07 08"),
         RData::Unknown{QType::opt, keepHex("00 0a 00 08 01 02 03 04 05 06 07 08")}},
        {"unnamed type is unknown", typeNo(65280), hex("de ad"),
         RData::Unknown{typeNo(65280), keepHex("de ad")}},
        {"unknown with empty rdata", QType::tkey, {}, RData::Unknown{QType::tkey, {}}},
    };
  }();
  return cases;
}

// Each instance receives one WireCase through GetParam.
class WireForm : public ::testing::TestWithParam<WireCase> {};

TEST_P(WireForm, ReadsFields) {
  const WireCase& c = GetParam();
  const auto packet = packetWith(c.wire);
  // Offset 12 is the first octet after the header supplied by packetWith. The RDATA length is the
  // full wire size, so consumed must equal it for the read to have used every octet.
  const auto got = readRdata(packet, 12, c.type, static_cast<uint16_t>(c.wire.size()));
  // ASSERT rather than EXPECT, so a failed result is never dereferenced below; errorName makes the
  // failure readable.
  ASSERT_TRUE(got.rdata.ok()) << errorName(got.rdata.error());
  EXPECT_EQ(got.consumed, c.wire.size());
  EXPECT_EQ(*got.rdata, c.expected);
  // Confirms that the variants sharing a struct keep their own type number, for example cds rather
  // than ds.
  EXPECT_EQ(got.rdata->type(), c.type);
}

TEST_P(WireForm, WritesOctets) {
  const WireCase& c = GetParam();
  // Both the per-record write and the final finish step must succeed before the message can be
  // inspected.
  const Written w = writeRecord(c.expected);
  ASSERT_TRUE(w.write.ok()) << errorName(w.write.error());
  ASSERT_TRUE(w.finish.ok()) << errorName(w.finish.error());
  // Comparing hex strings makes a mismatch print readable octets rather than raw vector contents.
  EXPECT_EQ(toHex(w.rdata()), toHex(c.wire));
  // The writer filled in the RDATA length.
  const size_t len_at = w.rdata_start - 2;
  EXPECT_EQ(size_t{w.message[len_at]} * 256 + w.message[len_at + 1], c.wire.size());
}

// Read, write into a message whose question and owner invite compression,
// read back: the same fields.
TEST_P(WireForm, RoundTripsThroughAnotherMessage) {
  const WireCase& c = GetParam();
  const auto packet = packetWith(c.wire);
  const auto first = readRdata(packet, 12, c.type, static_cast<uint16_t>(c.wire.size()));
  ASSERT_TRUE(first.rdata.ok());
  // The extra arguments give the writer earlier names (example.com and svc.example.com) that names
  // inside the RDATA may be compressed against, such as the suffix of mail.example.com. Re-reading
  // from the written message therefore also exercises the pointers the writer chose.
  const Written w = writeRecord(*first.rdata, dn("example.com"), dn("svc.example.com"));
  ASSERT_TRUE(w.write.ok() && w.finish.ok());
  // Taking everything from rdata_start to the end of the message as the RDATA relies on the record
  // being the last thing written.
  const size_t rdlength = w.message.size() - w.rdata_start;
  const auto again = readRdata(w.message, w.rdata_start, c.type, static_cast<uint16_t>(rdlength));
  ASSERT_TRUE(again.rdata.ok()) << errorName(again.rdata.error());
  EXPECT_EQ(again.consumed, rdlength);
  // Compares with the first read rather than with c.expected, so the test checks only that the
  // round trip preserves the fields.
  EXPECT_EQ(*again.rdata, *first.rdata);
}

// gtest parameter names may contain only letters, digits and underscores, so the generator maps
// every other character to '_'; "ipseckey ipv4 gateway" becomes ipseckey_ipv4_gateway.
INSTANTIATE_TEST_SUITE_P(EveryVariant, WireForm, ::testing::ValuesIn(wireCases()),
                         [](const auto& info) {
                           std::string n;
                           for (char ch : info.param.name) n += std::isalnum(ch) ? ch : '_';
                           return n;
                         });

// Each wire case marks the tag of its expected value. A tag that no row produces fails with its
// index, so adding a variant needs a new row in wireCases.
TEST(WireForm, CoversEveryTag) {
  std::vector<bool> seen(rdata::tag_count, false);
  for (const auto& c : wireCases()) seen[static_cast<size_t>(c.expected.tag())] = true;
  for (size_t t = 0; t < seen.size(); ++t) EXPECT_TRUE(seen[t]) << "tag " << t;
}

// ---------------------------------------------------------------------------
// Which type number reads into which variant.

TEST(TypeMapping, EveryTypedNumberHasItsTagAndBack) {
  // Maps each entry of tag_types back through tagOf and expects the same index; the loop stops one
  // short of tag_count, so the last tag index is not checked this way.
  for (size_t t = 0; t + 1 < rdata::tag_count; ++t) {
    EXPECT_EQ(static_cast<size_t>(rdata::tagOf(rdata::tag_types[t])), t) << "tag " << t;
  }
  // Three types also checked by name, apart from the loop.
  EXPECT_EQ(rdata::tagOf(QType::https), RDataTag::https);
  EXPECT_EQ(rdata::tagOf(QType::dlv), RDataTag::dlv);
  EXPECT_EQ(rdata::tagOf(QType::ent), RDataTag::ent);
}

TEST(TypeMapping, OtherNumbersAreUnknown) {
  // Each listed number must map to the unknown tag; the wire cases show that such RDATA is kept as
  // RData::Unknown with its type number and octets.
  for (uint16_t n : {3,   4,   10,  11,  19,   41,    57,    100,   104,   109,  249,
                     251, 252, 255, 258, 1000, 32768, 32770, 65400, 65403, 65535}) {
    EXPECT_EQ(rdata::tagOf(typeNo(n)), RDataTag::unknown) << n;
  }
}

// ---------------------------------------------------------------------------
// Names inside RDATA may be compressed on the wire, whatever kind the writer
// would use for them.

struct CompressedReadCase {
  std::string name;
  QType type;
  // Holds a name so that pointers in the RDATA can target it; since it starts at offset 12, a
  // pointer c0 0c refers to its first octet.
  std::vector<uint8_t> before;  // octets from offset 12 up to the RDATA
  std::vector<uint8_t> rdata;
  RData expected;
};

void PrintTo(const CompressedReadCase& c, std::ostream* os) { *os << c.name; }

class CompressedNames : public ::testing::TestWithParam<CompressedReadCase> {};

TEST_P(CompressedNames, AreDecoded) {
  const auto& c = GetParam();
  // The RDATA follows the name directly; for wireName("example.com"), 13 octets long, the read
  // starts at 12 + 13 = 25.
  const auto packet = packetWith(cat({c.before, c.rdata}));
  const auto got =
      readRdata(packet, 12 + c.before.size(), c.type, static_cast<uint16_t>(c.rdata.size()));
  ASSERT_TRUE(got.rdata.ok()) << errorName(got.rdata.error());
  // A name that ends in a pointer counts only the pointer's two octets toward consumed, not the
  // length of the name it points to.
  EXPECT_EQ(got.consumed, c.rdata.size());
  EXPECT_EQ(*got.rdata, c.expected);
}

// Every row places example.com before the RDATA and points back to it with c0 0c from a name field
// inside the RDATA. In rrsig_signer_pointer the signer is a bare pointer and the trailing 99 is
// the signature octet.
INSTANTIATE_TEST_SUITE_P(
    Table, CompressedNames,
    ::testing::Values(
        CompressedReadCase{"mx_exchange", QType::mx, wireName("example.com"),
                           cat({hex("00 0a 04"), text("mail"), hex("c0 0c")}),
                           MX{10, dn("mail.example.com")}},
        CompressedReadCase{"soa_both_names", QType::soa, wireName("example.com"),
                           cat({hex("03"), text("ns1"), hex("c0 0c 05"), text("admin"),
                                hex("c0 0c 00 00 00 01 00 00 00 02 00 00 00 03 00 00 00 04 00 00 "
                                    "00 05")}),
                           SOA{dn("ns1.example.com"), dn("admin.example.com"), 1, 2, 3, 4, 5}},
        CompressedReadCase{"srv_target", QType::srv, wireName("example.com"),
                           cat({hex("00 01 00 02 01 bb 03"), text("sip"), hex("c0 0c")}),
                           SRV{1, 2, 443, dn("sip.example.com")}},
        CompressedReadCase{"svcb_target", QType::svcb, wireName("example.com"),
                           cat({hex("00 01 03"), text("svc"), hex("c0 0c 00 03 00 02 01 bb")}),
                           RData::make<RDataTag::svcb>(SVCB{1, dn("svc.example.com"),
                                                            keepHex("00 03 00 02 01 bb")})},
        CompressedReadCase{"dname_target_pointer", QType::dname, wireName("example.com"),
                           hex("c0 0c"), DNAME{dn("example.com")}},
        CompressedReadCase{"rrsig_signer_pointer", QType::rrsig, wireName("example.com"),
                           hex("00 01 08 02 00 00 0e 10 65 00 00 00 64 00 00 00 4f 66 c0 0c 99"),
                           RRSIG{1, 8, 2, 3600, 0x65000000, 0x64000000, 0x4f66, dn("example.com"),
                                 keepHex("99")}}),
    test_support::CaseName());

// A record whose RDATA length exceeds what its layout reads: only the layout
// is consumed; the message parser skips the rest.
TEST(ReadLength, FixedLayoutReadsOnlyItsFields) {
  const auto packet = packetWith(hex("c0 00 02 01 ff ff"));
  const auto got = readRdata(packet, 12, QType::a, 6);
  ASSERT_TRUE(got.rdata.ok());
  // Only the four address octets are counted, even though the RDATA length passed is 6, which
  // leaves the trailing ff ff to the caller.
  EXPECT_EQ(got.consumed, 4u);
  EXPECT_EQ(*got.rdata, RData(A{{192, 0, 2, 1}}));
}

// ---------------------------------------------------------------------------
// Hostile and malformed RDATA: each type's checks, in the order met.

struct HostileCase {
  std::string name;
  QType type;
  // Packet octets from offset 12 on; they may run past the claimed RDATA length or stop short of
  // it.
  std::vector<uint8_t> body;  // from offset 12: RDATA and whatever follows
  // Set independently of body's size, so a row can claim RDATA that is shorter or longer than the
  // octets actually present.
  uint16_t rdlength;
  // Compared through errorName, so a mismatch prints both error names.
  Error expected;
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class HostileRdata : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileRdata, IsRejected) {
  const auto& c = GetParam();
  const auto packet = packetWith(c.body);
  const auto got = readRdata(packet, 12, c.type, c.rdlength);
  // A hostile row that decodes counts as a failure; the message says so, since there is no error
  // to print.
  ASSERT_FALSE(got.rdata.ok()) << "read succeeded";
  EXPECT_EQ(errorName(got.rdata.error()), errorName(c.expected));
}

std::vector<HostileCase> hostileCases() {
  const auto rrsig_head = hex("00 01 08 02 00 00 0e 10 65 00 00 00 64 00 00 00 4f 66");
  const auto loc = hex("00 12 16 13 89 17 2d d0 70 be 15 f0 00 98 8d 20");
  const auto tsig =
      cat({wireName("hmac-sha256"), hex("00 00 65 00 00 00 01 2c 00 00 ab cd 00 00 00 00")});
  // The name five is used as it stands; it supplies eight packet octets, enough that in the rows
  // using it only the too-small RDATA length can cause the failure.
  const auto five = hex("00 01 02 03 04 05 06 07");
  using E = Error;
  // The rows show which error each shortfall gives. When the RDATA length cuts a field short, the
  // read fails with PacketTooShort, while A with a short length and more octets after it gives
  // RdataLengthMismatch. Layouts that end before the RDATA length (a6, tsig, ent, and sig with a
  // signer running past it) give RdataLengthMismatch. LOC checks its version before anything else,
  // even when the packet is too short, and then demands exactly 16 octets. Name errors come from
  // the label and pointer rules of the name reader.
  std::vector<HostileCase> v = {
      {"a_shorter_than_address_more_follows", QType::a, hex("c0 00 02 01 00"), 3,
       E::RdataLengthMismatch},
      {"a_packet_ends_inside_address", QType::a, hex("c0 00 02"), 3, E::PacketTooShort},
      {"mx_packet_ends_inside_preference", QType::mx, hex("00"), 1, E::PacketTooShort},
      {"cert_rdlength_4", QType::cert, five, 4, E::PacketTooShort},
      {"csync_rdlength_5", QType::csync, five, 5, E::PacketTooShort},
      {"zonemd_rdlength_5", QType::zonemd, five, 5, E::PacketTooShort},
      {"dnskey_rdlength_3", QType::dnskey, five, 3, E::PacketTooShort},
      {"cdnskey_rdlength_3", QType::cdnskey, five, 3, E::PacketTooShort},
      {"key_rdlength_3", QType::key, five, 3, E::PacketTooShort},
      {"ds_rdlength_3", QType::ds, five, 3, E::PacketTooShort},
      {"cds_rdlength_3", QType::cds, five, 3, E::PacketTooShort},
      {"dlv_rdlength_3", QType::dlv, five, 3, E::PacketTooShort},
      {"uri_rdlength_3", QType::uri, five, 3, E::PacketTooShort},
      {"tlsa_rdlength_2", QType::tlsa, five, 2, E::PacketTooShort},
      {"smimea_rdlength_2", QType::smimea, five, 2, E::PacketTooShort},
      {"sshfp_rdlength_1", QType::sshfp, five, 1, E::PacketTooShort},
      {"hinfo_rdlength_1", QType::hinfo, five, 1, E::PacketTooShort},
      {"lua_rdlength_1", QType::lua, five, 1, E::PacketTooShort},
      {"nsec3param_rdlength_4", QType::nsec3param, five, 4, E::PacketTooShort},
      {"nsec3_rdlength_4", QType::nsec3, five, 4, E::PacketTooShort},
      {"nsec3_next_hashed_past_rdata", QType::nsec3, hex("01 00 00 0a 00 02 aa bb 00 00"), 7,
       E::PacketTooShort},
      {"caa_rdlength_1", QType::caa, five, 1, E::PacketTooShort},
      {"caa_tag_length_10_in_11_octets", QType::caa,
       cat({hex("00 0a"), text("issueissue"), hex("00 00")}), 11, E::PacketTooShort},
      {"rrsig_rdlength_18", QType::rrsig, cat({rrsig_head, wireName("a"), hex("00")}), 18,
       E::PacketTooShort},
      {"rrsig_signer_past_rdata", QType::rrsig,
       cat({rrsig_head, wireName("example.com"), hex("aa")}), 20, E::PacketTooShort},
      {"sig_signer_past_rdata", QType::sig, cat({rrsig_head, wireName("example.com"), hex("aa")}),
       20, E::RdataLengthMismatch},
      {"nsec_next_name_past_rdata", QType::nsec, cat({wireName("b.example"), hex("00")}), 3,
       E::PacketTooShort},
      {"svcb_target_past_rdata", QType::svcb,
       cat({hex("00 01"), wireName("svc.example"), hex("00")}), 5, E::PacketTooShort},
      {"https_target_past_rdata", QType::https,
       cat({hex("00 01"), wireName("svc.example"), hex("00")}), 5, E::PacketTooShort},
      {"ipseckey_gateway_type_4", QType::ipseckey, hex("0a 04 02 01 02"), 5, E::InvalidGatewayType},
      {"ipseckey_domain_gateway_past_rdata", QType::ipseckey,
       cat({hex("0a 03 02"), wireName("gw.example"), hex("00")}), 6, E::PacketTooShort},
      {"ipseckey_ipv6_gateway_past_rdata", QType::ipseckey,
       cat({hex("0a 02 02"), std::vector<uint8_t>(16, 1)}), 10, E::PacketTooShort},
      {"ipseckey_rdlength_inside_leading_octets", QType::ipseckey, hex("0a 00 02 ff"), 2,
       E::PacketTooShort},
      {"loc_version_1", QType::loc, cat({hex("01"), std::span(loc).subspan(1)}), 16,
       E::UnsupportedVersion},
      {"loc_version_1_short_packet", QType::loc, hex("01"), 16, E::UnsupportedVersion},
      {"loc_rdlength_17", QType::loc, cat({loc, hex("00")}), 17, E::LengthMismatch},
      {"loc_rdlength_15", QType::loc, loc, 15, E::LengthMismatch},
      {"loc_packet_ends_inside", QType::loc, std::vector<uint8_t>(loc.begin(), loc.end() - 1), 16,
       E::PacketTooShort},
      {"a6_prefix_129", QType::a6, cat({hex("81"), wireName("p.example")}), 11,
       E::RdataLengthMismatch},
      {"a6_rdata_longer_than_fields", QType::a6, cat({hex("80"), wireName("p.example"), hex("00")}),
       13, E::RdataLengthMismatch},
      {"a6_suffix_past_packet", QType::a6, hex("00 01 02"), 17, E::PacketTooShort},
      {"tsig_rdata_longer_than_fields", QType::tsig, cat({tsig, hex("00")}),
       static_cast<uint16_t>(tsig.size() + 1), E::RdataLengthMismatch},
      {"tsig_mac_past_packet", QType::tsig,
       cat({wireName("hmac-sha256"), hex("00 00 65 00 00 00 01 2c ff ff 00")}), 100,
       E::PacketTooShort},
      {"ent_rdlength_1", QType::ent, hex("00"), 1, E::RdataLengthMismatch},
      {"txt_rest_past_packet", QType::txt, hex("05 61 62"), 6, E::PacketTooShort},
      {"unknown_rest_past_packet", typeNo(65280), hex("01 02"), 3, E::PacketTooShort},
      {"ns_label_type_01", QType::ns, hex("40 61 00"), 3, E::InvalidLabelType},
      {"ns_label_type_10", QType::ns, hex("80 61 00"), 3, E::InvalidLabelType},
      {"ns_pointer_into_header", QType::ns, hex("c0 05"), 2, E::InvalidCompressionPointer},
      {"ns_pointer_to_itself", QType::ns, hex("c0 0c"), 2, E::InvalidCompressionPointer},
      {"ns_forward_pointer", QType::ns, hex("c0 0e 00 00"), 2, E::InvalidCompressionPointer},
      {"srv_target_past_packet", QType::srv, cat({hex("00 01 00 01 00 01 03"), text("ab")}), 9,
       E::PacketTooShort},
      {"rp_second_name_bad_label", QType::rp, cat({wireName("a"), hex("80")}), 4,
       E::InvalidLabelType},
  };
  return v;
}

// Row names already use only letters, digits and underscores, so they serve as test names as they
// are.
INSTANTIATE_TEST_SUITE_P(Table, HostileRdata, ::testing::ValuesIn(hostileCases()),
                         test_support::CaseName());

// ---------------------------------------------------------------------------
// Ownership: views into the packet unless copied.

TEST(Ownership, ReadRecordsViewThePacket) {
  // Octet 12 is the length 03 and octet 13 is the first text octet 'a'.
  auto packet = packetWith(hex("03 61 62 63"));
  const auto got = readRdata(packet, 12, QType::txt, 4);
  ASSERT_TRUE(got.rdata.ok());
  // Changing the packet after the read shows up in the record's data, which proves that data
  // points into the packet rather than into a copy.
  packet[13] = 'X';
  EXPECT_EQ(got.rdata->getIf<TXT>()->data[1], 'X');
}

TEST(Ownership, CopyOwnedOutlivesItsSource) {
  // CAA RDATA of 2 + 3 + 5 = 10 octets: flags 0a, tag length 3, the tag "abc", then the value
  // "value".
  auto packet = packetWith(cat({hex("0a 03 61 62 63"), text("value")}));
  auto got = readRdata(packet, 12, QType::caa, 10);
  ASSERT_TRUE(got.rdata.ok());
  auto owned = got.rdata->copyOwned();
  ASSERT_TRUE(owned.ok());
  // Copying the RData shares the owned octets; overwriting owned on the next line leaves copy as
  // their only holder.
  RData copy = *owned;  // copies share the owned octets
  owned = Error::Unexpected;
  // Filling the packet with 0xEE and then releasing its storage means any remaining view into it
  // would give wrong octets or dangle.
  std::fill(packet.begin(), packet.end(), 0xEE);
  packet.clear();
  packet.shrink_to_fit();
  const CAA expected{0x0a, keep(text("abc")), keep(text("value"))};
  EXPECT_EQ(copy, RData(expected));
  // Writing the copy must reproduce the original octets, which shows that its views point into the
  // owned storage.
  const Written w = writeRecord(copy);
  ASSERT_TRUE(w.write.ok());
  EXPECT_EQ(toHex(w.rdata()), toHex(cat({hex("0a 03"), text("abc"), text("value")})));
}

// Zone data builds TXT octets in a buffer of its own and keeps the record.
TEST(Ownership, TxtBuiltFromATemporaryBuffer) {
  Result<RData> kept = Error::Unexpected;
  {
    std::vector<uint8_t> scratch = cat({hex("02"), text("hi")});
    // TXT{scratch} views the local buffer; copyOwned runs before scratch is destroyed, and the
    // result must not depend on scratch afterwards.
    kept = RData(TXT{scratch}).copyOwned();
  }
  ASSERT_TRUE(kept.ok());
  // A non-null owned shows that copyOwned allocated storage for the octets.
  EXPECT_NE(kept->owned, nullptr);
  // The two text octets of "hi" follow the length octet 02.
  EXPECT_EQ(toHex(kept->getIf<TXT>()->data, " "), "02 68 69");
}

TEST(Ownership, CopyOwnedOfOctetFreeRecordAllocatesNothing) {
  // MX holds only an integer and a name, with no octet views, so copyOwned has nothing to copy and
  // leaves owned null.
  auto owned = RData(MX{5, dn("mx.example")}).copyOwned();
  ASSERT_TRUE(owned.ok());
  EXPECT_EQ(owned->owned, nullptr);
  EXPECT_EQ(*owned, RData(MX{5, dn("mx.example")}));
}

TEST(Ownership, DnskeyCopyOwnedOutlivesThePacket) {
  auto packet = packetWith(hex("01 01 03 08 03 01 00 01"));
  Result<DNSKEY> key = Error::Unexpected;
  {
    // The read result lives only inside this block; the DNSKEY's own copyOwned must take the key
    // octets out of the packet before the block ends.
    auto got = readRdata(packet, 12, QType::dnskey, 8);
    ASSERT_TRUE(got.rdata.ok());
    key = got.rdata->getIf<RDataTag::dnskey>()->copyOwned();
  }
  ASSERT_TRUE(key.ok());
  // Zeroing the packet after the copy would expose any view that still pointed into it.
  packet.assign(packet.size(), 0);
  DNSKEY copy = *key;
  // Flags 257 are the first two RDATA octets, 01 01, read high octet first.
  EXPECT_EQ(copy.flags, 257);
  EXPECT_EQ(copy.algorithm, 8);
  EXPECT_EQ(toHex(copy.public_key, " "), "03 01 00 01");
}

// ---------------------------------------------------------------------------
// Equality compares fields; names octet for octet.

TEST(Equality, ComparesVariantAndFields) {
  const RData ds = RData::make<RDataTag::ds>(DS{1, 8, 2, keepHex("aa")});
  const RData cds = RData::make<RDataTag::cds>(DS{1, 8, 2, keepHex("aa")});
  // Same fields under the ds and cds tags are unequal, because equality compares the variant as
  // well as the fields.
  EXPECT_NE(ds, cds);
  EXPECT_EQ(ds, RData::make<RDataTag::ds>(DS{1, 8, 2, keepHex("aa")}));
  EXPECT_NE(ds, RData::make<RDataTag::ds>(DS{1, 8, 2, keepHex("ab")}));
  // Names compare octet for octet, so letters that differ only in case make the records unequal.
  EXPECT_NE(RData(NS{dn("a.example")}), RData(NS{dn("A.example")}));
  // Unknown records compare their type numbers too, even when both have empty RDATA.
  EXPECT_NE(RData(RData::Unknown{typeNo(300), {}}), RData(RData::Unknown{typeNo(301), {}}));
  const IPSECKEY none{1, 0, 2, std::monostate{}, {}};
  const IPSECKEY v4{1, 0, 2, std::array<uint8_t, 4>{0, 0, 0, 0}, {}};
  // Both carry gateway type 0, yet the held gateway alternative differs, and equality compares
  // that alternative as well.
  EXPECT_NE(none, v4);
}

}  // namespace
