/*
 * Checks zone-text loading and record output. zone::parse turns text, an origin and a default TTL
 * into ZoneRecords, or into an error plus a ParseFailure giving the failing line and a short
 * detail. parseTtl and stripComment are also checked on their own. Parsed records carry either
 * typed RDATA or plain text; typed ones are written into a PacketWriter message whose octets are
 * pinned. Fixture zones from the source tree are loaded, and when python3 with dnspython is
 * present the written message is decoded independently and compared with a stored transcript.
 */
#include "zone.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cases.h"
#include "header.h"
#include "name.h"
#include "rdata.h"
#include "writer.h"

namespace {

// Parses a name for a test. Bad text records a test failure but still returns a default DnsName,
// so the remaining checks run and report their own mismatches.
DnsName N(std::string_view text) {
  auto n = DnsName::fromStr(text);
  EXPECT_TRUE(n.ok()) << text;
  return n.ok() ? *n : DnsName{};
}

// Renders into a 256-char stack buffer. When toStr fails the result is "<invalid>", so a
// comparison shows a readable mismatch instead of failing here.
std::string nameText(const DnsName& n) {
  char buf[256];
  auto t = n.toStr(buf);
  return t.ok() ? std::string(*t) : std::string("<invalid>");
}

// Default origin for the parse table, and the question name of newMessage. On the wire it is 13
// octets (7example 3com 0), so that question ends at 12 + 13 + 4 = 29.
const DnsName kOrigin = DnsName::fromStr("example.com.").value();

// ---------------------------------------------------------------------------
// Parser: one table of zone text to records or to the error that ends it.

struct Rec {
  // Absolute text of the owner, as nameText renders it, including the final dot.
  const char* owner;
  uint32_t ttl;
  QType rtype;
  // The RDATA text as stored: fields joined by single blanks, quoted strings kept exactly, units
  // such as "1h" left unconverted.
  const char* text;  // the stored RDATA text
};

struct ParseCase {
  const char* name;
  // Whole zone text handed to zone::parse, with line feeds marking lines.
  std::string zone;
  std::vector<Rec> records;
  Error error = Error::Unexpected;  // Unexpected: the parse succeeds
  size_t line = 1;                  // the failing line named with `error`
  std::string detail = {};          // and what is said about it
};

class Parse : public testing::TestWithParam<ParseCase> {};

// Parses with default TTL 300. The ParseFailure is filled only on error and compared with the
// case's line and detail.
TEST_P(Parse, GivesRecordsOrError) {
  const ParseCase& c = GetParam();
  zone::ParseFailure failed;
  auto r = zone::parse(c.zone, kOrigin, 300, &failed);
  if (c.error != Error::Unexpected) {
    // The streamed message is built only when the assertion fails, that is when parsing succeeded,
    // so r-> is valid there.
    ASSERT_FALSE(r.ok()) << "parsed " << r->records.size() << " records";
    EXPECT_EQ(r.error(), c.error) << errorName(r.error());
    EXPECT_EQ(failed.line, c.line);
    EXPECT_EQ(failed.detail, c.detail);
    return;
  }
  // A successful parse must leave the failure's line at 0.
  EXPECT_EQ(failed.line, 0u);
  ASSERT_TRUE(r.ok()) << errorName(r.error());
  ASSERT_EQ(r->records.size(), c.records.size());
  for (size_t i = 0; i < c.records.size(); ++i) {
    const ZoneRecord& got = r->records[i];
    const Rec& want = c.records[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(nameText(got.name), want.owner);
    EXPECT_EQ(got.ttl, want.ttl);
    EXPECT_EQ(got.rtype, want.rtype);
    // The table has no other class: CH and ANY are rejected as InvalidRecord.
    EXPECT_EQ(got.rclass, QClass::in);
    EXPECT_EQ(got.text(), want.text);
  }
}

// An SOA spread over eight lines by parentheses, with trailing comments, a blank line and a
// comment-only line inside. The stored text joins the seven fields with single blanks and keeps
// "1h" and "1w" as written.
const char kSoaMultiline[] =
    "@ IN SOA ns1.example.com. hostmaster.example.com. ( ; opening\n"
    "      2024010101 ; serial\n"
    "      1h         ; refresh\n"
    "\n"
    "      ; a comment-only line\n"
    "      900        ; retry\n"
    "      1w         ; expire\n"
    "      300 )      ; minimum\n";

const ParseCase kParseCases[] = {
    {"empty_text", "", {}},
    {"comments_and_blank_lines_only", "; nothing\n\n   \t\n;; more\n", {}},
    {"relative_owner_ttl_class",
     "www 3600 IN A 192.0.2.1\n",
     {{"www.example.com.", 3600, QType::a, "192.0.2.1"}}},
    {"at_sign_and_absolute_owner",
     "@ NS ns1.example.com.\nmail.example.com. MX 10 mx.example.net.\n",
     {{"example.com.", 300, QType::ns, "ns1.example.com."},
      {"mail.example.com.", 300, QType::mx, "10 mx.example.net."}}},
    {"left_out_owner_repeats_previous",
     "www A 192.0.2.1\n\tAAAA 2001:db8::1\n  TXT \"x\"\n",
     {{"www.example.com.", 300, QType::a, "192.0.2.1"},
      {"www.example.com.", 300, QType::aaaa, "2001:db8::1"},
      {"www.example.com.", 300, QType::txt, "\"x\""}}},
    {"leading_tab_before_any_record_is_origin",
     "\tA 192.0.2.1\n",
     {{"example.com.", 300, QType::a, "192.0.2.1"}}},
    {"origin_one_label_without_dot",
     "$ORIGIN test\nwww A 192.0.2.1\n@ A 192.0.2.2\n",
     {{"www.test.", 300, QType::a, "192.0.2.1"}, {"test.", 300, QType::a, "192.0.2.2"}}},
    {"origin_does_not_change_left_out_owner",
     "www A 192.0.2.1\n$ORIGIN other.\n A 192.0.2.2\nx A 192.0.2.3\n",
     {{"www.example.com.", 300, QType::a, "192.0.2.1"},
      {"www.example.com.", 300, QType::a, "192.0.2.2"},
      {"x.other.", 300, QType::a, "192.0.2.3"}}},
    {"ttl_directive_with_unit",
     "$TTL 1h\na A 192.0.2.1\nb 60 A 192.0.2.2\nc A 192.0.2.3\n",
     {{"a.example.com.", 3600, QType::a, "192.0.2.1"},
      {"b.example.com.", 60, QType::a, "192.0.2.2"},
      {"c.example.com.", 3600, QType::a, "192.0.2.3"}}},
    {"ttl_and_class_in_either_order",
     "a IN 60 A 192.0.2.1\nb 2d in A 192.0.2.2\nc A 192.0.2.3\nd IN IN A 192.0.2.4\n",
     {{"a.example.com.", 60, QType::a, "192.0.2.1"},
      {"b.example.com.", 172800, QType::a, "192.0.2.2"},
      {"c.example.com.", 300, QType::a, "192.0.2.3"},
      {"d.example.com.", 300, QType::a, "192.0.2.4"}}},
    {"type_letter_case_and_generic_form",
     "a a 192.0.2.1\nb TYPE1 192.0.2.2\nc type99 \"v=spf1 -all\"\n",
     {{"a.example.com.", 300, QType::a, "192.0.2.1"},
      {"b.example.com.", 300, QType::a, "192.0.2.2"},
      {"c.example.com.", 300, QType::spf, "\"v=spf1 -all\""}}},
    {"untyped_types_keep_their_text",
     "h HINFO \"PC\"   \"Linux\"\nc CAA\nd DS 12345 8 2 ABCDEF\n",
     {{"h.example.com.", 300, QType::hinfo, "\"PC\" \"Linux\""},
      {"c.example.com.", 300, QType::caa, ""},
      {"d.example.com.", 300, QType::ds, "12345 8 2 ABCDEF"}}},
    {"semicolon_inside_quotes_and_blank_runs",
     "t TXT \"a;b  c\" ; comment\n",
     {{"t.example.com.", 300, QType::txt, "\"a;b  c\""}}},
    // Blanks inside quotes are data; between strings they only separate.
    {"quoted_blanks_and_tabs_kept_exactly",
     "t TXT  \"  a \t b  \"\t\t\"c\"   d\\  e  \nh HINFO \"PC  1\"   \"Linux\"\n",
     {{"t.example.com.", 300, QType::txt, "\"  a \t b  \" \"c\" d\\  e"},
      {"h.example.com.", 300, QType::hinfo, "\"PC  1\" \"Linux\""}}},
    {"quoted_blanks_over_several_lines",
     "t TXT ( \"a  b\"\n   \"c   d\" )\n",
     {{"t.example.com.", 300, QType::txt, "\"a  b\" \"c   d\""}}},
    {"unclosed_quote_keeps_later_semicolons",
     "h HINFO \"a ;b\n",
     {{"h.example.com.", 300, QType::hinfo, "\"a ;b"}}},
    {"name_in_rdata_is_absolute_as_written",
     "@ NS ns1\n@ MX 5 @\n",
     {{"example.com.", 300, QType::ns, "ns1"}, {"example.com.", 300, QType::mx, "5 @"}}},
    {"soa_over_several_lines_with_comments",
     kSoaMultiline,
     {{"example.com.", 300, QType::soa,
       "ns1.example.com. hostmaster.example.com. 2024010101 1h 900 1w 300"}}},
    {"soa_in_parentheses_on_one_line",
     "@ SOA ( a. b. 1 2 3 4 5 )\n",
     {{"example.com.", 300, QType::soa, "a. b. 1 2 3 4 5"}}},
    {"parenthesised_record_with_left_out_owner",
     "www A 192.0.2.1\n  TXT ( \"one\"\n  \"two\" )\n",
     {{"www.example.com.", 300, QType::a, "192.0.2.1"},
      {"www.example.com.", 300, QType::txt, "\"one\" \"two\""}}},
    {"text_after_closing_parenthesis_is_ignored",
     "a TXT ( \"x\"\n\"y\" ) \"z\"\nb A 192.0.2.1\n",
     {{"a.example.com.", 300, QType::txt, "\"x\" \"y\""},
      {"b.example.com.", 300, QType::a, "192.0.2.1"}}},
    {"directive_inside_parentheses_is_record_text",
     "a TXT (\n$TTL 5\n)\n",
     {{"a.example.com.", 300, QType::txt, "$TTL 5"}}},
    {"no_final_line_feed", "a A 192.0.2.1", {{"a.example.com.", 300, QType::a, "192.0.2.1"}}},
    // Quotes and backslash escapes protect "(", ")" and ";" as they do in TXT.
    {"parentheses_inside_quotes_are_text",
     "quote IN TXT \"a (b) c\"\nnext A 192.0.2.1\n",
     {{"quote.example.com.", 300, QType::txt, "\"a (b) c\""},
      {"next.example.com.", 300, QType::a, "192.0.2.1"}}},
    {"escaped_quote_before_semicolon",
     "t IN TXT \"5\\\" screen; nice\" ; comment\nnext A 192.0.2.1\n",
     {{"t.example.com.", 300, QType::txt, "\"5\\\" screen; nice\""},
      {"next.example.com.", 300, QType::a, "192.0.2.1"}}},
    {"escaped_backslash_then_closing_quote",
     "t TXT \"a\\\\\" ; comment\n",
     {{"t.example.com.", 300, QType::txt, "\"a\\\\\""}}},
    {"escaped_semicolon_and_parenthesis_outside_quotes",
     "t TXT a\\;b c\\( ; comment\nnext A 192.0.2.1\n",
     {{"t.example.com.", 300, QType::txt, "a\\;b c\\("},
      {"next.example.com.", 300, QType::a, "192.0.2.1"}}},
    {"quote_inside_a_bare_token_is_literal",
     "t TXT a\"b ; c\"\n",
     {{"t.example.com.", 300, QType::txt, "a\"b"}}},
    {"quoted_parentheses_inside_parenthesised_record",
     "t TXT ( \"x)y\"\n  \"(z\" )\nu TXT ( \"(a)\" )\nnext A 192.0.2.1\n",
     {{"t.example.com.", 300, QType::txt, "\"x)y\" \"(z\""},
      {"u.example.com.", 300, QType::txt, "\"(a)\""},
      {"next.example.com.", 300, QType::a, "192.0.2.1"}}},
    {"largest_ttls",
     "$TTL 4294967295\na A 192.0.2.1\nb 7101w A 192.0.2.2\n",
     {{"a.example.com.", 4294967295u, QType::a, "192.0.2.1"},
      {"b.example.com.", 4294684800u, QType::a, "192.0.2.2"}}},

    // Errors.
    {"class_chaos",
     "a CH A 192.0.2.1\n",
     {},
     Error::InvalidRecord,
     1,
     "class 'CH': only IN is served"},
    {"class_any",
     "a ANY A 192.0.2.1\n",
     {},
     Error::InvalidRecord,
     1,
     "class 'ANY': only IN is served"},
    {"type_not_in_first_three_tokens",
     "a 1 2 3 A 192.0.2.1\n",
     {},
     Error::InvalidRecord,
     1,
     "no type by the third field '3'"},
    {"unknown_token_before_type",
     "a foo A 192.0.2.1\n",
     {},
     Error::InvalidRecord,
     1,
     "'foo' is not a TTL, class or type"},
    {"owner_only", "a\n", {}, Error::InvalidRecord, 1, "no type"},
    {"generic_type_too_wide",
     "a TYPE65536 x\n",
     {},
     Error::InvalidRecord,
     1,
     "'TYPE65536' is not a TTL, class or type"},
    {"generic_type_minus_zero",
     "a TYPE-0 x\n",
     {},
     Error::InvalidRecord,
     1,
     "'TYPE-0' is not a TTL, class or type"},
    {"generic_type_double_underscore",
     "a TYPE1__2 x\n",
     {},
     Error::InvalidRecord,
     1,
     "'TYPE1__2' is not a TTL, class or type"},
    {"bad_ttl_token_is_invalid_record",
     "a 1h30m A 192.0.2.1\n",
     {},
     Error::InvalidRecord,
     1,
     "'1h30m' is not a TTL, class or type"},
    {"ttl_directive_too_wide", "$TTL 4294967296\n", {}, Error::InvalidTtl, 1, "$TTL '4294967296'"},
    {"ttl_directive_weeks_overflow", "$TTL 7102w\n", {}, Error::InvalidTtl, 1, "$TTL '7102w'"},
    {"ttl_directive_days_overflow", "$TTL 49711d\n", {}, Error::InvalidTtl, 1, "$TTL '49711d'"},
    {"ttl_directive_without_value",
     "$TTL\n",
     {},
     Error::InvalidDirective,
     1,
     "$TTL without its value"},
    {"include_directive",
     "$INCLUDE other.zone\n",
     {},
     Error::InvalidDirective,
     1,
     "'$INCLUDE' is not $ORIGIN or $TTL"},
    {"origin_in_lower_case",
     "$origin example.net.\n",
     {},
     Error::InvalidDirective,
     1,
     "'$origin' is not $ORIGIN or $TTL"},
    {"origin_bad_name", "$ORIGIN a..b\n", {}, Error::InvalidName, 1, "$ORIGIN 'a..b'"},
    {"owner_label_too_long",
     std::string(64, 'x') + " A 192.0.2.1\n",
     {},
     Error::LabelTooLong,
     1,
     "owner '" + std::string(64, 'x') + "'"},
    {"owner_too_long_with_origin",
     std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
         std::string(50, 'd') + " A 192.0.2.1\n",
     {},
     Error::NameTooLong,
     1,
     // A long text is cut.
     "owner '" + std::string(63, 'a') + "." + "...'"},
    {"a_part_256", "a A 192.0.2.256\n", {}, Error::InvalidRdata, 1, "A data '192.0.2.256'"},
    {"a_three_parts", "a A 192.0.2\n", {}, Error::InvalidRdata, 1, "A data '192.0.2'"},
    {"a_trailing_dot", "a A 192.0.2.1.\n", {}, Error::InvalidRdata, 1, "A data '192.0.2.1.'"},
    {"a_second_token",
     "a A 192.0.2.1 192.0.2.2\n",
     {},
     Error::InvalidRdata,
     1,
     "A data '192.0.2.1 192.0.2.2'"},
    {"aaaa_zone_suffix",
     "a AAAA fe80::1%eth0\n",
     {},
     Error::InvalidRdata,
     1,
     "AAAA data 'fe80::1%eth0'"},
    {"mx_preference_alone", "a MX 10\n", {}, Error::InvalidRdata, 1, "MX data '10'"},
    {"srv_three_fields",
     "_sip._udp SRV 0 5 5060\n",
     {},
     Error::InvalidRdata,
     1,
     "SRV data '0 5 5060'"},
    {"soa_six_fields",
     "@ SOA a. b. 1 2 3 4\n",
     {},
     Error::InvalidRdata,
     1,
     "SOA data 'a. b. 1 2 3 4'"},
    {"soa_eight_fields",
     "@ SOA a. b. 1 2 3 4 5 6\n",
     {},
     Error::InvalidRdata,
     1,
     "SOA data 'a. b. 1 2 3 4 5 6'"},
    {"soa_bad_timer",
     "@ SOA a. b. 1 2 3 4 5x\n",
     {},
     Error::InvalidRdata,
     1,
     "SOA data 'a. b. 1 2 3 4 5x'"},
    {"txt_without_string", "a TXT\n", {}, Error::InvalidRdata, 1, "TXT data ''"},
    {"txt_string_over_255",
     "a TXT \"" + std::string(256, 'x') + "\"\n",
     {},
     Error::InvalidRdata,
     1,
     "TXT data '\"" + std::string(63, 'x') + "...'"},
    {"txt_unterminated_quote", "a TXT \"abc\n", {}, Error::InvalidRdata, 1, "TXT data '\"abc'"},
    {"carriage_return_ttl", "$TTL 3600\r\n", {}, Error::InvalidTtl, 1, "$TTL '3600\r'"},
    {"carriage_return_a", "a A 192.0.2.1\r\n", {}, Error::InvalidRdata, 1, "A data '192.0.2.1\r'"},
    {"bad_last_line_of_long_file",
     std::string(2000, '\n') + "a A 192.0.2.1\nb A x\n",
     {},
     Error::InvalidRdata,
     2002,
     "A data 'x'"},
    {"parenthesis_open_at_end",
     "a A 192.0.2.1\nb TXT ( \"x\"\n\"y\"\n",
     {},
     Error::InvalidRecord,
     2,
     "its '(' is not closed by the end of the file"},
    {"bad_record_over_several_lines_names_its_first_line",
     "a TXT ( \"x\"\n\"y\" )\n\n@ SOA ( a. b.\n 1 2 3 )\n",
     {},
     Error::InvalidRdata,
     4,
     "SOA data 'a. b. 1 2 3'"},
    {"bad_directive_after_records",
     "a A 192.0.2.1\n$TTL 1x\n",
     {},
     Error::InvalidTtl,
     2,
     "$TTL '1x'"},
};

// CaseName names each instance after the case's `name` field.
INSTANTIATE_TEST_SUITE_P(Table, Parse, testing::ValuesIn(kParseCases), test_support::CaseName());

// ---------------------------------------------------------------------------
// TTL text

TEST(ParseTtl, UnitsAndLimits) {
  // A missing `seconds` means parseTtl must fail with InvalidTtl.
  struct {
    const char* text;
    std::optional<uint32_t> seconds;
  } cases[] = {
      {"0", 0u},
      {"3600", 3600u},
      {"30s", 30u},
      {"5M", 300u},
      {"2h", 7200u},
      {"1d", 86400u},
      {"1W", 604800u},
      {"+1_0m", 600u},
      {"-0", 0u},
      {"4294967295", 4294967295u},
      {"7101w", 4294684800u},
      {"", std::nullopt},
      {"h", std::nullopt},
      {"1h30m", std::nullopt},
      {"1y", std::nullopt},
      {"4294967296", std::nullopt},
      {"7102w", std::nullopt},
      {"49711d", std::nullopt},
      {"-1", std::nullopt},
      {"1 h", std::nullopt},
      {"3600\r", std::nullopt},
  };
  // Worked cases: "+1_0m" is accepted, with its sign and underscore, as 10 minutes = 600. "-0"
  // passes but "-1" fails. A unit on its own ("h"), mixed units ("1h30m"), an inner blank and a
  // trailing carriage return all fail.
  for (const auto& c : cases) {
    auto r = zone::parseTtl(c.text);
    if (c.seconds) {
      ASSERT_TRUE(r.ok()) << c.text;
      EXPECT_EQ(*r, *c.seconds) << c.text;
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error(), Error::InvalidTtl) << c.text;
    }
  }
}

// Text is cut at the first ';' that is neither inside double quotes nor escaped by a backslash.
// The blank before the ';' stays. An unclosed quote keeps the rest of the line, and a lone
// trailing backslash is kept.
TEST(StripComment, QuotesAndEscapesProtectSemicolons) {
  EXPECT_EQ(zone::stripComment("a A 1.2.3.4 ; c"), "a A 1.2.3.4 ");
  EXPECT_EQ(zone::stripComment("t TXT \"x;y\" ; c"), "t TXT \"x;y\" ");
  EXPECT_EQ(zone::stripComment("t TXT \"x;y"), "t TXT \"x;y");
  EXPECT_EQ(zone::stripComment("t TXT \"x\\\";y\" ; c"), "t TXT \"x\\\";y\" ");
  EXPECT_EQ(zone::stripComment("t TXT x\\;y;c"), "t TXT x\\;y");
  EXPECT_EQ(zone::stripComment("t TXT x\\"), "t TXT x\\");
  EXPECT_EQ(zone::stripComment(";"), "");
}

// ---------------------------------------------------------------------------
// Typed RDATA read from text

// A message with question "example.com. A IN" (29 octets) to write into.
PacketWriter newMessage() {
  // Question example.com. A IN, so records start at offset 29 (see recordsOf).
  auto pw = PacketWriter::init(kOrigin, QType::a, QClass::in);
  EXPECT_TRUE(pw.ok());
  return std::move(*pw);
}

TEST(TypedRdata, NineTypesAreTypedOthersText) {
  auto r = zone::parse(
      "@ SOA ns1.example.com. hostmaster.example.com. 7 1h 15m 2w 1d\n"
      "@ NS ns1.example.com.\n"
      "@ MX +10 mail.example.com.\n"
      "ns1 A 010.0.0.1\n"
      "ns1 AAAA ::ffff:10.0.0.1\n"
      "www CNAME ns1.example.com.\n"
      "1 PTR ns1.example.com.\n"
      "_sip._tcp SRV 1 2 5060 sip.example.com.\n"
      "t TXT \"a b\" c\n"
      "h HINFO PC Linux\n",
      kOrigin, 300);
  ASSERT_TRUE(r.ok()) << errorName(r.error());
  const auto& recs = r->records;
  ASSERT_EQ(recs.size(), 10u);

  // typed() gives a pointer to the RDATA; getIf returns null unless it holds the asked type, hence
  // the null checks before use.
  const SOA* soa = recs[0].typed()->getIf<SOA>();
  ASSERT_NE(soa, nullptr);
  EXPECT_EQ(soa->mname, N("ns1.example.com."));
  EXPECT_EQ(soa->rname, N("hostmaster.example.com."));
  EXPECT_EQ(soa->serial, 7u);
  EXPECT_EQ(soa->refresh, 3600u);
  EXPECT_EQ(soa->retry, 900u);
  EXPECT_EQ(soa->expire, 1209600u);
  EXPECT_EQ(soa->minimum, 86400u);

  EXPECT_EQ(recs[1].typed()->getIf<NS>()->nsdname, N("ns1.example.com."));
  EXPECT_EQ(recs[2].typed()->getIf<MX>()->preference, 10);
  EXPECT_EQ(recs[2].typed()->getIf<MX>()->exchange, N("mail.example.com."));
  EXPECT_EQ(recs[3].typed()->getIf<A>()->addr, (std::array<uint8_t, 4>{10, 0, 0, 1}));
  EXPECT_EQ(recs[4].typed()->getIf<AAAA>()->addr,
            (std::array<uint8_t, 16>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1}));
  EXPECT_EQ(recs[5].typed()->getIf<CNAME>()->target, N("ns1.example.com."));
  EXPECT_EQ(recs[6].typed()->getIf<PTR>()->target, N("ns1.example.com."));
  const SRV* srv = recs[7].typed()->getIf<SRV>();
  ASSERT_NE(srv, nullptr);
  EXPECT_EQ(srv->priority, 1);
  EXPECT_EQ(srv->weight, 2);
  EXPECT_EQ(srv->port, 5060);
  EXPECT_EQ(srv->target, N("sip.example.com."));

