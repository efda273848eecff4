/*
 * Exercises the query-protocol layer on hand-built wire packets. parseQuery must either yield a
 * context (ID, question, optional EDNS fields) or fail with an error that isMalformedPacketError
 * counts as the client's fault. Error replies are pinned octet for octet, first from raw bytes
 * through buildErrorResponse and then, when the packet parses strictly, from the context, and both
 * paths must give the same octets. BADVERS detection, the fixed header-only builders and the UDP
 * size clamp are checked on their own. When dnspython is available, it decodes two replies as an
 * independent reader.
 */
#include "query_protocol.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cases.h"
#include "dnspython.h"
#include "packet.h"

namespace {

using test_support::Bytes;
using test_support::cat;
using test_support::hex;
using test_support::PacketBuilder;
using test_support::toHex;
using test_support::wireName;
namespace qp = query_protocol;

// Log lines are compared as text; keep the level word uncoloured.
const bool kNoColor = [] { return setenv("NO_COLOR", "1", 1) == 0; }();

// The ID used in most packets here; 0xBEEF is 48879, which is how dnspython prints it below.
constexpr uint16_t kId = 0xBEEF;
// Set in the high flags octet it is RD; the error replies below clear it, so a query sent with 01
// gets 80 back.
constexpr uint8_t kRd = 0x01;
// OPT TTL word: extended RCODE in the top octet, version in the next, DO as 0x8000 in the low
// half; 0x02018000 thus reads ext_rcode 2, version 1, DO set.
constexpr uint32_t kDo = 0x00008000;

// example.com IN A as it stands in a question section.
const Bytes kQuestion = cat({wireName("example.com"), hex("0001 0001")});

// Expected EDNS fields for a case; options_data stays default because options are compared through
// ParseCase::options.
edns::EdnsInfo ednsInfo(uint16_t payload, uint8_t version = 0, bool dnssec_ok = false,
                        uint8_t ext_rcode = 0) {
  edns::EdnsInfo info;
  info.udp_payload_size = payload;
  info.version = version;
  info.dnssec_ok = dnssec_ok;
  info.ext_rcode = ext_rcode;
  return info;
}

// Standard request: ID kId, RD set, one question for example.com; cases chain further opt(),
// flags() or question() calls onto it.
PacketBuilder query() { return std::move(PacketBuilder(kId).flags(kRd).question("example.com")); }

// --- parsing --------------------------------------------------------------

struct ParseCase {
  const char* name;
  Bytes packet;
  // When set, the packet must be refused with this error and the fields below are not checked.
  std::optional<Error> error;
  // Checked on success only.
  uint16_t qtype = 1;
  uint16_t qclass = 1;
  const char* qname = "example.com.";
  // False only in the no_question case, where the qname is expected to print as an empty string.
  bool valid_question = true;
  std::optional<edns::EdnsInfo> edns;
  Bytes options;
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ParseTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, ReadsQueryOrRejectsIt) {
  const ParseCase& c = GetParam();
  auto ctx = qp::parseQuery(c.packet);
  if (c.error) {
    ASSERT_FALSE(ctx.ok());
    // Errors are compared by errorName so that a mismatch prints readable names.
    EXPECT_EQ(errorName(ctx.error()), errorName(*c.error));
    // Every way a client packet can fail to parse is answered FORMERR.
    EXPECT_TRUE(qp::isMalformedPacketError(ctx.error()));
    return;
  }
  ASSERT_TRUE(ctx.ok()) << errorName(ctx.error());
  EXPECT_EQ(ctx->query_id, kId);
  EXPECT_EQ(static_cast<uint16_t>(ctx->qtype), c.qtype);
  EXPECT_EQ(static_cast<uint16_t>(ctx->qclass), c.qclass);
  char buf[256];
  auto text = ctx->qname.toStr(buf);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, c.qname);
  EXPECT_EQ(ctx->valid_question, c.valid_question);
  ASSERT_EQ(ctx->edns_info.has_value(), c.edns.has_value());
  if (c.edns) {
    EXPECT_EQ(ctx->edns_info->udp_payload_size, c.edns->udp_payload_size);
    EXPECT_EQ(ctx->edns_info->ext_rcode, c.edns->ext_rcode);
    EXPECT_EQ(ctx->edns_info->version, c.edns->version);
    EXPECT_EQ(ctx->edns_info->dnssec_ok, c.edns->dnssec_ok);
    // Options stay raw octets, so the cookie option must come back byte for byte, with its code
    // and length.
    EXPECT_EQ(Bytes(ctx->edns_info->options_data.begin(), ctx->edns_info->options_data.end()),
              c.options);
  }
}

