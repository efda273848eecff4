/*
 * Converts between octets and hexadecimal text: decoding pairs digits as high then low nibble
 * while skipping allowed separators, and encoding writes two lower-case digits per octet.
 */
#include "test_hex.h"

namespace test_support {

std::optional<std::vector<uint8_t>> decodeHex(std::string_view text, HexSpacing spacing) {
  std::vector<uint8_t> out;
  int hi = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else if (spacing == HexSpacing::anything || c == ' ' || c == '\n') continue;
    else return std::nullopt;
    // Separators may also fall between the two digits of one octet, so "0 a" gives 0x0a.
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  // A digit left without a partner fails: "0ab" decodes 0x0a, then "b" stays in hi and nothing is
  // returned.
  if (hi >= 0) return std::nullopt;
  return out;
}

std::string encodeHex(std::span<const uint8_t> octets, std::string_view separator) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  s.reserve(octets.size() * (2 + separator.size()));
  for (size_t i = 0; i < octets.size(); ++i) {
    if (i > 0) s.append(separator);
    s.push_back(digits[octets[i] >> 4]);
    s.push_back(digits[octets[i] & 15]);
  }
  return s;
}

}  // namespace test_support
