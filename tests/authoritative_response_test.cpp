/*
 * Builds DNS reply octets from zone data and checks them, using an in-memory store loaded from
 * kZoneText and, for the SOA-less case, a ZoneData built directly. Positive replies come from a
 * lookup through a read session followed by buildPositiveResponse. They are checked as pinned
 * octets, against an independent dnspython decoding, or as lists of owner and type per section.
 * Negative replies are built from a zone's data with a chosen response code and pinned to exact
 * octets. The last group feeds errors into the two failure-mapping functions and checks the reply,
 * the stderr log and the query counters together.
 */
#include "authoritative_response.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "backends/memory.h"
#include "cases.h"
#include "dnspython.h"
#include "metrics.h"
#include "packet.h"
#include "query_protocol.h"
#include "record.h"

namespace {

using test_support::Bytes;
using test_support::cat;
using test_support::hex;
using test_support::toHex;
namespace ar = authoritative_response;

// Runs during static initialization, before any test, so the log lines captured from stderr carry
// no colour escapes and compare as plain text.
const bool kNoColor = [] { return setenv("NO_COLOR", "1", 1) == 0; }();

// Built so each positive case has something to find: NS and MX targets differing only in letter
// case, an NS target outside the zone, an owner with two identical A records under two spellings,
// an HINFO record, ten NS targets under "many", and an alias. The apex SOA gets TTL 3600 from $TTL
// while its MINIMUM field is 300.
constexpr char kZoneText[] = R"(
$ORIGIN example.com.
$TTL 3600
@        IN SOA   ns1.example.com. hostmaster.example.com. 2024010101 7200 3600 1209600 300
@        IN NS    ns1.example.com.
@        IN NS    NS1.EXAMPLE.COM.
@        IN NS    ns.elsewhere.net.
@        IN MX    10 mail.example.com.
@        IN MX    20 MAIL.example.com.
@        IN A     192.0.2.1
ns1      IN A     192.0.2.53
ns1      IN AAAA  2001:db8::53
mail     IN A     192.0.2.25
mail     IN TXT   "v=spf1 -all"
mail     IN AAAA  2001:db8::25
dup      IN MX    5 twice.example.com.
twice    IN A     192.0.2.7
TWICE    IN A     192.0.2.7
twice    IN A     192.0.2.8
info     IN HINFO "PC" "Linux"
many     IN NS    t1.example.com.
many     IN NS    t2.example.com.
many     IN NS    t3.example.com.
many     IN NS    t4.example.com.
many     IN NS    t5.example.com.
many     IN NS    t6.example.com.
many     IN NS    t7.example.com.
many     IN NS    t8.example.com.
many     IN NS    t9.example.com.
many     IN NS    t10.example.com.
t1 A 10.0.0.1
t2 A 10.0.0.2
t3 A 10.0.0.3
t4 A 10.0.0.4
t5 A 10.0.0.5
t6 A 10.0.0.6
t7 A 10.0.0.7
t8 A 10.0.0.8
t9 A 10.0.0.9
t10 A 10.0.0.10
alias    IN CNAME mail.example.com.
)";

// Dereferences the parse result unchecked; every caller passes a well-formed literal name.
DnsName name(const char* text) { return *DnsName::fromStr(text); }

// Lower-cased: a compressed name takes the case of the name it points to.
std::string nameText(DnsName n) {
  // The copy taken by value is lowered, so the caller's name keeps its case.
  n.makeLowerCase();
  // Room for the longest text form of a name plus its terminator.
  char buf[256];
  return std::string(*n.toStr(buf));
}

// Only the payload size and the DO bit are set; every other field keeps its default.
edns::EdnsInfo ednsInfo(uint16_t payload, bool dnssec_ok) {
  edns::EdnsInfo info;
  info.udp_payload_size = payload;
  info.dnssec_ok = dnssec_ok;
  return info;
}

// A 24-octet COOKIE option as the engine passes it.
const Bytes kCookieData = hex("0102030405060708 a1a2a3a4a5a6a7a8 b1b2b3b4b5b6b7b8");
// One COOKIE option carrying kCookieData, passed to the builders as a span; whether it reaches the
// reply depends on EDNS being present.
const edns::EdnsOption kCookie[] = {{edns::cookie_option_code, kCookieData}};