// EDNS option code 10 (COOKIE), length 8, then eight octets of data.
const Bytes kCookieOption = hex("000a 0008 0102030405060708");

ParseCase accepted(const char* name, Bytes packet) {
  ParseCase c;
  c.name = name;
  c.packet = std::move(packet);
  return c;
}

ParseCase rejected(const char* name, Bytes packet, Error e) {
  ParseCase c = accepted(name, std::move(packet));
  c.error = e;
  return c;
}

std::vector<ParseCase> parseCases() {
  std::vector<ParseCase> v;
  v.push_back(accepted("plain", query().bytes()));

  // Type 65000 and class 3 are taken as they stand, and the name keeps the case it was sent in.
  ParseCase as_received = accepted("type_and_class_as_received",
                                   PacketBuilder(kId).question("Example.COM", 65000, 3).bytes());
  as_received.qtype = 65000;
  as_received.qclass = 3;
  as_received.qname = "Example.COM.";
  v.push_back(as_received);

  ParseCase with_opt =
      accepted("opt_with_do_and_options", query().opt(1232, 0x02018000, kCookieOption).bytes());
  // Version 1 and ext_rcode 2 are reported at parse time rather than rejected; BADVERS is decided
  // later by checkEdnsBadVers.
  with_opt.edns = ednsInfo(1232, 1, true, 2);
  with_opt.options = kCookieOption;
  v.push_back(with_opt);

  // QDCOUNT 0 still parses; the missing question shows only through valid_question.
  ParseCase no_question = accepted("no_question", PacketBuilder(kId).opt(1232, kDo).bytes());
  no_question.qname = "";
  no_question.valid_question = false;
  no_question.edns = ednsInfo(1232, 0, true);
  v.push_back(no_question);

  // Five octets cannot hold the 12-octet header.
  v.push_back(rejected("five_octets", hex("beef010000"), Error::PacketTooShort));
  v.push_back(
      rejected("two_questions", query().question("example.org").bytes(), Error::InvalidQuestion));
  v.push_back(rejected("octet_after_last_record", cat({query().bytes(), hex("00")}),
                       Error::LengthMismatch));
  // The header announces QDCOUNT 1 and ARCOUNT 1, but only the question follows it.
  v.push_back(rejected("announced_record_missing",
                       cat({hex("beef 0100 0001 0000 0000 0001"), kQuestion}),
                       Error::TruncatedRecord));
  // A QUERY with an answer record is rejected on its header; its records are
  // never read.
  v.push_back(rejected("query_with_opt_in_answer_section", query().opt(1232, 0, {}, 1).bytes(),
                       Error::InvalidHeader));
  // For a QUERY, ARCOUNT 3 already fails the header check, while ARCOUNT 2 gets past it (see
  // two_opt_records).
  v.push_back(rejected("query_with_three_additional_records",
                       query().opt(1232, 0).opt(1232, 0).opt(1232, 0).bytes(),
                       Error::InvalidHeader));
  // Other opcodes are read whole: the misplaced OPT is found.
  v.push_back(rejected("status_with_opt_in_answer_section",
                       query().flags(0x10, 0x00).opt(1232, 0, {}, 1).bytes(),
                       Error::MalformedEdns));
  // Two OPT records pass the header check but break the rule of one OPT per message.
  v.push_back(
      rejected("two_opt_records", query().opt(1232, 0).opt(1232, 0).bytes(), Error::MalformedEdns));
  // The OPT's owner is example.com rather than the root name.
  v.push_back(rejected("opt_owner_not_root",
                       query().opt(1232, 0, {}, 3, wireName("example.com")).bytes(),
                       Error::MalformedEdns));
  return v;
}

