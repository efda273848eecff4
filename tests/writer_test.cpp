#include "writer.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "cases.h"
#include "packet.h"
#include "reader.h"

namespace {

using test_support::dn;
using test_support::hex;
using test_support::str;
using test_support::toHex;

PacketWriter newWriter(std::string_view qname = "a.b") {
  auto w = PacketWriter::init(dn(qname), QType::a, QClass::in);
  EXPECT_TRUE(w.ok());
  return std::move(*w);
}

std::string tail(const PacketWriter& w, size_t from) { return toHex(w.bytes().subspan(from)); }

TEST(PacketWriterInit, HeaderAndQuestion) {
  PacketWriter w = newWriter();
  auto out = w.finish();
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(toHex(*out),
            "000000000001000000000000"
            "01610162000001"
            "0001");
}

// Owners written one after the other into the answer section, each with
// empty RDATA; `octets` is the owner's encoding, pinned.
struct OwnerCase {
  const char* name;
  std::vector<std::string> owners;
  std::vector<std::string> octets;
};

class OwnerCompression : public testing::TestWithParam<OwnerCase> {};

TEST_P(OwnerCompression, PinnedOctets) {
  const OwnerCase& c = GetParam();
  PacketWriter w = newWriter();  // a.b at 12, question ends at 21
  for (size_t i = 0; i < c.owners.size(); ++i) {
    const size_t start = w.size();
    const DnsName owner = c.owners[i] == "<root>" ? DnsName::root() : dn(c.owners[i]);
    ASSERT_TRUE(w.startRecord(owner, QType::a, QClass::in, 0, Section::answer).ok());
    const std::string written = tail(w, start);
    EXPECT_EQ(written.substr(0, written.size() - 20), c.octets[i]) << c.owners[i];
  }
}

const OwnerCase kOwners[] = {
    {"same_as_question", {"a.b"}, {"c00c"}},
    {"other_case_still_matches", {"A.B"}, {"c00c"}},
    // x.a.b at 21; y.x.a.b then points at it (0x15).
    {"prefix_then_pointer", {"x.a.b", "y.x.a.b"}, {"0178c00c", "0179c015"}},
    {"no_common_label", {"c.d"}, {"0163016400"}},
    {"suffix_label_inside_name", {"b"}, {"c00e"}},
    // c.b (21) and d.b (35): e.b matches one label of each; the earlier wins.
    {"tie_goes_to_earliest", {"c.b", "d.b", "e.b"}, {"0163c00e", "0164c00e", "0165c00e"}},
    {"longer_match_wins", {"q.z", "r.z", "s.r.z"}, {"0171017a00", "0172c017", "0173c024"}},
    {"root_never_pointer", {"<root>", "<root>"}, {"00", "00"}},
};

INSTANTIATE_TEST_SUITE_P(Table, OwnerCompression, testing::ValuesIn(kOwners),
                         test_support::CaseName());

TEST(PacketWriterCompression, EqualMatchesPointToTheEarliestName) {
  PacketWriter w = newWriter();
  // k.c written twice in full inside RDATA, at 34 (0x22) and at 52 (0x34).
  ASSERT_TRUE(w.startRecord(dn("p"), QType::dname, QClass::in, 0, Section::answer).ok());
  ASSERT_TRUE(w.writeName(dn("k.c"), false).ok());
  ASSERT_TRUE(w.startRecord(dn("m"), QType::dname, QClass::in, 0, Section::answer).ok());
  ASSERT_TRUE(w.writeName(dn("k.c"), false).ok());
  ASSERT_EQ(tail(w, 52), "016b016300");
  const size_t at = w.size();
  ASSERT_TRUE(w.startRecord(dn("z.K.c"), QType::a, QClass::in, 0, Section::answer).ok());
  EXPECT_EQ(tail(w, at).substr(0, 8), "017ac022");
}

TEST(PacketWriterRecords, CountsLengthsAndFinish) {
  PacketWriter w = newWriter();
  ASSERT_TRUE(w.startRecord(dn("a.b"), QType::a, QClass::in, 3600, Section::answer).ok());
  ASSERT_TRUE(w.writeIPv4(std::array<uint8_t, 4>{192, 0, 2, 1}).ok());
  ASSERT_TRUE(w.startRecord(dn("ns.a.b"), QType::ns, QClass::in, 60, Section::authority).ok());
  ASSERT_TRUE(w.writeName(dn("ns.a.b"), true).ok());
  ASSERT_TRUE(w.startRecord(dn("x"), QType::txt, QClass::chaos, 1, Section::additional).ok());
  ASSERT_TRUE(w.writeU8(1).ok());
  ASSERT_TRUE(w.writeU16(0x0203).ok());
  ASSERT_TRUE(w.writeU32(0x04050607).ok());
  ASSERT_TRUE(w.writeBlob(hex("08")).ok());
  auto out = w.finish();  // commits the pending TXT record
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(toHex(*out), toHex(hex("000000000001000100010001"
                                   "016101620000010001"
                                   "c00c00010001 00000e10 0004 c0000201"
                                   "026e73c00c 0002 0001 0000003c 0002 c025"
                                   "017800 0010 0003 00000001 0008 0102030405060708")));
  EXPECT_EQ(w.size(), 0u);  // the writer is left empty
}

TEST(PacketWriterRollback, RestoresOctetsAndForgetsNames) {
  PacketWriter w = newWriter();
  ASSERT_TRUE(w.startRecord(dn("a.b"), QType::a, QClass::in, 0, Section::answer).ok());
  ASSERT_TRUE(w.commit().ok());
  const std::vector<uint8_t> before(w.bytes().begin(), w.bytes().end());
  ASSERT_TRUE(w.startRecord(dn("new.name"), QType::ns, QClass::in, 0, Section::answer).ok());
  ASSERT_TRUE(w.writeName(dn("other.name"), true).ok());
  w.rollback();
  EXPECT_EQ(toHex(w.bytes()), toHex(before));
  // The names of the dropped record are forgotten: new.name is written in full.
  const size_t at = w.size();
  ASSERT_TRUE(w.startRecord(dn("new.name"), QType::a, QClass::in, 0, Section::answer).ok());
  EXPECT_EQ(tail(w, at).substr(0, 20), "036e6577046e616d6500");
  auto out = w.finish();
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(Header::fromSlice(*out).anCount(), 2);
}

TEST(PacketWriterRollback, NothingPendingChangesNothing) {
  PacketWriter w = newWriter();
  const std::string init = toHex(w.bytes());
  w.rollback();  // before any record
  EXPECT_EQ(toHex(w.bytes()), init);
  ASSERT_TRUE(w.startRecord(dn("a.b"), QType::a, QClass::in, 0, Section::answer).ok());
  ASSERT_TRUE(w.writeU32(1).ok());
  ASSERT_TRUE(w.commit().ok());
  const std::string committed = toHex(w.bytes());
  w.rollback();  // after a commit: the counted record stays
  EXPECT_EQ(toHex(w.bytes()), committed);
  w.rollback();
  EXPECT_EQ(toHex(w.bytes()), committed);
  auto out = w.finish();
  ASSERT_TRUE(out.ok());
  PacketReader r(*out, 12, 12);
  EXPECT_EQ(Header::fromSlice(*out).anCount(), 1);
  EXPECT_EQ(out->size(), 21u + 2 + 10 + 4);
}

TEST(PacketWriterLimits, RdataLengthAndSectionCount) {
  PacketWriter w = newWriter();
  std::vector<uint8_t> big(65536, 0xAB);
  ASSERT_TRUE(w.startRecord(dn("a.b"), QType::txt, QClass::in, 0, Section::answer).ok());
  ASSERT_TRUE(w.writeBlob(big).ok());
  EXPECT_EQ(w.commit().error(), Error::RdataTooLong);
  w.rollback();  // still pending after the failed commit
  ASSERT_TRUE(w.startRecord(dn("a.b"), QType::txt, QClass::in, 0, Section::answer).ok());
  ASSERT_TRUE(w.writeBlob(std::span(big).first(65535)).ok());
  ASSERT_TRUE(w.commit().ok());
  EXPECT_EQ(w.getHeader().anCount(), 1);

  PacketWriter c = newWriter();
  c.getHeader().setArCount(0xFFFE);
  ASSERT_TRUE(c.startRecord(DnsName::root(), QType::opt, QClass::in, 0, Section::additional).ok());
  ASSERT_TRUE(c.startRecord(DnsName::root(), QType::opt, QClass::in, 0, Section::additional).ok());
  EXPECT_EQ(c.commit().error(), Error::RdataTooLong);
  EXPECT_EQ(c.getHeader().arCount(), 0xFFFF);
}

// Pads the message with one record whose RDATA ends at `target`.
void padTo(PacketWriter& w, size_t target) {
  ASSERT_TRUE(w.startRecord(DnsName::root(), QType::txt, QClass::in, 0, Section::answer).ok());
  ASSERT_LE(w.size(), target);
  std::vector<uint8_t> fill(target - w.size(), 0);
  ASSERT_TRUE(w.writeBlob(fill).ok());
  ASSERT_TRUE(w.commit().ok());
}

TEST(PacketWriterLimits, OffsetsBeyondPointerRange) {
  PacketWriter w = newWriter();
  padTo(w, 0x4000);
  // Compressed against a.b, but its own start (beyond 0x3FFF) is not remembered.
  size_t at = w.size();
  ASSERT_TRUE(w.startRecord(dn("x.a.b"), QType::a, QClass::in, 0, Section::answer).ok());
  EXPECT_EQ(tail(w, at).substr(0, 8), "0178c00c");
  at = w.size();
  ASSERT_TRUE(w.startRecord(dn("x.a.b"), QType::a, QClass::in, 0, Section::answer).ok());
  EXPECT_EQ(tail(w, at).substr(0, 8), "0178c00c");

  // A remembered name that starts below 0x3FFF but whose matching label stands beyond it.
  PacketWriter v = newWriter();
  padTo(v, 0x3FF0);
  const std::string long_label(63, 'l');
  ASSERT_TRUE(
      v.startRecord(dn(long_label + ".bb.c"), QType::a, QClass::in, 0, Section::answer).ok());
  at = v.size();
  ASSERT_TRUE(v.startRecord(dn("bb.c"), QType::a, QClass::in, 0, Section::answer).ok());
  EXPECT_EQ(tail(v, at).substr(0, 12), "026262016300");
}

TEST(PacketWriterLimits, AtMost128RememberedNames) {
  PacketWriter w = newWriter();  // a.b is the first remembered name
  for (int i = 0; i < 127; ++i) {
    const std::string owner = "n" + std::to_string(i) + ".z";
    ASSERT_TRUE(w.startRecord(dn(owner), QType::a, QClass::in, 0, Section::answer).ok());
  }
  // The 129th name is compressed (against n0.z's z) but not remembered ...
  size_t at = w.size();
  ASSERT_TRUE(w.startRecord(dn("late.q"), QType::a, QClass::in, 0, Section::answer).ok());
  EXPECT_EQ(tail(w, at).substr(0, 16), "046c617465017100");
  // ... so the same name again is written in full.
  at = w.size();
  ASSERT_TRUE(w.startRecord(dn("late.q"), QType::a, QClass::in, 0, Section::answer).ok());
  EXPECT_EQ(tail(w, at).substr(0, 16), "046c617465017100");
  at = w.size();
  ASSERT_TRUE(w.startRecord(dn("n5.z"), QType::a, QClass::in, 0, Section::answer).ok());
  EXPECT_EQ(tail(w, at).substr(0, 2), "c0");
}

// Decodes every name of a message the test wrote: records with a name as
// RDATA. Returns the names in order (owner, rdata name, owner, ...).
std::vector<DnsName> decodeAll(std::span<const uint8_t> msg) {
  std::vector<DnsName> names;
  PacketReader r(msg, 12, 12);
  auto q = r.readName();
  EXPECT_TRUE(q.ok()) << errorName(q.error());
  if (!q.ok()) return names;
  EXPECT_TRUE(r.skip(4).ok());
  for (uint16_t i = 0; i < Header::fromSlice(msg).anCount(); ++i) {
    auto owner = r.readName();
    EXPECT_TRUE(owner.ok()) << "record " << i << ": " << errorName(owner.error());
    if (!owner.ok()) return names;
    auto rh = r.readRecordHeader();
    EXPECT_TRUE(rh.ok());
    const size_t end = r.pos + rh->rdlength;
    auto target = r.readName();
    EXPECT_TRUE(target.ok()) << "record " << i << ": " << errorName(target.error());
    if (!target.ok()) return names;
    EXPECT_EQ(r.pos, end);
    names.push_back(*owner);
    names.push_back(*target);
  }
  EXPECT_TRUE(r.atEnd());
  return names;
}

TEST(PacketWriterCompression, SeventeenNestedOwnersStayDecodable) {
  // Each owner adds one label to the one before, so each would point at the
  // previous owner and the chain grows by one pointer per record.
  PacketWriter w = newWriter("q");
  std::vector<DnsName> written;
  std::string owner = "q";
  for (int i = 1; i <= 40; ++i) {
    owner = "l" + std::to_string(i) + "." + owner;
    const DnsName n = dn(owner);
    ASSERT_TRUE(w.startRecord(n, QType::cname, QClass::in, 0, Section::answer).ok());
    ASSERT_TRUE(w.writeName(n, true).ok());
    written.push_back(n);
    written.push_back(n);
  }
  auto out = w.finish();
  ASSERT_TRUE(out.ok());
  auto decoded = decodeAll(*out);
  ASSERT_EQ(decoded.size(), written.size());
  for (size_t i = 0; i < written.size(); ++i) {
    EXPECT_EQ(str(decoded[i]), str(written[i])) << i;
  }
}

// Writes the same random records through two writers, one using the suffix
// index and one walking the buffer: both must emit the same octets, and every
// name must decode back to what was written.
TEST(PacketWriterCompression, RandomNestedNamesDecodeAsWritten) {
  std::mt19937 rng(20240611);
  const char* alphabet[] = {"a", "B", "b", "cc", "Cc", "d", "x", "long-label"};
  for (int trial = 0; trial < 60; ++trial) {
    std::vector<DnsName> pool{dn("q.r")};
    PacketWriter w = newWriter("q.r");
    PacketWriter walk = newWriter("q.r");
    walk.useSuffixIndex(false);
    std::vector<DnsName> written;
    const int records = 20 + static_cast<int>(rng() % (trial % 4 == 0 ? 200 : 80));
    for (int i = 0; i < records; ++i) {
      // Mostly the latest name, so pointer chains grow deep.
      DnsName base = rng() % 3 != 0 ? pool.back() : pool[rng() % pool.size()];
      std::string text = str(base);
      const int extra = 1 + static_cast<int>(rng() % 2);
      for (int e = 0; e < extra; ++e) text = std::string(alphabet[rng() % 8]) + "." + text;
      if (rng() % 10 == 0) text = std::string(alphabet[rng() % 8]) + ".fresh";
      auto n = DnsName::fromStr(text);
      if (!n.ok()) continue;  // grew past 255 octets
      pool.push_back(*n);
      const DnsName target = pool[rng() % pool.size()];
      const bool compress = rng() % 4 != 0;
      const bool drop = rng() % 7 == 0;
      for (PacketWriter* x : {&w, &walk}) {
        ASSERT_TRUE(x->startRecord(*n, QType::cname, QClass::in, 0, Section::answer).ok());
        ASSERT_TRUE(x->writeName(target, compress).ok());
        if (drop) x->rollback();
      }
      if (drop) continue;
      written.push_back(*n);
      written.push_back(target);
    }
    auto out = w.finish();
    auto out_walk = walk.finish();
    ASSERT_TRUE(out.ok());
    ASSERT_TRUE(out_walk.ok());
    ASSERT_EQ(toHex(*out), toHex(*out_walk)) << "trial " << trial;
    auto decoded = decodeAll(*out);
    ASSERT_EQ(decoded.size(), written.size()) << "trial " << trial;
    for (size_t i = 0; i < written.size(); ++i) {
      ASSERT_TRUE(decoded[i].eql(written[i])) << "trial " << trial << " name " << i << ": "
                                              << str(decoded[i]) << " vs " << str(written[i]);
    }
  }
}

}  // namespace