// Zones loaded through the real store, read through its read sessions.
class ZoneFixture : public testing::Test {
 protected:
  // Runs once for the whole suite, so every test reads the same loaded zones through the static
  // backend_. The SOA-less zone cannot go through loadZone, so it is parsed and initialised
  // directly, and the fixture takes ownership of the released pointer.
  static void SetUpTestSuite() {
    backend_ = new MemoryBackend();
    ASSERT_TRUE(load("example.com.", kZoneText).ok());
    // The store refuses a zone without its SOA; the builders still cope
    // with one.
    auto file = zone::parse("www.nosoa.test. A 192.0.2.9\n", name("nosoa.test."), 300);
    ASSERT_TRUE(file.ok());
    auto zd = ZoneData::init(*file, name("nosoa.test."), "", 300);
    ASSERT_TRUE(zd.ok());
    nosoa_ = zd->release();
  }
  // Frees what SetUpTestSuite allocated and clears both pointers.
  static void TearDownTestSuite() {
    delete backend_;
    backend_ = nullptr;
    delete nosoa_;
    nosoa_ = nullptr;
  }

  // Writes the zone text to a fresh temporary file, loads it under `origin`, then unlinks the file
  // whatever the result. The unlink must come after loadZone because the backend reads from the
  // path. A short write is reported as Error::Unexpected without loading.
  static Status load(const char* origin, const std::string& text) {
    char path[] = "/tmp/authresp_zone_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return Error::Unexpected;
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    Status st = ok ? backend_->loadZone(name(origin), path, 300) : Status(Error::Unexpected);
    ::unlink(path);
    return st;
  }

  static ReadSession<MemoryBackend> session(const char* origin = "example.com.") {
    // .value() requires that the zone was loaded in SetUpTestSuite.
    return ReadSession<MemoryBackend>::open(*backend_, name(origin)).value();
  }

  // The positive reply for `qname`/`qtype` as the engine builds it.
  static Result<Octets> positive(const char* qname, QType qtype,
                                 const std::optional<edns::EdnsInfo>& edns = std::nullopt,
                                 std::span<const edns::EdnsOption> options = {}) {
    // The session stays open until the reply is built, because the builder reads the found records
    // and the session's zone together. If the lookup finds nothing, the failure is recorded but
    // the builder still runs with empty records.
    auto s = session();
    LookupResult found = s.lookup(name(qname), qtype);
    EXPECT_TRUE(found.isFound()) << qname;
    return ar::buildPositiveResponse(0x1234, name(qname), qtype, QClass::in, found.records, s, edns,
                                     options);
  }

  static MemoryBackend* backend_;
  static ZoneData* nosoa_;
};

MemoryBackend* ZoneFixture::backend_ = nullptr;
ZoneData* ZoneFixture::nosoa_ = nullptr;

// --- positive replies: pinned octets --------------------------------------

// MX at the apex: both exchanges name one host (in other case), which has an
// A, an AAAA and a TXT record. Header lines: ID, flags, the four counts.
const Bytes kMxReply = cat({
    hex("1234 8400 0001 0002 0000 0003"),
    hex("07 6578616d706c65 03 636f6d 00 000f 0001"),            // @12 example.com MX IN
    hex("c00c 000f 0001 00000e10 0009 000a 04 6d61696c c00c"),  // MX 10 mail (@43)
    hex("c00c 000f 0001 00000e10 0004 0014 c02b"),              // MX 20 MAIL -> @43
    hex("c02b 0001 0001 00000e10 0004 c0000219"),               // mail A 192.0.2.25
    hex("c02b 001c 0001 00000e10 0010 20010db8000000000000000000000025"),
    hex("00 0029 04d0 00008000 0000"),  // OPT 1232, DO
});

TEST_F(ZoneFixture, PositiveReplyWithAdditionalRecordsPinned) {
  // Payload 1232 with DO set, so the pinned reply ends with an OPT record.
  auto reply = positive("example.com.", QType::mx, ednsInfo(1232, true));
  ASSERT_TRUE(reply.ok()) << errorName(reply.error());
  EXPECT_EQ(toHex(*reply), toHex(kMxReply));
}

