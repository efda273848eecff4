/*
 * Checks PacketReader's name decoding and its fixed-width reads. A table of packets covers plain
 * labels, compression pointers (backward only, never into the header, with a limit on chain
 * length), reserved label types, truncated input and the 255-octet name limit, checking either the
 * decoded text and the octets consumed or the error and an unmoved position. Helpers build
 * messages with twelve zero header octets, so names start at offset 12. The fixed-read tests check
 * that each read fails with PacketTooShort past the end without moving pos, and that blobs are
 * views into the packet.
 */
#include "reader.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cases.h"
#include "packet.h"

namespace {

using test_support::hex;
using test_support::str;

// 12 header octets, then `body`.
std::vector<uint8_t> msg(std::string_view body) {
  // Twelve zero octets take the place of the header, so the body begins at offset 12, the lowest
  // offset a valid pointer in these cases may target.
  auto p = hex("000000000000000000000000");
  auto b = hex(body);
  p.insert(p.end(), b.begin(), b.end());
  return p;
}

// n labels "x", then one label of `last` octets 'y', then the zero octet:
// a body whose decoded name has 2n + last + 2 octets.
std::string nameBody(size_t n, size_t last) {
  // For nameBody(2, 3) the body is 0178 0178 03 777777 00, which is 4 + 1 + 3 + 1 = 9 octets,
  // matching 2 * 2 + 3 + 2.
  std::string s;
  for (size_t i = 0; i < n; ++i) s += "0178";
  s += test_support::toHex(std::vector<uint8_t>{static_cast<uint8_t>(last)});
  s += std::string(last * 2, '7');  // 0x77
  return s + "00";
}

// A plain name "abc" at 12, then `count` pointers, each to the one before.
std::vector<uint8_t> pointerChain(size_t count, size_t& last_offset) {
  // msg("0361626300") is 17 octets, so the first pointer sits at 17 and targets 12 (c0 0c), and
  // the second sits at 19 and targets 17 (c0 11). last_offset ends at the final pointer, where
  // reading must start in order to follow the whole chain.
  auto p = msg("0361626300");
  size_t prev = 12;
  for (size_t i = 0; i < count; ++i) {
    last_offset = p.size();
    p.push_back(static_cast<uint8_t>(0xC0 | (prev >> 8)));
    p.push_back(static_cast<uint8_t>(prev));
    prev = last_offset;
  }
  return p;
}

struct NameCase {
  const char* name;
  std::vector<uint8_t> packet;
  // Where reading starts; for pointer rows this is the pointer or label that begins the name, not
  // offset 12.
  size_t offset;
  std::optional<std::string> text;  // nullopt: fails with `error`
  // Octets the reader advances past at offset; a trailing pointer counts as two octets, whatever
  // the length of its target.
  size_t consumed;
  Error error;
};

class FromPacket : public testing::TestWithParam<NameCase> {};

TEST_P(FromPacket, DecodesOrRejects) {
  const NameCase& c = GetParam();
  // header::header_size is passed as the third argument; the pointer_into_header row expects a
  // pointer below offset 12 to be rejected.
  PacketReader r(c.packet, c.offset, header::header_size);
  auto n = r.readName();
  if (!c.text) {
    ASSERT_FALSE(n.ok()) << str(*n);
    EXPECT_EQ(n.error(), c.error) << errorName(n.error());
    // A failed read must leave pos where it started.
    EXPECT_EQ(r.pos, c.offset);
    return;
  }
  ASSERT_TRUE(n.ok()) << errorName(n.error());
  EXPECT_EQ(str(*n), *c.text);
  EXPECT_EQ(r.pos, c.offset + c.consumed);
}

// The two chains differ by one pointer: following 16 pointers back to "abc" succeeds, while 17
// fail with CompressionLoop.
size_t chain16_at = 0, chain17_at = 0;
const auto chain16 = pointerChain(16, chain16_at);
const auto chain17 = pointerChain(17, chain17_at);

std::string nameText(size_t n, size_t last) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += "x.";
  return s + std::string(last, 'w') + ".";
}

// Labels "x" with no terminating zero octet, so that a pointer can follow them.
std::string xs(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += "0178";
  return s;
}

