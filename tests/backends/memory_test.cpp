/*
 * Tests MemoryBackend, which reads zone files from disk, parses them into per-origin zone data and
 * serves lookups through ReadSession. Each fixture test writes its files into its own temporary
 * directory and loads them with loadZone, and reload rereads the path recorded at load time for
 * that origin. The tests cover exact-match lookup rules, the cost of the owner index under
 * equal-CRC names, and the errors and warnings logged while loading. They also check which
 * failures leave the served zone untouched, the file size limit, and readers running while reloads
 * swap zone data in.
 */
#include "backends/memory.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "backend_types.h"
#include "cases.h"
#include "crc_collisions.h"
#include "rdata.h"
#include "test_files.h"

namespace {

namespace fs = std::filesystem;

// .value() assumes a valid name; all callers pass literals or names built from them.
DnsName N(std::string_view text) { return DnsName::fromStr(text).value(); }

std::string nameText(const DnsName& n) {
  // Room for the longest text form; a name that will not print yields "<invalid>" instead of
  // failing here.
  char buf[256];
  auto t = n.toStr(buf);
  return t.ok() ? std::string(*t) : std::string("<invalid>");
}

using Session = ReadSession<MemoryBackend>;

class MemoryBackendTest : public testing::Test {
 protected:
  // Writes the file whole and atomically, so a concurrent reader never sees
  // it half-written.
  std::string writeZone(const std::string& name, const std::string& text) {
    std::string path = dir_.file(name);
    std::string tmp = path + ".tmp";
    {
      // The inner scope closes the stream, flushing it, before the rename; renaming first could
      // publish an empty or partial file.
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out << text;
    }
    // Renaming within one directory replaces the old file in one step, so a reload reads either
    // the old text or the new.
    fs::rename(tmp, path);
    return path;
  }

  // A session is opened per call, so each lookup sees whatever version of the zone is current at
  // that moment.
  LookupResult lookup(const char* origin, const char* qname, QType qtype) {
    auto s = Session::open(backend_, N(origin));
    EXPECT_TRUE(s.ok());
    return s->lookup(N(qname), qtype);
  }

  test_support::TempDir dir_;
  // A fresh backend per test, holding no zones until one is loaded.
  MemoryBackend backend_;
};

// Every zone needs an SOA at its origin to load.
const std::string kSoa = "@ SOA ns1.example.com. h.example.com. 1 1h 15m 1w 5m\n";

// Holds two apex SOA records with serials 1 and 2, an owner spelled Www, an HINFO record, empty
// non-terminals under a.b.c and _sip._tcp, an alias and an owner outside the zone. One load
// therefore covers every case in ExactMatchLookups.
const char kZone[] =
    "$TTL 300\n"
    "@ SOA ns1.example.com. hostmaster.example.com. 1 1h 15m 1w 5m\n"
    "@ NS ns1.example.com.\n"
    "ns1 A 192.0.2.53\n"
    "Www A 192.0.2.1\n"
    "www AAAA 2001:db8::1\n"
    "a.b.c A 192.0.2.3\n"
    "hw HINFO PC Linux\n"
    "@ SOA ns1.example.com. hostmaster.example.com. 2 1h 15m 1w 5m\n"
    "www TXT \"last\"\n"
    "alias CNAME www.example.com.\n"
    "_sip._tcp SRV 0 5 5060 www.example.com.\n"
    "outside.example.net. A 192.0.2.9\n";

TEST_F(MemoryBackendTest, ExactMatchLookups) {
  ASSERT_TRUE(backend_.loadZone(N("example.com."), writeZone("z", kZone), 300).ok());
  // A found result carries every record of the owner, not only those of the asked type. The apex
  // yields its two SOA records and its NS, and www its A, AAAA and TXT; nodata and nxdomain
  // results carry none.
  struct {
    const char* name;
    const char* qname;
    QType qtype;
    LookupResult::Kind kind;
    size_t records;  // owner's records for `found`
  } cases[] = {
      {"apex_soa", "example.com.", QType::soa, LookupResult::Kind::found, 3},
      {"apex_other_case", "EXAMPLE.Com.", QType::ns, LookupResult::Kind::found, 3},
      {"apex_missing_type", "example.com.", QType::a, LookupResult::Kind::nodata, 0},
      {"owner_all_types_in_file_order", "www.example.com.", QType::aaaa, LookupResult::Kind::found,
       3},
      {"any_type", "www.example.com.", QType::any, LookupResult::Kind::found, 3},
      {"missing_name", "nope.example.com.", QType::a, LookupResult::Kind::nxdomain, 0},
      // Names that own nothing but have names below them exist.
      {"empty_non_terminal", "b.c.example.com.", QType::a, LookupResult::Kind::nodata, 0},
      {"empty_non_terminal_upper", "C.example.com.", QType::a, LookupResult::Kind::nodata, 0},
      {"empty_non_terminal_any", "_tcp.example.com.", QType::any, LookupResult::Kind::nodata, 0},
      {"below_empty_non_terminal", "x._tcp.example.com.", QType::a, LookupResult::Kind::nxdomain,
       0},
      {"owner_outside_zone_makes_no_parents", "example.net.", QType::a,
       LookupResult::Kind::nxdomain, 0},
      // An alias is found for every type; the answer builder picks its CNAME.
      {"alias_other_type", "alias.example.com.", QType::a, LookupResult::Kind::found, 1},
      {"alias_its_type", "alias.example.com.", QType::cname, LookupResult::Kind::found, 1},
      {"deep_name", "A.B.C.example.com.", QType::a, LookupResult::Kind::found, 1},
      {"text_only_owner_other_type", "hw.example.com.", QType::a, LookupResult::Kind::nodata, 0},
      {"text_only_owner_its_type", "hw.example.com.", QType::hinfo, LookupResult::Kind::found, 1},
      {"text_only_owner_any", "hw.example.com.", QType::any, LookupResult::Kind::found, 1},
      {"outside_zone", "www.example.net.", QType::a, LookupResult::Kind::nxdomain, 0},
  };
  // SCOPED_TRACE names the case when an expectation fails.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LookupResult r = lookup("example.com.", c.qname, c.qtype);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.records.size(), c.records);
  }

