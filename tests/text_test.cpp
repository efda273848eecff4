/*
 * Table-driven tests of text parsers for record data: A, AAAA, MX, SRV, TXT, and plain integers.
 * Each section pairs a case struct with a parameterised test. The test either compares the parsed
 * value or checks the error, and gtest names each case after its name field through CaseName. The
 * tables pin how strict the parsers are: no surrounding blanks, exact field counts, single blanks
 * between fields, and range limits.
 */
#include "text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cases.h"

namespace {

// ---------------------------------------------------------------------------
// A

struct ACase {
  const char* name;
  std::string text;
  std::optional<std::array<uint8_t, 4>> addr;  // nullopt: InvalidFormat
};

class ParseA : public testing::TestWithParam<ACase> {};

// Every rejected A text, including an out-of-range part, must fail with InvalidFormat.
TEST_P(ParseA, ReadsOrRejects) {
  const ACase& c = GetParam();
  auto r = text::parseA(c.text);
  if (c.addr) {
    ASSERT_TRUE(r.ok()) << errorName(r.error());
    EXPECT_EQ(*r, *c.addr);
  } else {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), Error::InvalidFormat);
  }
}

// Leading zeros are allowed and read as decimal ("010" is 10). A part over 255 fails, even one too
// large for any integer type. Blanks, signs, underscores and a hex prefix all fail.
const ACase kACases[] = {
    {"plain", "192.0.2.1", std::array<uint8_t, 4>{192, 0, 2, 1}},
    {"leading_zeros", "010.000.0002.255", std::array<uint8_t, 4>{10, 0, 2, 255}},
    {"zeros", "0.0.0.0", std::array<uint8_t, 4>{0, 0, 0, 0}},
    {"part_256", "1.2.3.256", std::nullopt},
    {"huge_part", "1.2.3.99999999999999999999", std::nullopt},
    {"three_parts", "1.2.3", std::nullopt},
    {"five_parts", "1.2.3.4.5", std::nullopt},
    {"trailing_dot", "1.2.3.4.", std::nullopt},
    {"empty_part", "1..3.4", std::nullopt},
    {"empty", "", std::nullopt},
    {"second_token", "1.2.3.4 5.6.7.8", std::nullopt},
    {"leading_blank", " 1.2.3.4", std::nullopt},
    {"trailing_cr", "1.2.3.4\r", std::nullopt},
    {"plus_sign", "+1.2.3.4", std::nullopt},
    {"underscore", "1_0.2.3.4", std::nullopt},
    {"hex", "0x1.2.3.4", std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(Table, ParseA, testing::ValuesIn(kACases), test_support::CaseName());

// ---------------------------------------------------------------------------
// AAAA

struct AaaaCase {
  const char* name;
  std::string text;
  std::optional<std::array<uint8_t, 16>> addr;  // nullopt: InvalidFormat
};

class ParseAAAA : public testing::TestWithParam<AaaaCase> {};

// Only failure is checked here, not which error.
TEST_P(ParseAAAA, ReadsOrRejects) {
  const AaaaCase& c = GetParam();
  auto r = text::parseAAAA(c.text);
  if (c.addr) {
    ASSERT_TRUE(r.ok()) << errorName(r.error());
    EXPECT_EQ(*r, *c.addr);
  } else {
    EXPECT_FALSE(r.ok());
  }
}

using A16 = std::array<uint8_t, 16>;
const AaaaCase kAaaaCases[] = {
    {"unspecified", "::", A16{}},
    {"loopback", "::1", A16{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
    {"compressed_middle", "2001:db8::8:800:200c:417a",
     A16{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0x08, 0x08, 0, 0x20, 0x0c, 0x41, 0x7a}},
    {"full_upper_case", "2001:DB8:0:0:8:800:200C:417A",
     A16{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0x08, 0x08, 0, 0x20, 0x0c, 0x41, 0x7a}},
    {"trailing_gap", "ff01::", A16{0xff, 0x01}},
    {"gap_for_one_group", "1:2:3:4:5:6:7::", A16{0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 0}},
    {"ipv4_mapped", "::ffff:192.0.2.128",
     A16{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 128}},
    {"ipv4_mapped_full", "0:0:0:0:0:FFFF:192.0.2.128",
     A16{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 128}},
    {"empty", "", std::nullopt},
    {"seven_groups", "1:2:3:4:5:6:7", std::nullopt},
    {"nine_groups", "1:2:3:4:5:6:7:8:9", std::nullopt},
    {"gap_with_eight_groups", "1:2:3:4::5:6:7:8", std::nullopt},
    {"two_gaps", "1::2::3", std::nullopt},
    {"triple_colon", ":::1", std::nullopt},
    {"single_leading_colon", ":1::", std::nullopt},
    {"single_trailing_colon", "1::2:", std::nullopt},
    {"five_hex_digits", "12345::", std::nullopt},
    {"not_hex", "g::", std::nullopt},
    {"zone_suffix", "fe80::1%eth0", std::nullopt},
    {"ipv4_compatible", "::192.0.2.1", std::nullopt},
    {"ipv4_not_last", "::ffff:1.2.3.4:5", std::nullopt},
    {"ipv4_short", "::ffff:1.2.3", std::nullopt},
    {"ipv4_other_prefix", "1:2:3:4:5:ffff:1.2.3.4", std::nullopt},
    {"ipv4_before_gap", "1.2.3.4::", std::nullopt},
    {"blank", ":: 1", std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(Table, ParseAAAA, testing::ValuesIn(kAaaaCases), test_support::CaseName());

// ---------------------------------------------------------------------------
// MX and SRV

struct MxCase {
  const char* name;
  std::string text;
  Error error;  // Unexpected: reads, with `preference` and `exchange`
  uint16_t preference;
  const char* exchange;
};

class ParseMX : public testing::TestWithParam<MxCase> {};

// Error::Unexpected marks the cases that must parse.
TEST_P(ParseMX, ReadsOrRejects) {
  const MxCase& c = GetParam();
  auto r = text::parseMX(c.text);
  if (c.error == Error::Unexpected) {
    ASSERT_TRUE(r.ok()) << errorName(r.error());
    EXPECT_EQ(r->preference, c.preference);
    EXPECT_EQ(r->exchange, *DnsName::fromStr(c.exchange));
  } else {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
}

// A relative exchange like "mx" is read as "mx.", and a plus sign is accepted. Wrong field layout
// gives InvalidFormat, a bad number gives InvalidNumber, and a bad name gives InvalidName. A
// leading or trailing blank counts as a layout error.
const MxCase kMxCases[] = {
    {"plain", "10 mail.example.com.", Error::Unexpected, 10, "mail.example.com."},
    {"plus_sign", "+5 mx.", Error::Unexpected, 5, "mx."},
    {"relative_is_absolute", "0 mx", Error::Unexpected, 0, "mx."},
    {"preference_only", "10", Error::InvalidFormat, 0, ""},
    {"blank_first", " 10 mx.", Error::InvalidFormat, 0, ""},
    {"nothing_after_blank", "10 ", Error::InvalidFormat, 0, ""},
    {"preference_too_wide", "65536 mx.", Error::InvalidNumber, 0, ""},
    {"preference_not_number", "ten mx.", Error::InvalidNumber, 0, ""},
    {"bad_exchange", "10 a..b", Error::InvalidName, 0, ""},
};

INSTANTIATE_TEST_SUITE_P(Table, ParseMX, testing::ValuesIn(kMxCases), test_support::CaseName());

struct SrvCase {
  const char* name;
  std::string text;
  Error error;  // Unexpected: reads
  uint16_t priority, weight, port;
  const char* target;
};

class ParseSRV : public testing::TestWithParam<SrvCase> {};

TEST_P(ParseSRV, ReadsOrRejects) {
  const SrvCase& c = GetParam();
  auto r = text::parseSRV(c.text);
  if (c.error == Error::Unexpected) {
    ASSERT_TRUE(r.ok()) << errorName(r.error());
    EXPECT_EQ(r->priority, c.priority);
    EXPECT_EQ(r->weight, c.weight);
    EXPECT_EQ(r->port, c.port);
    EXPECT_EQ(r->target, *DnsName::fromStr(c.target));
  } else {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
}

// Exactly four fields with single blanks between them are required. The root "." is a valid
// target, and any field over 65535 fails.
const SrvCase kSrvCases[] = {
    {"plain", "0 5 5060 sip.example.com.", Error::Unexpected, 0, 5, 5060, "sip.example.com."},
    {"root_target", "1 0 0 .", Error::Unexpected, 1, 0, 0, "."},
    {"three_parts", "0 5 5060", Error::InvalidFormat, 0, 0, 0, ""},
    {"five_parts", "0 5 5060 a. b.", Error::InvalidFormat, 0, 0, 0, ""},
    {"double_blank", "0  5 5060 a.", Error::InvalidFormat, 0, 0, 0, ""},
    {"port_too_wide", "0 5 65536 a.", Error::InvalidNumber, 0, 0, 0, ""},
    {"bad_priority", "x 5 5060 a.", Error::InvalidNumber, 0, 0, 0, ""},
    {"bad_target", "0 5 5060 a..b", Error::InvalidName, 0, 0, 0, ""},
};

INSTANTIATE_TEST_SUITE_P(Table, ParseSRV, testing::ValuesIn(kSrvCases), test_support::CaseName());

// ---------------------------------------------------------------------------
// TXT character-strings

struct TxtCase {
  const char* name;
  std::string text;
  std::optional<std::string> wire;  // nullopt: InvalidRdata
};

class ParseTxt : public testing::TestWithParam<TxtCase> {};

// The result is the character-strings joined together, each preceded by its length octet, so
// "hello world" becomes 0x0b plus 11 octets.
TEST_P(ParseTxt, BuildsCharacterStrings) {
  const TxtCase& c = GetParam();
  auto r = text::parseTxt(c.text);
  if (c.wire) {
    ASSERT_TRUE(r.ok()) << errorName(r.error());
    EXPECT_EQ(std::string(r->begin(), r->end()), *c.wire);
  } else {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), Error::InvalidRdata);
  }
}

// Blanks split bare tokens, and adjacent quoted strings stay separate. \DDD takes exactly three
// digits with a value of at most 255, and any other escaped character stands for itself. Each
// string may hold at most 255 octets after escapes: 254 x's plus \065 is exactly 255. No string at
// all, or blanks only, gives InvalidRdata.
const TxtCase kTxtCases[] = {
    {"quoted", R"("hello world")", std::string("\x0bhello world")},
    {"bare_tokens", "v=spf1 -all", std::string("\x06v=spf1\x04-all")},
    {"two_quoted", R"("a" "bc")",
     std::string("\x01"
                 "a"
                 "\x02"
                 "bc")},
    {"adjacent_quoted", R"("a""b")",
     std::string("\x01"
                 "a"
                 "\x01"
                 "b")},
    {"empty_string", R"("")", std::string("\x00", 1)},
    {"semicolon", R"("a;b")",
     std::string("\x03"
                 "a;b")},
    {"escaped_quote", R"("say \"hi\"")", std::string("\x08say \"hi\"")},
    {"escaped_backslash", R"("a\\b")",
     std::string("\x03"
                 "a\\b")},
    {"decimal_escapes", R"("\065\000\255")",
     std::string("\x03"
                 "A\x00\xff",
                 4)},
    {"other_escape_is_literal", R"("\a\;")",
     std::string("\x02"
                 "a;")},
    {"escaped_blank_in_bare_token", R"(a\ b)",
     std::string("\x03"
                 "a b")},
    {"quote_inside_bare_token", R"(a"b)",
     std::string("\x03"
                 "a\"b")},
    {"max_length", "\"" + std::string(255, 'x') + "\"", "\xff" + std::string(255, 'x')},
    {"escapes_count_as_one_octet", "\"" + std::string(254, 'x') + "\\065\"",
     "\xff" + std::string(254, 'x') + "A"},
    {"too_long", "\"" + std::string(256, 'x') + "\"", std::nullopt},
    {"bare_too_long", std::string(256, 'x'), std::nullopt},
    {"no_string", "", std::nullopt},
    {"blanks_only", " \t ", std::nullopt},
    {"unterminated", R"("abc)", std::nullopt},
    {"escaped_closing_quote", R"("abc\")", std::nullopt},
    {"decimal_over_255", R"("\256")", std::nullopt},
    {"short_decimal", R"("\06")", std::nullopt},
    {"trailing_backslash", R"(abc\)", std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(Table, ParseTxt, testing::ValuesIn(kTxtCases), test_support::CaseName());

// Underscores between digits are skipped ("1_024" is 1024), but a trailing one fails. Empty text,
// non-digits, overflow and a minus sign all give InvalidNumber. The uint32 maximum is read
// exactly.
TEST(ParseIntOrError, EveryReadingFailureIsInvalidNumber) {
  EXPECT_EQ(*text::parseIntOrError<uint16_t>("1_024"), 1024);
  EXPECT_EQ(*text::parseIntOrError<uint32_t>("4294967295"), 4294967295u);
  for (const char* bad : {"", "x", "65536", "-1", "1_"}) {
    auto r = text::parseIntOrError<uint16_t>(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error(), Error::InvalidNumber) << bad;
  }
}

}  // namespace