// In pointer_loop_two, reading at 16 gives "b" and a pointer to 12, then "a" and a pointer at 14
// that targets 16, which lies ahead of it; the loop is therefore caught as a forward pointer, with
// InvalidCompressionPointer rather than CompressionLoop.
std::vector<NameCase> nameCases() {
  // In len_255_across_pointer, nameBody(62, 1) fills offsets 12 to 138 (127 octets); reading
  // starts at 139 and runs over 64 labels (128 octets) and a 2-octet pointer, so 130 octets are
  // consumed and the name holds 126 "x" labels and one of 1 octet, 255 octets in all.
  return {
      {"plain", msg("0361626300"), 12, "abc.", 5, {}},
      {"root", msg("00"), 12, ".", 1, {}},
      {"pointer_after_label", msg("0361626300 0178c00c"), 17, "x.abc.", 4, {}},
      {"bare_pointer", msg("0361626300 c00c"), 17, "abc.", 2, {}},
      {"case_kept", msg("03414263 00"), 12, "ABc.", 5, {}},
      {"chain_of_16", chain16, chain16_at, "abc.", 2, {}},
      {"chain_of_17", chain17, chain17_at, std::nullopt, 0, Error::CompressionLoop},
      {"pointer_to_itself", msg("c00c"), 12, std::nullopt, 0, Error::InvalidCompressionPointer},
      {"forward_pointer", msg("c00e 0161 00"), 12, std::nullopt, 0,
       Error::InvalidCompressionPointer},
      {"pointer_into_header", msg("0161 c005"), 12, std::nullopt, 0,
       Error::InvalidCompressionPointer},
      {"pointer_loop_two", msg("0161c010 0162c00c"), 16, std::nullopt, 0,
       Error::InvalidCompressionPointer},
      {"label_type_40", msg("4000"), 12, std::nullopt, 0, Error::InvalidLabelType},
      {"label_type_80", msg("0161 8000"), 12, std::nullopt, 0, Error::InvalidLabelType},
      {"label_type_bf", msg("bf"), 12, std::nullopt, 0, Error::InvalidLabelType},
      {"label_runs_past_end", msg("036162"), 12, std::nullopt, 0, Error::PacketTooShort},
      {"no_zero_octet", msg("03616263"), 12, std::nullopt, 0, Error::PacketTooShort},
      {"pointer_cut_in_half", msg("0161c0"), 12, std::nullopt, 0, Error::PacketTooShort},
      {"offset_at_end", msg(""), 12, std::nullopt, 0, Error::PacketTooShort},
      // 126 labels "x" and one of 1 octet: 252 + 2 + 1 = 255 octets.
      {"len_255", msg(nameBody(126, 1)), 12, nameText(126, 1), 255, {}},
      {"len_256", msg(nameBody(126, 2)), 12, std::nullopt, 0, Error::NameTooLong},
      // 64 labels "x" (128 octets), then a pointer to a 127- or 128-octet name at 12.
      {"len_255_across_pointer",
       msg(nameBody(62, 1) + xs(64) + "c00c"),
       12 + 127,
       nameText(126, 1),
       130,
       {}},
      {"len_256_across_pointer", msg(nameBody(62, 2) + xs(64) + "c00c"), 12 + 128, std::nullopt, 0,
       Error::NameTooLong},
  };
}

INSTANTIATE_TEST_SUITE_P(Table, FromPacket, testing::ValuesIn(nameCases()),
                         test_support::CaseName());

TEST(FromPacketSizes, ZeroFilledBeyondLen) {
  auto p = msg("0361626300");
  // The decoded name's storage must be zero beyond len, so two equal names also hold equal
  // storage.
  auto r = DnsName::fromPacket(p, 12, 12);
  ASSERT_TRUE(r.ok());
  for (size_t i = r->name.len; i < r->name.storage.size(); ++i) ASSERT_EQ(r->name.storage[i], 0);
}

TEST(FixedReads, BoundedAndUnmovedOnFailure) {
  // Eight octets: the three successful reads take 2 + 4 + 1 = 7, leaving one octet for the failure
  // checks.
  auto p = hex("0102 03040506 0708");
  PacketReader r(p);
  EXPECT_EQ(*r.readU16(), 0x0102);
  EXPECT_EQ(*r.readU32(), 0x03040506u);
  EXPECT_EQ(*r.readU8(), 0x07);
  EXPECT_EQ(r.readU16().error(), Error::PacketTooShort);
  // After a failed read, pos stays at 7.
  EXPECT_EQ(r.pos, 7u);
  EXPECT_EQ(r.readU32().error(), Error::PacketTooShort);
  EXPECT_EQ(r.readIPv4().error(), Error::PacketTooShort);
  EXPECT_EQ(r.readRecordHeader().error(), Error::PacketTooShort);
  EXPECT_EQ(r.readBlob(2).error(), Error::PacketTooShort);
  EXPECT_EQ(r.skip(2).error(), Error::PacketTooShort);
  EXPECT_EQ(r.pos, 7u);
  auto one = r.readBlob(1);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->size(), 1u);
  // The blob's data pointer lies inside p itself, so the blob is a view.
  EXPECT_EQ(one->data(), p.data() + 7);  // a view, not a copy
  // A zero-length blob succeeds even with only one octet left, and then the reader is at the end.
  auto empty = r.readBlob(0);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(r.atEnd());
  EXPECT_EQ(r.readU8().error(), Error::PacketTooShort);
}

TEST(FixedReads, AddressesAndRecordHeader) {
  // Four IPv4 octets, sixteen IPv6 octets, then ten record-header octets: type, class, TTL and
  // RDATA length, with no owner name.
  auto p = hex("c0000201 20010db8000000000000000000000001 0001 0001 00000e10 0004");
  PacketReader r(p);
  auto v4 = r.readIPv4();
  ASSERT_TRUE(v4.ok());
  EXPECT_EQ((*v4)[0], 0xC0);
  EXPECT_EQ((*v4)[3], 0x01);
  auto v6 = r.readIPv6();
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ((*v6)[1], 0x01);
  EXPECT_EQ((*v6)[15], 0x01);
  auto rh = r.readRecordHeader();
  ASSERT_TRUE(rh.ok());
  EXPECT_EQ(rh->rtype, QType::a);
  EXPECT_EQ(rh->rclass, QClass::in);
  EXPECT_EQ(rh->ttl, 3600u);
  EXPECT_EQ(rh->rdlength, 4);
  EXPECT_TRUE(r.atEnd());
}

}  // namespace