  auto s = Session::open(backend_, N("example.com."));
  ASSERT_TRUE(s.ok());
  // The owner's records keep file order and the letter case they were written with.
  LookupResult www = s->lookup(N("WWW.example.com."), QType::txt);
  ASSERT_TRUE(www.isFound());
  EXPECT_EQ(nameText(www.records[0].name), "Www.example.com.");
  EXPECT_EQ(www.records[0].rtype, QType::a);
  EXPECT_EQ(www.records[1].rtype, QType::aaaa);
  EXPECT_EQ(www.records[2].rtype, QType::txt);
  // The later of two apex SOA records is the zone's SOA.
  const auto& soa = s->zoneData().soa;
  ASSERT_TRUE(soa.has_value());
  // Serial 2 comes from the second SOA line, which replaced the first.
  EXPECT_EQ(soa->typed()->getIf<SOA>()->serial, 2u);
}

// Twice as many names as records, and more: every ancestor of an owner is a
// name of its own.
TEST_F(MemoryBackendTest, NamesBeyondTheRecordCountAllExist) {
  // Worked count: one ten-label owner and 3000 two-label owners make 3001 owners, plus the SOA at
  // the apex, 3002 records. The ancestors add nine names above the deep owner and 3000 "subN"
  // names, so with the apex there are 6011 names.
  std::string zone = "$TTL 300\n" + kSoa + "a.b.c.d.e.f.g.h.i.j A 192.0.2.1\n";
  for (int i = 0; i < 3000; ++i) {
    zone += "host" + std::to_string(i) + ".sub" + std::to_string(i) + " A 192.0.2.2\n";
  }
  ASSERT_TRUE(backend_.loadZone(N("example.com."), writeZone("z", zone), 300).ok());
  // Lookups ignore letter case in every label.
  EXPECT_TRUE(lookup("example.com.", "A.b.c.d.e.f.g.h.i.J.example.com.", QType::a).isFound());
  for (const char* ancestor : {"b.c.d.e.f.g.h.i.j.example.com.", "i.J.example.com.",
                               "j.example.com.", "SUB0.example.com.", "sub2999.example.com."}) {
    SCOPED_TRACE(ancestor);
    // Each ancestor owns nothing, so it answers nodata rather than nxdomain.
    EXPECT_TRUE(lookup("example.com.", ancestor, QType::a).isNodata());
  }
  for (int i = 0; i < 3000; ++i) {
    const std::string name =
        "HOST" + std::to_string(i) + ".sub" + std::to_string(i) + ".example.com.";
    ASSERT_TRUE(lookup("example.com.", name.c_str(), QType::a).isFound()) << name;
  }
  // host1 exists only under sub1, so pairing it with sub2 finds nothing.
  EXPECT_TRUE(lookup("example.com.", "host1.sub2.example.com.", QType::a).isNxdomain());
  // A name below the deepest owner was never created, unlike its ancestors.
  EXPECT_TRUE(lookup("example.com.", "k.a.b.c.d.e.f.g.h.i.j.example.com.", QType::a).isNxdomain());
}

