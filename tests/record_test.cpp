/*
 * Tests the DNS message parser. A table of malformed packets must each fail with a named error,
 * both when records are kept and when a keep-filter drops them all. Well-formed packets then check
 * the defaults of a bare header and OPT as an ordinary record. They also check that octet strings
 * stay views into the packet while names are copies, wire order across sections, and reuse of a
 * handed-in record vector. Further cases cover filtered keeping and its capacity, allocation
 * bounded by packet size, and round trips through the packet writer and captured client queries.
 * The global operator new here records the largest allocation while `g_watch` is set, for the
 * allocation test.
 */
#include "record.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "cases.h"
#include "edns.h"
#include "packet.h"
#include "writer.h"

// The largest single allocation while `g_watch` is set: this binary's
// operator new records it.
std::atomic<bool> g_watch{false};
// Only ever raised by operator new; a test must reset it to 0 before setting `g_watch`, or an
// earlier, larger allocation would stand.
std::atomic<size_t> g_largest{0};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Every `new` expression in the binary, gtest's included, goes through here. A zero-size request
// asks malloc for one octet, so a usable non-null pointer comes back, and a failed malloc throws
// as the standard operator new must.
void* operator new(size_t n) {
  if (g_watch && n > g_largest) g_largest = n;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Both delete forms use std::free because the new above takes its memory from std::malloc; the
// sized form ignores the size.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using test_support::dn;
using test_support::hex;
using test_support::str;
using test_support::toHex;

// Header with the given counts (QD, AN, NS, AR), then `body`.
std::vector<uint8_t> packet(int qd, int an, int ns, int ar, std::string_view body) {
  char head[32];
  // Id abcd, flags 0100, then each count as four hex digits. For example, packet(1, 0, 0, 1, …)
  // gives "abcd0100000100000000" followed by "0001". The 24 digits and the terminator fit in
  // `head`, and 65535 still fits in four digits.
  std::snprintf(head, sizeof head, "abcd0100%04x%04x%04x%04x", qd, an, ns, ar);
  return hex(std::string(head) + std::string(body));
}

// The question name starts right after the 12-octet header, so a record owner written c00c (a
// pointer to offset 12) reads back as a.b.; the whole question is 9 octets, so the first record
// starts at offset 21.
constexpr std::string_view kQuestion = "0161016200 0001 0001";  // a.b A IN at 12
// Root owner, type 0x0029, class field 0x04d0 (1232, checked as the raw class below), TTL
// 0x00008000 and RDLENGTH 0: 11 octets in all.
constexpr std::string_view kOpt = "00 0029 04d0 00008000 0000";

std::string cat(std::initializer_list<std::string_view> parts) {
  std::string s;
  for (auto p : parts) s += p;
  return s;
}

// One row of the reject table; `name` becomes the test's suffix through CaseName.
struct ParseCase {
  const char* name;
  std::vector<uint8_t> packet;
  Error error;  // expected failure
};

class ParseRejects : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseRejects, WithNamedError) {
  auto m = DnsMessage::parse(GetParam().packet);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error(), GetParam().error) << errorName(m.error());
}

