/*
 * Checks DnsName: parsing text into wire form under the label and name length limits, printing it
 * back, ASCII-only case-insensitive equality and hashing, the label-aligned "part of" test,
 * chopping off labels, lowering case, and appending raw labels. The hash tests also check that
 * names sharing a CRC-32 still hash apart, and that each process draws its own hash key, which
 * they show by running this test binary again as a child process. Names come from text through dn,
 * from repeated labels through labels, or from raw wire octets through raw when text cannot
 * express them.
 */
#include "name.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "cases.h"
#include "crc_collisions.h"
#include "dns_name_context.h"
#include "packet.h"

namespace {

using test_support::dn;
using test_support::hex;
using test_support::str;
using test_support::toHex;

// Joins count labels of label_len copies of c with dots; labels('a', 63, 3) is 3 * 63 + 2 = 191
// octets, and a count of 0 gives an empty string.
std::string labels(char c, size_t label_len, size_t count) {
  std::string s;
  for (size_t i = 0; i < count; ++i) {
    if (i) s += '.';
    s += std::string(label_len, c);
  }
  return s;
}

struct FromStrCase {
  const char* name;
  std::string text;
  std::optional<std::string> wire;  // hex; nullopt: fails with `error`
  Error error;
  // Read only when wire is an empty string.
  size_t len;  // expected len when only the length is checked (wire empty string)
};

class FromStr : public testing::TestWithParam<FromStrCase> {};

TEST_P(FromStr, WireFormOrError) {
  const FromStrCase& c = GetParam();
  auto r = DnsName::fromStr(c.text);
  if (!c.wire) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error) << errorName(r.error());
    return;
  }
  ASSERT_TRUE(r.ok()) << errorName(r.error());
  if (c.wire->empty()) {
    EXPECT_EQ(r->len, c.len);
  } else {
    EXPECT_EQ(toHex(r->wireBytes()), *c.wire);
  }
  // Octets beyond len are zero.
  for (size_t i = r->len; i < r->storage.size(); ++i) ASSERT_EQ(r->storage[i], 0) << i;
}

// 253 text octets without trailing dot: 63+1+63+1+63+1+61.
const std::string k253 = labels('a', 63, 3) + "." + std::string(61, 'b');

// Wire length is text length plus two (first length octet and final zero): label_63 gives 65, k253
// gives 255 with or without its trailing dot, and one more text octet makes 256, so NameTooLong.
// In A\.B the backslash is a plain octet 0x5c ending label "A\". In first_error_wins the 255 text
// octets are already too long before the empty label is reached.
const FromStrCase kFromStr[] = {
    {"empty_is_root", "", "00", {}, 0},
    {"dot_is_root", ".", "00", {}, 0},
    {"two_labels", "a.b", "0161016200", {}, 0},
    {"trailing_dot", "a.b.", "0161016200", {}, 0},
    {"case_kept", "Ab.C", "024162014300", {}, 0},
    {"backslash_escapes_nothing", "A\\.B", "02415c014200", {}, 0},
    {"high_octets_raw", "\xc1 x", "03c1207800", {}, 0},
    {"label_63", std::string(63, 'x'), "", {}, 65},
    {"len_255_no_dot", k253, "", {}, 255},
    {"len_255_with_dot", k253 + ".", "", {}, 255},
    {"leading_dot", ".a", std::nullopt, Error::InvalidName, 0},
    {"double_dot", "a..b", std::nullopt, Error::InvalidName, 0},
    {"only_two_dots", "..", std::nullopt, Error::InvalidName, 0},
    {"label_64", std::string(64, 'x'), std::nullopt, Error::LabelTooLong, 0},
    {"label_64_inner", std::string(64, 'x') + ".a", std::nullopt, Error::LabelTooLong, 0},
    {"text_254_no_dot", k253 + "b", std::nullopt, Error::NameTooLong, 0},
    {"text_255_with_dot", k253 + "b.", std::nullopt, Error::NameTooLong, 0},
    {"first_error_wins", labels('a', 63, 4) + "..", std::nullopt, Error::NameTooLong, 0},
};

