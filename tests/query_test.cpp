/*
 * Pins the octets built by the query module for fixed IDs. A request is a 12-octet header with RD
 * set and QDCOUNT 1, followed by the question. A response is a header with QR, the chosen flags
 * and the rcode, followed by the same question.
 */
#include "query.h"

#include <gtest/gtest.h>

#include <string>

#include "cases.h"
#include "packet.h"

namespace {

using test_support::dn;
using test_support::toHex;

TEST(BuildQuery, HeaderAndQuestionOnly) {
  auto q = query::buildQuery(dn("a.b"), QType::a, 0x1234);
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(toHex(*q),
            "123401000001000000000000"
            "016101620000010001");
  // The labels keep their case (4d is 'M'), and MX goes out as type 000f.
  auto mx = query::buildQuery(dn("Mail.Example"), QType::mx, 0xfffe);
  ASSERT_TRUE(mx.ok());
  EXPECT_EQ(toHex(*mx),
            "fffe01000001000000000000"
            "044d61696c074578616d706c6500000f0001");
}

struct ResponseCase {
  const char* name;
  RCode rcode;
  query::ResponseOptions options;
  std::string header_flags_and_counts;  // octets 2..11
  std::string question;
};

class BuildResponse : public testing::TestWithParam<ResponseCase> {};

TEST_P(BuildResponse, FlagsAndQuestion) {
  const ResponseCase& c = GetParam();
  auto r = query::buildResponse(0x1234, dn("a.b"), QType::a, c.rcode, c.options);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(toHex(*r), "1234" + c.header_flags_and_counts + c.question);
}

// Reading the flags octets: the second option sets AA (0x04 high), the third sets RD (0x01 high)
// and the fourth sets RA (0x80 low). The first option is the question class, 0003 for chaos.
const ResponseCase kResponses[] = {
    {"servfail_rd_ra",
     RCode::serv_fail,
     {QClass::in, false, true, true},
     "8182"
     "0001000000000000",
     "016101620000010001"},
    {"authoritative_nxdomain",
     RCode::nx_domain,
     {QClass::in, true, false, false},
     "8403"
     "0001000000000000",
     "016101620000010001"},
    {"chaos_class",
     RCode::refused,
     {QClass::chaos, false, false, false},
     "8005"
     "0001000000000000",
     "016101620000010003"},
    // BADVERS (16) and BADCOOKIE (23): only the low 4 bits reach the header;
    // the rest must not spill into the Z/AD/CD bits.
    {"extended_badvers",
     static_cast<RCode>(16),
     {QClass::in, false, false, true},
     "8080"
     "0001000000000000",
     "016101620000010001"},
    {"extended_badcookie",
     static_cast<RCode>(23),
     {QClass::in, false, false, false},
     "8007"
     "0001000000000000",
     "016101620000010001"},
};

INSTANTIATE_TEST_SUITE_P(Table, BuildResponse, testing::ValuesIn(kResponses),
                         test_support::CaseName());

}  // namespace