  // TXT holds RFC 1035 character-strings of its own, not the text.
  EXPECT_EQ(recs[8].kind(), ZoneRecord::PayloadKind::typed_owned);
  // The TXT payload is length-prefixed strings: 3 then "a b", 1 then "c". The quoted blank is
  // data, while the blank between the two strings only separates them.
  OctetView txt = recs[8].typed()->getIf<TXT>()->data;
  EXPECT_EQ(std::string(txt.begin(), txt.end()), std::string("\x03"
                                                             "a b"
                                                             "\x01"
                                                             "c"));
  EXPECT_EQ(recs[8].text(), "\"a b\" c");

  // Records 0 to 7 report typed_borrowed and the TXT record typed_owned; the HINFO record has no
  // typed form at all.
  for (size_t i = 0; i < 8; ++i)
    EXPECT_EQ(recs[i].kind(), ZoneRecord::PayloadKind::typed_borrowed) << i;
  EXPECT_EQ(recs[9].kind(), ZoneRecord::PayloadKind::text);
  EXPECT_EQ(recs[9].typed(), nullptr);
}

// The parse result goes out of scope at the closing brace, yet the copy still reads "\x05hello"
// and its text. So a copy stays usable after the ZoneFile it came from is gone.
TEST(TypedRdata, CopiesShareThePayloadAndOutliveTheFile) {
  ZoneRecord copy;
  {
    auto r = zone::parse("t TXT \"hello\"\n", kOrigin, 300);
    ASSERT_TRUE(r.ok());
    copy = r->records[0];
  }
  OctetView txt = copy.typed()->getIf<TXT>()->data;
  EXPECT_EQ(std::string(txt.begin(), txt.end()), "\x05hello");
  EXPECT_EQ(copy.text(), "\"hello\"");
}