// Owners made to share a CRC-32: loading and looking them up costs what any
// owners cost, not a comparison with every other one.
TEST(OwnerIndexFlood, EqualCrcOwnersCostNoMoreThanOthers) {
  // 2000 owners are loaded, plus 200 names sharing their CRC that are never loaded.
  constexpr size_t kOwners = 2000;
  constexpr size_t kMissing = 200;
  const auto names = test_support::equalCrcNames(kOwners + kMissing, N("example.com."));
  std::string zone = "$TTL 300\n" + kSoa;
  for (size_t i = 0; i < kOwners; ++i) zone += nameText(names[i]) + " A 192.0.2.1\n";

  // hash_slots_cost is a global pair of counters, reset before each phase so each bound covers
  // that phase alone.
  hash_slots_cost = {};
  auto zd = ZoneData::fromText(zone, N("example.com."), "flood.zone", 300);
  ASSERT_TRUE(zd.ok());
  // One comparison for each owner's parent, found already there.
  EXPECT_LE(hash_slots_cost.compared, 2 * kOwners);
  // At most eight slot reads per owner while loading, however many owners share the CRC.
  EXPECT_LE(hash_slots_cost.slots_read, 8 * kOwners);

  hash_slots_cost = {};
  for (size_t i = 0; i < kOwners; ++i) ASSERT_TRUE((*zd)->lookup(names[i], QType::a).isFound());
  // Each present name costs exactly one full name comparison, its own match, despite sharing a CRC
  // with every other owner.
  EXPECT_EQ(hash_slots_cost.compared, kOwners);
  EXPECT_LE(hash_slots_cost.slots_read, 4 * kOwners);

  hash_slots_cost = {};
  for (size_t i = kOwners; i < names.size(); ++i) {
    ASSERT_TRUE((*zd)->lookup(names[i], QType::a).isNxdomain());
  }
  // None of the absent names costs a name comparison, and slot reads stay within four per name.
  EXPECT_EQ(hash_slots_cost.compared, 0u);
  EXPECT_LE(hash_slots_cost.slots_read, 4 * kMissing);
}

TEST_F(MemoryBackendTest, SoaAtOtherOwnerIsIndexedButNotTheZoneSoa) {
  // The SOA at sub is stored like any other record but does not replace the zone's SOA, which
  // stays the apex one with serial 1.
  ASSERT_TRUE(backend_
                  .loadZone(N("example.com."),
                            writeZone("z", "@ SOA a. b. 1 2 3 4 5\nsub SOA a. b. 9 2 3 4 5\n"), 300)
                  .ok());
  auto s = Session::open(backend_, N("example.com."));
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s->zoneData().soa.has_value());
  EXPECT_EQ(s->zoneData().soa->typed()->getIf<SOA>()->serial, 1u);
  EXPECT_TRUE(s->lookup(N("sub.example.com."), QType::soa).isFound());
}

TEST_F(MemoryBackendTest, OpenUnknownZoneIsZoneNotFound) {
  // Nothing was loaded into this test's backend.
  auto s = Session::open(backend_, N("example.com."));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), Error::ZoneNotFound);
}

// Every "PATH" in `text` replaced by `path`.
std::string withPath(std::string text, const std::string& path) {
  // The search restarts from the front after each replacement.
  for (size_t at; (at = text.find("PATH")) != std::string::npos;) text.replace(at, 4, path);
  return text;
}

struct LoadErrorCase {
  const char* name;
  const char* file;  // below the test's directory; "" names the directory itself
  const char* text;  // written to `file` first; null: no such file
  Error error;
  const char* log;  // the whole log, PATH standing for the file's path
};
void PrintTo(const LoadErrorCase& c, std::ostream* os) { *os << c.name; }