INSTANTIATE_TEST_SUITE_P(Queries, ParseTest, testing::ValuesIn(parseCases()),
                         test_support::CaseName());

// Parse and EDNS errors count as malformed input and are answered FORMERR. Resource or server-side
// errors such as OutOfMemory or ZoneNotFound are not counted, and neither is FormErr itself.
TEST(MalformedPacketErrorTest, OnlyTheClientsFaults) {
  for (Error e : {Error::NameTooLong, Error::LabelTooLong, Error::PacketTooShort,
                  Error::InvalidCompressionPointer, Error::InvalidLabelType, Error::CompressionLoop,
                  Error::InvalidHeader, Error::InvalidQuestion, Error::TruncatedRecord,
                  Error::RdataLengthMismatch, Error::LengthMismatch, Error::UnsupportedVersion,
                  Error::InvalidGatewayType, Error::MalformedEdns}) {
    EXPECT_TRUE(qp::isMalformedPacketError(e)) << errorName(e);
  }
  for (Error e : {Error::OutOfMemory, Error::ZoneNotFound, Error::FormErr, Error::InvalidRdata}) {
    EXPECT_FALSE(qp::isMalformedPacketError(e)) << errorName(e);
  }
}

// --- error replies --------------------------------------------------------

struct ErrorReplyCase {
  const char* name;
  Bytes packet;
  RCode rcode;
  Bytes expected;
};

void PrintTo(const ErrorReplyCase& c, std::ostream* os) { *os << c.name; }

class ErrorReplyTest : public testing::TestWithParam<ErrorReplyCase> {};

// The reply from the raw packet, and (when the packet parses strictly) the
// same octets from the parsed context.
TEST_P(ErrorReplyTest, PinnedOctets) {
  const ErrorReplyCase& c = GetParam();
  // Built from the raw octets, so it must also succeed where parseQuery fails, e.g. five octets
  // give ID 0000.
  auto reply = qp::buildErrorResponse(c.packet, c.rcode);
  ASSERT_TRUE(reply.ok()) << errorName(reply.error());
  // Across the pinned cases: the OPT written back advertises 1232 (04d0), whether the client
  // offered 100 or 8192. Version and DO are echoed, but options such as the cookie are not
  // (RDLENGTH 0000). A misplaced or second OPT leaves the reply with no OPT at all.
  EXPECT_EQ(toHex(*reply), toHex(c.expected));

  auto ctx = qp::parseQuery(c.packet);
  // Packets that fail strict parsing have no context, so only the raw path is checked for them.
  if (ctx.ok()) {
    auto from_ctx = qp::buildErrorResponseFromContext(*ctx, c.rcode);
    ASSERT_TRUE(from_ctx.ok());
    EXPECT_EQ(toHex(*from_ctx), toHex(c.expected));
  }
}

