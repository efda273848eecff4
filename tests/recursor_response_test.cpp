// The reading of an upstream reply, from canned octets: every kind of reply
// and the records it hands on, with nothing sent and nothing stored.

#include "recursor_response.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cases.h"
#include "packet.h"

namespace {

using namespace recursor;

using test_support::Bytes;
using test_support::cat;
using test_support::dn;
using test_support::hex;

// www.example.com at offset 12: c00c is that name, c010 example.com.
constexpr const char* kQuestionName = "03777777 076578616d706c65 03636f6d 00";
// Each record is raw octets whose names point back into the question, so these constants only
// parse when the question name sits at offset 12, directly after the header, as the test assembles
// it.
constexpr const char* kA = "c00c 0001 0001 0000012c 0004 c0000201";
constexpr const char* kCname = "c00c 0005 0001 0000012c 0007 04686f7374c010";
constexpr const char* kHostA = "04686f7374c010 0001 0001 0000012c 0004 c0000202";
constexpr const char* kSoa =
    "c010 0006 0001 00000e10 0021 026e73c010 0561646d696ec010"
    " 00000001 00000e10 00000384 00093a80 0000012c";
constexpr const char* kNs = "c010 0002 0001 00000e10 0005 026e73c010";
constexpr const char* kGlue = "026e73c010 0001 0001 00000e10 0004 c0000235";

// One row of the table. The fields after `records` have defaults, and only the CNAME row sets
// `target`. A row left at the default kind expects `lame`.
struct ClassifyCase {
  const char* name;
  // The counts are written by hand and never derived from `records`, so a row that adds or drops a
  // record must change them too.
  const char* header;  // ID, flags, then the four counts as written
  std::vector<const char*> records;
  QType qtype = QType::a;
  const char* asked = "www.example.com";
  ReplyKind kind = ReplyKind::lame;
  const char* target = nullptr;  // the CNAME's target, for `cname`
};

// Each row of the table below runs through the single test that follows.
class Classify : public testing::TestWithParam<ClassifyCase> {};

TEST_P(Classify, ReadsTheKindAndTheRecordsItNeeds) {
  const ClassifyCase& c = GetParam();
  // Only `QType::cname` gets its own question type octets; any other qtype is written with the
  // octets used for `a`, so a row asking for some third type would still carry that question.
  const char* type_and_class = c.qtype == QType::cname ? "0005 0001" : "0001 0001";
  // Order matters: header, question name, its type and class, then the records in the order
  // listed. The records' compression pointers reach into the question name, so they must come
  // after it.
  Bytes packet = cat({hex(c.header), hex(kQuestionName), hex(type_and_class)});
  for (const char* r : c.records) packet = cat({packet, hex(r)});
  auto message = DnsMessage::parse(packet);
  // A malformed row stops here and prints the parser's error name, rather than being reported as a
  // wrong classification.
  ASSERT_TRUE(message.ok()) << errorName(message.error());

  // The asked name is passed separately from the question, and the mixed-case rows show it is
  // matched against record owners without regard to letter case.
  const ReplyClass got = recursor_response::classifyReply(*message, dn(c.asked), c.qtype);
  EXPECT_EQ(got.kind, c.kind);
  // Every kind except `cname` is expected to come with both pointers null, so these rows also
  // check that nothing is handed on.
  if (c.target == nullptr) {
    EXPECT_EQ(got.cname, nullptr);
    EXPECT_EQ(got.target, nullptr);
    return;
  }
  ASSERT_NE(got.cname, nullptr);
  ASSERT_NE(got.target, nullptr);
  // `cname` must point into `message->records` itself, not at a copy, so the result is only usable
  // while `message` lives. The CNAME row lists `kCname` first so that the expected address is
  // `records[0]`.
  EXPECT_EQ(got.cname, &message->records[0]);
  // The target is compared by value, as a name built by `dn`, not by address.
  EXPECT_EQ(*got.target, dn(c.target));
}

// Many rows differ from a neighbour in one header or record detail only. For example, `referral`
// and `refused_referral_is_a_failure` share their records and differ only in the flags, which
// shows that a failing rcode outranks a referral. Likewise `answer` and
// `answer_without_aa_is_lame` share everything but the flags.
INSTANTIATE_TEST_SUITE_P(Table, Classify,
                         testing::ValuesIn(std::vector<ClassifyCase>{
                             {"answer",
                              "04d2 8400 0001 0001 0000 0000",
                              {kA},
                              QType::a,
                              "www.example.com",
                              ReplyKind::answer},
                             {"cname_of_the_name_asked",
                              "04d2 8400 0001 0002 0000 0000",
                              {kCname, kHostA},
                              QType::a,
                              "WWW.example.COM",
                              ReplyKind::cname,
                              "host.example.com"},
                             {"cname_when_cnames_are_asked_for_is_the_answer",
                              "04d2 8400 0001 0001 0000 0000",
                              {kCname},
                              QType::cname,
                              "www.example.com",
                              ReplyKind::answer},
                             {"answers_only_for_another_name_are_lame",
                              "04d2 8400 0001 0001 0000 0000",
                              {kCname},
                              QType::a,
                              "other.example.com",
                              ReplyKind::lame},
                             {"answer_among_records_for_other_names",
                              "04d2 8400 0001 0002 0000 0000",
                              {kHostA, kA},
                              QType::a,
                              "WWW.EXAMPLE.com",
                              ReplyKind::answer},
                             {"name_error_with_soa",
                              "04d2 8403 0001 0000 0001 0000",
                              {kSoa},
                              QType::a,
                              "www.example.com",
                              ReplyKind::nx_domain},
                             {"no_data_with_soa",
                              "04d2 8400 0001 0000 0001 0000",
                              {kSoa},
                              QType::a,
                              "www.example.com",
                              ReplyKind::no_data},
                             {"referral",
                              "04d2 8000 0001 0000 0001 0001",
                              {kNs, kGlue},
                              QType::a,
                              "www.example.com",
                              ReplyKind::referral},
                             {"authoritative_name_error_without_soa_is_a_referral",
                              "04d2 8403 0001 0000 0001 0000",
                              {kNs},
                              QType::a,
                              "www.example.com",
                              ReplyKind::referral},
                             {"refused_with_soa_is_a_failure",
                              "04d2 8405 0001 0000 0001 0000",
                              {kSoa},
                              QType::a,
                              "www.example.com",
                              ReplyKind::failure},
                             {"authoritative_servfail_with_answers_is_a_failure",
                              "04d2 8402 0001 0001 0000 0000",
                              {kA},
                              QType::a,
                              "www.example.com",
                              ReplyKind::failure},
                             {"rcode_15_with_answers_is_a_failure",
                              "04d2 840f 0001 0001 0000 0000",
                              {kA},
                              QType::a,
                              "www.example.com",
                              ReplyKind::failure},
                             {"refused_referral_is_a_failure",
                              "04d2 8005 0001 0000 0001 0001",
                              {kNs, kGlue},
                              QType::a,
                              "www.example.com",
                              ReplyKind::failure},
                             {"soa_without_aa_is_a_referral",
                              "04d2 8000 0001 0000 0001 0000",
                              {kSoa},
                              QType::a,
                              "www.example.com",
                              ReplyKind::referral},
                             {"answer_without_aa_is_lame",
                              "04d2 8000 0001 0001 0000 0000",
                              {kA},
                              QType::a,
                              "www.example.com",
                              ReplyKind::lame},
                             {"empty_is_lame",
                              "04d2 8400 0001 0000 0000 0000",
                              {},
                              QType::a,
                              "www.example.com",
                              ReplyKind::lame},
                             {"empty_servfail_is_a_failure",
                              "04d2 8002 0001 0000 0000 0000",
                              {},
                              QType::a,
                              "www.example.com",
                              ReplyKind::failure},
                             {"name_error_without_authority_is_lame",
                              "04d2 8403 0001 0000 0000 0000",
                              {},
                              QType::a,
                              "www.example.com",
                              ReplyKind::lame},
                             {"answers_with_authority_are_no_referral",
                              "04d2 8000 0001 0001 0001 0000",
                              {kA, kNs},
                              QType::a,
                              "www.example.com",
                              ReplyKind::lame},
                         }),
                         test_support::CaseName());

}  // namespace