const LoadErrorCase kLoadErrors[] = {
    {"missing_file", "missing", nullptr, Error::FileNotFound, ""},
    {"directory", "", nullptr, Error::ReadFailed, ""},
    {"parse_error", "bad", "; first\nwww A 300.1.1.1\n", Error::InvalidRdata,
     "error: Zone file PATH line 2: error.InvalidRdata: A data '300.1.1.1'\n"},
    {"bad_owner", "bad2", "a..b A 192.0.2.1\n", Error::InvalidName,
     "error: Zone file PATH line 1: error.InvalidName: owner 'a..b'\n"},
    // A zone without its SOA would answer NXDOMAIN for every name.
    {"no_records", "empty", "; nothing here\n", Error::InvalidZoneFile,
     "error: Zone file PATH: no SOA record at the zone's origin example.com.\n"},
    {"no_soa", "nosoa", "@ NS ns1.example.com.\nwww A 192.0.2.1\n", Error::InvalidZoneFile,
     "error: Zone file PATH: no SOA record at the zone's origin example.com.\n"},
    {"soa_below_origin_only", "sub", "sub SOA a. b. 1 2 3 4 5\n", Error::InvalidZoneFile,
     "error: Zone file PATH: no SOA record at the zone's origin example.com.; the file's SOA is at "
     "sub.example.com.: does the zone name match the file's $ORIGIN?\n"},
    {"zone_name_not_the_files_origin", "other", "$ORIGIN example.org.\n@ SOA a. b. 1 2 3 4 5\n",
     Error::InvalidZoneFile,
     "warning: Zone file PATH line 2: owner example.org. is outside the zone example.com.: queries "
     "for it are "
     "answered REFUSED\n"
     "error: Zone file PATH: no SOA record at the zone's origin example.com.; the file's SOA is at "
     "example.org.: does the zone name match the file's $ORIGIN?\n"},
};

class LoadError : public MemoryBackendTest, public testing::WithParamInterface<LoadErrorCase> {};

TEST_P(LoadError, LeavesStoreUnchanged) {
  const LoadErrorCase& c = GetParam();
  ASSERT_TRUE(backend_.loadZone(N("example.com."), writeZone("good", kZone), 300).ok());
  // Three cases: write the text under `file`, name a file that was never written, or use the
  // directory itself.
  const std::string path = c.text != nullptr ? writeZone(c.file, c.text)
                           : *c.file         ? dir_.file(c.file)
                                             : dir_.path();
  // Collects everything the failed load writes to stderr.
  test_support::StderrCapture log;
  auto s = backend_.loadZone(N("example.com."), path, 300);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), c.error);
  EXPECT_EQ(log.text(), withPath(c.log, path));
  // The zone loaded from kZone is still served after the failed load.
  EXPECT_TRUE(lookup("example.com.", "www.example.com.", QType::a).isFound());
}

INSTANTIATE_TEST_SUITE_P(Table, LoadError, testing::ValuesIn(kLoadErrors),
                         test_support::CaseName());

// A new zone is refused the same way, and the store stays empty.
TEST_F(MemoryBackendTest, FirstLoadWithoutSoaLeavesNoZone) {
  // Refused for the missing SOA, as a reload would be.
  auto s = backend_.loadZone(N("example.com."), writeZone("z", "www A 192.0.2.1\n"), 300);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), Error::InvalidZoneFile);
  // No zone was registered, so opening it fails as for an unknown origin.
  EXPECT_EQ(Session::open(backend_, N("example.com.")).error(), Error::ZoneNotFound);
  EXPECT_TRUE(backend_.listZones()->empty());
}

// What loads but is likely a mistake: one line for each name or record it
// concerns, with the file and its line, however many there are.
struct WarningCase {
  const char* name;
  std::string zone;  // after the apex SOA on line 1
  const char* log;   // PATH stands for the file's path
};
void PrintTo(const WarningCase& c, std::ostream* os) { *os << c.name; }