TEST_F(ZoneFixture, PositiveReplyDecodesIndependently) {
  // dnspython decodes the pinned octets independently; when it is not installed the test is
  // skipped rather than failed.
  auto text = test_support::decodeWithDnspython(kMxReply);
  if (!text) GTEST_SKIP() << test_support::kNoDnspython;
  // "id 4660" is 0x1234 in decimal. Both MX exchanges print in lower case because the second one's
  // name is a compression pointer to the first.
  EXPECT_EQ(*text,
            "id 4660\nopcode QUERY\nrcode NOERROR\nflags QR AA\nedns 0\neflags DO\npayload 1232\n"
            ";QUESTION\nexample.com. IN MX\n"
            ";ANSWER\nexample.com. 3600 IN MX 10 mail.example.com.\n"
            "example.com. 3600 IN MX 20 mail.example.com.\n"
            ";AUTHORITY\n"
            ";ADDITIONAL\nmail.example.com. 3600 IN A 192.0.2.25\n"
            "mail.example.com. 3600 IN AAAA 2001:db8::25\n");
}

// --- positive replies: section contents -----------------------------------

struct Rr {
  // Owner text lowered through nameText, so compressed owners compare equal regardless of case.
  std::string owner;
  uint16_t type;
  // Defaulted equality lets EXPECT_EQ compare whole vectors of Rr.
  bool operator==(const Rr&) const = default;
};

// Lets gtest print mismatching Rr values as owner/type.
void PrintTo(const Rr& r, std::ostream* os) { *os << r.owner << "/" << r.type; }

struct Sections {
  std::vector<Rr> answer, authority, additional;
};

// A parse failure is recorded and yields empty sections, so the later comparisons fail instead of
// reading a bad message.
Sections sectionsOf(const Octets& reply) {
  Sections s;
  auto msg = DnsMessage::parse(reply);
  EXPECT_TRUE(msg.ok());
  if (!msg.ok()) return s;
  EXPECT_EQ(msg->header.bytes[2], 0x84);  // QR, AA; RD never copied
  for (const DnsRecord& r : msg->records) {
    // Any record not in the answer or authority section is counted as additional.
    Rr rr{nameText(r.name), static_cast<uint16_t>(r.rtype)};
    (r.section == Section::answer      ? s.answer
     : r.section == Section::authority ? s.authority
                                       : s.additional)
        .push_back(rr);
  }
  return s;
}

struct PositiveCase {
  const char* name;
  const char* qname;
  QType qtype;
  std::vector<Rr> answer;
  std::vector<Rr> additional;
};

void PrintTo(const PositiveCase& c, std::ostream* os) { *os << c.name; }

// Each instance runs the Sections test with one PositiveCase. No EDNS is passed, so the additional
// section holds only what the builder adds.
class PositiveTest : public ZoneFixture, public testing::WithParamInterface<PositiveCase> {};

TEST_P(PositiveTest, Sections) {
  const PositiveCase& c = GetParam();
  auto reply = positive(c.qname, c.qtype);
  ASSERT_TRUE(reply.ok()) << errorName(reply.error());
  Sections s = sectionsOf(*reply);
  EXPECT_EQ(s.answer, c.answer);
  // None of these positive cases expects any authority record.
  EXPECT_TRUE(s.authority.empty());
  EXPECT_EQ(s.additional, c.additional);
}

// Numeric RR type codes as they appear on the wire, used because Rr stores the type as a plain
// integer.
constexpr uint16_t kA = 1, kNs = 2, kCname = 5, kSoa = 6, kMx = 15, kTxt = 16, kAaaa = 28;
const std::string kApex = "example.com.";