INSTANTIATE_TEST_SUITE_P(Table, FromStr, testing::ValuesIn(kFromStr), test_support::CaseName());

TEST(DnsNameToStr, TextForms) {
  EXPECT_EQ(str(DnsName{}), "");
  EXPECT_EQ(str(DnsName::root()), ".");
  EXPECT_EQ(str(dn("a.b")), "a.b.");
  EXPECT_EQ(str(dn("A\\.B")), "A\\.B.");
  const DnsName longest = dn(k253);
  EXPECT_EQ(str(longest), k253 + ".");
  // "abc.d." needs 6 octets (7 with a terminator), so 4 cannot hold it.
  char small[4];
  auto r = dn("abc.d").toStr(small);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), Error::BufferTooSmall);
}

struct PairCase {
  const char* name;
  DnsName a;
  DnsName b;
  bool expected;
};

// Copies the octets into storage and sets len unchecked, so tests can build names holding high
// octets that the text cases leave aside.
DnsName raw(std::string_view hex_text) {
  DnsName n;
  auto o = hex(hex_text);
  std::memcpy(n.storage.data(), o.data(), o.size());
  n.len = static_cast<uint8_t>(o.size());
  return n;
}

class Eql : public testing::TestWithParam<PairCase> {};
TEST_P(Eql, FoldsAsciiOnly) {
  const PairCase& c = GetParam();
  EXPECT_EQ(c.a.eql(c.b), c.expected);
  EXPECT_EQ(c.a == c.b, c.expected);
  // Equal names must hash the same; the unequal pairs here must also hash differently.
  if (c.expected) {
    EXPECT_EQ(c.a.hash(), c.b.hash());
  } else {
    EXPECT_NE(c.a.hash(), c.b.hash());
  }
}
const PairCase kEql[] = {
    {"mixed_case", dn("NS1.Zone"), dn("ns1.zone"), true},
    {"prefix_differs_in_len", dn("a"), dn("a.b"), false},
    {"non_ascii_not_folded", raw("01c100"), raw("01e100"), false},
    {"both_empty", DnsName{}, DnsName{}, true},
    {"empty_vs_root", DnsName{}, DnsName::root(), false},
    {"at_vs_backquote", dn("@"), dn("`"), false},       // 0x40/0x60 differ by the case bit only
    {"bracket_vs_brace", dn("x.["), dn("x.{"), false},  // 0x5B/0x7B, just past Z
    // Longer than one 8-octet word, letters at both ends of the range.
    {"alphabet", dn("ABCDEFGHIJKLM.NOPQRSTUVWXYZ"), dn("abcdefghijklm.nopqrstuvwxyz"), true},
    {"non_letter_in_second_word", dn("abcdefgh@ijk"), dn("abcdefgh`ijk"), false},
    {"non_ascii_in_second_word", raw("0a6162636465666768c16a00"), raw("0a6162636465666768e16a00"),
     false},
};
INSTANTIATE_TEST_SUITE_P(Table, Eql, testing::ValuesIn(kEql), test_support::CaseName());

class IsPartOf : public testing::TestWithParam<PairCase> {};
TEST_P(IsPartOf, LabelAligned) {
  // a is part of b when it is b or ends with b's whole labels, case ignored.
  EXPECT_EQ(GetParam().a.isPartOf(GetParam().b), GetParam().expected);
}
const PairCase kIsPartOf[] = {
    {"below_root", dn("a.b"), DnsName::root(), true},
    {"root_in_root", DnsName::root(), DnsName::root(), true},
    {"itself", dn("a.b"), dn("a.b"), true},
    {"itself_other_case", dn("A.b"), dn("a.B"), true},
    {"child", dn("b.c"), dn("c"), true},
    {"child_other_case", dn("x.B.C"), dn("b.c"), true},
    {"not_label_aligned", dn("bc"), dn("c"), false},
    {"tail_inside_label", raw("03780162016300"), raw("0162016300"), false},
    {"parent_longer", dn("c"), dn("b.c"), false},
    {"sibling", dn("a.c"), dn("b.c"), false},
    {"empty_child", DnsName{}, DnsName::root(), false},
    {"empty_parent", dn("a"), DnsName{}, false},
};
INSTANTIATE_TEST_SUITE_P(Table, IsPartOf, testing::ValuesIn(kIsPartOf), test_support::CaseName());

