#include "edns.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec_hex.h"

namespace {

using codectest::dn;
using codectest::hex;
using codectest::toHex;

TEST(ClampUdpPayloadSize, Bounds) {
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

constexpr size_t kQuestionEnd = 21;

TEST(AddOpt, PinnedOctets) {
  PacketWriter w = question();
  ASSERT_TRUE(edns::addOpt(w, 100, {{}, 1, 0, true}).ok());
  EXPECT_EQ(toHex(w.bytes().subspan(kQuestionEnd)), "0000290200010080000000");
  EXPECT_EQ(Header::fromSlice(w.bytes()).arCount(), 1);

  PacketWriter c = question();
  const auto cookie = hex("0102030405060708");
  const edns::EdnsOption opts[] = {{edns::cookie_option_code, cookie}, {3, {}}};
  ASSERT_TRUE(edns::addOpt(c, 1232, {opts, 0, 1, false}).ok());
  EXPECT_EQ(toHex(c.bytes().subspan(kQuestionEnd)),
            "00" "0029" "04d0" "00010000" "0010" "000a0008" "0102030405060708" "00030000");
}

TEST(AddOpt, OversizedOptionRollsBack) {
  PacketWriter w = question();
  ASSERT_TRUE(w.startRecord(dn("a.b"), QType::a, QClass::in, 0, Section::answer).ok());
  ASSERT_TRUE(w.writeIPv4(std::array<uint8_t, 4>{1, 2, 3, 4}).ok());
  const std::vector<uint8_t> huge(65536, 0);
  const edns::EdnsOption opts[] = {{10, huge}};
  EXPECT_EQ(edns::addOpt(w, 4096, {opts, 0, 0, false}).error(), Error::RdataTooLong);
  // The pending A record was committed, the OPT record is gone.
  const Header h = Header::fromSlice(w.bytes());
  EXPECT_EQ(h.anCount(), 1);
  EXPECT_EQ(h.arCount(), 0);
  EXPECT_EQ(w.size(), kQuestionEnd + 2 + 10 + 4);

  // The RDATA as a whole over 65535 octets: the commit fails and the OPT goes.
  const std::vector<uint8_t> half(40000, 0);
  const edns::EdnsOption two[] = {{10, half}, {11, half}};
  EXPECT_EQ(edns::addOpt(w, 4096, {two, 0, 0, false}).error(), Error::RdataTooLong);
  EXPECT_EQ(w.size(), kQuestionEnd + 2 + 10 + 4);
  EXPECT_EQ(Header::fromSlice(w.bytes()).arCount(), 0);
}

}  // namespace