// Header lines: ID, flags, QDCOUNT ANCOUNT NSCOUNT ARCOUNT.
INSTANTIATE_TEST_SUITE_P(
    Replies, ErrorReplyTest,
    testing::Values(
        ErrorReplyCase{"five_octets_get_id_zero", hex("beef010000"), RCode::form_err,
                       hex("0000 8001 0000 0000 0000 0000")},
        ErrorReplyCase{"two_questions_get_minimal_header", query().question("example.org").bytes(),
                       RCode::form_err, hex("beef 8001 0000 0000 0000 0000")},
        ErrorReplyCase{"no_question_with_opt", PacketBuilder(kId).flags(kRd).opt(1232, kDo).bytes(),
                       RCode::form_err,
                       hex("beef 8001 0000 0000 0000 0001"
                           "00 0029 04d0 00008000 0000")},
        ErrorReplyCase{"no_question_opt_small_payload", PacketBuilder(kId).opt(100, 0).bytes(),
                       RCode::form_err,
                       hex("beef 8001 0000 0000 0000 0001"
                           "00 0029 04d0 00000000 0000")},
        ErrorReplyCase{"no_question_no_opt", PacketBuilder(kId).flags(kRd).bytes(), RCode::form_err,
                       hex("beef 8001 0000 0000 0000 0000")},
        ErrorReplyCase{"question_opt_large_payload_refused", query().opt(8192, 0).bytes(),
                       RCode::refused,
                       cat({hex("beef 8005 0001 0000 0000 0001"), kQuestion,
                            hex("00 0029 04d0 00000000 0000")})},
        ErrorReplyCase{"question_opt_version_and_do_echoed_servfail",
                       query().opt(1232, 0x00018000, kCookieOption).bytes(), RCode::serv_fail,
                       cat({hex("beef 8002 0001 0000 0000 0001"), kQuestion,
                            hex("00 0029 04d0 00018000 0000")})},
        // The opcode (here STATUS) is the query's; QR set, RD and the rest clear.
        ErrorReplyCase{"question_no_opt_notimp_opcode_kept_rd_cleared",
                       query().flags(0x91, 0xb0).bytes(), RCode::not_imp,
                       cat({hex("beef 9004 0001 0000 0000 0000"), kQuestion})},
        ErrorReplyCase{"two_questions_update_keeps_its_opcode",
                       query().flags(0x28).question("example.org").bytes(), RCode::form_err,
                       hex("beef a801 0000 0000 0000 0000")},
        ErrorReplyCase{"no_question_notify_keeps_its_opcode",
                       PacketBuilder(kId).flags(0x20).opt(1232, 0).bytes(), RCode::refused,
                       hex("beef a005 0000 0000 0000 0001 00 0029 04d0 00000000 0000")},
        ErrorReplyCase{"opt_in_answer_section_ignored", query().opt(1232, kDo, {}, 1).bytes(),
                       RCode::form_err, cat({hex("beef 8001 0001 0000 0000 0000"), kQuestion})},
        ErrorReplyCase{"second_opt_ignored", query().opt(1232, kDo).opt(1232, kDo).bytes(),
                       RCode::form_err, cat({hex("beef 8001 0001 0000 0000 0000"), kQuestion})}),
    test_support::CaseName());

// Capacity is checked as well as content: 12 octets for a bare header and 23 with an OPT (12 +
// 11), so the buffer holds exactly what is written. An input payload of 65535 is still advertised
// as 1232, and version 3 is echoed as TTL 00030000.
TEST(HeaderOnlyReplyTest, ExactSizes) {
  auto plain =
      qp::buildHeaderOnlyErrorResponse(0x1234, Opcode::query, RCode::refused, std::nullopt);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(toHex(*plain), toHex(hex("1234 8005 0000 0000 0000 0000")));
  EXPECT_EQ(plain->capacity(), 12u);

  auto with_opt =
      qp::buildHeaderOnlyErrorResponse(0x1234, Opcode::query, RCode::serv_fail, ednsInfo(65535, 3));
  ASSERT_TRUE(with_opt.ok());
  EXPECT_EQ(toHex(*with_opt),
            toHex(hex("1234 8002 0000 0000 0000 0001 00 0029 04d0 00030000 0000")));
  EXPECT_EQ(with_opt->capacity(), 23u);

  // FORMERR with opcode QUERY and every count zero, carrying only the ID given.
  auto minimal = qp::buildMinimalHeaderErrorResponse(0xFFFF, Opcode::query);
  ASSERT_TRUE(minimal.ok());
  EXPECT_EQ(toHex(*minimal), toHex(hex("ffff 8001 0000 0000 0000 0000")));
}