// Offsets in these rows count from 21, where the first record begins. owner_forward_pointer points
// to 32, past its own start. rdata_forward_pointer's RDATA begins at 21 + 2 + 10 = 33 and points
// to 45. An A record with RDLENGTH 3 fails as a length mismatch when more follows, but as too
// short at the end of the packet. A count of 1000 with one record present fails as truncated.
const ParseCase kRejects[] = {
    {"eleven_octets", hex("abcd 0100 0000 0000 0000 00"), Error::PacketTooShort},
    {"two_questions", packet(2, 0, 0, 0, cat({kQuestion, kQuestion})), Error::InvalidQuestion},
    {"two_questions_no_octets", packet(2, 0, 0, 0, ""), Error::InvalidQuestion},
    {"question_cut", packet(1, 0, 0, 0, "0161016200 0001 00"), Error::PacketTooShort},
    {"question_name_cut", packet(1, 0, 0, 0, "016101"), Error::PacketTooShort},
    {"answer_missing", packet(1, 1, 0, 0, kQuestion), Error::TruncatedRecord},
    {"additional_missing", packet(1, 1, 0, 1, cat({kQuestion, "c00c 0010 0001 00000000 0000"})),
     Error::TruncatedRecord},
    {"count_beyond_packet", packet(1, 1000, 0, 0, cat({kQuestion, "c00c 0010 0001 00000000 0000"})),
     Error::TruncatedRecord},
    {"octet_after_last_record", packet(1, 0, 0, 1, cat({kQuestion, kOpt, "00"})),
     Error::LengthMismatch},
    {"octet_after_question", packet(1, 0, 0, 0, cat({kQuestion, "00"})), Error::LengthMismatch},
    {"a_rdlength_3_then_more",
     packet(1, 1, 0, 1, cat({kQuestion, "c00c 0001 0001 00000000 0003 010203", kOpt})),
     Error::RdataLengthMismatch},
    {"a_rdlength_3_at_end",
     packet(1, 1, 0, 0, cat({kQuestion, "c00c 0001 0001 00000000 0003 010203"})),
     Error::PacketTooShort},
    {"rdata_past_end", packet(1, 1, 0, 0, cat({kQuestion, "c00c 0010 0001 00000000 0005 0461"})),
     Error::PacketTooShort},
    {"skipped_rdata_past_end",
     packet(1, 1, 0, 0, cat({kQuestion, "c00c 0001 0001 00000000 0006 01020304 05"})),
     Error::PacketTooShort},
    {"record_header_cut", packet(1, 1, 0, 0, cat({kQuestion, "c00c 0001 0001 0000"})),
     Error::PacketTooShort},
    {"owner_points_into_header",
     packet(1, 1, 0, 0, cat({kQuestion, "c002 0001 0001 00000000 0000"})),
     Error::InvalidCompressionPointer},
    {"owner_forward_pointer", packet(1, 1, 0, 0, cat({kQuestion, "c020 0001 0001 00000000 0000"})),
     Error::InvalidCompressionPointer},
    {"owner_label_type", packet(1, 1, 0, 0, cat({kQuestion, "4100 0001 0001 00000000 0000"})),
     Error::InvalidLabelType},
    {"rdata_forward_pointer",
     packet(1, 1, 0, 0, cat({kQuestion, "c00c 0002 0001 00000000 0002 c02d"})),
     Error::InvalidCompressionPointer},
    {"loc_version_1",
     packet(
         1, 1, 0, 0,
         cat({kQuestion, "c00c 001d 0001 00000000 0010 01", "000000 00000000 00000000 00000000"})),
     Error::UnsupportedVersion},
};

// Records left out are read and checked all the same.
TEST_P(ParseRejects, AlsoWhenNoRecordIsKept) {
  // A filter that keeps nothing must not turn parsing into mere skipping: every row still fails
  // with the same error.
  auto m = DnsMessage::parseKeeping(GetParam().packet, [](const DnsRecord&) { return false; });
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error(), GetParam().error) << errorName(m.error());
}

INSTANTIATE_TEST_SUITE_P(Table, ParseRejects, testing::ValuesIn(kRejects),
                         test_support::CaseName());

// Zero counts are accepted; the question fields then hold their defaults (empty name, A, IN)
// rather than failing.
TEST(DnsMessageParse, BareHeader) {
  auto m = DnsMessage::parse(hex("abcd 8180 0000 0000 0000 0000"));
  ASSERT_TRUE(m.ok());
  EXPECT_TRUE(m->question_name.isEmpty());
  EXPECT_EQ(m->question_type, QType::a);
  EXPECT_EQ(m->question_class, QClass::in);
  EXPECT_TRUE(m->records.empty());
  EXPECT_EQ(m->header.id(), 0xabcd);
}