// The ANY case is asked in mixed case and still matches the lower-case owners. Its answer follows
// file order, and the additional section gains the A and AAAA of the NS target, then those of the
// MX target, but not mail's TXT. The last case has ten NS targets, each with an A record, yet only
// t1 to t8 are added.
INSTANTIATE_TEST_SUITE_P(
    Answers, PositiveTest,
    testing::Values(
        // Two spellings of one in-zone host count once; the out-of-zone host adds nothing.
        PositiveCase{"ns_targets_deduplicated_outside_skipped",
                     "example.com.",
                     QType::ns,
                     {{kApex, kNs}, {kApex, kNs}, {kApex, kNs}},
                     {{"ns1.example.com.", kA}, {"ns1.example.com.", kAaaa}}},
        PositiveCase{"any_takes_targets_from_ns_and_mx",
                     "EXAMPLE.com.",
                     QType::any,
                     {{kApex, kSoa},
                      {kApex, kNs},
                      {kApex, kNs},
                      {kApex, kNs},
                      {kApex, kMx},
                      {kApex, kMx},
                      {kApex, kA}},
                     {{"ns1.example.com.", kA},
                      {"ns1.example.com.", kAaaa},
                      {"mail.example.com.", kA},
                      {"mail.example.com.", kAaaa}}},
        PositiveCase{
            "a_has_no_additional", "mail.example.com.", QType::a, {{"mail.example.com.", kA}}, {}},
        PositiveCase{
            "txt_only_the_txt", "mail.example.com.", QType::txt, {{"mail.example.com.", kTxt}}, {}},
        // An alias answers every other type with its CNAME; the target's
        // records are not added.
        PositiveCase{"alias_answers_a_with_its_cname",
                     "alias.example.com.",
                     QType::a,
                     {{"alias.example.com.", kCname}},
                     {}},
        PositiveCase{"alias_answers_mx_with_its_cname",
                     "alias.example.com.",
                     QType::mx,
                     {{"alias.example.com.", kCname}},
                     {}},
        PositiveCase{"alias_asked_for_cname",
                     "alias.example.com.",
                     QType::cname,
                     {{"alias.example.com.", kCname}},
                     {}},
        // The same A record under two spellings of its owner goes out once.
        PositiveCase{"identical_additional_record_once",
                     "dup.example.com.",
                     QType::mx,
                     {{"dup.example.com.", kMx}},
                     {{"twice.example.com.", kA}, {"twice.example.com.", kA}}},
        PositiveCase{"first_eight_targets_only",
                     "many.example.com.",
                     QType::ns,
                     std::vector<Rr>(10, Rr{"many.example.com.", kNs}),
                     {{"t1.example.com.", kA},
                      {"t2.example.com.", kA},
                      {"t3.example.com.", kA},
                      {"t4.example.com.", kA},
                      {"t5.example.com.", kA},
                      {"t6.example.com.", kA},
                      {"t7.example.com.", kA},
                      {"t8.example.com.", kA}}}),
    test_support::CaseName());

TEST_F(ZoneFixture, IdenticalAdditionalRecordSkippedButDistinctOneKept) {
  auto reply = positive("dup.example.com.", QType::mx);
  ASSERT_TRUE(reply.ok());
  auto msg = DnsMessage::parse(*reply);
  ASSERT_TRUE(msg.ok());
  std::vector<Bytes> addresses;
  for (const DnsRecord& r : msg->records) {
    if (r.section != Section::additional) continue;
    // Every additional record is expected to be an A record; no OPT appears because no EDNS was
    // passed.
    const auto* a = r.data.getIf<A>();
    ASSERT_NE(a, nullptr);
    addresses.emplace_back(a->addr.begin(), a->addr.end());
  }
  EXPECT_EQ(addresses, (std::vector<Bytes>{hex("c0000207"), hex("c0000208")}));
}

TEST_F(ZoneFixture, NoOptWithoutEdnsEvenWithOptions) {
  // The COOKIE option is offered but there is no EDNS, so the pinned reply has an additional count
  // of zero and no OPT.
  auto reply = positive("mail.example.com.", QType::a, std::nullopt, kCookie);
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(toHex(*reply), toHex(cat({hex("1234 8400 0001 0001 0000 0000"),
                                      hex("04 6d61696c 07 6578616d706c65 03 636f6d 00 0001 0001"),
                                      hex("c00c 0001 0001 00000e10 0004 c0000219")})));
}

TEST_F(ZoneFixture, RecordWithoutWireFormFailsTheReply) {
  // HINFO has no wire form here, so serializing the answer fails and the whole reply fails with
  // InvalidRdata rather than going out without it.
  auto reply = positive("info.example.com.", QType::hinfo);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), Error::InvalidRdata);
}

TEST_F(ZoneFixture, NoRecordOfTheTypeIsLoggedWithTheWholeName) {
  // The longest name there is: 127 one-octet labels, 254 octets of text.
  std::string longest;
  // 127 labels of one octet each take 254 octets on the wire, and the root label's octet brings
  // the total to 255, the limit for a name.
  for (int i = 0; i < 127; ++i) longest += "a.";
  DnsName qname = name(longest.c_str());
  ASSERT_EQ(qname.len, 255);

  auto s = session();
  // The records handed in are mail's A records while the type asked for is SRV. The builder
  // reports InvalidZoneData and logs the name in full, and this test checks that the 254-character
  // text is not shortened.
  LookupResult found = s.lookup(name("mail.example.com."), QType::a);
  testing::internal::CaptureStderr();
  auto reply = ar::buildPositiveResponse(1, qname, QType::srv, QClass::in, found.records, s,
                                         std::nullopt, {});
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), Error::InvalidZoneData);
  EXPECT_EQ(log, "error: All records in answer section failed to serialize for " + longest + "\n");
}