TEST(DnsNameHash, PinnedValues) {
  // The empty name hashes to 0.
  EXPECT_EQ(DnsName{}.hash(), 0u);
  EXPECT_EQ(dn("A").hash(), dn("a").hash());
  EXPECT_NE(dn("a").hash(), dn("b").hash());
  // Names of several 64-octet chunks fold case in every chunk.
  std::string upper = labels('Q', 60, 4);
  std::string lower = labels('q', 60, 4);
  EXPECT_EQ(dn(upper).hash(), dn(lower).hash());
}

// Names made to share a CRC-32 (and so any hash built on it) must not share
// a hash: else they pile up in one place of every table keyed by names.
TEST(DnsNameHash, EqualCrcNamesHashApart) {
  const auto names = test_support::equalCrcNames(4096, dn("example.com"));
  std::unordered_set<uint64_t> hashes;
  std::unordered_set<uint64_t> low_bits;
  for (const DnsName& n : names) {
    ASSERT_EQ(test_support::crc32(n.wireBytes()), test_support::crc32(names[0].wireBytes()));
    hashes.insert(n.hash());
    // The low 12 bits pick the slot in a 4096-slot table; 4096 random values fill about 4096 * (1
    // - 1/e) ≈ 2589 distinct slots, so 2400 leaves room for chance.
    low_bits.insert(n.hash() & 0xFFF);
  }
  EXPECT_EQ(hashes.size(), names.size());
  // Spread over a table of 4096 slots as random values would be (about 2590
  // of them taken).
  EXPECT_GT(low_bits.size(), 2400u);
}

// Prints the hash of a fixed name, for the test below to run in fresh
// processes.
TEST(DnsNameHash, DISABLED_PrintHashOfFixedName) {
  // Disabled so ordinary runs skip it; the "hash=" prefix is what hashInFreshProcess looks for.
  std::printf("hash=%016llx\n", static_cast<unsigned long long>(dn("www.example.com").hash()));
}

std::optional<uint64_t> hashInFreshProcess() {
  // Reruns this same binary through /proc/self/exe with only the disabled printing test selected.
  const std::string command = std::filesystem::read_symlink("/proc/self/exe").string() +
                              " --gtest_also_run_disabled_tests"
                              " --gtest_filter=DnsNameHash.DISABLED_PrintHashOfFixedName";
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return std::nullopt;
  std::optional<uint64_t> found;
  char line[256];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    unsigned long long h;
    // Keeps the last hash= line; std::nullopt if popen fails or no line matches.
    if (std::sscanf(line, "hash=%llx", &h) == 1) found = h;
  }
  ::pclose(p);
  return found;
}

// An outsider must not know the hash of a name: each start draws a new key.
TEST(DnsNameHash, KeyDiffersBetweenStarts) {
  const auto first = hashInFreshProcess();
  const auto second = hashInFreshProcess();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*first, *second);
  // Neither child may match this process's own hash of the same name.
  EXPECT_NE(*first, dn("www.example.com").hash());
  EXPECT_NE(*second, dn("www.example.com").hash());
}