// Round 0 puts the OPT in the additional section and round 1 in the answer section; both must give
// one record tagged with the section it came from.
TEST(DnsMessageParse, OptIsAnOrdinaryRecordInAnySection) {
  for (int in_answer = 0; in_answer < 2; ++in_answer) {
    auto p = in_answer ? packet(1, 1, 0, 0, cat({kQuestion, kOpt}))
                       : packet(1, 0, 0, 1, cat({kQuestion, kOpt}));
    auto m = DnsMessage::parse(p);
    ASSERT_TRUE(m.ok()) << errorName(m.error());
    ASSERT_EQ(m->records.size(), 1u);
    const DnsRecord& r = m->records[0];
    EXPECT_EQ(r.rtype, QType::opt);
    EXPECT_EQ(r.section, in_answer ? Section::answer : Section::additional);
    EXPECT_TRUE(r.name.isRoot());
    EXPECT_EQ(static_cast<uint16_t>(r.rclass), 1232);
    EXPECT_EQ(r.ttl, 0x8000u);
    ASSERT_NE(r.data.getIf<RData::Unknown>(), nullptr);
  }
}

// The A record announces six octets of RDATA. The address is the first four, the trailing ffff is
// passed over, and the TXT record after it is still read from the right offset. TTL 0x0e10 is
// 3600.
TEST(DnsMessageParse, LongRdataSkippedAndOctetsAreViews) {
  auto p = packet(1, 2, 0, 0,
                  cat({kQuestion, "c00c 0001 0001 00000e10 0006 c0000201 ffff",
                       "0474657874c00c 0010 0001 00000001 0004 03616263"}));
  auto m = DnsMessage::parse(p);
  ASSERT_TRUE(m.ok()) << errorName(m.error());
  ASSERT_EQ(m->records.size(), 2u);
  const A* a = m->records[0].data.getIf<A>();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(toHex(a->addr), "c0000201");
  EXPECT_EQ(m->records[0].ttl, 3600u);
  const TXT* txt = m->records[1].data.getIf<TXT>();
  ASSERT_NE(txt, nullptr);
  EXPECT_EQ(str(m->records[1].name), "text.a.b.");
  EXPECT_EQ(toHex(txt->data), "03616263");
  // Octet strings are views into the packet; names are copies.
  p[p.size() - 1] = 'z';
  p[12 + 1] = 'q';
  EXPECT_EQ(toHex(txt->data), "0361627a");
  EXPECT_EQ(str(m->records[1].name), "text.a.b.");
  EXPECT_EQ(str(m->question_name), "a.b.");
}

// One record per section, in answer, authority and additional order. The NS RDATA is label "ns"
// plus pointer c00c, so it reads back as ns.a.b.
TEST(DnsMessageParse, RecordsOfEverySectionInWireOrder) {
  auto p = packet(1, 1, 1, 1,
                  cat({kQuestion, "c00c 0001 0001 00000000 0004 01020304",
                       "c00c 0002 0001 00000000 0005 026e73c00c", kOpt}));
  auto m = DnsMessage::parse(p);
  ASSERT_TRUE(m.ok()) << errorName(m.error());
  ASSERT_EQ(m->records.size(), 3u);
  EXPECT_EQ(m->records[0].section, Section::answer);
  EXPECT_EQ(m->records[1].section, Section::authority);
  EXPECT_EQ(m->records[2].section, Section::additional);
  const NS* ns = m->records[1].data.getIf<NS>();
  ASSERT_NE(ns, nullptr);
  EXPECT_EQ(str(ns->nsdname), "ns.a.b.");
  EXPECT_EQ(m->records.capacity(), 3u);  // one allocation, sized from the counts
}