// --- negative replies -----------------------------------------------------

struct NegativeCase {
  const char* name;
  // "nosoa.test." selects the SOA-less zone built in SetUpTestSuite; any other origin is opened
  // from the store.
  const char* zone;
  const char* qname;
  RCode rcode;
  std::optional<edns::EdnsInfo> edns;
  // Whether kCookie is passed as the options span or an empty one.
  bool cookie;
  Bytes expected;
};

void PrintTo(const NegativeCase& c, std::ostream* os) { *os << c.name; }

class NegativeTest : public ZoneFixture, public testing::WithParamInterface<NegativeCase> {};

TEST_P(NegativeTest, PinnedOctets) {
  const NegativeCase& c = GetParam();
  // The session is kept in an optional so it stays open while the builder reads its zone data; the
  // SOA-less zone needs no session.
  std::optional<ReadSession<MemoryBackend>> s;
  const ZoneData* zone = nosoa_;
  if (std::string_view(c.zone) != "nosoa.test.") {
    s.emplace(session(c.zone));
    zone = &s->zoneData();
  }
  // Every case asks for type A in class IN with ID 0x1234.
  auto reply = authoritative_response::buildNegativeResponse(
      0x1234, name(c.qname), QType::a, QClass::in, *zone, c.edns, c.rcode,
      c.cookie ? std::span<const edns::EdnsOption>(kCookie) : std::span<const edns::EdnsOption>{});
  ASSERT_TRUE(reply.ok()) << errorName(reply.error());
  EXPECT_EQ(toHex(*reply), toHex(c.expected));
}

// nope.example.com A IN; example.com starts at offset 17.
const Bytes kNopeQuestion = hex("04 6e6f7065 07 6578616d706c65 03 636f6d 00 0001 0001");
// The apex SOA with its stored TTL (3600, not the MINIMUM 300).
const Bytes kSoaRecord =
    hex("c011 0006 0001 00000e10 0027"
        "03 6e7331 c011"                // ns1.example.com
        "0a 686f73746d6173746572 c011"  // hostmaster.example.com
        "78a3f175 00001c20 00000e10 00127500 0000012c");

// In the NXDOMAIN case the client advertises payload 100 with DO clear, yet the reply's OPT
// carries the same payload field as kMxReply and echoes the cookie, with the SOA in authority.
// Without EDNS the cookie is dropped and no OPT appears. The SOA-less zone still answers, with an
// empty authority section, and its OPT keeps DO because the query set it.
INSTANTIATE_TEST_SUITE_P(
    Replies, NegativeTest,
    testing::Values(
        NegativeCase{"nxdomain_with_soa_and_cookie", "example.com.", "nope.example.com.",
                     RCode::nx_domain, ednsInfo(100, false), true,
                     cat({hex("1234 8403 0001 0000 0001 0001"), kNopeQuestion, kSoaRecord,
                          hex("00 0029 04d0 00000000 001c 000a 0018"), kCookieData})},
        NegativeCase{"nodata_without_edns_drops_options", "example.com.", "nope.example.com.",
                     RCode::no_error, std::nullopt, true,
                     cat({hex("1234 8400 0001 0000 0001 0000"), kNopeQuestion, kSoaRecord})},
        NegativeCase{"zone_without_soa", "nosoa.test.", "x.nosoa.test.", RCode::nx_domain,
                     ednsInfo(9000, true), false,
                     cat({hex("1234 8403 0001 0000 0000 0001"),
                          hex("01 78 05 6e6f736f61 04 74657374 00 0001 0001"),
                          hex("00 0029 04d0 00008000 0000")})}),
    test_support::CaseName());

// --- failure mapping ------------------------------------------------------

struct MapCase {
  const char* name;
  bool backend;  // mapBackendErrorFromContext, else mapResponseErrorFromContext
  int site;      // BackendErrorSite or ResponseErrorSite
  Error err;
  // The code the mapped reply must carry, which also decides which counter must move.
  RCode rcode;
  // The whole expected stderr, level prefix and trailing newline included.
  const char* log;
};

void PrintTo(const MapCase& c, std::ostream* os) { *os << c.name; }

// example.com IN A with an OPT record (DO set).
const Bytes kMapQuery =
    test_support::PacketBuilder(0xBEEF).question("example.com").opt(1232, 0x00008000).bytes();

