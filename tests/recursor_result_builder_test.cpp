// The packets a resolution hands its client, pinned octet by octet where
// the header matters, and the facts read from an upstream reply.

#include "recursor_result_builder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cases.h"
#include "fake_upstream.h"
#include "packet.h"
#include "recursor_response.h"

namespace {

using namespace recursor;

using test_support::aRr;
using test_support::Bytes;
using test_support::cnameRr;
using test_support::dn;
using test_support::hex;
using test_support::nsRr;
using test_support::rawRr;
using test_support::Reply;
using test_support::Rr;
using test_support::soaRr;

// Every reply here carries the same question, for host.example.org and type `a`. Any question that
// the builders write must therefore come from their own arguments, not from the reply, as the
// alias.example.com checks show.
QueryResult upstreamReply(std::vector<Rr> records) {
  return test_support::replyMessage(dn("host.example.org"), QType::a,
                                    Reply{true, 0, std::move(records), {}});
}

// One row of the header table. `flags` is compared against the hex of packet octets 2 and 3.
struct HeaderCase {
  const char* name;
  RCode rcode;
  Verdict verdict;
  const char* flags;  // octets 2 and 3
};

class ResultHeader : public testing::TestWithParam<HeaderCase> {};

// Every row uses the same records, so only the rcode and the verdict can change the flags.
// `insecure` expects the same octets as `indeterminate`, so only `Verdict::secure` alters them,
// and the `nxdomain` row shows the given rcode carried into the header.
TEST_P(ResultHeader, QrAndRaAdOnlyWhenValidatedAndTheUpstreamRcode) {
  auto reply = upstreamReply({aRr(1, "host.example.org", "192.0.2.1")});
  auto packet =
      recursor_result_builder::buildResult(dn("alias.example.com"), QType::a, GetParam().rcode,
                                           GetParam().verdict, {}, reply.response.records);
  ASSERT_TRUE(packet.ok());
  // The size check keeps the `subspan(2, 2)` below inside the packet.
  ASSERT_GE(packet->size(), 12u);
  EXPECT_EQ(test_support::toHex(std::span(*packet).subspan(2, 2)), GetParam().flags);
}

INSTANTIATE_TEST_SUITE_P(Table, ResultHeader,
                         testing::ValuesIn(std::vector<HeaderCase>{
                             {"plain", RCode::no_error, Verdict::indeterminate, "8080"},
                             {"validated", RCode::no_error, Verdict::secure, "80a0"},
                             {"insecure", RCode::no_error, Verdict::insecure, "8080"},
                             {"nxdomain", RCode::nx_domain, Verdict::indeterminate, "8083"},
                         }),
                         test_support::CaseName());

// The chain's records come first, then the reply's two A records for the chain's target. The NS
// record and its address record are left out of every section, and each TTL is kept as given: 300
// for the CNAME and 60 for the A records.
TEST(BuildResult, ChainFirstThenTheReplysAnswersOnlyUnderTheClientsQuestion) {
  auto chain_reply = upstreamReply({cnameRr("alias.example.com", "host.example.org", 300)});
  auto reply = upstreamReply(
      {aRr(1, "host.example.org", "192.0.2.1", 60), aRr(1, "host.example.org", "192.0.2.2", 60),
       nsRr("example.org", "ns.example.org"), aRr(3, "ns.example.org", "192.0.2.53")});
  auto packet = recursor_result_builder::buildResult(
      dn("alias.example.com"), QType::a, RCode::no_error, Verdict::indeterminate,
      chain_reply.response.records, reply.response.records);
  ASSERT_TRUE(packet.ok());
  auto m = DnsMessage::parse(*packet);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->question_name, dn("alias.example.com"));
  EXPECT_EQ(m->question_type, QType::a);
  EXPECT_EQ(m->question_class, QClass::in);
  // 3 is the one chain CNAME plus the two A records. Nothing is carried into authority or
  // additional.
  EXPECT_EQ(m->header.anCount(), 3);
  EXPECT_EQ(m->header.nsCount(), 0);
  EXPECT_EQ(m->header.arCount(), 0);
  ASSERT_EQ(m->records.size(), 3u);
  EXPECT_EQ(m->records[0].rtype, QType::cname);
  EXPECT_EQ(m->records[0].ttl, 300u);
  EXPECT_EQ(m->records[1].data, reply.response.records[0].data);
  EXPECT_EQ(m->records[2].data, reply.response.records[1].data);
  EXPECT_EQ(m->records[2].ttl, 60u);
}