// `first` leaves room for 3 records and `second` needs 1. Each round moves the previous message's
// vector in and must get back the same storage with only the new record in it. `m` is then
// reassigned so the next round hands that storage on again.
TEST(DnsMessageParse, HandedListKeepsOnlyThisMessagesRecordsInItsRoom) {
  const auto first = packet(1, 1, 1, 1,
                            cat({kQuestion, "c00c 0001 0001 00000000 0004 01020304",
                                 "c00c 0002 0001 00000000 0005 026e73c00c", kOpt}));
  const auto second = packet(1, 0, 0, 1, cat({kQuestion, kOpt}));
  auto m = DnsMessage::parse(first);
  ASSERT_TRUE(m.ok()) << errorName(m.error());
  const DnsRecord* room = m->records.data();
  for (bool keeping_opt : {false, true}) {
    SCOPED_TRACE(keeping_opt ? "parseKeepingOpt" : "parse");
    auto again = keeping_opt ? DnsMessage::parseKeepingOpt(second, std::move(m->records))
                             : DnsMessage::parse(second, std::move(m->records));
    ASSERT_TRUE(again.ok()) << errorName(again.error());
    ASSERT_EQ(again->records.size(), 1u);
    EXPECT_EQ(again->records[0].rtype, QType::opt);
    EXPECT_EQ(again->records.data(), room);  // the same storage, not a new one
    m = std::move(again);
  }
}

TEST(DnsMessageParse, KeepingBuildsOnlyTheRecordsKeptInWireOrder) {
  auto p = packet(
      1, 3, 1, 1,
      cat({kQuestion, "c00c 0001 0001 00000000 0004 01020304",
           "0178c00c 0001 0001 00000000 0004 01020305", "c00c 0001 0001 00000000 0004 01020306",
           "c00c 0002 0001 00000000 0005 026e73c00c", kOpt}));
  std::vector<std::pair<std::string, Section>> seen;
  // The callback sees all five records in wire order, including x.a.b., which it drops. It keeps
  // every non-answer and the answers owned by a.b.
  auto m = DnsMessage::parseKeeping(p, [&](const DnsRecord& r) {
    seen.emplace_back(str(r.name), r.section);
    return r.section != Section::answer || r.name.eql(dn("a.b"));
  });
  ASSERT_TRUE(m.ok()) << errorName(m.error());
  const std::vector<std::pair<std::string, Section>> every = {{"a.b.", Section::answer},
                                                              {"x.a.b.", Section::answer},
                                                              {"a.b.", Section::answer},
                                                              {"a.b.", Section::authority},
                                                              {".", Section::additional}};
  EXPECT_EQ(seen, every);
  ASSERT_EQ(m->records.size(), 4u);
  EXPECT_LE(m->records.capacity(), DnsMessage::first_kept_room);
  EXPECT_EQ(toHex(m->records[0].data.getIf<A>()->addr), "01020304");
  EXPECT_EQ(toHex(m->records[1].data.getIf<A>()->addr), "01020306");
  EXPECT_EQ(str(m->records[2].data.getIf<NS>()->nsdname), "ns.a.b.");
  EXPECT_EQ(m->records[2].section, Section::authority);
  EXPECT_EQ(m->records[3].rtype, QType::opt);
  EXPECT_EQ(m->records[3].section, Section::additional);
  // The header still reports the three answers on the wire, not the two kept.
  EXPECT_EQ(m->header.anCount(), 3);
}

// A large message of which little is kept takes room for little; past the
// first room every record kept is still there, in wire order.
TEST(DnsMessageParse, KeepingTakesRoomForWhatIsKept) {
  // Three times the first room, so keeping every record or every second one must grow past it,
  // while keeping only one must not.
  constexpr size_t kRecords = 3 * DnsMessage::first_kept_room;
  std::string body(kQuestion);
  for (size_t i = 0; i < kRecords; ++i) {
    char rr[64];
    // The address's last octet is the record's index, so the i-th kept record's octet shows which
    // wire record it was.
    std::snprintf(rr, sizeof rr, "c00c 0001 0001 00000000 0004 c00002%02zx", i);
    body += rr;
  }
  const auto p = packet(1, static_cast<int>(kRecords), 0, 0, body);
  for (size_t every : {size_t{1}, size_t{2}, kRecords}) {
    SCOPED_TRACE(every);
    size_t seen = 0;
    // Keeps records 0, every, 2·every…; for example, every = 2 over 6 records keeps 0, 2 and 4,
    // which is ceil(6 / 2) = 3.
    auto m = DnsMessage::parseKeeping(p, [&](const DnsRecord&) { return seen++ % every == 0; });
    ASSERT_TRUE(m.ok()) << errorName(m.error());
    ASSERT_EQ(m->records.size(), (kRecords + every - 1) / every);
    for (size_t i = 0; i < m->records.size(); ++i) {
      EXPECT_EQ(m->records[i].data.getIf<A>()->addr[3], i * every) << i;
    }
    if (m->records.size() <= DnsMessage::first_kept_room) {
      EXPECT_LE(m->records.capacity(), DnsMessage::first_kept_room);
    } else {
      EXPECT_LE(m->records.capacity(), kRecords);
    }
  }
}