const WarningCase kWarnings[] = {
    {"clean_zone", "@ NS ns1.example.com.\n@ MX 10 mail.example.com.\nwww TXT \"a b\"\n", ""},
    {"name_in_data_without_trailing_dot", "@ NS ns1\n",
     "warning: Zone file PATH line 2: name ns1 in NS data has no trailing dot: taken as ns1., not "
     "completed with "
     "the origin\n"},
    {"every_kind_of_data_name",
     "@ MX 10 mail\nw CNAME @\n_s._tcp SRV 0 0 5060 sip.example\np PTR host.example.com.\n",
     "warning: Zone file PATH line 2: name mail in MX data has no trailing dot: taken as mail., "
     "not completed with "
     "the origin\n"
     "warning: Zone file PATH line 3: name @ in CNAME data has @ as a literal one-octet label, not "
     "the origin: taken as @.\n"
     "warning: Zone file PATH line 4: name sip.example in SRV data has no trailing dot: taken as "
     "sip.example., not "
     "completed with the origin\n"},
    {"type_kept_as_text_only", "@ caa 0 issue \"ca.example\"\n",
     "warning: Zone file PATH line 2: CAA record at example.com. is kept as text only: queries for "
     "it are answered "
     "SERVFAIL\n"},
    {"owner_outside_the_zone", "www.example.org. A 192.0.2.1\n",
     "warning: Zone file PATH line 2: owner www.example.org. is outside the zone example.com.: "
     "queries for it are "
     "answered REFUSED\n"},
    // "@" in record data is a label of its own wherever it stands, with or
    // without a trailing dot.
    {"at_label_in_data",
     "@ MX 10 @.example.com.\n@ NS ns.@\n"
     "s SRV 0 0 53 @.\n",
     "warning: Zone file PATH line 2: name @.example.com. in MX data has @ as a literal one-octet "
     "label, not the origin: taken as @.example.com.\n"
     "warning: Zone file PATH line 3: name ns.@ in NS data has @ as a literal one-octet label, not "
     "the origin: taken as ns.@.\n"
     "warning: Zone file PATH line 4: name @. in SRV data has @ as a literal one-octet label, not "
     "the origin: taken as @.\n"},
    {"wildcard_owner", "*.shop A 192.0.2.1\n  TXT x\n*.example.com. MX 10 mail.example.com.\n",
     "warning: Zone file PATH line 2: owner *.shop.example.com. is served only as the literal name "
     "*, not as a wildcard: no other name matches it\n"
     "warning: Zone file PATH line 3: owner *.shop.example.com. is served only as the literal name "
     "*, not as a wildcard: no other name matches it\n"
     "warning: Zone file PATH line 4: owner *.example.com. is served only as the literal name *, "
     "not as a wildcard: no other name matches it\n"},
    {"every_one_listed", "a NS n1\nb NS n2\n\nc NS ( n3 )\nd NS n4\ne NS n5\nh HINFO x y\n",
     "warning: Zone file PATH line 2: name n1 in NS data has no trailing dot: taken as n1., not "
     "completed with "
     "the origin\n"
     "warning: Zone file PATH line 3: name n2 in NS data has no trailing dot: taken as n2., not "
     "completed with "
     "the origin\n"
     "warning: Zone file PATH line 5: name n3 in NS data has no trailing dot: taken as n3., not "
     "completed with "
     "the origin\n"
     "warning: Zone file PATH line 6: name n4 in NS data has no trailing dot: taken as n4., not "
     "completed with the origin\n"
     "warning: Zone file PATH line 7: name n5 in NS data has no trailing dot: taken as n5., not "
     "completed with the origin\n"
     "warning: Zone file PATH line 8: HINFO record at h.example.com. is kept as text only: queries "
     "for it are "
     "answered SERVFAIL\n"},
};

class LoadWarning : public MemoryBackendTest, public testing::WithParamInterface<WarningCase> {};

TEST_P(LoadWarning, LogsAndStillLoads) {
  const WarningCase& c = GetParam();
  // Prepending kSoa keeps every case loadable, since a zone without its SOA is refused.
  const std::string path = writeZone("z", kSoa + c.zone);
  test_support::StderrCapture log;
  // Warnings never stop the load.
  ASSERT_TRUE(backend_.loadZone(N("example.com."), path, 300).ok());
  EXPECT_EQ(log.text(), withPath(c.log, path));
}

INSTANTIATE_TEST_SUITE_P(Table, LoadWarning, testing::ValuesIn(kWarnings),
                         test_support::CaseName());