// A default record holds no RDATA. writeTo refuses it with InvalidRdata and leaves the writer's
// size as it was.
TEST(TypedRdata, DefaultRecordIsEmptyText) {
  ZoneRecord r;
  EXPECT_EQ(r.kind(), ZoneRecord::PayloadKind::text);
  EXPECT_EQ(r.text(), "");
  EXPECT_EQ(r.typed(), nullptr);
  PacketWriter pw = newMessage();
  size_t before = pw.size();
  auto s = r.writeTo(pw, Section::answer);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), Error::InvalidRdata);
  EXPECT_EQ(pw.size(), before);
}

// release() moves the records out, so the ZoneFile's own vector is empty afterwards.
TEST(ZoneFileRelease, HandsOverRecordsAndLeavesFileEmpty) {
  auto r = zone::parse("a A 192.0.2.1\nb A 192.0.2.2\n", kOrigin, 300);
  ASSERT_TRUE(r.ok());
  std::vector<ZoneRecord> taken = r->release();
  EXPECT_EQ(taken.size(), 2u);
  EXPECT_TRUE(r->records.empty());
}

// ---------------------------------------------------------------------------
// Serialisation

std::vector<uint8_t> recordsOf(const std::vector<uint8_t>& msg) {
  // Drops the header and question of a newMessage message (29 octets), leaving only the records.
  return std::vector<uint8_t>(msg.begin() + 29, msg.end());
}

