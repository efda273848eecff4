#include "udp_response.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cases.h"
#include "dnspython.h"
#include "edns.h"
#include "writer.h"

namespace {

const DnsName kQname = DnsName::fromStr("t.example.").value();  // 11 wire octets
constexpr size_t kQuestionEnd = 12 + 11 + 4;                    // header and question
constexpr uint32_t kTtlBase = 1000;

// Well-formed TXT RDATA of exactly n octets (character strings of up to 255),
// its letters shifted by `salt` so that records differ.
std::vector<uint8_t> txtData(size_t n, size_t salt) {
  std::vector<uint8_t> out;
  while (out.size() < n) {
    size_t chunk = std::min<size_t>(n - out.size() - 1, 255);
    out.push_back(static_cast<uint8_t>(chunk));
    for (size_t i = 0; i < chunk; ++i) out.push_back(static_cast<uint8_t>('a' + (i + salt) % 26));
  }
  return out;
}

struct Rec {
  Section section;
  size_t txt_octets;  // a TXT record at the question name: 12 + this on the wire
};

// ID 0xBEEF, QR AA RD, the given RCODE, the records in order (each TTL is
// kTtlBase + its index), then, when `with_opt`, an OPT advertising 1232 with
// DO and a 24-octet COOKIE option.
std::vector<uint8_t> buildReply(const std::vector<Rec>& recs, bool with_opt, uint8_t rcode = 0) {
  auto w = PacketWriter::init(kQname, QType::txt, QClass::in);
  EXPECT_TRUE(w.ok());
  HeaderView h = w->getHeader();
  h.setId(0xBEEF);
  h.setQr(true);
  h.setAa(true);
  h.setRd(true);
  h.setRcode(static_cast<RCode>(rcode));
  std::vector<std::vector<uint8_t>> keep;
  for (size_t i = 0; i < recs.size(); ++i) {
    keep.push_back(txtData(recs[i].txt_octets, i));
    EXPECT_TRUE(w->startRecord(kQname, QType::txt, QClass::in, kTtlBase + static_cast<uint32_t>(i),
                               recs[i].section)
                    .ok());
    EXPECT_TRUE(RData(TXT{keep.back()}).writeTo(*w).ok());
    EXPECT_TRUE(w->commit().ok());
  }
  if (with_opt) {
    std::vector<uint8_t> cookie(24, 0x5A);
    edns::EdnsOption opt{10, cookie};
    EXPECT_TRUE(edns::addOpt(*w, 1232, {std::span(&opt, 1), 0, 0, true}).ok());
  }
  auto out = w->finish();
  EXPECT_TRUE(out.ok());
  return std::move(*out);
}

QueryParseContext contextFor(std::optional<uint16_t> payload) {
  QueryParseContext ctx;
  ctx.qname = kQname;
  ctx.qtype = QType::txt;
  ctx.valid_question = true;
  if (payload) {
    edns::EdnsInfo info;
    info.udp_payload_size = *payload;
    info.dnssec_ok = true;
    ctx.edns_info = info;
  }
  return ctx;
}

constexpr size_t kOptSize = 11 + 4 + 24;  // root owner, fixed fields, one COOKIE option

struct Case {
  const char* name;
  std::vector<Rec> recs;
  bool with_opt;
  std::optional<uint16_t> query_payload;
  bool expect_rebuilt;
  std::vector<uint32_t> kept_ttls;  // TTLs of the records kept, in order
  bool expect_opt;
  // TC: set when an answer or authority record was left out, never for
  // additional records alone.
  bool expect_tc = true;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class UdpResponseTest : public ::testing::TestWithParam<Case> {};

TEST_P(UdpResponseTest, FitsToClientLimit) {
  const Case& c = GetParam();
  auto reply = buildReply(c.recs, c.with_opt);
  auto ctx = contextFor(c.query_payload);
  const size_t limit = query_protocol::responseUdpLimit(ctx.edns_info);
  EXPECT_LE(limit, 1232u);

  auto out = udp_response::buildUdpResponse(ctx, std::span<const uint8_t>(reply));
  ASSERT_TRUE(out.ok()) << errorName(out.error());
  EXPECT_LE(out->size(), limit);
  if (!c.expect_rebuilt) {
    EXPECT_EQ(*out, reply);
    return;
  }
  // Header: ID, QR AA RD as sent, TC added when an answer was cut, RCODE
  // kept, QDCOUNT 1.
  const auto& o = *out;
  ASSERT_GE(o.size(), kQuestionEnd);
  EXPECT_EQ(o[0], 0xBE);
  EXPECT_EQ(o[1], 0xEF);
  EXPECT_EQ(o[2], c.expect_tc ? 0x87 : 0x85);
  EXPECT_EQ(o[3], 0x00);
  EXPECT_EQ(o[4], 0);
  EXPECT_EQ(o[5], 1);
  // The question is the reply's, uncompressed at offset 12.
  EXPECT_TRUE(std::equal(reply.begin() + 12, reply.begin() + kQuestionEnd, o.begin() + 12));

  auto msg = DnsMessage::parse(o);
  ASSERT_TRUE(msg.ok()) << errorName(msg.error());
  std::vector<uint32_t> ttls;
  const DnsRecord* opt = nullptr;
  for (const auto& r : msg->records) {
    if (r.rtype == QType::opt) {
      opt = &r;
      continue;
    }
    EXPECT_EQ(opt, nullptr) << "OPT must be last";
    ttls.push_back(r.ttl);
  }
  EXPECT_EQ(ttls, c.kept_ttls);
  ASSERT_EQ(opt != nullptr, c.expect_opt);
  if (opt) {
    EXPECT_EQ(opt->section, Section::additional);
    EXPECT_EQ(static_cast<uint16_t>(opt->rclass), 1232);
    EXPECT_EQ(opt->ttl, 0x00008000u);
    EXPECT_EQ(udp_response::encodedRecordSize(*opt), kOptSize);
    EXPECT_EQ(&msg->records.back(), opt);
  }
}

// Sizes: question ends at 27; a TXT record of n RDATA octets takes 12 + n.
INSTANTIATE_TEST_SUITE_P(
    Cases, UdpResponseTest,
    ::testing::Values(
        Case{"exactly_512_without_edns_is_copied",
             {{Section::answer, 512 - kQuestionEnd - 12}},
             false,
             std::nullopt,
             false,
             {},
             false},
        Case{"513_without_edns_is_rebuilt",
             {{Section::answer, 100}, {Section::answer, 513 - kQuestionEnd - 12 - 112}},
             false,
             std::nullopt,
             true,
             {kTtlBase},
             false},
        // 10 records of 200 octets: 5 fit under 1232 with room kept for the OPT.
        Case{"edns_1232_two_thousand_octets",
             std::vector<Rec>(10, Rec{Section::answer, 188}),
             true,
             1232,
             true,
             {kTtlBase, kTtlBase + 1, kTtlBase + 2, kTtlBase + 3, kTtlBase + 4},
             true},
        // The third does not fit: the fourth and fifth, and every authority and
        // additional record after them, are left out although small.
        Case{"stops_at_first_record_that_does_not_fit",
             {{Section::answer, 100},
              {Section::answer, 100},
              {Section::answer, 400},
              {Section::answer, 4},
              {Section::answer, 4},
              {Section::authority, 4},
              {Section::additional, 4}},
             true,
             512,
             true,
             {kTtlBase, kTtlBase + 1},
             true},
        // Without an OPT nothing is reserved: a record ending exactly at 512 stays.
        Case{"no_opt_reserves_nothing",
             {{Section::answer, 100},
              {Section::answer, 512 - kQuestionEnd - 112 - 12},
              {Section::answer, 4}},
             false,
             std::nullopt,
             true,
             {kTtlBase, kTtlBase + 1},
             false},
        // Same records with an OPT: its room is kept, so the second goes.
        Case{"opt_room_is_reserved",
             {{Section::answer, 100},
              {Section::answer, 512 - kQuestionEnd - 112 - 12},
              {Section::answer, 4}},
             true,
             512,
             true,
             {kTtlBase},
             true},
        // The query's payload is clamped to 512..4096, and no reply is larger
        // than 1232: 100 means 512, 1400, 4096 and 65535 mean 1232.
        Case{"payload_below_512_means_512",
             std::vector<Rec>(4, Rec{Section::answer, 188}),
             true,
             100,
             true,
             {kTtlBase, kTtlBase + 1},
             true},
        Case{"payload_1400_means_1232",
             std::vector<Rec>(20, Rec{Section::answer, 188}),
             true,
             1400,
             true,
             {kTtlBase, kTtlBase + 1, kTtlBase + 2, kTtlBase + 3, kTtlBase + 4},
             true},
        Case{"payload_4096_means_1232",
             std::vector<Rec>(20, Rec{Section::answer, 188}),
             true,
             4096,
             true,
             {kTtlBase, kTtlBase + 1, kTtlBase + 2, kTtlBase + 3, kTtlBase + 4},
             true},
        Case{"payload_over_4096_means_1232",
             std::vector<Rec>(20, Rec{Section::answer, 188}),
             true,
             65535,
             true,
             {kTtlBase, kTtlBase + 1, kTtlBase + 2, kTtlBase + 3, kTtlBase + 4},
             true},
        // Just under the cap a reply goes out as it is.
        Case{"payload_4096_reply_of_1232_is_copied",
             {{Section::answer, 1232 - kQuestionEnd - 12 - kOptSize}},
             true,
             4096,
             false,
             {},
             true},
        // Additional records that do not fit go without TC: the answer is
        // whole, so a retry over TCP would gain the client nothing it needs.
        Case{"additional_left_out_without_tc",
             {{Section::answer, 100}, {Section::additional, 100}, {Section::additional, 300}},
             false,
             std::nullopt,
             true,
             {kTtlBase, kTtlBase + 1},
             false,
             false},
        Case{"additional_left_out_with_opt_without_tc",
             {{Section::answer, 100}, {Section::authority, 100}, {Section::additional, 300}},
             true,
             512,
             true,
             {kTtlBase, kTtlBase + 1},
             true,
             false},
        // An authority record left out is part of the answer: TC.
        Case{"authority_left_out_sets_tc",
             {{Section::answer, 100}, {Section::authority, 400}, {Section::additional, 4}},
             false,
             std::nullopt,
             true,
             {kTtlBase},
             false,
             true}),
    test_support::CaseName());

TEST(UdpResponse, MovingOverloadKeepsFittingReply) {
  auto reply = buildReply({{Section::answer, 10}}, false);
  const auto copy = reply;
  auto out = udp_response::buildUdpResponse(contextFor(std::nullopt), std::move(reply));
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, copy);
}

TEST(UdpResponse, ReplyThatDoesNotParseIsBufferTooSmall) {
  std::vector<uint8_t> junk(600, 0);
  junk[7] = 5;  // ANCOUNT 5 with no records behind it
  auto out =
      udp_response::buildUdpResponse(contextFor(std::nullopt), std::span<const uint8_t>(junk));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error(), Error::BufferTooSmall);
}

// The rebuilt reply read by an independent decoder.
TEST(UdpResponse, TruncatedReplyDecodesWithDnspython) {
  auto reply = buildReply(std::vector<Rec>(10, Rec{Section::answer, 188}), true, 3);
  auto out = udp_response::buildUdpResponse(contextFor(1232), std::span<const uint8_t>(reply));
  ASSERT_TRUE(out.ok());
  auto text = test_support::decodeWithDnspython(*out);
  if (!text) GTEST_SKIP() << test_support::kNoDnspython;
  EXPECT_NE(text->rfind("ERROR: ", 0), 0u) << *text;
  EXPECT_NE(text->find("id 48879\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("rcode NXDOMAIN\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("flags QR AA TC RD\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("edns 0\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("eflags DO\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("payload 1232\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("option Generic 10"), std::string::npos) << *text;
  size_t answers = 0;
  for (size_t at = text->find("t.example. 10"); at != std::string::npos;
       at = text->find("t.example. 10", at + 1)) {
    ++answers;
  }
  EXPECT_EQ(answers, 5u) << *text;
}

}  // namespace
