/*
 * Checks the EDNS helpers against fixed wire octets. It covers the payload-size clamp, the OPT
 * record addOpt appends after a one-question packet, and the rollback when that record's RDATA
 * outgrows 16 bits. It also runs the strict (fromQuery) and lenient (fromResponse) readers over a
 * table of hand-built messages. A malformed OPT must fail strict reading with MalformedEdns and
 * read leniently as no EDNS at all; otherwise both readers must agree field by field.
 */
#include "edns.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cases.h"
#include "packet.h"
#include "record.h"

namespace {

using test_support::dn;
using test_support::hex;
using test_support::toHex;

TEST(ClampUdpPayloadSize, Bounds) {
  // Sizes below 512 rise to 512, sizes above 4096 fall to 4096, and anything between passes
  // unchanged.
  const std::pair<uint16_t, uint16_t> cases[] = {{0, 512},     {511, 512},   {512, 512},
                                                 {513, 513},   {1232, 1232}, {4096, 4096},
                                                 {4097, 4096}, {65535, 4096}};
  for (auto [in, out] : cases) EXPECT_EQ(edns::clampUdpPayloadSize(in), out) << in;
}

PacketWriter question() {
  auto w = PacketWriter::init(dn("a.b"), QType::a, QClass::in);
  EXPECT_TRUE(w.ok());
  return std::move(*w);
}

// 12 header octets, 5 for the name a.b (01 61 01 62 00), 2 for the type and 2 for the class: 12 +
// 5 + 2 + 2 = 21.
constexpr size_t kQuestionEnd = 21;

TEST(AddOpt, PinnedOctets) {
  PacketWriter w = question();
  ASSERT_TRUE(edns::addOpt(w, 100, {{}, 1, 0, true}).ok());
  // Root owner 00, type 0029, class 0200 (the 100 clamped up to 512), TTL 01 00 8000 carrying
  // ext_rcode 1, version 0 and the DO bit, then an empty RDATA.
  EXPECT_EQ(toHex(w.bytes().subspan(kQuestionEnd)), "0000290200010080000000");
  EXPECT_EQ(Header::fromSlice(w.bytes()).arCount(), 1);

  PacketWriter c = question();
  const auto cookie = hex("0102030405060708");
  const edns::EdnsOption opts[] = {{edns::cookie_option_code, cookie}, {3, {}}};
  ASSERT_TRUE(edns::addOpt(c, 1232, {opts, 0, 1, false}).ok());
  // Class 04d0 is 1232 and the TTL holds version 1 without DO; RDATA length 0x10 = 16 is the
  // cookie option's 4-octet header plus 8 octets, then option 3 with length 0 in 4 octets.
  EXPECT_EQ(toHex(c.bytes().subspan(kQuestionEnd)),
            "00"
            "0029"
            "04d0"
            "00010000"
            "0010"
            "000a0008"
            "0102030405060708"
            "00030000");
}

TEST(AddOpt, OversizedOptionRollsBack) {
  PacketWriter w = question();
  ASSERT_TRUE(w.startRecord(dn("a.b"), QType::a, QClass::in, 0, Section::answer).ok());
  ASSERT_TRUE(w.writeIPv4(std::array<uint8_t, 4>{1, 2, 3, 4}).ok());
  const std::vector<uint8_t> huge(65536, 0);
  const edns::EdnsOption opts[] = {{10, huge}};
  // The length of a single 65536-octet option does not fit in 16 bits, so addOpt fails.
  EXPECT_EQ(edns::addOpt(w, 4096, {opts, 0, 0, false}).error(), Error::RdataTooLong);
  // The pending A record was committed, the OPT record is gone.
  const Header h = Header::fromSlice(w.bytes());
  EXPECT_EQ(h.anCount(), 1);
  EXPECT_EQ(h.arCount(), 0);
  // Only the A record follows the question: a 2-octet owner, 10 octets of type, class, TTL and
  // length, and the 4-octet address.
  EXPECT_EQ(w.size(), kQuestionEnd + 2 + 10 + 4);

  // The RDATA as a whole over 65535 octets: the commit fails and the OPT goes.
  const std::vector<uint8_t> half(40000, 0);
  // Each option fits on its own, but together they take 2 × (4 + 40000) = 80008 octets.
  const edns::EdnsOption two[] = {{10, half}, {11, half}};
  EXPECT_EQ(edns::addOpt(w, 4096, {two, 0, 0, false}).error(), Error::RdataTooLong);
  EXPECT_EQ(w.size(), kQuestionEnd + 2 + 10 + 4);
  EXPECT_EQ(Header::fromSlice(w.bytes()).arCount(), 0);
}

// Messages with the question a.b A IN and the given records.
std::vector<uint8_t> message(int an, int ar, std::string_view records) {
  char head[32];
  std::snprintf(head, sizeof head,
                "00010000"
                "0001%04x0000%04x",
                an, ar);
  // 016101620000010001 is the question a.b A IN; the header sets one question and the given answer
  // and additional counts.
  return hex(std::string(head) + "016101620000010001" + std::string(records));
}

constexpr const char* kOpt1232Do = "00 0029 04d0 00008000 0000";
// Class 1000 is 4096, the TTL gives ext_rcode 1 and version 1, and the RDATA is one empty option
// with code 000a.
constexpr const char* kOptV1Ext = "00 0029 1000 01010000 0004 000a0000";
// Owner c00c is a compression pointer to the question name at offset 12, so this OPT is not owned
// by the root.
constexpr const char* kOptNamed = "c00c 0029 04d0 00008000 0000";
constexpr const char* kA = "c00c 0001 0001 00000000 0004 01020304";

struct EdnsCase {
  const char* name;
  std::vector<uint8_t> packet;
  bool malformed;                      // strict reading fails with MalformedEdns
  std::optional<edns::EdnsInfo> info;  // strict result when not malformed
  std::string options_hex;
};

class ReadEdns : public testing::TestWithParam<EdnsCase> {};

TEST_P(ReadEdns, StrictAndLenient) {
  const EdnsCase& c = GetParam();
  auto m = DnsMessage::parse(c.packet);
  ASSERT_TRUE(m.ok()) << errorName(m.error());
  auto strict = edns::EdnsInfo::fromQuery(*m);
  auto lenient = edns::EdnsInfo::fromResponse(*m);
  if (c.malformed) {
    ASSERT_FALSE(strict.ok());
    EXPECT_EQ(strict.error(), Error::MalformedEdns);
    EXPECT_FALSE(lenient.has_value());  // treated as no EDNS at all
    return;
  }
  ASSERT_TRUE(strict.ok());
  ASSERT_EQ(strict->has_value(), c.info.has_value());
  ASSERT_EQ(lenient.has_value(), c.info.has_value());
  if (!c.info) return;
  for (const edns::EdnsInfo& got : {**strict, *lenient}) {
    EXPECT_EQ(got.udp_payload_size, c.info->udp_payload_size);
    EXPECT_EQ(got.ext_rcode, c.info->ext_rcode);
    EXPECT_EQ(got.version, c.info->version);
    EXPECT_EQ(got.dnssec_ok, c.info->dnssec_ok);
    EXPECT_EQ(toHex(got.options_data), c.options_hex);
  }
}

std::string join(std::initializer_list<std::string_view> parts) {
  std::string s;
  for (auto p : parts) s += p;
  return s;
}

// Each malformed row has an OPT in the answer section, an OPT with a non-root owner, or a second
// OPT; even one acceptable OPT does not save such a packet.
const EdnsCase kEdns[] = {
    {"no_opt", message(1, 0, kA), false, std::nullopt, ""},
    {"plain_do", message(0, 1, kOpt1232Do), false, edns::EdnsInfo{1232, 0, 0, true, {}}, ""},
    {"version_1_ext_rcode", message(0, 1, kOptV1Ext), false, edns::EdnsInfo{4096, 1, 1, false, {}},
     "000a0000"},
    {"after_other_additional", message(0, 2, join({kA, kOpt1232Do})), false,
     edns::EdnsInfo{1232, 0, 0, true, {}}, ""},
    {"in_answer", message(1, 0, kOpt1232Do), true, std::nullopt, ""},
    {"owner_not_root", message(0, 1, kOptNamed), true, std::nullopt, ""},
    {"second_opt", message(0, 2, join({kOpt1232Do, kOptV1Ext})), true, std::nullopt, ""},
    {"first_in_answer", message(1, 1, join({kOpt1232Do, kOptV1Ext})), true, std::nullopt, ""},
    // An acceptable OPT followed by a bad one: lenient reading drops both.
    {"good_then_not_root", message(0, 2, join({kOpt1232Do, kOptNamed})), true, std::nullopt, ""},
};

INSTANTIATE_TEST_SUITE_P(Table, ReadEdns, testing::ValuesIn(kEdns), test_support::CaseName());

}  // namespace