TEST(DnsMessageParse, AllocationBoundedByPacketSize) {
  // 65535 announced answers in a packet that holds a few: fails without
  // reserving room for 65535 records.
  auto p = packet(0, 65535, 0, 0, "00 0010 0001 00000000 0000 00000000000000000000000000");
  // Watching only around the parse keeps the assertion machinery's own allocations out of
  // `g_largest`.
  g_largest = 0;
  g_watch = true;
  auto m = DnsMessage::parse(p);
  g_watch = false;
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error(), Error::TruncatedRecord);
  // The body after the header is 24 octets and the smallest record takes 11, so at most 2 records
  // can be present; the reservation follows that rather than the announced 65535.
  EXPECT_EQ(g_largest.load(), 2 * sizeof(DnsRecord));  // (36 - 12) / 11 records
}

TEST(DnsMessageParse, OwnResponseReadsBack) {
  auto w = PacketWriter::init(dn("example.com"), QType::mx, QClass::in);
  ASSERT_TRUE(w.ok());
  w->getHeader().setQr(true);
  w->getHeader().setAa(true);
  struct Rec {
    const char* owner;
    Section section;
    RData data;
  };
  SOA soa;
  soa.mname = dn("ns1.example.com");
  soa.rname = dn("hostmaster.example.com");
  soa.serial = 2024061101;
  soa.refresh = 7200;
  soa.retry = 900;
  soa.expire = 1209600;
  soa.minimum = 300;
  const std::vector<uint8_t> txt_octets = hex("0568656c6c6f 00");
  const Rec recs[] = {
      {"example.com", Section::answer, MX{10, dn("mail.example.com")}},
      {"example.com", Section::answer, MX{20, dn("mx2.other.net")}},
      {"example.com", Section::authority, NS{dn("ns1.example.com")}},
      {"example.com", Section::authority, soa},
      {"mail.example.com", Section::additional, A{{192, 0, 2, 25}}},
      {"mail.EXAMPLE.com", Section::additional,
       AAAA{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x19}}},
      {"txt.example.com", Section::additional, TXT{txt_octets}},
  };
  for (const Rec& r : recs) {
    // Each record's header is started, then its RDATA is written with the type taken from the data
    // itself.
    ASSERT_TRUE(w->startRecord(dn(r.owner), r.data.type(), QClass::in, 300, r.section).ok());
    ASSERT_TRUE(r.data.writeTo(*w).ok());
  }
  ASSERT_TRUE(edns::addOpt(*w, 1232, {}).ok());
  auto out = w->finish();
  ASSERT_TRUE(out.ok());

  auto m = DnsMessage::parse(*out);
  ASSERT_TRUE(m.ok()) << errorName(m.error());
  EXPECT_EQ(str(m->question_name), "example.com.");
  EXPECT_EQ(m->question_type, QType::mx);
  // One more than written: the OPT added by addOpt comes last.
  ASSERT_EQ(m->records.size(), std::size(recs) + 1);
  for (size_t i = 0; i < std::size(recs); ++i) {
    const DnsRecord& got = m->records[i];
    // `eql` accepts "mail.EXAMPLE.com" against the lower-case name read back, so the comparison
    // ignores ASCII case.
    EXPECT_TRUE(got.name.eql(dn(recs[i].owner))) << i << ": " << str(got.name);
    EXPECT_EQ(got.section, recs[i].section) << i;
    EXPECT_EQ(got.ttl, 300u);
    EXPECT_EQ(got.rtype, recs[i].data.type());
    EXPECT_TRUE(got.data == recs[i].data) << i;
  }
  EXPECT_EQ(m->records.back().rtype, QType::opt);
  // The second AAAA owner is written as a pointer and takes the earlier case.
  EXPECT_EQ(str(m->records[5].name), "mail.example.com.");
}