// A server may add records for names it has no say over; only those of the
// question name and of the names its CNAME chain leads to reach the client.
TEST(BuildResult, AnswerRecordsForOtherNamesAreDropped) {
  auto chain_reply = upstreamReply({cnameRr("alias.example.com", "host.example.org", 300)});
  auto reply = upstreamReply(
      {aRr(1, "host.example.org", "192.0.2.1", 60), aRr(1, "www.example.test", "127.6.6.6", 5),
       aRr(1, "HOST.Example.ORG", "192.0.2.2", 60), aRr(1, "ALIAS.example.com", "192.0.2.3", 60),
       aRr(1, "example.org", "192.0.2.4", 7)});
  auto packet = recursor_result_builder::buildResult(
      dn("alias.example.com"), QType::a, RCode::no_error, Verdict::indeterminate,
      chain_reply.response.records, reply.response.records);
  ASSERT_TRUE(packet.ok());
  auto m = DnsMessage::parse(*packet);
  ASSERT_TRUE(m.ok());
  ASSERT_EQ(m->records.size(), 4u);
  EXPECT_EQ(m->header.anCount(), 4);
  EXPECT_EQ(m->records[0].rtype, QType::cname);
  // The kept records keep the reply's order: entries 0, 2 and 3 of it.
  EXPECT_EQ(m->records[1].data, reply.response.records[0].data);
  EXPECT_EQ(m->records[2].data, reply.response.records[2].data);
  EXPECT_EQ(m->records[3].data, reply.response.records[3].data);
  // Nor do the dropped records' TTLs count.
  EXPECT_EQ(recursor_result_builder::extractAnswerTtl(
                dn("alias.example.com"), chain_reply.response.records, reply.response.records),
            60u);
}

TEST(BuildNegativePacket, AuthorityOnlyNeverAd) {
  auto reply =
      upstreamReply({aRr(1, "ignored.example.org", "192.0.2.1"), soaRr("example.org", 600, 300),
                     aRr(3, "ns.example.org", "192.0.2.53")});
  // The question type `mx` comes from the argument and not from the reply, and the chain is empty,
  // so only the SOA can reach the packet.
  auto packet = recursor_result_builder::buildNegativePacket(
      dn("gone.example.org"), QType::mx, RCode::nx_domain, {}, reply.response.records);
  ASSERT_TRUE(packet.ok());
  // Octets 2 to 11 pin the flags and all four counts together. The reply's two A records are
  // absent from every section.
  EXPECT_EQ(test_support::toHex(std::span(*packet).subspan(2, 10)), "80830001000000010000");
  auto m = DnsMessage::parse(*packet);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->question_name, dn("gone.example.org"));
  EXPECT_EQ(m->question_type, QType::mx);
  ASSERT_EQ(m->records.size(), 1u);
  EXPECT_EQ(m->records[0].rtype, QType::soa);
  EXPECT_EQ(m->records[0].section, Section::authority);
  // The packet keeps the SOA's own 600, whereas `extractNegativeTtl` derives a separate, smaller
  // figure.
  EXPECT_EQ(m->records[0].ttl, 600u);
}