// Lets the expected octets mix character literals and numbers in one list.
std::vector<uint8_t> bytes(std::initializer_list<int> v) {
  std::vector<uint8_t> out;
  for (int b : v) out.push_back(static_cast<uint8_t>(b));
  return out;
}

TEST(WriteTo, PinsWireOctets) {
  auto r = zone::parse(
      "www 3600 A 192.0.2.1\n"
      "@ 60 MX 10 www.example.com.\n"
      "t 5 TXT \"a\\\"b\" \"\\255\" c\n",
      kOrigin, 300);
  ASSERT_TRUE(r.ok()) << errorName(r.error());
  PacketWriter pw = newMessage();
  ASSERT_TRUE(r->records[0].writeTo(pw, Section::answer).ok());
  ASSERT_TRUE(r->records[1].writeTo(pw, Section::answer).ok());
  ASSERT_TRUE(r->records[2].writeTo(pw, Section::additional).ok());
  auto msg = pw.finish();
  ASSERT_TRUE(msg.ok());
  Header h = Header::fromSlice(*msg);
  EXPECT_EQ(h.anCount(), 2);
  EXPECT_EQ(h.arCount(), 1);
  // Question name at 12; "www" owner written at 29 as 3www + pointer to 12.
  std::vector<uint8_t> want = bytes({
      3,    'w', 'w',  'w', 0xc0, 12,   0, 1,   0, 1,  0, 0, 0x0e, 0x10, 0,    4,
      192,  0,   2,    1,                                                           // A
      0xc0, 12,  0,    15,  0,    1,    0, 0,   0, 60, 0, 4, 0,    10,   0xc0, 29,  // MX
      1,    't', 0xc0, 12,  0,    16,   0, 1,   0, 0,  0, 5, 0,    8,               // TXT
      3,    'a', '"',  'b', 1,    0xff, 1, 'c',
  });
  EXPECT_EQ(recordsOf(*msg), want);
}