// One captured client query: the fixture file and what decoding it must give, with `options_hex`
// the OPT RDATA after its fixed fields.
struct FixtureCase {
  const char* name;
  const char* file;
  uint16_t id;
  const char* qname;
  QType qtype;
  uint16_t payload;
  bool dnssec_ok;
  std::string options_hex;
};

class ClientFixtures : public testing::TestWithParam<FixtureCase> {};

// Decodes a real query, checks its header, question and EDNS fields, then rebuilds it from the
// parsed parts and compares octet for octet.
TEST_P(ClientFixtures, DecodeAndReencode) {
  const FixtureCase& c = GetParam();
  const auto p = test_support::fixture(c.file);
  auto m = DnsMessage::parse(p);
  ASSERT_TRUE(m.ok()) << errorName(m.error());
  EXPECT_EQ(m->header.id(), c.id);
  EXPECT_FALSE(m->header.qr());
  EXPECT_TRUE(m->header.rd());
  EXPECT_EQ(m->header.bytes[3] & 0x20, 0x20);  // AD set by both clients
  EXPECT_EQ(str(m->question_name), c.qname);
  EXPECT_EQ(m->question_type, c.qtype);
  EXPECT_EQ(m->question_class, QClass::in);
  ASSERT_EQ(m->records.size(), 1u);

  // The outer result fails only on a malformed OPT; the inner optional is empty when the query has
  // no OPT at all.
  auto strict = edns::EdnsInfo::fromQuery(*m);
  ASSERT_TRUE(strict.ok());
  ASSERT_TRUE(strict->has_value());
  const edns::EdnsInfo& e = **strict;
  EXPECT_EQ(e.udp_payload_size, c.payload);
  EXPECT_EQ(e.version, 0);
  EXPECT_EQ(e.ext_rcode, 0);
  EXPECT_EQ(e.dnssec_ok, c.dnssec_ok);
  EXPECT_EQ(toHex(e.options_data), c.options_hex);

  // Rebuilt with our own writer, the query comes out octet for octet.
  auto w = PacketWriter::init(m->question_name, m->question_type, m->question_class);
  ASSERT_TRUE(w.ok());
  w->getHeader().setId(m->header.id());
  // Copying the flags whole carries bits the writer was not told about, such as AD, so the octet
  // comparison can hold.
  w->getHeader().setFlags(m->header.flags());
  const DnsRecord& opt = m->records[0];
  ASSERT_TRUE(w->startRecord(opt.name, opt.rtype, opt.rclass, opt.ttl, opt.section).ok());
  ASSERT_TRUE(opt.data.writeTo(*w).ok());
  auto out = w->finish();
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(toHex(*out), toHex(p));
}

// kdig's options are one option with length 0x0050, which is 80 octets of zeros, hence 160 hex
// zeros after "000c0050".
const FixtureCase kFixtures[] = {
    {"dig_dnssec_cookie_nsid", "codec/dig_dnssec_cookie_nsid.hex", 0x2b29, "example.com.", QType::a,
     1232, true, "00030000000a00081e9e51c44d6d96e7"},
    {"kdig_padding", "codec/kdig_padding.hex", 0x648d, "www.example.org.", QType::aaaa, 4096, false,
     "000c0050" + std::string(160, '0')},
};

INSTANTIATE_TEST_SUITE_P(Table, ClientFixtures, testing::ValuesIn(kFixtures),
                         test_support::CaseName());

}  // namespace