TEST(NegativeFacts, SoaInTheAuthoritySectionAndItsTtl) {
  auto with_soa = upstreamReply({nsRr("example.org", "ns.example.org"),
                                 soaRr("example.org", 900, 120), soaRr("example.org", 5, 5)});
  EXPECT_TRUE(recursor_response::hasNegativeSoa(with_soa.response.records));
  // 120 comes from the first SOA. The second SOA, with its 5 and 5, does not lower it.
  EXPECT_EQ(recursor_result_builder::extractNegativeTtl(with_soa.response.records), 120u);

  Rr answer_soa = soaRr("example.org", 900, 120);
  // The same SOA moved to section 1 no longer counts, so only an SOA in the authority section
  // marks a negative reply.
  answer_soa.section = 1;
  auto without = upstreamReply({answer_soa, nsRr("example.org", "ns.example.org")});
  EXPECT_FALSE(recursor_response::hasNegativeSoa(without.response.records));
}

// `section` and `type` are raw numbers so that any type, including one with no named `QType`, can
// be tried. Each row adds one such record beside a plain A record.
struct DnssecCase {
  const char* name;
  int section;
  uint16_t type;
  const char* rdata;
  bool dnssec;
};

// Reused as the rdata for the `cds` row as well as the `ds` row.
constexpr const char* kDs =
    "3039 08 02 000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

class DnssecRecords : public testing::TestWithParam<DnssecCase> {};

// The result depends only on the extra record's type, whatever its section: true for every
// DNSSEC-named row, false for `txt` and `private_type`.
TEST_P(DnssecRecords, AnyRecordOfADnssecTypeInAnySection) {
  auto reply = upstreamReply(
      {aRr(1, "host.example.org", "192.0.2.1"),
       rawRr(GetParam().section, "example.org", GetParam().type, 60, hex(GetParam().rdata))});
  EXPECT_EQ(recursor_result_builder::responseHasDnssecRecords(reply.response.records),
            GetParam().dnssec);
}

INSTANTIATE_TEST_SUITE_P(Table, DnssecRecords,
                         testing::ValuesIn(std::vector<DnssecCase>{
                             {"rrsig_in_additional", 3, 46,
                              "0001 08 02 00000e10 00000000 00000000 3039 00 0102", true},
                             {"ds", 2, 43, kDs, true},
                             {"nsec", 2, 47, "00 000140", true},
                             {"dnskey", 1, 48, "0101 03 08 0102", true},
                             {"nsec3", 2, 50, "01 00 0000 00 01aa 000140", true},
                             {"nsec3param", 1, 51, "01 00 0000 00", true},
                             {"cds", 1, 59, kDs, true},
                             {"cdnskey", 1, 60, "0101 03 08 0102", true},
                             {"txt", 1, 16, "03616263", false},
                             {"private_type", 3, 65280, "00", false},
                         }),
                         test_support::CaseName());

namespace forms {

// The covered type is written high octet first. The remaining octets are fixed, so signatures
// built here differ only in what they cover.
Bytes sigOver(uint16_t covered) {
  return test_support::cat(
      {Bytes{static_cast<uint8_t>(covered >> 8), static_cast<uint8_t>(covered)},
       hex("0d 03 00000e10 70000000 60000000 1234"), test_support::wireName("example.org."),
       hex("0102030405060708")});
}

// Collects the types of one section in packet order. A parse failure is recorded as a non-fatal
// test failure and yields an empty list, so the caller's comparison fails too instead of reading a
// bad message.
std::vector<QType> typesIn(const std::vector<uint8_t>& packet, Section section) {
  std::vector<QType> out;
  auto m = DnsMessage::parse(packet);
  EXPECT_TRUE(m.ok());
  if (!m) return out;
  for (const DnsRecord& r : m->records) {
    if (r.section == section) out.push_back(r.rtype);
  }
  return out;
}

}  // namespace forms