TEST_F(MemoryBackendTest, SoaNamesWithoutTrailingDotWarnTwice) {
  const std::string path = writeZone("z", "@ SOA ns1 hostmaster 1 1h 15m 1w 5m\n");
  test_support::StderrCapture log;
  ASSERT_TRUE(backend_.loadZone(N("example.com."), path, 300).ok());
  EXPECT_EQ(
      log.text(),
      withPath("warning: Zone file PATH line 1: name ns1 in SOA data has no trailing dot: taken "
               "as ns1., not completed with the origin\n"
               "warning: Zone file PATH line 1: name hostmaster in SOA data has no trailing dot: "
               "taken as hostmaster., not completed with the origin\n",
               path));
}

TEST_F(MemoryBackendTest, LoadingSameOriginTwiceReplacesTheZone) {
  // Loading EXAMPLE.COM. then replaces the zone loaded as example.com., since origins match
  // without regard to case, and one.example.com. is gone.
  ASSERT_TRUE(
      backend_.loadZone(N("example.com."), writeZone("one", kSoa + "one A 192.0.2.1\n"), 300).ok());
  ASSERT_TRUE(
      backend_.loadZone(N("EXAMPLE.COM."), writeZone("two", kSoa + "two A 192.0.2.2\n"), 300).ok());
  ASSERT_TRUE(
      backend_.loadZone(N("other.test."), writeZone("three", kSoa + "x A 192.0.2.3\n"), 300).ok());
  EXPECT_TRUE(lookup("example.com.", "one.example.com.", QType::a).isNxdomain());
  EXPECT_TRUE(lookup("example.com.", "two.example.com.", QType::a).isFound());

  // listZones reports the latest spelling of the origin; the names are sorted because the order is
  // not relied on.
  auto zones = backend_.listZones();
  ASSERT_TRUE(zones.ok());
  std::vector<std::string> names;
  for (const auto& z : *zones) names.push_back(nameText(z));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"EXAMPLE.COM.", "other.test."}));
}

TEST_F(MemoryBackendTest, ReloadKeepsOldDataOnErrorAndServesMendedFile) {
  // This path is what every later reload of example.com. rereads.
  std::string path = writeZone("z", kSoa + "www A 192.0.2.1\n");
  ASSERT_TRUE(backend_.loadZone(N("example.com."), path, 300).ok());

  writeZone("z", kSoa + "www A 192.0.2.1\nbroken line\n");
  test_support::StderrCapture log;
  auto s = backend_.reload(N("example.com."));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), Error::InvalidZoneFile);
  EXPECT_EQ(log.text(), "error: Zone file " + path +
                            " line 3: error.InvalidRecord: 'line' is not a TTL, class or type\n");
  // The failed reload leaves the old data served.
  EXPECT_TRUE(lookup("example.com.", "www.example.com.", QType::a).isFound());

  // A file that lost its SOA, or whose $ORIGIN is another zone's, is refused.
  for (const char* text :
       {"www A 192.0.2.1\nnew A 192.0.2.2\n", "$ORIGIN example.net.\n@ SOA a. b. 1 2 3 4 5\n"}) {
    // The second text's SOA is at example.net., and its error line carries extra text, so the
    // count looks only for the start both messages share.
    SCOPED_TRACE(text);
    writeZone("z", text);
    test_support::StderrCapture refused;
    s = backend_.reload(N("example.com."));
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), Error::InvalidZoneFile);
    EXPECT_EQ(refused.count("error: Zone file " + path +
                            ": no SOA record at the zone's origin example.com."),
              1u);
    EXPECT_TRUE(lookup("example.com.", "www.example.com.", QType::a).isFound());
    // The records of a refused file are never served.
    EXPECT_TRUE(lookup("example.com.", "new.example.com.", QType::a).isNxdomain());
  }

  // A file that cannot be read fails as at start-up, and the log says so.
  fs::remove(path);
  {
    test_support::StderrCapture missing;
    // With the file removed, the reload fails with FileNotFound and the old zone still answers.
    s = backend_.reload(N("example.com."));
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), Error::FileNotFound);
    EXPECT_EQ(missing.text(), "error: Zone file " + path + ": error.FileNotFound\n");
  }
  EXPECT_TRUE(lookup("example.com.", "www.example.com.", QType::a).isFound());

  // SOA, A and TXT are the three records named in the reload's log line.
  writeZone("z", kSoa + "new A 192.0.2.2\nnew TXT \"mended\"\n");
  {
    test_support::StderrCapture reloaded;
    ASSERT_TRUE(backend_.reload(N("example.com.")).ok());
    EXPECT_EQ(reloaded.text(), "info: Reloaded zone example.com. from " + path + ": 3 records\n");
  }
  // A successful reload replaces the zone whole, so www, absent from the new file, is gone.
  EXPECT_TRUE(lookup("example.com.", "www.example.com.", QType::a).isNxdomain());
  EXPECT_TRUE(lookup("example.com.", "new.example.com.", QType::a).isFound());

  // Reloading an origin that was never loaded fails with ZoneNotFound.
  s = backend_.reload(N("example.net."));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), Error::ZoneNotFound);
}