// HINFO has only text, so writing it fails with InvalidRdata. The message keeps both A records,
// its size and an ANCOUNT of 2.
TEST(WriteTo, TextRecordFailsAndLeavesMessageAsItWas) {
  auto r = zone::parse("a A 192.0.2.1\na A 192.0.2.2\na HINFO PC Linux\n", kOrigin, 300);
  ASSERT_TRUE(r.ok());
  PacketWriter pw = newMessage();
  ASSERT_TRUE(r->records[0].writeTo(pw, Section::answer).ok());
  ASSERT_TRUE(r->records[1].writeTo(pw, Section::answer).ok());
  size_t before = pw.size();
  auto s = r->records[2].writeTo(pw, Section::answer);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), Error::InvalidRdata);
  EXPECT_EQ(pw.size(), before);
  auto msg = pw.finish();
  ASSERT_TRUE(msg.ok());
  EXPECT_EQ(Header::fromSlice(*msg).anCount(), 2);
  EXPECT_EQ(msg->size(), before);
}

// Each string takes 1 + 255 octets, and 260 of them make 66560, above the 65535 that RDLENGTH can
// hold.
TEST(WriteTo, RdataOver65535FailsAndLeavesMessageAsItWas) {
  // 260 strings of 255 octets: 66,560 octets of RDATA.
  std::string zone_text = "big TXT";
  std::string chunk(255, 'x');
  for (int i = 0; i < 260; ++i) zone_text += " " + chunk;
  zone_text += "\nsmall TXT ok\n";
  auto r = zone::parse(zone_text, kOrigin, 300);
  ASSERT_TRUE(r.ok()) << errorName(r.error());
  PacketWriter pw = newMessage();
  // The small record is written first, so the failed write must leave exactly one counted answer
  // behind.
  ASSERT_TRUE(r->records[1].writeTo(pw, Section::answer).ok());
  size_t before = pw.size();
  auto s = r->records[0].writeTo(pw, Section::answer);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), Error::RdataTooLong);
  EXPECT_EQ(pw.size(), before);
  auto msg = pw.finish();
  ASSERT_TRUE(msg.ok());
  EXPECT_EQ(Header::fromSlice(*msg).anCount(), 1);
}

