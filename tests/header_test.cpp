#include "header.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "packet.h"
#include "constants.h"

namespace {

struct QTypeCase {
  const char* name;
  std::string token;
  std::optional<uint16_t> value;
};

class QTypeFromStr : public testing::TestWithParam<QTypeCase> {};

TEST_P(QTypeFromStr, MnemonicOrGenericForm) {
  const QTypeCase& c = GetParam();
  auto r = qtype::fromStr(c.token);
  ASSERT_EQ(r.has_value(), c.value.has_value());
  if (r) {
    EXPECT_EQ(static_cast<uint16_t>(*r), *c.value);
  }
}

const QTypeCase kQType[] = {
    {"lower", "a", 1},
    {"upper", "A", 1},
    {"mixed", "nSeC3PaRaM", 51},
    {"generic", "TYPE1", 1},
    {"generic_lower", "type65535", 65535},
    {"generic_zero", "TYPE0", 0},
    {"generic_unnamed", "TYPE260", 260},
    {"generic_plus", "TYPE+7", 7},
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

INSTANTIATE_TEST_SUITE_P(Table, QTypeFromStr, testing::ValuesIn(kQType),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(QTypeNameMap, AscendingAndRoundTrips) {
  EXPECT_EQ(qtype::name_map.size(), 65u);
  for (size_t i = 1; i < qtype::name_map.size(); ++i) {
    EXPECT_LT(static_cast<uint16_t>(qtype::name_map[i - 1].qtype),
              static_cast<uint16_t>(qtype::name_map[i].qtype));
  }
  for (const auto& e : qtype::name_map) {
    auto r = qtype::fromStr(e.name);
    ASSERT_TRUE(r) << e.name;
    EXPECT_EQ(*r, e.qtype) << e.name;
  }
}

TEST(QClassFromStr, Table) {
  struct {
    const char* token;
    std::optional<QClass> value;
  } cases[] = {
      {"in", QClass::in},     {"IN", QClass::in},         {"Ch", QClass::chaos},
      {"chaos", QClass::chaos}, {"none", QClass::none},   {"Any", QClass::any},
      {"CLASS1", std::nullopt}, {"HS", std::nullopt},     {"INNNNNNNN", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(qclass::fromStr(c.token), c.value) << c.token;
}

TEST(HeaderAccessors, ReadAndWriteTheirBitsOnly) {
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
  EXPECT_EQ(h.totalRecordCount(), 9u);

  h.bytes[3] = 0x85;
  h.setRcode(RCode::not_zone);
  EXPECT_EQ(h.bytes[3], 0x8A);
  h.setRcode(static_cast<RCode>(0x17));  // only the low 4 bits reach the header
  EXPECT_EQ(h.bytes[3], 0x87);
  h.bytes[3] = 0x0F;
  EXPECT_EQ(static_cast<uint8_t>(h.rcode()), 15);

  h.setTc(true);
  h.setRd(false);
  EXPECT_EQ(h.bytes[2], 0x86);
  h.setRa(true);
  EXPECT_EQ(h.bytes[3], 0x8F);
  h.setRa(false);
  h.setTc(false);
  EXPECT_EQ(h.bytes[2], 0x84);
  EXPECT_EQ(h.bytes[3], 0x0F);

  Header big = Header::fromSlice(test_support::hex("0000 0000 0000 ffff ffff ffff"));
  EXPECT_EQ(big.totalRecordCount(), 196605u);
}

TEST(RecordHeader, FixedFieldsBigEndian) {
  auto octets = test_support::hex("0029 04d0 01008000 000c");
  RecordHeader r = RecordHeader::fromSlice(octets);
  EXPECT_EQ(r.rtype, QType::opt);
  EXPECT_EQ(static_cast<uint16_t>(r.rclass), 1232);
  EXPECT_EQ(r.ttl, 0x01008000u);
  EXPECT_EQ(r.rdlength, 12);
}

TEST(DnssecTables, SupportAndDigestLengths) {
  for (int a = 0; a < 256; ++a) {
    const bool expected = a == 8 || a == 10 || a == 13 || a == 14 || a == 15;
    EXPECT_EQ(dnssec_algorithm::isSupported(static_cast<uint8_t>(a)), expected) << a;
  }
  EXPECT_EQ(digest_type::digestLength(1), 20u);
  EXPECT_EQ(digest_type::digestLength(2), 32u);
  EXPECT_EQ(digest_type::digestLength(3), 32u);
  EXPECT_EQ(digest_type::digestLength(4), 48u);
  EXPECT_FALSE(digest_type::digestLength(0));
  EXPECT_FALSE(digest_type::digestLength(5));
  EXPECT_EQ(static_cast<uint8_t>(DnssecAlgorithm::delete_), 0);
}

}  // namespace
