#include "codec_hex.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace codectest {

std::vector<uint8_t> hex(std::string_view text) {
  std::vector<uint8_t> out;
  int hi = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  EXPECT_EQ(hi, -1) << "odd number of hex digits";
  return out;
}

std::string toHex(std::span<const uint8_t> octets) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t b : octets) {
    s.push_back(digits[b >> 4]);
    s.push_back(digits[b & 15]);
  }
  return s;
}

DnsName dn(std::string_view text) {
  auto r = DnsName::fromStr(text);
  EXPECT_TRUE(r.ok()) << text;
  return r.ok() ? *r : DnsName{};
}

std::string str(const DnsName& n) {
  char buf[256];
  auto r = n.toStr(buf);
  return r.ok() ? std::string(*r) : std::string("<") + std::string(errorName(r.error())) + ">";
}

std::vector<uint8_t> fixture(std::string_view relative_path) {
  std::ifstream in(std::string(DNS_SOURCE_DIR) + "/tests/fixtures/" + std::string(relative_path));
  EXPECT_TRUE(in.good()) << relative_path;
  std::string line, text;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] == '#') continue;
    text += line;
  }
  return hex(text);
}

}  // namespace codectest