// --- BADVERS --------------------------------------------------------------

TEST(BadVersTest, OnlyForVersionsOtherThanZero) {
  // Neither a query without OPT nor one with version 0 yields a reply; the result is ok but empty.
  for (const Bytes& packet : {query().bytes(), query().opt(1232, kDo).bytes()}) {
    auto ctx = qp::parseQuery(packet);
    ASSERT_TRUE(ctx.ok());
    auto reply = qp::checkEdnsBadVers(*ctx);
    ASSERT_TRUE(reply.ok());
    EXPECT_FALSE(reply->has_value()) << toHex(packet);
  }
}

// OPT TTL 0x00018000: version 1 with DO set.
const Bytes kBadVersQuery = query().opt(1232, 0x00018000).bytes();
// The header rcode is 0 and the OPT TTL is 01008000. The OPT's extended RCODE 0x01 supplies the
// upper bits, so the full code is 0x01 << 4 | 0 = 16, BADVERS. The reply states version 0 and
// keeps DO.
const Bytes kBadVersReply =
    cat({hex("beef 8000 0001 0000 0000 0001"), kQuestion, hex("00 0029 04d0 01008000 0000")});

TEST(BadVersTest, PinnedOctets) {
  auto ctx = qp::parseQuery(kBadVersQuery);
  ASSERT_TRUE(ctx.ok());
  auto reply = qp::checkEdnsBadVers(*ctx);
  ASSERT_TRUE(reply.ok());
  ASSERT_TRUE(reply->has_value());
  EXPECT_EQ(toHex(**reply), toHex(kBadVersReply));
}

// dnspython reads the replies the way we mean them.
TEST(IndependentDecoderTest, ErrorRepliesDecode) {
  auto badvers = test_support::decodeWithDnspython(kBadVersReply);
  // Skipped when dnspython is unavailable; the unchecked dereference below relies on this.
  if (!badvers) GTEST_SKIP() << test_support::kNoDnspython;
  EXPECT_EQ(*badvers,
            "id 48879\nopcode QUERY\nrcode BADVERS\nflags QR\nedns 0\neflags DO\npayload 1232\n"
            ";QUESTION\nexample.com. IN A\n;ANSWER\n;AUTHORITY\n;ADDITIONAL\n");

  // The client's 8192 comes back as payload 1232, and no DO is shown because the query did not set
  // it.
  auto refused = qp::buildErrorResponse(query().opt(8192, 0).bytes(), RCode::refused);
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(*test_support::decodeWithDnspython(*refused),
            "id 48879\nopcode QUERY\nrcode REFUSED\nflags QR\nedns 0\npayload 1232\n"
            ";QUESTION\nexample.com. IN A\n;ANSWER\n;AUTHORITY\n;ADDITIONAL\n");
}

// --- UDP limit ------------------------------------------------------------

// Clamped to 512..4096, and never above 1232: larger datagrams fragment.
TEST(ResponseUdpLimitTest, ClampsAdvertisedSize) {
  // Without OPT the classic 512-octet limit applies.
  EXPECT_EQ(qp::responseUdpLimit(std::nullopt), 512);
  struct {
    uint16_t advertised, limit;
  } cases[] = {{0, 512},     {100, 512},   {512, 512},   {513, 513},   {1232, 1232},
               {1233, 1232}, {4096, 1232}, {8192, 1232}, {65535, 1232}};
  // For example, 100 is raised to 512, 513 stays 513, and 4096 drops to 1232.
  for (auto c : cases) {
    EXPECT_EQ(qp::responseUdpLimit(ednsInfo(c.advertised)), c.limit) << c.advertised;
  }
}

}  // namespace
