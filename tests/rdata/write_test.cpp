// How RDATA is written: which names are compressed, that every name becomes
// a target for later ones, and the limits of length-prefixed fields.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cases.h"
#include "rdata.h"
#include "rdata_testing.h"

namespace {

using namespace test_support;

// The question name example.test stands at offset 12 (0x0c); the record
// owner example.test is written as a pointer to it, so the RDATA starts at
// 12 + 14 + 4 + 2 + 10 = 42.
constexpr size_t rdata_at = 42;

// Uncompressed wire form, as written for kinds whose RDATA names are not compressed.
std::vector<uint8_t> host() { return wireName("host.example.test"); }
// host.example.test compressed against the question name.
std::vector<uint8_t> hostPtr() { return cat({hex("04"), text("host"), hex("c0 0c")}); }
// The same compressed form for admin.example.test.
std::vector<uint8_t> adminPtr() { return cat({hex("05"), text("admin"), hex("c0 0c")}); }

struct NameCase {
  std::string name;
  RData rdata;
  std::vector<uint8_t> expected;
  // Where in the RDATA host.example.test begins, for the check that a later
  // owner name points there; -1 when no new name was written.
  int host_offset;
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

class NamesInRdata : public ::testing::TestWithParam<NameCase> {};

// After the RDATA, a second record owned by host.example.test is started. If the RDATA wrote that
// name, the owner must be a pointer into the RDATA: host_offset 0 gives c0 2a (42). Targets here
// stay below 256, so the first octet of the pointer is just 0xc0.
TEST_P(NamesInRdata, AreWrittenInTheirFormAndRemembered) {
  const NameCase& c = GetParam();
  auto w = PacketWriter::init(dn("example.test"), c.rdata.type(), QClass::in);
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE(w->startRecord(dn("example.test"), c.rdata.type(), QClass::in, 60, Section::answer));
  // Confirms the offset derived for rdata_at before any RDATA is written.
  ASSERT_EQ(w->size(), rdata_at);
  ASSERT_TRUE(c.rdata.writeTo(*w));
  const size_t rdata_end = w->size();
  // A second record owned by host.example.test.
  ASSERT_TRUE(w->startRecord(dn("host.example.test"), QType::a, QClass::in, 60, Section::answer));
  auto msg = w->finish();
  ASSERT_TRUE(msg.ok());
  const std::span<const uint8_t> all(*msg);
  EXPECT_EQ(toHex(all.subspan(rdata_at, rdata_end - rdata_at)), toHex(c.expected));
  if (c.host_offset >= 0) {
    const size_t target = rdata_at + static_cast<size_t>(c.host_offset);
    EXPECT_EQ(toHex(all.subspan(rdata_end, 2)),
              toHex(std::vector<uint8_t>{0xc0, static_cast<uint8_t>(target)}));
  }
  // And the message reads back to the same fields.
  PacketReader r(all, rdata_at, 12);
  // Reads from the whole message, so pointers such as c0 0c can be followed, and is limited to the
  // RDATA length actually written.
  auto back = RData::readFrom(r, c.rdata.type(), static_cast<uint16_t>(rdata_end - rdata_at));
  ASSERT_TRUE(back.ok()) << errorName(back.error());
  EXPECT_EQ(*back, c.rdata);
}

std::vector<NameCase> nameCases() {
  const auto h = dn("host.example.test");
  const auto admin = dn("admin.example.test");
  // The five 32-bit SOA counters 1 to 5.
  const auto ints = hex("00 00 00 01 00 00 00 02 00 00 00 03 00 00 00 04 00 00 00 05");
  // The fixed RRSIG/SIG fields before the signer: type covered 1, algorithm 8, labels 2, original
  // TTL 3600 (0e10), expiration, inception and key tag 0x4f66. They take 18 octets, so the signer
  // name starts at offset 18.
  const auto sig_head = hex("00 01 08 02 00 00 0e 10 65 00 00 00 64 00 00 00 4f 66");
  // host_offset counts the fixed fields before the name. MX preference takes 2 octets; SRV's three
  // 16-bit fields take 6. NAPTR's order, preference and three empty strings take 7; IPSECKEY's
  // precedence, gateway type 3 and algorithm take 3. A6's prefix length 120 (0x78) and one suffix
  // octet take 2.
  return {
      // Compressed kinds.
      {"ns", NS{h}, hostPtr(), 0},
      {"cname", CNAME{h}, hostPtr(), 0},
      {"ptr", PTR{h}, hostPtr(), 0},
      {"mb", MB{h}, hostPtr(), 0},
      {"mg", MG{h}, hostPtr(), 0},
      {"mr", MR{h}, hostPtr(), 0},
      {"mx", MX{10, h}, cat({hex("00 0a"), hostPtr()}), 2},
      {"mx_exchange_is_question_name", MX{10, dn("example.test")}, hex("00 0a c0 0c"), -1},
      {"soa", SOA{h, admin, 1, 2, 3, 4, 5}, cat({hostPtr(), adminPtr(), ints}), 0},
      {"minfo", MINFO{h, admin}, cat({hostPtr(), adminPtr()}), 0},
      // Uncompressed kinds, still remembered.
      {"srv", SRV{1, 2, 3, h}, cat({hex("00 01 00 02 00 03"), host()}), 6},
      {"svcb", RData::make<RDataTag::svcb>(SVCB{1, h, keepHex("00 03 00 02 01 bb")}),
       cat({hex("00 01"), host(), hex("00 03 00 02 01 bb")}), 2},
      {"https", RData::make<RDataTag::https>(SVCB{1, h, {}}), cat({hex("00 01"), host()}), 2},
      {"ipseckey_domain_gateway", IPSECKEY{10, 3, 2, h, keepHex("01 02")},
       cat({hex("0a 03 02"), host(), hex("01 02")}), 3},
      {"dname", DNAME{h}, host(), 0},
      {"dname_target_is_question_name", DNAME{dn("example.test")}, wireName("example.test"), -1},
      {"alias", ALIAS{h}, host(), 0},
      {"rp", RP{h, admin}, cat({host(), wireName("admin.example.test")}), 0},
      {"afsdb", AFSDB{1, h}, cat({hex("00 01"), host()}), 2},
      {"kx", KX{1, h}, cat({hex("00 01"), host()}), 2},
      {"naptr", NAPTR{1, 2, {}, {}, {}, h}, cat({hex("00 01 00 02 00 00 00"), host()}), 7},
      {"nsec", NSEC{h, keepHex("00 01 40")}, cat({host(), hex("00 01 40")}), 0},
      {"rrsig", RRSIG{1, 8, 2, 3600, 0x65000000, 0x64000000, 0x4f66, h, keepHex("aa")},
       cat({sig_head, host(), hex("aa")}), 18},
      {"sig", SIG{1, 8, 2, 3600, 0x65000000, 0x64000000, 0x4f66, h, keepHex("aa")},
       cat({sig_head, host(), hex("aa")}), 18},
      {"tsig", TSIG{h, 1, 300, {}, 7, 0, {}},
       cat({host(), hex("00 00 00 00 00 01 01 2c 00 00 00 07 00 00 00 00")}), 0},
      {"a6", A6{120, keepHex("01"), h}, cat({hex("78 01"), host()}), 2},
  };
}

INSTANTIATE_TEST_SUITE_P(Table, NamesInRdata, ::testing::ValuesIn(nameCases()),
                         test_support::CaseName());

// ---------------------------------------------------------------------------
// Fields whose length prefix cannot hold them, and records whose fields
// disagree with their layout, are not written.

struct LimitCase {
  std::string name;
  RData rdata;
  Error expected;
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class WriteLimits : public ::testing::TestWithParam<LimitCase> {};

TEST_P(WriteLimits, RefusesTheField) {
  const auto& c = GetParam();
  const Written w = writeRecord(c.rdata);
  ASSERT_FALSE(w.write.ok());
  EXPECT_EQ(errorName(w.write.error()), errorName(c.expected));
}

// A field of n octets of 'x'.
OctetView filled(size_t n) { return keep(std::vector<uint8_t>(n, 'x')); }

// 256 is one past what a one-octet length prefix holds, and 65536 is one past a two-octet prefix.
// A6 prefix 129 exceeds 128 bits. Prefix 64 leaves 64 bits, so it needs 8 suffix octets, not the 1
// given. Prefix 64 lacks a name, and prefix 0 has one it should not.
std::vector<LimitCase> limitCases() {
  const auto o256 = filled(256);
  const auto o64k = filled(65536);
  const auto alg = dn("hmac-sha256");
  using E = Error;
  return {
      {"hinfo_cpu_256", HINFO{o256, {}}, E::FieldTooLong},
      {"hinfo_os_256", HINFO{{}, o256}, E::FieldTooLong},
      {"naptr_flags_256", NAPTR{1, 1, o256, {}, {}, DnsName::root()}, E::FieldTooLong},
      {"naptr_services_256", NAPTR{1, 1, {}, o256, {}, DnsName::root()}, E::FieldTooLong},
      {"naptr_regexp_256", NAPTR{1, 1, {}, {}, o256, DnsName::root()}, E::FieldTooLong},
      {"caa_tag_256", CAA{0, o256, {}}, E::FieldTooLong},
      {"nsec3_salt_256", NSEC3{1, 0, 0, o256, {}, {}}, E::FieldTooLong},
      {"nsec3_next_hashed_256", NSEC3{1, 0, 0, {}, o256, {}}, E::FieldTooLong},
      {"nsec3param_salt_256", NSEC3PARAM{1, 0, 0, o256}, E::FieldTooLong},
      {"tsig_mac_65536", TSIG{alg, 0, 300, o64k, 1, 0, {}}, E::FieldTooLong},
      {"tsig_other_data_65536", TSIG{alg, 0, 300, {}, 1, 0, o64k}, E::FieldTooLong},
      {"a6_prefix_129", A6{129, {}, dn("p.example")}, E::InvalidRdata},
      {"a6_suffix_too_short", A6{64, keepHex("01"), dn("p.example")}, E::InvalidRdata},
      {"a6_prefix_without_name", A6{64, filled(8), std::nullopt}, E::InvalidRdata},
      {"a6_name_without_prefix", A6{0, filled(16), dn("p.example")}, E::InvalidRdata},
  };
}

INSTANTIATE_TEST_SUITE_P(Table, WriteLimits, ::testing::ValuesIn(limitCases()),
                         test_support::CaseName());

// 255 is the most a one-octet prefix holds. The RDATA is 1 + 255 + 1 + 2 = 259 octets, with length
// 0xFF at offset 0 and the os length 2 at offset 256.
TEST(WriteLimitEdges, LongestFieldsAreWritten) {
  const Written hinfo = writeRecord(HINFO{filled(255), keep(text("os"))});
  ASSERT_TRUE(hinfo.write.ok() && hinfo.finish.ok());
  ASSERT_EQ(hinfo.rdata().size(), 1 + 255 + 1 + 2u);
  EXPECT_EQ(hinfo.rdata()[0], 0xFF);
  EXPECT_EQ(hinfo.rdata()[256], 2);

  // A 65535-octet MAC has a length that fits; the record as a whole does not.
  const Written tsig = writeRecord(TSIG{dn("hmac-sha256"), 0, 300, filled(65535), 1, 0, {}});
  ASSERT_TRUE(tsig.write.ok());
  // Offset 21 is the 13-octet algorithm name (1 + 11 + 1) plus 6 octets of time and 2 of fudge,
  // which is where the MAC length sits. finish then fails because the whole RDATA exceeds 65535.
  EXPECT_EQ(toHex(tsig.rdata().subspan(13 + 8, 2), " "), "ff ff");
  EXPECT_EQ(errorName(tsig.finish.error()), errorName(Error::RdataTooLong));
}

// The first fields of a refused record stay in the writer; the caller rolls
// the record back.
TEST(WriteLimitEdges, RollbackRestoresTheMessage) {
  auto w = PacketWriter::init(dn("example.test"), QType::hinfo, QClass::in);
  ASSERT_TRUE(w.ok());
  // Snapshot of the header and question before the record starts.
  const std::vector<uint8_t> before(w->bytes().begin(), w->bytes().end());
  ASSERT_TRUE(w->startRecord(dn("example.test"), QType::hinfo, QClass::in, 60, Section::answer));
  const Status s = RData(HINFO{keep(text("cpu")), filled(256)}).writeTo(*w);
  EXPECT_EQ(errorName(s.error()), errorName(Error::FieldTooLong));
  // Removes both the record head and the partly written HINFO, whose cpu string was written before
  // os was refused.
  w->rollback();
  EXPECT_EQ(toHex(w->bytes()), toHex(before));
}

}  // namespace
