/*
 * Checks ipv4_text::parse against one table under both LeadingZeros modes. Each case gives the
 * octets expected when leading zeros are allowed and when they are rejected, with nullopt meaning
 * the text is refused. Accepted text is exactly four dot-separated decimal parts from 0 to 255
 * filling the whole string.
 */
#include "ipv4_text.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

namespace {

using FourOctets = std::array<uint8_t, 4>;
using ipv4_text::LeadingZeros;

struct Ipv4Case {
  const char* name;
  std::string text;
  std::optional<FourOctets> zone_file;  // leading zeros allowed
  std::optional<FourOctets> strict;     // leading zeros rejected
};

class Ipv4Text : public testing::TestWithParam<Ipv4Case> {};

TEST_P(Ipv4Text, ReadsOrRejectsUnderBothRules) {
  const Ipv4Case& c = GetParam();
  EXPECT_EQ(ipv4_text::parse(c.text, LeadingZeros::allowed), c.zone_file);
  EXPECT_EQ(ipv4_text::parse(c.text, LeadingZeros::rejected), c.strict);
}

// The address most rows expect when they are accepted.
constexpr FourOctets kDoc{192, 0, 2, 1};

// "0000192" still reads as 192 when zeros are allowed, so zeros do not count toward a part's
// length. A 20-digit part is refused in both modes. The nul_inside string is built with an
// explicit length of 11, so the NUL and the "9" after it reach parse and cause rejection.
const Ipv4Case kCases[] = {
    {"plain", "192.0.2.1", kDoc, kDoc},
    {"all_zero", "0.0.0.0", FourOctets{0, 0, 0, 0}, FourOctets{0, 0, 0, 0}},
    {"top", "255.255.255.255", FourOctets{255, 255, 255, 255}, FourOctets{255, 255, 255, 255}},
    {"leading_zero", "192.0.2.01", kDoc, std::nullopt},
    {"zero_padded_zero", "192.00.2.1", kDoc, std::nullopt},
    {"many_leading_zeros", "0000192.0.2.1", kDoc, std::nullopt},
    {"part_256", "192.0.2.256", std::nullopt, std::nullopt},
    {"long_part", "192.0.2.99999999999999999999", std::nullopt, std::nullopt},
    {"three_parts", "192.0.2", std::nullopt, std::nullopt},
    {"five_parts", "192.0.2.1.5", std::nullopt, std::nullopt},
    {"trailing_dot", "192.0.2.1.", std::nullopt, std::nullopt},
    {"empty_part", "192..2.1", std::nullopt, std::nullopt},
    {"empty", "", std::nullopt, std::nullopt},
    {"blank", "192.0.2.1 ", std::nullopt, std::nullopt},
    {"sign", "+192.0.2.1", std::nullopt, std::nullopt},
    {"hex", "0x1.0.2.1", std::nullopt, std::nullopt},
    {"nul_inside",
     std::string("192.0.2.1\0"
                 "9",
                 11),
     std::nullopt, std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(Table, Ipv4Text, testing::ValuesIn(kCases),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
