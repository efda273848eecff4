/*
 * Test helpers that convert between text and octets or names. Each reports bad input as a
 * non-fatal test failure and returns an empty value, so the test can go on.
 */
#include "codec_hex.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "test_hex.h"

namespace codectest {

std::vector<uint8_t> hex(std::string_view text) {
  auto out = test_support::decodeHex(text, test_support::HexSpacing::anything);
  // With an odd digit count, the failure is recorded and an empty vector is returned.
  EXPECT_TRUE(out.has_value()) << "odd number of hex digits";
  return out ? std::move(*out) : std::vector<uint8_t>{};
}

std::string toHex(std::span<const uint8_t> octets) { return test_support::encodeHex(octets); }

DnsName dn(std::string_view text) {
  auto r = DnsName::fromStr(text);
  EXPECT_TRUE(r.ok()) << text;
  return r.ok() ? *r : DnsName{};
}

std::string str(const DnsName& n) {
  char buf[256];
  auto r = n.toStr(buf);
  // An error becomes "<name>", so a test that compares text still shows why it failed.
  return r.ok() ? std::string(*r) : std::string("<") + std::string(errorName(r.error())) + ">";
}

std::vector<uint8_t> fixture(std::string_view relative_path) {
  std::ifstream in(std::string(DNS_SOURCE_DIR) + "/tests/fixtures/" + std::string(relative_path));
  EXPECT_TRUE(in.good()) << relative_path;
  std::string line, text;
  while (std::getline(in, line)) {
    // Lines are joined with no separator. hex ignores spacing, so a digit pair may span a line
    // break. A missing file reads no lines and gives an empty vector.
    if (!line.empty() && line[0] == '#') continue;
    text += line;
  }
  return hex(text);
}

}  // namespace codectest