TEST_F(MemoryBackendTest, ReloadUnderOtherCaseTakesThatCase) {
  ASSERT_TRUE(backend_
                  .loadZone(N("example.com."),
                            writeZone("z", "$TTL 60\n" + kSoa + "@ A 192.0.2.1\nwww A 192.0.2.2\n"),
                            300)
                  .ok());
  // Reloading under another spelling renames the zone: listZones and the zone's origin both take
  // EXAMPLE.COM.
  ASSERT_TRUE(backend_.reload(N("EXAMPLE.COM.")).ok());
  auto zones = backend_.listZones();
  ASSERT_TRUE(zones.ok());
  ASSERT_EQ(zones->size(), 1u);
  EXPECT_EQ(nameText((*zones)[0]), "EXAMPLE.COM.");

  auto s = Session::open(backend_, N("example.com."));
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(nameText(s->zoneData().origin), "EXAMPLE.COM.");
  // default_ttl is the 300 given to loadZone, not the file's $TTL 60, which still sets the
  // records' TTL.
  EXPECT_EQ(s->zoneData().default_ttl, 300u);
  LookupResult apex = s->lookup(N("example.com."), QType::a);
  ASSERT_TRUE(apex.isFound());
  EXPECT_EQ(nameText(apex.records[1].name), "EXAMPLE.COM.");
  EXPECT_EQ(apex.records[1].ttl, 60u);
  LookupResult www = s->lookup(N("www.example.com."), QType::a);
  ASSERT_TRUE(www.isFound());
  EXPECT_EQ(nameText(www.records[0].name), "www.EXAMPLE.COM.");
}

TEST_F(MemoryBackendTest, FileSizeLimit) {
  // The boundary, through the reader's limit parameter.
  std::string path = writeZone("small", std::string(100, '\n'));
  // A 100-octet file reads with a limit of 100; a limit of 99 gives StreamTooLong.
  auto at = MemoryBackend::readZoneFile(path, 100);
  ASSERT_TRUE(at.ok());
  EXPECT_EQ(at->size(), 100u);
  auto over = MemoryBackend::readZoneFile(path, 99);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), Error::StreamTooLong);

  // The real limit, on sparse files.
  std::string big = dir_.file("big");
  { std::ofstream touch(big); }
  // truncate extends the empty file to max_zone_file_size without writing data, so the real limit
  // is tested without filling the disk.
  ASSERT_EQ(truncate(big.c_str(), MemoryBackend::max_zone_file_size), 0);
  auto exact = MemoryBackend::readZoneFile(big);
  ASSERT_TRUE(exact.ok()) << errorName(exact.error());
  EXPECT_EQ(exact->size(), MemoryBackend::max_zone_file_size);

  ASSERT_TRUE(
      backend_.loadZone(N("example.com."), writeZone("z", kSoa + "www A 192.0.2.1\n"), 300).ok());
  std::string zone_path = dir_.file("z");
  // One octet over the limit fails both a new load and a reload of the zone whose file this is,
  // and the zone loaded before still answers.
  ASSERT_EQ(truncate(zone_path.c_str(), MemoryBackend::max_zone_file_size + 1), 0);
  auto s = backend_.loadZone(N("other.test."), zone_path, 300);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), Error::StreamTooLong);
  s = backend_.reload(N("example.com."));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), Error::StreamTooLong);
  EXPECT_TRUE(lookup("example.com.", "www.example.com.", QType::a).isFound());
}