TEST(DnsNameHash, IgnoresStaleOctetsAfterChopOff) {
  DnsName chopped = dn("x.a.b");
  ASSERT_TRUE(chopped.chopOff());
  const DnsName fresh = dn("a.b");
  // chopOff only moves the name forward, leaving the old tail octets in storage past len.
  EXPECT_NE(chopped.storage, fresh.storage);  // stale octets remain behind len
  EXPECT_EQ(chopped, fresh);
  EXPECT_EQ(chopped.hash(), fresh.hash());
  EXPECT_TRUE(chopped.isPartOf(fresh));
  EXPECT_EQ(str(chopped), "a.b.");

  std::unordered_map<DnsName, int, DnsNameContext, DnsNameContext> map;
  map[fresh] = 7;
  EXPECT_EQ(map.count(chopped), 1u);
  // "A.B" folds to the same key as "a.b", so it overwrites 7 with 8 instead of adding an entry.
  map[dn("A.B")] = 8;
  EXPECT_EQ(map.size(), 1u);
  EXPECT_EQ(map[fresh], 8);
  EXPECT_EQ(DnsNameContext::hash(fresh), fresh.hash());
  EXPECT_TRUE(DnsNameContext::eql(fresh, dn("A.b")));
}

TEST(DnsNameChopOff, WalksToRoot) {
  DnsName n = dn("a.b");
  ASSERT_TRUE(n.chopOff());
  EXPECT_EQ(toHex(n.wireBytes()), "016200");
  ASSERT_TRUE(n.chopOff());
  EXPECT_TRUE(n.isRoot());
  // At the root, and on the empty name below, chopOff returns false and changes nothing.
  EXPECT_FALSE(n.chopOff());
  EXPECT_TRUE(n.isRoot());
  DnsName empty;
  EXPECT_FALSE(empty.chopOff());
  EXPECT_TRUE(empty.isEmpty());
}

TEST(DnsNameMakeLowerCase, AsciiOnly) {
  DnsName n = raw("03414243 01c1 00");
  n.makeLowerCase();
  // A, B and C are lowered to a, b and c; 0xc1 stays as it is.
  EXPECT_EQ(toHex(n.wireBytes()), "0361626301c100");
}

std::span<const uint8_t> bytes(std::string_view s) {
  // A view of the string's characters as octets, valid only while s's storage lives.
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(DnsNameAppendRawLabel, AppendsOrLeavesUnchanged) {
  DnsName n = dn("a.b");
  ASSERT_TRUE(n.appendRawLabel(bytes("c")).ok());
  // The label goes before the final zero: 01 61 01 62 then 01 63 00.
  EXPECT_EQ(toHex(n.wireBytes()), "01610162016300");

  DnsName e;
  ASSERT_TRUE(e.appendRawLabel(bytes("c")).ok());
  // An empty name takes the label as if it were the root.
  EXPECT_EQ(toHex(e.wireBytes()), "016300");

  // Empty label: InvalidName, nothing changes (an empty label would end the name early).
  DnsName before = dn("a.b");
  DnsName after = before;
  auto r = after.appendRawLabel({});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), Error::InvalidName);
  EXPECT_EQ(after.len, before.len);
  EXPECT_EQ(after.storage, before.storage);

  DnsName empty;
  EXPECT_EQ(empty.appendRawLabel({}).error(), Error::InvalidName);
  EXPECT_TRUE(empty.isEmpty());

  DnsName x = dn("a");
  EXPECT_EQ(x.appendRawLabel(bytes(std::string(64, 'z'))).error(), Error::LabelTooLong);
  // A 64-octet label is refused with the name left as it was.
  EXPECT_EQ(str(x), "a.");

  // 251 + 4 + 1 = 256 octets: too long, name unchanged; 3 octets make 255.
  DnsName big = dn(labels('a', 63, 3) + "." + std::string(57, 'b'));
  ASSERT_EQ(big.len, 251);
  const DnsName big_before = big;
  EXPECT_EQ(big.appendRawLabel(bytes("cccc")).error(), Error::NameTooLong);
  EXPECT_EQ(big.len, 251);
  EXPECT_EQ(big.storage, big_before.storage);
  ASSERT_TRUE(big.appendRawLabel(bytes("ccc")).ok());
  EXPECT_EQ(big.len, 255);
}

}  // namespace