// A wildcard answer through a signed CNAME: the full form keeps every
// signature and the authority proof, the plain form none of them.
TEST(ResultForms, PlainFormDropsWhatOnlyDoClientsGet) {
  // The chain is a CNAME and its signature. The reply holds the A record and its signature, an NS
  // record, and an authority record with its own signature.
  auto chain_reply = upstreamReply({cnameRr("alias.example.org", "host.example.org"),
                                    rawRr(1, "alias.example.org", 46, 3600, forms::sigOver(5))});
  auto reply = upstreamReply({aRr(1, "host.example.org", "192.0.2.1"),
                              rawRr(1, "host.example.org", 46, 3600, forms::sigOver(1)),
                              nsRr("example.org", "ns.example.org"),
                              rawRr(2, "a.example.org", 47, 3600,
                                    test_support::cat({test_support::wireName("z.example.org."),
                                                       hex("0006 40000000 0003")})),
                              rawRr(2, "a.example.org", 46, 3600, forms::sigOver(47))});
  const auto& chain = chain_reply.response.records;
  const auto& records = reply.response.records;
  // True here because signatures are present while the question asks for `a`.
  EXPECT_TRUE(recursor_result_builder::hasDnssecOnlyRecords(QType::a, chain, records));
  // Built without a form, this gives the full output, signatures included.
  auto full = recursor_result_builder::buildResult(
      dn("alias.example.org"), QType::a, RCode::no_error, Verdict::secure, chain, records);
  auto plain = recursor_result_builder::buildResult(dn("alias.example.org"), QType::a,
                                                    RCode::no_error, Verdict::secure, chain,
                                                    records, recursor_result_builder::Form::plain);
  ASSERT_TRUE(full.ok() && plain.ok());
  EXPECT_EQ(forms::typesIn(*full, Section::answer),
            (std::vector<QType>{QType::cname, QType::rrsig, QType::a, QType::rrsig}));
  // The NS record is dropped even in the full form; only the proof and its signature stay in
  // authority.
  EXPECT_EQ(forms::typesIn(*full, Section::authority),
            (std::vector<QType>{QType::nsec, QType::rrsig}));
  EXPECT_EQ(forms::typesIn(*plain, Section::answer), (std::vector<QType>{QType::cname, QType::a}));
  EXPECT_EQ(forms::typesIn(*plain, Section::authority), std::vector<QType>{});
}

// Asked for by type, an RRSIG is the answer and stays in both forms.
TEST(ResultForms, TheTypeAskedForIsKept) {
  // With `QType::rrsig` asked for, the signature is the answer itself, so nothing counts as
  // DNSSEC-only.
  auto reply = upstreamReply({rawRr(1, "host.example.org", 46, 3600, forms::sigOver(1))});
  EXPECT_FALSE(
      recursor_result_builder::hasDnssecOnlyRecords(QType::rrsig, {}, reply.response.records));
}

// A CNAME to a name that does not exist: the chain and the target's SOA.
TEST(ResultForms, DenialAtTheEndOfAChainKeepsTheChain) {
  auto chain_reply = upstreamReply({cnameRr("alias.example.org", "gone.example.org", 60),
                                    rawRr(1, "alias.example.org", 46, 60, forms::sigOver(5))});
  auto reply = upstreamReply({soaRr("example.org", 600, 300)});
  const auto& chain = chain_reply.response.records;
  // Both forms keep the CNAME and the target's SOA; they differ only in the chain's signature.
  for (auto form :
       {recursor_result_builder::Form::with_dnssec, recursor_result_builder::Form::plain}) {
    auto packet = recursor_result_builder::buildNegativePacket(
        dn("alias.example.org"), QType::a, RCode::nx_domain, chain, reply.response.records, form);
    ASSERT_TRUE(packet.ok());
    // The low four bits of octet 3 carry the rcode, and the `nx_domain` passed in reaches them in
    // both forms.
    EXPECT_EQ((*packet)[3] & 0x0f, 3);
    EXPECT_EQ(forms::typesIn(*packet, Section::answer),
              form == recursor_result_builder::Form::plain
                  ? std::vector<QType>{QType::cname}
                  : (std::vector<QType>{QType::cname, QType::rrsig}));
    EXPECT_EQ(forms::typesIn(*packet, Section::authority), std::vector<QType>{QType::soa});
  }
  // Kept no longer than the CNAME.
  EXPECT_EQ(recursor_result_builder::extractNegativeTtl(chain, reply.response.records), 60u);
}

}  // namespace
