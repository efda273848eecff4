/*
 * Tests the DNS header layer. It covers parsing type and class mnemonics, including the generic
 * TYPEnnn form, and the order and round trip of the type-name table. It also covers the flag and
 * count accessors of Header and HeaderView down to single bits, big-endian reading of a record's
 * fixed fields, and the DNSSEC algorithm and digest-length tables. Table-driven cases run through
 * one parameterized body each, and header octets are written as hex text that test_support::hex
 * turns into bytes.
 */
#include "header.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

#include "cases.h"
#include "constants.h"
#include "packet.h"

namespace {

// A value of nullopt means fromStr must reject the token; otherwise it is the number the token
// must yield.
struct QTypeCase {
  const char* name;
  std::string token;
  std::optional<uint16_t> value;
};

class QTypeFromStr : public testing::TestWithParam<QTypeCase> {};

TEST_P(QTypeFromStr, MnemonicOrGenericForm) {
  const QTypeCase& c = GetParam();
  auto r = qtype::fromStr(c.token);
  // Comparing presence first makes a wrongly accepted or wrongly rejected token fail before the
  // optional is dereferenced.
  ASSERT_EQ(r.has_value(), c.value.has_value());
  if (r) {
    EXPECT_EQ(static_cast<uint16_t>(*r), *c.value);
  }
}

// Mnemonics match in any letter case. The generic form takes an optional plus and single
// underscores only between digits ("TYPE1_2" gives 12). It refuses any minus sign, even on zero,
// and values above 65535. "TYPE0000000000001" is seventeen characters and must be refused although
// its value is 1. "ENT" and the class name "IN" are not type mnemonics.
const QTypeCase kQType[] = {
    {"lower", "a", 1},
    {"upper", "A", 1},
    {"mixed", "nSeC3PaRaM", 51},
    {"generic", "TYPE1", 1},
    {"generic_lower", "type65535", 65535},
    {"generic_zero", "TYPE0", 0},
    {"generic_unnamed", "TYPE260", 260},
    {"generic_plus", "TYPE+7", 7},
    {"generic_underscore_between_digits", "TYPE1_2", 12},
    {"generic_minus_zero", "TYPE-0", std::nullopt},
    {"generic_minus", "TYPE-1", std::nullopt},
    {"generic_double_underscore", "TYPE1__2", std::nullopt},
    {"generic_leading_underscore", "TYPE_1", std::nullopt},
    {"generic_trailing_underscore", "TYPE1_", std::nullopt},
    {"generic_underscore_after_plus", "TYPE+_1", std::nullopt},
    {"generic_two_plus_signs", "TYPE++1", std::nullopt},
    {"private_mnemonic", "lua", 65402},
    {"dlv", "DLV", 32769},
    {"generic_too_wide", "TYPE65536", std::nullopt},
    {"bare_type", "TYPE", std::nullopt},
    {"generic_not_digits", "TYPEX", std::nullopt},
    {"generic_blank", "TYPE 1", std::nullopt},
    {"seventeen_octets", "TYPE0000000000001", std::nullopt},
    {"ent_has_no_mnemonic", "ENT", std::nullopt},
    {"empty", "", std::nullopt},
    {"unknown", "FOO", std::nullopt},
    {"class_is_no_type", "IN", std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(Table, QTypeFromStr, testing::ValuesIn(kQType), test_support::CaseName());

TEST(QTypeNameMap, AscendingAndRoundTrips) {
  // The table has exactly 65 entries; strictly ascending numbers also mean no type appears twice.
  EXPECT_EQ(qtype::name_map.size(), 65u);
  for (size_t i = 1; i < qtype::name_map.size(); ++i) {
    EXPECT_LT(static_cast<uint16_t>(qtype::name_map[i - 1].qtype),
              static_cast<uint16_t>(qtype::name_map[i].qtype));
  }
  // Every name in the table must parse back to its own entry, so fromStr and name_map agree.
  for (const auto& e : qtype::name_map) {
    auto r = qtype::fromStr(e.name);
    ASSERT_TRUE(r) << e.name;
    EXPECT_EQ(*r, e.qtype) << e.name;
  }
}

// Class names match in any case, and "Ch" is accepted for chaos. Unlike types, there is no generic
// CLASSnnn form here, and a name that merely starts with "IN" is refused.
TEST(QClassFromStr, Table) {
  struct {
    const char* token;
    std::optional<QClass> value;
  } cases[] = {
      {"in", QClass::in},       {"IN", QClass::in},     {"Ch", QClass::chaos},
      {"chaos", QClass::chaos}, {"none", QClass::none}, {"Any", QClass::any},
      {"CLASS1", std::nullopt}, {"HS", std::nullopt},   {"INNNNNNNN", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(qclass::fromStr(c.token), c.value) << c.token;
}

TEST(HeaderAccessors, ReadAndWriteTheirBitsOnly) {
  // Flags 0x85 in octet 2 set QR (0x80), AA (0x04) and RD (0x01). The trailing "ffff" lies past
  // the 12 header octets, and the counts still read 1 to 4, so extra input is ignored.
  Header h = Header::fromSlice(test_support::hex("1234 8500 0001 0002 0003 0004 ffff"));
  EXPECT_EQ(h.id(), 0x1234);
  EXPECT_TRUE(h.qr());
  EXPECT_TRUE(h.aa());
  EXPECT_FALSE(h.tc());
  EXPECT_TRUE(h.rd());
  EXPECT_EQ(h.qdCount(), 1);
  EXPECT_EQ(h.anCount(), 2);
  EXPECT_EQ(h.nsCount(), 3);
  EXPECT_EQ(h.arCount(), 4);
  // The sum of the four counts: 1 + 2 + 3 + 4 = 9.
  EXPECT_EQ(h.totalRecordCount(), 9u);

  // Octet 3 holds RA in its top bit and the rcode in its low four bits; 0x85 is RA plus rcode 5.
  h.bytes[3] = 0x85;
  h.setRcode(RCode::not_zone);
  // Only the low nibble changes: 0x80 | 0xA = 0x8A, so not_zone is 10.
  EXPECT_EQ(h.bytes[3], 0x8A);
  h.setRcode(static_cast<RCode>(0x17));  // only the low 4 bits reach the header
  // 0x17 masked to 0x7 gives 0x80 | 0x7 = 0x87.
  EXPECT_EQ(h.bytes[3], 0x87);
  h.bytes[3] = 0x0F;
  // rcode() reads the low nibble, so 0x0F gives 15.
  EXPECT_EQ(static_cast<uint8_t>(h.rcode()), 15);

  h.setTc(true);
  h.setRd(false);
  // Octet 2 was 0x85: TC adds 0x02 (0x87), and clearing RD removes 0x01 (0x86).
  EXPECT_EQ(h.bytes[2], 0x86);
  h.setRa(true);
  // RA is bit 0x80 of octet 3: 0x0F becomes 0x8F.
  EXPECT_EQ(h.bytes[3], 0x8F);
  h.setRa(false);
  h.setTc(false);
  // Undoing both leaves QR and AA set: 0x84 and 0x0F.
  EXPECT_EQ(h.bytes[2], 0x84);
  EXPECT_EQ(h.bytes[3], 0x0F);

  Header big = Header::fromSlice(test_support::hex("0000 0000 0000 ffff ffff ffff"));
  // Three counts of 0xFFFF sum to 3 × 65535 = 196605, past 16 bits, so the total must be kept in a
  // wider type.
  EXPECT_EQ(big.totalRecordCount(), 196605u);
}

// Each setter applied to an all-zero header (turning its field on, or to a
// value) and to an all-ones header (turning it off, or to zero) changes the
// octets of its own field and nothing else.
struct SetterCase {
  const char* name;
  // Receives true to set the field on (or to a nonzero value) and false to clear it. A plain
  // function pointer lets the capture-less lambdas in the table convert to it.
  void (*set)(HeaderView&, bool on);
  const char* from_zero;
  const char* from_ones;
};

class HeaderSetter : public testing::TestWithParam<SetterCase> {};

TEST_P(HeaderSetter, ChangesOnlyItsField) {
  const SetterCase& c = GetParam();
  std::array<uint8_t, header::header_size> zero{};
  std::array<uint8_t, header::header_size> ones;
  ones.fill(0xFF);
  // HeaderView writes through to the array it wraps; the checks below inspect zero and ones
  // directly.
  HeaderView on(zero);
  c.set(on, true);
  // Both sides go through toHex, so a mismatch prints as hex text.
  EXPECT_EQ(test_support::toHex(zero), test_support::toHex(test_support::hex(c.from_zero)));
  HeaderView off(ones);
  c.set(off, false);
  EXPECT_EQ(test_support::toHex(ones), test_support::toHex(test_support::hex(c.from_ones)));
}

// Opcode update is 5, shifted into bits 3 to 6 of octet 2: 5 << 3 = 0x28; clearing it from all
// ones leaves 0x87. setCount(Section::authority) must touch the same octets as setNsCount.
const SetterCase kSetters[] = {
    {"id", [](HeaderView& h, bool on) { h.setId(on ? 0x1234 : 0); },
     "1234 0000 0000 0000 0000 0000", "0000 ffff ffff ffff ffff ffff"},
    {"qr", [](HeaderView& h, bool on) { h.setQr(on); }, "0000 8000 0000 0000 0000 0000",
     "ffff 7fff ffff ffff ffff ffff"},
    {"opcode", [](HeaderView& h, bool on) { h.setOpcode(on ? Opcode::update : Opcode::query); },
     "0000 2800 0000 0000 0000 0000", "ffff 87ff ffff ffff ffff ffff"},
    {"aa", [](HeaderView& h, bool on) { h.setAa(on); }, "0000 0400 0000 0000 0000 0000",
     "ffff fbff ffff ffff ffff ffff"},
    {"tc", [](HeaderView& h, bool on) { h.setTc(on); }, "0000 0200 0000 0000 0000 0000",
     "ffff fdff ffff ffff ffff ffff"},
    {"rd", [](HeaderView& h, bool on) { h.setRd(on); }, "0000 0100 0000 0000 0000 0000",
     "ffff feff ffff ffff ffff ffff"},
    {"ra", [](HeaderView& h, bool on) { h.setRa(on); }, "0000 0080 0000 0000 0000 0000",
     "ffff ff7f ffff ffff ffff ffff"},
    {"z", [](HeaderView& h, bool on) { h.setZ(on); }, "0000 0040 0000 0000 0000 0000",
     "ffff ffbf ffff ffff ffff ffff"},
    {"ad", [](HeaderView& h, bool on) { h.setAd(on); }, "0000 0020 0000 0000 0000 0000",
     "ffff ffdf ffff ffff ffff ffff"},
    {"cd", [](HeaderView& h, bool on) { h.setCd(on); }, "0000 0010 0000 0000 0000 0000",
     "ffff ffef ffff ffff ffff ffff"},
    {"rcode", [](HeaderView& h, bool on) { h.setRcode(on ? RCode::not_zone : RCode::no_error); },
     "0000 000a 0000 0000 0000 0000", "ffff fff0 ffff ffff ffff ffff"},
    {"qdcount", [](HeaderView& h, bool on) { h.setQdCount(on ? 0x0102 : 0); },
     "0000 0000 0102 0000 0000 0000", "ffff ffff 0000 ffff ffff ffff"},
    {"ancount", [](HeaderView& h, bool on) { h.setAnCount(on ? 0x0102 : 0); },
     "0000 0000 0000 0102 0000 0000", "ffff ffff ffff 0000 ffff ffff"},
    {"nscount", [](HeaderView& h, bool on) { h.setNsCount(on ? 0x0102 : 0); },
     "0000 0000 0000 0000 0102 0000", "ffff ffff ffff ffff 0000 ffff"},
    {"arcount", [](HeaderView& h, bool on) { h.setArCount(on ? 0x0102 : 0); },
     "0000 0000 0000 0000 0000 0102", "ffff ffff ffff ffff ffff 0000"},
    {"authority_by_section",
     [](HeaderView& h, bool on) { h.setCount(Section::authority, on ? 0x0102 : 0); },
     "0000 0000 0000 0000 0102 0000", "ffff ffff ffff ffff 0000 ffff"},
};

INSTANTIATE_TEST_SUITE_P(Table, HeaderSetter, testing::ValuesIn(kSetters),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(HeaderView, ReadsWhatTheSettersWrote) {
  std::array<uint8_t, header::header_size> octets{};
  HeaderView h(octets);
  h.setOpcode(Opcode::notify);
  h.setRa(true);
  h.setCd(true);
  h.setRcode(RCode::refused);
  h.setCount(Section::additional, 3);
  // fromBytes builds a Header from the octets the view filled in, so reads here check the setters'
  // writes.
  const Header copy = Header::fromBytes(octets);
  EXPECT_EQ(copy.opcode(), Opcode::notify);
  EXPECT_TRUE(copy.ra());
  EXPECT_TRUE(copy.cd());
  EXPECT_FALSE(copy.ad());
  EXPECT_EQ(copy.rcode(), RCode::refused);
  EXPECT_EQ(copy.arCount(), 3);
  EXPECT_EQ(copy.count(Section::question), 0);
  // The flag word is the sum of its parts: opcode notify (4) << 11 = 0x2000, RA 0x0080, CD 0x0010,
  // refused 0x0005, which gives 0x2095.
  EXPECT_EQ(copy.flags(), 0x2095);
}

TEST(RecordHeader, FixedFieldsBigEndian) {
  // Type 0x0029, class 0x04d0, TTL 0x01008000 and RDLENGTH 0x000c, each most significant octet
  // first.
  auto octets = test_support::hex("0029 04d0 01008000 000c");
  RecordHeader r = RecordHeader::fromSlice(octets);
  EXPECT_EQ(r.rtype, QType::opt);
  // rclass keeps the raw 16-bit value, here 0x04d0 = 1232.
  EXPECT_EQ(static_cast<uint16_t>(r.rclass), 1232);
  EXPECT_EQ(r.ttl, 0x01008000u);
  EXPECT_EQ(r.rdlength, 12);
}

TEST(DnssecTables, SupportAndDigestLengths) {
  // Every possible octet is checked, so exactly 8, 10, 13, 14 and 15 are supported and nothing
  // else.
  for (int a = 0; a < 256; ++a) {
    const bool expected = a == 8 || a == 10 || a == 13 || a == 14 || a == 15;
    EXPECT_EQ(dnssec_algorithm::isSupported(static_cast<uint8_t>(a)), expected) << a;
  }
  EXPECT_EQ(digest_type::digestLength(1), 20u);
  EXPECT_EQ(digest_type::digestLength(2), 32u);
  EXPECT_EQ(digest_type::digestLength(3), 32u);
  EXPECT_EQ(digest_type::digestLength(4), 48u);
  // Digest types outside 1 to 4 give no length.
  EXPECT_FALSE(digest_type::digestLength(0));
  EXPECT_FALSE(digest_type::digestLength(5));
  // delete_ carries an underscore because delete is a C++ keyword; its value must be 0.
  EXPECT_EQ(static_cast<uint8_t>(DnssecAlgorithm::delete_), 0);
}

}  // namespace
