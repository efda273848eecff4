#include "siphash.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "cases.h"

namespace {

std::span<const uint8_t> octets(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

struct VectorCase {
  const char* name;
  std::string input;
  uint64_t expected;
};

// SipHash-1-3 under the all-zero key, from an independent implementation.
// The lengths reach both sides of one and two 8-octet words.
const VectorCase kVectors[] = {
    {"one_octet", "a", 0x407448d2b89b1813ull},
    {"seven_octets", "abcdefg", 0x6db12aae9070f506ull},
    {"one_word", "abcdefgh", 0x3f7b849c0b8e35eaull},
    {"word_and_one", "abcdefghi", 0xf89b34a3d11eb6e5ull},
    {"wire_name", std::string("\3www\7example\3com\0", 17), 0x8f7953d3bcaad838ull},
    {"thirty_six_octets", "abcdefghijklmnopqrstuvwxyz0123456789", 0xfe9ee02c60cec362ull},
};

class SipHashVectors : public testing::TestWithParam<VectorCase> {};

TEST_P(SipHashVectors, MatchIndependentValues) {
  const VectorCase& c = GetParam();
  EXPECT_EQ(siphash::hash(octets(c.input), siphash::Key{}), c.expected);
  // Lower case and non-letters are left as they are by the folding hash.
  EXPECT_EQ(siphash::hashFoldingCase(octets(c.input), siphash::Key{}), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, SipHashVectors, testing::ValuesIn(kVectors),
                         test_support::CaseName());

TEST(SipHash, FoldsAsciiCapitalsOnly) {
  const siphash::Key key = siphash::drawKey();
  const auto folded = [&](std::string_view s) { return siphash::hashFoldingCase(octets(s), key); };
  const std::string all = "ABCDEFGHIJKLMNOPQRSTUVWXYZ@[`{";
  EXPECT_EQ(folded(all), siphash::hash(octets("abcdefghijklmnopqrstuvwxyz@[`{"), key));
  // Each octet that is no capital letter stays itself, in whole words and
  // in the last part word.
  for (size_t len : {7u, 8u, 13u, 16u}) {
    for (int b = 0; b < 256; ++b) {
      if (b >= 'A' && b <= 'Z') continue;
      std::string s(len, 'x');
      s[len - 1] = static_cast<char>(b);
      EXPECT_EQ(folded(s), siphash::hash(octets(s), key)) << len << " " << b;
    }
  }
}

TEST(SipHash, KeysDrawnAfreshDiffer) {
  const siphash::Key a = siphash::drawKey();
  const siphash::Key b = siphash::drawKey();
  EXPECT_TRUE(a.k0 != b.k0 || a.k1 != b.k1);
  EXPECT_NE(siphash::hash(octets("example"), a), siphash::hash(octets("example"), b));
  EXPECT_NE(siphash::hash(octets("example"), siphash::processKey()),
            siphash::hash(octets("example"), siphash::Key{}));
}

}  // namespace