// The first NS target is written in full at 41 (29, plus a 2-octet owner pointer, plus 10 fixed
// octets). Its RDLENGTH is 17: 1+3, 1+7, 1+3 and the root octet. TTL 0x012c is the default 300.
// The repeated record's target becomes pointer 0xc0 41, RDLENGTH 2.
TEST(WriteTo, SecondNsTargetIsCompressed) {
  auto r = zone::parse("@ NS ns1.example.net.\n", kOrigin, 300);
  ASSERT_TRUE(r.ok());
  PacketWriter pw = newMessage();
  ASSERT_TRUE(r->records[0].writeTo(pw, Section::answer).ok());
  ASSERT_TRUE(r->records[0].writeTo(pw, Section::answer).ok());
  auto msg = pw.finish();
  ASSERT_TRUE(msg.ok());
  std::vector<uint8_t> want = bytes({
      0xc0, 12,   0,   2,   0, 1,   0,   0,   1,   0x2c, 0,    17,  //
      3,    'n',  's', '1', 7, 'e', 'x', 'a', 'm', 'p',  'l',  'e', 3, 'n',  'e', 't',
      0,    0xc0, 12,  0,   2, 0,   1,   0,   0,   1,    0x2c, 0,   2, 0xc0, 41,
  });
  EXPECT_EQ(recordsOf(*msg), want);
}

