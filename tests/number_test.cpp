/*
 * Table-driven checks of number::parseUnsigned<T>: an optional sign, underscores only between
 * digits, a base argument, and errors split between InvalidCharacter for bad text and Overflow for
 * values out of T's range.
 */
#include "number.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "cases.h"

namespace {

struct Case {
  const char* name;
  std::string text;
  unsigned base;
  // Holds a value for cases that must parse, nullopt for cases that must fail with error.
  std::optional<uint16_t> value;  // nullopt: fails with `error`
  Error error;
};

class ParseUnsigned : public testing::TestWithParam<Case> {};

TEST_P(ParseUnsigned, ReadsOrRejects) {
  const Case& c = GetParam();
  auto r = number::parseUnsigned<uint16_t>(c.text, c.base);
  if (c.value) {
    ASSERT_TRUE(r.ok()) << errorName(r.error());
    EXPECT_EQ(*r, *c.value);
  } else {
    // The streamed message is built only when the assertion fails, that is when r parsed, so *r is
    // valid there.
    ASSERT_FALSE(r.ok()) << *r;
    EXPECT_EQ(r.error(), c.error);
  }
}

// "-0" and "-0_0" parse as 0, while "-1" is Overflow rather than InvalidCharacter: a minus sign is
// accepted and only a nonzero negative value is refused. Runs of underscores may sit between
// digits ("1__0" is 10) but not first, last, or right after a sign. 0750 is a C++ octal literal,
// 488; in base 8 the digit 8 is InvalidCharacter.
const Case kCases[] = {
    {"plain", "53", 10, 53, {}},
    {"zero", "0", 10, 0, {}},
    {"plus", "+7", 10, 7, {}},
    {"leading_zeros", "00012", 10, 12, {}},
    {"underscores", "6_5_5_3_5", 10, 65535, {}},
    {"double_underscore", "1__0", 10, 10, {}},
    {"minus_zero", "-0", 10, 0, {}},
    {"minus_zeros_with_underscore", "-0_0", 10, 0, {}},
    {"max", "65535", 10, 65535, {}},
    {"octal", "0750", 8, 0750, {}},
    {"empty", "", 10, std::nullopt, Error::InvalidCharacter},
    {"plus_only", "+", 10, std::nullopt, Error::InvalidCharacter},
    {"minus_only", "-", 10, std::nullopt, Error::InvalidCharacter},
    {"underscore_first", "_1", 10, std::nullopt, Error::InvalidCharacter},
    {"underscore_last", "1_", 10, std::nullopt, Error::InvalidCharacter},
    {"underscore_after_sign", "+_1", 10, std::nullopt, Error::InvalidCharacter},
    {"blank", " 1", 10, std::nullopt, Error::InvalidCharacter},
    {"letter", "12a", 10, std::nullopt, Error::InvalidCharacter},
    {"hex_prefix", "0x10", 10, std::nullopt, Error::InvalidCharacter},
    {"two_signs", "+-1", 10, std::nullopt, Error::InvalidCharacter},
    {"negative", "-1", 10, std::nullopt, Error::Overflow},
    {"too_wide", "65536", 10, std::nullopt, Error::Overflow},
    {"far_too_wide", "99999999999999999999999", 10, std::nullopt, Error::Overflow},
    {"octal_digit_8", "0758", 8, std::nullopt, Error::InvalidCharacter},
};

INSTANTIATE_TEST_SUITE_P(Table, ParseUnsigned, testing::ValuesIn(kCases), test_support::CaseName());

// The width of T alone sets the limit: 255 fits uint8_t and 256 does not, and the uint32_t and
// uint64_t maxima parse exactly.
TEST(ParseUnsignedWidths, FieldWidthDecidesOverflow) {
  EXPECT_EQ(*number::parseUnsigned<uint8_t>("255"), 255);
  EXPECT_EQ(number::parseUnsigned<uint8_t>("256").error(), Error::Overflow);
  EXPECT_EQ(*number::parseUnsigned<uint32_t>("4294967295"), 4294967295u);
  EXPECT_EQ(number::parseUnsigned<uint32_t>("4294967296").error(), Error::Overflow);
  EXPECT_EQ(*number::parseUnsigned<uint64_t>("18446744073709551615"), UINT64_MAX);
}

}  // namespace