class MapErrorTest : public testing::TestWithParam<MapCase> {};

// The mapped reply must equal, octet for octet, the generic error reply built by query_protocol
// from the same context and the expected code.
TEST_P(MapErrorTest, CountsLogsAndReplies) {
  const MapCase& c = GetParam();
  auto ctx = query_protocol::parseQuery(kMapQuery);
  ASSERT_TRUE(ctx.ok());
  metrics::Metrics m;

  testing::internal::CaptureStderr();
  auto reply = c.backend ? ar::mapBackendErrorFromContext(m, *ctx, c.err,
                                                          static_cast<ar::BackendErrorSite>(c.site))
                         : ar::mapResponseErrorFromContext(
                               m, *ctx, c.err, static_cast<ar::ResponseErrorSite>(c.site));
  std::string log = testing::internal::GetCapturedStderr();

  ASSERT_TRUE(reply.ok());
  auto expected = query_protocol::buildErrorResponseFromContext(*ctx, c.rcode);
  ASSERT_TRUE(expected.ok());
  EXPECT_EQ(toHex(*reply), toHex(*expected));
  EXPECT_EQ(log, c.log);
  // Each mapping counts the query once; the counter matching the rcode moves and the other stays
  // at zero.
  auto s = m.snapshot();
  EXPECT_EQ(s.queries_total, 1u);
  EXPECT_EQ(s.queries_refused, c.rcode == RCode::refused ? 1u : 0u);
  EXPECT_EQ(s.queries_servfail, c.rcode == RCode::serv_fail ? 1u : 0u);
}

using BS = ar::BackendErrorSite;
using RS = ar::ResponseErrorSite;

// ZoneNotFound maps to REFUSED only when it comes from the backend, at open or lookup. At a
// response-building site it is SERVFAIL like any other error. Build-site logs also name the
// query's name and type.
INSTANTIATE_TEST_SUITE_P(
    Sites, MapErrorTest,
    testing::Values(MapCase{"open_zone_not_found", true, int(BS::open), Error::ZoneNotFound,
                            RCode::refused, "error: Backend open error: error.ZoneNotFound\n"},
                    MapCase{"open_other", true, int(BS::open), Error::Unexpected, RCode::serv_fail,
                            "error: Backend open error: error.Unexpected\n"},
                    MapCase{"lookup", true, int(BS::lookup), Error::InvalidZoneData,
                            RCode::serv_fail,
                            "error: Backend lookup error: error.InvalidZoneData\n"},
                    MapCase{"lookup_zone_not_found", true, int(BS::lookup), Error::ZoneNotFound,
                            RCode::refused, "error: Backend lookup error: error.ZoneNotFound\n"},
                    MapCase{"build_positive", false, int(RS::build_positive), Error::InvalidRdata,
                            RCode::serv_fail,
                            "error: Authoritative build build-positive error for example.com. A: "
                            "error.InvalidRdata\n"},
                    MapCase{"build_nodata", false, int(RS::build_nodata), Error::RdataTooLong,
                            RCode::serv_fail,
                            "error: Authoritative build build-nodata error for example.com. A: "
                            "error.RdataTooLong\n"},
                    MapCase{"build_nxdomain_zone_not_found_still_servfail", false,
                            int(RS::build_nxdomain), Error::ZoneNotFound, RCode::serv_fail,
                            "error: Authoritative build build-nxdomain error for example.com. A: "
                            "error.ZoneNotFound\n"}),
    test_support::CaseName());

// OutOfMemory is not mapped to a reply: both functions hand the error back unchanged, write
// nothing to stderr and leave queries_total at zero.
TEST(MapErrorOutOfMemoryTest, NeitherAnsweredCountedNorLogged) {
  auto ctx = query_protocol::parseQuery(kMapQuery);
  ASSERT_TRUE(ctx.ok());
  metrics::Metrics m;
  testing::internal::CaptureStderr();
  auto backend = ar::mapBackendErrorFromContext(m, *ctx, Error::OutOfMemory, BS::lookup);
  auto build = ar::mapResponseErrorFromContext(m, *ctx, Error::OutOfMemory, RS::build_positive);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_FALSE(backend.ok());
  EXPECT_EQ(backend.error(), Error::OutOfMemory);
  ASSERT_FALSE(build.ok());
  EXPECT_EQ(build.error(), Error::OutOfMemory);
  EXPECT_EQ(m.snapshot().queries_total, 0u);
}

}  // namespace