// ---------------------------------------------------------------------------
// Real zone text

std::string readFixture(const std::string& name) {
  // DNS_SOURCE_DIR comes from the build. Binary mode keeps line ends as stored. A missing file
  // yields an empty string, which each caller rejects with ASSERT_FALSE(text.empty()).
  std::ifstream in(std::string(DNS_SOURCE_DIR) + "/tests/fixtures/zone/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(RealZones, DebianStyleLocalhostZone) {
  std::string text = readFixture("db.local");
  ASSERT_FALSE(text.empty());
  // Parsed with origin localhost., not kOrigin.
  auto r = zone::parse(text, N("localhost."), 300);
  ASSERT_TRUE(r.ok()) << errorName(r.error());
  ASSERT_EQ(r->records.size(), 4u);
  const auto& soa_rec = r->records[0];
  EXPECT_EQ(soa_rec.name, N("localhost."));
  // 604800 is one week; expire 2419200 is four weeks.
  EXPECT_EQ(soa_rec.ttl, 604800u);
  const SOA* soa = soa_rec.typed()->getIf<SOA>();
  ASSERT_NE(soa, nullptr);
  EXPECT_EQ(soa->mname, N("localhost."));
  EXPECT_EQ(soa->rname, N("root.localhost."));
  EXPECT_EQ(soa->serial, 2u);
  EXPECT_EQ(soa->refresh, 604800u);
  EXPECT_EQ(soa->retry, 86400u);
  EXPECT_EQ(soa->expire, 2419200u);
  EXPECT_EQ(soa->minimum, 604800u);
  EXPECT_EQ(r->records[1].rtype, QType::ns);
  EXPECT_EQ(r->records[2].typed()->getIf<A>()->addr, (std::array<uint8_t, 4>{127, 0, 0, 1}));
  EXPECT_EQ(r->records[3].rtype, QType::aaaa);
}

TEST(RealZones, ExampleZoneLoadsEveryRecord) {
  std::string text = readFixture("example.zone");
  ASSERT_FALSE(text.empty());
  auto r = zone::parse(text, kOrigin, 300);
  ASSERT_TRUE(r.ok()) << errorName(r.error());
  size_t typed = 0;
  for (const auto& rec : r->records) {
    EXPECT_TRUE(rec.name.isPartOf(kOrigin)) << nameText(rec.name);
    if (rec.typed()) ++typed;
  }
  // 23 records in all, 21 of them typed; the other two stay text.
  EXPECT_EQ(r->records.size(), 23u);
  EXPECT_EQ(typed, 21u);
}

// ---------------------------------------------------------------------------
// An independent decoder reads what the writer produced.

std::string pythonWithDnspython() {
  // Tries an absolute interpreter path first, then whatever python3 is found on the PATH. Each is
  // run with output discarded, and the first whose import of dns.message exits 0 is returned;
  // otherwise the result is empty.
  for (const char* py : {"/usr/bin/python3", "python3"}) {
    std::string cmd = std::string(py) + " -c 'import dns.message' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) == 0) return py;
  }
  return {};
}

TEST(IndependentDecoder, DnspythonReadsOurRecords) {
  std::string py = pythonWithDnspython();
  if (py.empty()) GTEST_SKIP() << "python3 with dnspython is not installed";

  auto r = zone::parse(readFixture("example.zone"), kOrigin, 300);
  ASSERT_TRUE(r.ok()) << errorName(r.error());
  PacketWriter pw = newMessage();
  // Only typed records are written, since text records fail writeTo with InvalidRdata.
  for (const auto& rec : r->records) {
    if (rec.typed()) {
      ASSERT_TRUE(rec.writeTo(pw, Section::answer).ok()) << nameText(rec.name);
    }
  }
  auto msg = pw.finish();
  ASSERT_TRUE(msg.ok());

  // mkstemp replaces the X's and creates the file. The script's output goes to the same path plus
  // ".txt".
  char msg_path[] = "/tmp/zone_test_msg_XXXXXX";
  int fd = mkstemp(msg_path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, msg->data(), msg->size()), static_cast<ssize_t>(msg->size()));
  close(fd);
  std::string out_path = std::string(msg_path) + ".txt";
  std::string cmd = py + " " + DNS_SOURCE_DIR + "/tests/fixtures/zone/decode_answers.py " +
                    msg_path + " > " + out_path;
  // The exit code is checked only after the output is read and both files are unlinked. An early
  // ASSERT return therefore never leaves temporary files behind.
  int rc = std::system(cmd.c_str());
  std::ifstream in(out_path);
  std::stringstream got;
  got << in.rdbuf();
  unlink(msg_path);
  unlink(out_path.c_str());
  ASSERT_EQ(rc, 0);
  // The decoded transcript must match the stored fixture exactly.
  EXPECT_EQ(got.str(), readFixture("example.zone.decoded"));
}

}  // namespace