// Readers keep answering while the zone is reloaded over and over; each
// session sees one whole version of the zone, never a mix or freed data.
TEST_F(MemoryBackendTest, ConcurrentReadersDuringReloads) {
  // Version v has SOA serial v, www A 192.0.2.v, www TXT "vN" and an owner named vN, so a reader
  // can tell from the serial alone what every other record must hold. Serials run from 1 to 41, so
  // v fits in an address octet.
  auto version = [](int v) {
    std::string n = std::to_string(v);
    return "@ SOA ns1.example.com. h.example.com. " + n + " 1h 15m 1w 5m\n" + "www A 192.0.2." + n +
           "\nwww TXT \"v" + n + "\"\n" + "v" + n + " A 192.0.2." + n + "\n";
  };
  std::string path = writeZone("z", version(1));
  ASSERT_TRUE(backend_.loadZone(N("example.com."), path, 300).ok());

  constexpr int kReaders = 4;
  constexpr int kReloads = 40;
  std::atomic<bool> done{false};
  // bad counts failed opens and inconsistent sessions; sessions counts rounds, so the test can
  // show the readers actually ran.
  std::atomic<int> bad{0};
  std::atomic<long> sessions{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < kReaders; ++t) {
    readers.emplace_back([&] {
      while (!done.load(std::memory_order_relaxed)) {
        auto s = Session::open(backend_, N("example.com."));
        if (!s.ok()) {
          ++bad;
          continue;
        }
        // A session mixing two versions would see a serial that disagrees with www's address, its
        // TXT text or the vN owner.
        uint32_t serial = s->zoneData().soa->typed()->getIf<SOA>()->serial;
        LookupResult www = s->lookup(N("www.example.com."), QType::a);
        std::string marker = "v" + std::to_string(serial) + ".example.com.";
        LookupResult own = s->lookup(N(marker), QType::a);
        // www must hold exactly its A and its TXT, in file order.
        if (!www.isFound() || www.records.size() != 2 || !own.isFound() ||
            www.records[0].typed()->getIf<A>()->addr[3] != serial ||
            www.records[1].text() != "\"v" + std::to_string(serial) + "\"") {
          ++bad;
        }
        ++sessions;
      }
    });
  }
  bool reloaded = true;
  // Versions 2 to 41, stopping at the first failed reload so a failure is reported once.
  for (int v = 2; v <= kReloads + 1 && reloaded; ++v) {
    writeZone("z", version(v));
    reloaded = backend_.reload(N("example.com.")).ok();
    EXPECT_TRUE(reloaded) << v;
  }
  // done is set only after the last reload, so the readers overlap every swap.
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(sessions.load(), 0);
  auto s = Session::open(backend_, N("example.com."));
  ASSERT_TRUE(s.ok());
  // 41 is kReloads + 1, the last version written.
  EXPECT_EQ(s->zoneData().soa->typed()->getIf<SOA>()->serial, static_cast<uint32_t>(kReloads + 1));
}

// Queries that keep the shared lock held at every moment must not keep a
// reload from ever swapping its data in.
TEST_F(MemoryBackendTest, ReloadIsNotStarvedByOverlappingReaders) {
  ASSERT_TRUE(
      backend_.loadZone(N("example.com."), writeZone("z", kSoa + "www A 192.0.2.1\n"), 300).ok());
  // The new file is written before the readers start; the reload picks it up later.
  writeZone("z", kSoa + "new A 192.0.2.2\n");

  constexpr int kReaders = 4;
  std::atomic<bool> stop{false};
  std::atomic<int> started{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < kReaders; ++t) {
    readers.emplace_back([&] {
      // Each reader counts itself once, after its first open, so the reload starts only once all
      // four are reading.
      bool counted = false;
      while (!stop.load()) {
        // The session is held through the 2 ms sleep, and with four staggered readers some session
        // is open at every moment.
        auto s = Session::open(backend_, N("example.com."));
        if (!counted) {
          counted = true;
          ++started;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  while (started.load() < kReaders) std::this_thread::yield();

  std::atomic<bool> reloaded{false};
  // The reload runs on its own thread so the main thread can stop waiting at a deadline.
  std::thread reloader([&] {
    EXPECT_TRUE(backend_.reload(N("example.com.")).ok());
    reloaded = true;
  });
  // Ten seconds; on timeout the readers are stopped anyway, so a starved reload can finish and
  // every join returns.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!reloaded.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Read before stopping the readers, since stopping them would let a starved reload finish and
  // hide the fault.
  bool in_time = reloaded.load();
  stop = true;
  for (auto& t : readers) t.join();
  reloader.join();
  EXPECT_TRUE(in_time) << "the reload waited until the readers stopped";
  // After the reload, the new file's owner is served.
  EXPECT_TRUE(lookup("example.com.", "new.example.com.", QType::a).isFound());
}

}  // namespace
